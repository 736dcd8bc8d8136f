// The shared range reader: a single member's decoder, or the decoding of the next members, run
// ahead on a thread of their own, and the reads waiting for them.
#include "codec/blob_read_ahead.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <vector>

BlobReadAhead::BlobReadAhead(std::unique_ptr<BlobRangeReader> reader, uint64_t content_size,
                             DecodedKeeper keeper, uint64_t lead, size_t chunk, int threads)
    : reader_(std::move(reader)),
      size_(content_size),
      lead_(lead),
      chunk_(std::max<size_t>(chunk, 1)),
      threads_(std::max(threads, 1)),
      keep_(keeper.keep),
      fetch_(keeper.fetch) {
  if (keeper.keep && keeper.fetch) reader_->keep_decoded(std::move(keeper));
}

BlobReadAhead::~BlobReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  for (Worker &w : workers_) w.thread.join();
}

uint64_t BlobReadAhead::ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ready_;
}

bool BlobReadAhead::decoding() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ > 0;
}

uint64_t BlobReadAhead::prefetched() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return prefetched_;
}

uint64_t BlobReadAhead::restarts() const {
  std::lock_guard<std::mutex> lock(reader_mutex_);
  return reader_->restarts();
}

bool BlobReadAhead::start(int n) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    it->thread.join();
    it = workers_.erase(it);
  }
  const bool members = members_;  // read here, under the lock
  int started = 0;
  for (; started < n; started++) {
    Worker *w = &workers_.emplace_back();
    try {
      w->thread = std::thread([this, w, members] { members ? run_members(w) : run(w); });
    } catch (const std::system_error &) {
      workers_.pop_back();
      break;
    }
    running_++;
  }
  return started > 0;
}

void BlobReadAhead::finish(Worker *self) {
  running_--;
  self->done = true;
  changed_.notify_all();
}

bool BlobReadAhead::busy(uint64_t offset, uint64_t end) const {
  for (const auto &[b, e] : busy_)
    if (b < end && offset < e) return true;
  return false;
}

void BlobReadAhead::find_kind(std::unique_lock<std::mutex> &lock) {
  lock.unlock();
  BlobRangeReader::Kind kind;
  {
    std::lock_guard<std::mutex> reading(reader_mutex_);
    kind = reader_->kind();  // reads the member trailers
  }
  lock.lock();
  if (known_) return;
  known_ = true;
  ahead_ = kind == BlobRangeReader::kStream && fetch_ && reader_->keeps();
  members_ = kind == BlobRangeReader::kMembers && reader_->cache();
  if (members_) member_lead_ = std::min(lead_, reader_->cache()->limit() / 2);
  if (members_ && keep_ && fetch_) member_kept_.assign(size_t(reader_->members()), 0);
}

int BlobReadAhead::read(uint64_t offset, uint8_t *out, size_t n) {
  if (offset > size_ || n > size_ - offset) return BLOB_READ_FAILED;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!known_) find_kind(lock);
  if (failed_) return failed_;
  // A read of nothing waits for no decoding (a single member's would run the decoder up to it).
  if (ahead_ && n > 0) {
    int rc = read_single(lock, offset, out, n);
    if (rc != kNotServed) return rc;
  } else if (members_ && n > 0) {
    return read_members(lock, offset, out, n);
  }
  lock.unlock();
  std::lock_guard<std::mutex> reading(reader_mutex_);
  return reader_->read(offset, out, n);
}

int BlobReadAhead::read_single(std::unique_lock<std::mutex> &lock, uint64_t offset, uint8_t *out,
                               size_t n) {
  const uint64_t end = offset + n;
  wanted_ = std::max(wanted_, end);
  // Started again once the lead has shrunk to half: not once per read.
  if (!running_ && ready_ < size_ && end + lead_ / 2 > ready_ && !start(1)) ahead_ = false;
  changed_.wait(lock, [&] { return ready_ >= end || !running_ || failed_; });
  if (failed_) return failed_;
  if (ready_ < end) return kNotServed;  // the decoder thread stopped short of it
  lock.unlock();
  if (fetch_(offset, out, n)) return BLOB_READ_OK;
  // The kept copy cannot be read back: the reader decodes again.
  lock.lock();
  ahead_ = false;
  return kNotServed;
}

int BlobReadAhead::read_members(std::unique_lock<std::mutex> &lock, uint64_t offset, uint8_t *out,
                                size_t n) {
  const uint64_t end = offset + n;
  // Only a read that follows on from the last one (a file read in order, give or take the
  // order in which the kernel's read-ahead arrives) sets the decoder threads going: random
  // reads decode just the members they touch. They go on after the member that holds this
  // read's end; a read elsewhere moves them there (members found in the cache again cost
  // nothing).
  // One read near the last is chance among random reads of a large entry (they would set
  // every decoder thread going now and then, crowding out the reads that follow); a second in a
  // row, or a read from the start, is a file read in order.
  const bool follows = offset + member_lead_ >= last_end_ && offset <= last_end_ + member_lead_;
  const bool sequential = follows && (following_ || offset == 0);
  following_ = follows;
  last_end_ = end;
  if (sequential) {
    if (end > next_ || next_ - end > 2 * member_lead_) {
      uint64_t begin;
      reader_->member_range(end - 1, &begin, &next_);
    }
    wanted_ = end;
    // Topped up to `threads` (one left running must not decode the rest alone).
    if (running_ < threads_ && next_ < size_ && next_ < end + member_lead_ / 2 &&
        !start(threads_ - running_) && !running_)
      members_ = false;
  }
  // A member being decoded ahead is not decoded twice.
  changed_.wait(lock, [&] { return !busy(offset, end); });
  if (in_order_ >= end && !reader_failed_ && !member_kept_.empty()) {
    bool kept = true;
    for (size_t i = reader_->member_index(offset), last = reader_->member_index(end - 1);
         kept && i <= last; i++)
      kept = member_kept_[i];
    if (kept) {
      lock.unlock();
      if (fetch_(offset, out, n)) return BLOB_READ_OK;
      lock.lock();
      member_kept_.clear();
    }
  }
  lock.unlock();
  int rc;
  uint64_t in_order;
  int failed;
  {
    std::lock_guard<std::mutex> reading(reader_mutex_);
    rc = reader_->read(offset, out, n);
    in_order = reader_->in_order();
    failed = reader_->failed();
  }
  lock.lock();
  in_order_ = std::max(in_order_, in_order);
  reader_failed_ = failed;
  return rc;
}

void BlobReadAhead::run(Worker *self) {
  std::vector<uint8_t> scratch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_ || !ahead_ || failed_ || ready_ >= size_ || ready_ >= wanted_ + lead_) break;
    const uint64_t at = ready_;
    const size_t n = size_t(std::min<uint64_t>(chunk_, size_ - at));
    lock.unlock();
    int rc;
    uint64_t kept;
    bool memory = true;
    {
      std::lock_guard<std::mutex> reading(reader_mutex_);
      try {
        scratch.resize(n);
        rc = reader_->read(at, scratch.data(), n);
      } catch (const std::bad_alloc &) {
        rc = BLOB_READ_OK;
        memory = false;
      }
      kept = reader_->kept();
    }
    lock.lock();
    if (rc != BLOB_READ_OK) {
      failed_ = rc;
    } else if (!memory || kept < at + n) {
      ahead_ = false;  // not kept (a full spool) or no memory: reads go to the reader
    } else {
      ready_ = at + n;
    }
    changed_.notify_all();
  }
  finish(self);
}

void BlobReadAhead::run_members(Worker *self) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_ && members_ && next_ < size_ && next_ < wanted_ + member_lead_) {
    uint64_t begin, end;
    reader_->member_range(next_, &begin, &end);
    next_ = end;  // claimed: the next thread takes the one after
    // A member the cache would not keep long (over half of it) is left to the read of it.
    // Nor is one that another thread is decoding (the reads moved the next one back).
    if (end - begin > reader_->cache()->limit() / 2 || busy(begin, end)) continue;
    busy_.emplace_back(begin, end);
    // Never written twice: reads may be served from it already.
    const bool keeping = !member_kept_.empty() && !member_kept_[reader_->member_index(begin)];
    lock.unlock();
    bool memory = true, kept = false;
    MemberCache::Piece piece;
    try {
      // A member that cannot be decoded is the failure of the reads of it.
      piece = reader_->prefetch_member(begin);
      if (piece && keeping) {
        std::lock_guard<std::mutex> keeping_one(keep_mutex_);  // the keeper's calls one at a time
        kept = keep_(begin, piece->data(), piece->size());
      }
    } catch (const std::bad_alloc &) {
      memory = false;
    }
    lock.lock();
    busy_.erase(std::find(busy_.begin(), busy_.end(), std::make_pair(begin, end)));
    prefetched_ += piece != nullptr;
    if (piece && keeping && !member_kept_.empty()) {
      if (kept)
        member_kept_[reader_->member_index(begin)] = 1;
      else
        member_kept_.clear();  // a full spool: nothing more is kept
    }
    if (!memory) members_ = false;
    changed_.notify_all();
  }
  finish(self);
}
