// A range reader that several threads share, with a decoder thread that runs ahead of the
// reads so that answering one read and decoding the next run side by side: a single-member
// stream whose content is kept as it is decoded is decoded ahead into the kept content, the
// members after the one read last into the member cache (and the kept content, at their
// places). Stored content reads under a lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "codec/blob_range.h"

class BlobReadAhead {
 public:
  // `reader` has read nothing yet; `keeper` (both functions set) stores content (a single
  // member's in order, members at their places; one call at a time) and gives stored ranges
  // back, from any thread. `lead`: how far decoding may run beyond the content asked for;
  // `chunk`: a single member's content decoded per step; `threads`: members decoded at once
  // (a single member has one decoder).
  BlobReadAhead(std::unique_ptr<BlobRangeReader> reader, uint64_t content_size,
                DecodedKeeper keeper, uint64_t lead = kLead, size_t chunk = kChunk,
                int threads = 1);
  ~BlobReadAhead();  // stops the decoder threads and waits for them
  BlobReadAhead(const BlobReadAhead &) = delete;
  BlobReadAhead &operator=(const BlobReadAhead &) = delete;

  // As BlobRangeReader::read, from any thread. A read of a single member waits until the
  // decoder has passed it and is served from the kept content; where content cannot be kept
  // (the keeper refused it, no thread or memory for the decoder) it is read by the reader
  // itself. After the decoder met a failure, every read fails. A read of members waits only
  // for members being decoded ahead at that moment; once the in-order checks have passed the
  // members it touches, it is served from their kept content if they have some (a page the
  // kernel dropped costs no member decode).
  int read(uint64_t offset, uint8_t *out, size_t n);

  uint64_t ready() const;       // single member: content [0, ready) decoded, checked and kept
  uint64_t prefetched() const;  // members decoded ahead into the cache
  bool decoding() const;        // a decoder thread is running
  uint64_t restarts() const;
  static constexpr uint64_t kLead = 64ull << 20;
  static constexpr size_t kChunk = 1 << 20;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // set as its last step under mutex_: joining it then takes no time
  };
  void run(Worker *self);
  void run_members(Worker *self);
  // Starts up to `n` more decoder threads (mutex_ held); false when none could be started.
  bool start(int n);
  // A worker's last step (mutex_ held).
  void finish(Worker *self);
  // Members (mutex_ held): whether one of [offset, end) is being decoded ahead.
  bool busy(uint64_t offset, uint64_t end) const;
  // The reader's kind, found once (`lock` on mutex_, let go while the trailers are read).
  void find_kind(std::unique_lock<std::mutex> &lock);
  // The two kinds decoded ahead (`lock` held on entry). read_single gives kNotServed where
  // the reader must serve the read itself.
  static constexpr int kNotServed = 1;
  int read_single(std::unique_lock<std::mutex> &lock, uint64_t offset, uint8_t *out, size_t n);
  int read_members(std::unique_lock<std::mutex> &lock, uint64_t offset, uint8_t *out, size_t n);

  std::unique_ptr<BlobRangeReader> reader_;
  mutable std::mutex reader_mutex_;  // reader_: one read at a time
  const uint64_t size_, lead_;
  const size_t chunk_;
  const int threads_;
  DecodedKeeper::Keep keep_;  // called by one thread at a time (members: under keep_mutex_)
  DecodedKeeper::Fetch fetch_;
  std::mutex keep_mutex_;

  mutable std::mutex mutex_;  // everything below
  std::condition_variable changed_;
  bool known_ = false;        // the reader's kind was found
  bool ahead_ = false;        // a single member whose content is kept: decoded ahead
  bool members_ = false;      // members: the ones after the last read decoded ahead
  uint64_t member_lead_ = 0;  // within half the member cache, so that they are still there
  uint64_t ready_ = 0;        // as ready()
  // The furthest end of content asked for (members: of the last read that followed on from
  // the one before), and members: the end of the last read.
  uint64_t wanted_ = 0, last_end_ = 0;
  bool following_ = false;  // the last read followed on from the one before
  uint64_t next_ = 0;       // members: the next one to decode ahead
  std::vector<std::pair<uint64_t, uint64_t>> busy_;  // members: the ones being decoded ahead
  uint64_t prefetched_ = 0;
  std::vector<uint8_t> member_kept_;  // members: 1 where the kept content holds the member
  uint64_t in_order_ = 0;             // members: the reader's in_order() and failed() after
  int reader_failed_ = 0;             // its last read
  int running_ = 0;                   // decoder threads running
  bool stop_ = false;
  int failed_ = 0;
  std::list<Worker> workers_;
};
