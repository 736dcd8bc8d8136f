// Runs are stored as records with a 4-byte length in host order (the file is read back by the
// process that wrote it); each run is read through a buffer of its own and the runs' heads are
// merged through a heap.
#include "common/external_sort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/io.h"
#include "common/temp_files.h"

namespace {

// What a held record costs beside its bytes (the string and the allocator's share).
constexpr size_t kRecordOverhead = sizeof(std::string) + 16;
constexpr size_t kWriteBuffer = size_t(1) << 20;
// Each run read back takes a buffer of this much, but never less than 4 KiB.
constexpr size_t kMergeBuffers = size_t(2) << 20;

}  // namespace

bool ExternalSorter::add(std::string_view record) {
  if (error_) {
    errno = error_;
    return false;
  }
  held_.emplace_back(record);
  held_bytes_ += record.size() + kRecordOverhead;
  if (held_bytes_ >= run_bytes_) return write_run();
  return true;
}

bool ExternalSorter::write_run() {
  std::sort(held_.begin(), held_.end());
  if (!file_) {
    file_ = open_unnamed_temp(temp_dir());
    if (!file_) {
      error_ = errno;
      return false;
    }
  }
  Run run{file_end_, file_end_, file_end_, {}, 0, {}};
  std::string out;
  out.reserve(kWriteBuffer);
  auto flush = [&] {
    if (!pwrite_all(file_.get(), out.data(), out.size(), file_end_)) return false;
    file_end_ += out.size();
    out.clear();
    return true;
  };
  for (const std::string &r : held_) {
    uint32_t n = uint32_t(r.size());
    out.append(reinterpret_cast<const char *>(&n), sizeof n);
    out.append(r);
    if (out.size() >= kWriteBuffer && !flush()) {
      error_ = errno ? errno : EIO;
      return false;
    }
  }
  if (!flush()) {
    error_ = errno ? errno : EIO;
    return false;
  }
  run.end = file_end_;
  runs_.push_back(std::move(run));
  held_.clear();
  held_.shrink_to_fit();
  held_bytes_ = 0;
  return true;
}

bool ExternalSorter::finish() {
  if (error_) {
    errno = error_;
    return false;
  }
  if (runs_.empty()) {
    std::sort(held_.begin(), held_.end());
    served_ = 0;
    return true;
  }
  if (!held_.empty() && !write_run()) return false;
  return rewind();
}

bool ExternalSorter::rewind() {
  served_ = 0;
  if (runs_.empty()) return true;
  size_t each = std::max<size_t>(4096, kMergeBuffers / runs_.size());
  heap_.clear();
  for (size_t i = 0; i < runs_.size(); i++) {
    Run &run = runs_[i];
    run.at = run.begin;
    run.buffer.resize(each);
    run.buffer.shrink_to_fit();
    run.buffer.clear();
    run.used = 0;
    if (fetch(&run)) heap_.push_back(i);
    if (error_) return false;
  }
  auto later = [this](size_t a, size_t b) { return runs_[a].head > runs_[b].head; };
  std::make_heap(heap_.begin(), heap_.end(), later);
  return true;
}

bool ExternalSorter::fetch(Run *run) {
  // Reads at least `n` bytes past `used` into the buffer, unless the run ends first.
  auto want = [&](size_t n) {
    if (run->buffer.size() - run->used >= n) return true;
    run->buffer.erase(0, run->used);
    run->used = 0;
    size_t room = std::max(run->buffer.capacity(), n);
    size_t have = run->buffer.size();
    uint64_t left = run->end - run->at;
    size_t take = size_t(std::min<uint64_t>(left, room - have));
    if (take < n - have && take == left) return false;  // the run is over (or cut short)
    run->buffer.resize(have + take);
    ssize_t got = pread_all(file_.get(), run->buffer.data() + have, take, run->at);
    if (got != ssize_t(take)) {
      error_ = got < 0 ? errno : EIO;
      return false;
    }
    run->at += take;
    return run->buffer.size() >= n;
  };
  if (run->at == run->end && run->used == run->buffer.size()) return false;
  uint32_t n = 0;
  if (!want(sizeof n)) {
    if (!error_) error_ = EIO;
    return false;
  }
  std::memcpy(&n, run->buffer.data() + run->used, sizeof n);
  if (!want(sizeof n + n)) {
    if (!error_) error_ = EIO;
    return false;
  }
  run->head.assign(run->buffer, run->used + sizeof n, n);
  run->used += sizeof n + n;
  return true;
}

bool ExternalSorter::next(std::string *out) {
  if (error_) return false;
  if (runs_.empty()) {
    if (served_ >= held_.size()) return false;
    *out = held_[served_++];
    return true;
  }
  if (heap_.empty()) return false;
  auto later = [this](size_t a, size_t b) { return runs_[a].head > runs_[b].head; };
  std::pop_heap(heap_.begin(), heap_.end(), later);
  Run &run = runs_[heap_.back()];
  out->swap(run.head);
  if (fetch(&run))
    std::push_heap(heap_.begin(), heap_.end(), later);
  else
    heap_.pop_back();
  return !error_;
}
