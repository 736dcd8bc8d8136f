// Shared byte buffers by key, least recently used dropped first, bounded in bytes: the decoded
// contents and members that readers keep between calls, on any number of threads.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

template <class Key>
class ByteLruCache {
 public:
  using Value = std::shared_ptr<const std::vector<uint8_t>>;
  // `keep_last`: the value put last stays even when it alone passes the limit (so that the
  // reads of one large value do not decode it again each time); else such a value is not kept.
  ByteLruCache(uint64_t limit, bool keep_last) : limit_(limit), keep_last_(keep_last) {}

  Value get(const Key &key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    if (it == slots_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.order);
    return it->second.value;
  }

  void put(const Key &key, Value value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = slots_.find(key);
    if (it != slots_.end()) {
      bytes_ -= it->second.value->size();
      order_.erase(it->second.order);
      slots_.erase(it);
    }
    if (!keep_last_ && value->size() > limit_) return;
    order_.push_front(key);
    bytes_ += value->size();
    slots_.emplace(key, Slot{std::move(value), order_.begin()});
    while (bytes_ > limit_ && order_.size() > (keep_last_ ? 1u : 0u)) {
      auto last = slots_.find(order_.back());
      bytes_ -= last->second.value->size();
      slots_.erase(last);
      order_.pop_back();
    }
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_.clear();
    order_.clear();
    bytes_ = 0;
  }
  uint64_t bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
  }
  uint64_t limit() const { return limit_; }

 private:
  struct Slot {
    Value value;
    typename std::list<Key>::iterator order;
  };
  mutable std::mutex mutex_;  // the values themselves are never changed once put
  uint64_t limit_;
  bool keep_last_;
  uint64_t bytes_ = 0;
  std::list<Key> order_;  // most recent first
  std::map<Key, Slot> slots_;
};
