// Hands decoded content to its digest and its sink on a thread of its own, so that decoding
// goes on meanwhile: the bytes are gathered into a few large buffers and taken in order.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "integrity/sha256.h"

class ContentSink;

class ContentPump {
 public:
  // `sha` and `sink` are used by the pump's thread only, until finish() returns.
  ContentPump(Sha256Ctx *sha, ContentSink *sink);
  ~ContentPump();  // finishes when finish() was not called
  ContentPump(const ContentPump &) = delete;
  ContentPump &operator=(const ContentPump &) = delete;

  // Queues a copy of the next bytes; false once the sink has refused some (nothing more goes
  // to it then).
  bool write(const uint8_t *data, size_t len);
  // Waits until everything queued is hashed and written; false when the sink refused some.
  bool finish();

 private:
  void run();
  void hand_over();  // queues the buffer being filled

  Sha256Ctx *sha_;
  ContentSink *sink_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::deque<size_t> full_, free_;
  size_t filling_ = SIZE_MAX;  // buffer being filled, if any
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool failed_ = false;  // under mutex_
  bool finished_ = false;
  bool ok_ = true;
  std::thread thread_;
};
