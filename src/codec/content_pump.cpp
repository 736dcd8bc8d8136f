// ContentPump: a single producer fills buffers, the pump's thread hashes and writes them.
#include "codec/content_pump.h"

#include <algorithm>
#include <cstring>

#include "codec/blob_reader.h"

namespace {
// Four buffers of 1 MiB: the decoder rarely waits, and writes are large.
constexpr size_t kBufferBytes = size_t(1) << 20;
constexpr size_t kBuffers = 4;
}  // namespace

ContentPump::ContentPump(Sha256Ctx *sha, ContentSink *sink)
    : sha_(sha), sink_(sink), buffers_(kBuffers) {
  // Every buffer starts free, and write() stops at kBufferBytes, so the reserved storage is never
  // reallocated.
  for (size_t i = 0; i < kBuffers; i++) {
    buffers_[i].reserve(kBufferBytes);
    free_.push_back(i);
  }
  thread_ = std::thread([this] { run(); });
}

ContentPump::~ContentPump() { finish(); }

void ContentPump::hand_over() {
  // SIZE_MAX means no buffer is in hand, as when the content ended exactly on a buffer boundary.
  if (filling_ == SIZE_MAX) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    full_.push_back(filling_);
  }
  filling_ = SIZE_MAX;
  cv_.notify_all();
}

bool ContentPump::write(const uint8_t *data, size_t len) {
  while (len > 0) {
    if (filling_ == SIZE_MAX) {
      std::unique_lock<std::mutex> lock(mutex_);
      // With all four buffers queued or being written, the producer blocks here; a refusal by the
      // sink also wakes it.
      cv_.wait(lock, [&] { return failed_ || !free_.empty(); });
      if (failed_) return false;
      filling_ = free_.front();
      free_.pop_front();
      buffers_[filling_].clear();
    }
    // A buffer being filled is in neither queue, so it belongs to the producer and is copied into
    // without the lock.
    std::vector<uint8_t> &b = buffers_[filling_];
    size_t n = std::min(len, kBufferBytes - b.size());
    b.insert(b.end(), data, data + n);
    data += n;
    len -= n;
    if (b.size() == kBufferBytes) hand_over();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return !failed_;
}

bool ContentPump::finish() {
  // The destructor calls this again, and a second join would throw.
  if (finished_) return ok_;
  finished_ = true;
  hand_over();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
  thread_.join();
  ok_ = !failed_;
  return ok_;
}

void ContentPump::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !full_.empty(); });
    // closed_ alone does not end the loop: buffers queued before finish() are still taken.
    if (full_.empty()) return;  // closed, and all written
    size_t i = full_.front();
    full_.pop_front();
    // After a refusal, buffers are only recycled, neither hashed nor written, so a waiting
    // producer is released.
    bool skip = failed_;
    lock.unlock();
    const std::vector<uint8_t> &b = buffers_[i];
    bool ok = true;
    if (!skip) {
      sha256_update(sha_, b.data(), b.size());
      ok = sink_->write(b.data(), b.size());
    }
    lock.lock();
    if (!ok) failed_ = true;
    free_.push_back(i);
    cv_.notify_all();
  }
}
