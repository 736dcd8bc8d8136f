// Runs a job per entry on worker threads and hands the results out in entry order, with a
// bounded window: at most 2 jobs per thread ahead of the consumer, and at most `budget` bytes
// of job input held at once (a single larger job still runs, alone). Threads the system refuses
// lower the count; with none at all, next() runs each job itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/threads.h"

template <class Result>
class OrderedPipeline {
 public:
  using Work = std::function<void(size_t index, Result *out)>;

  // `sizes[i]` is what job i holds while it is in flight. With one job at a time nothing runs
  // on threads (next() runs the job itself) unless `thread_for_one`: then one thread runs
  // them, beside the consumer.
  OrderedPipeline(std::vector<uint64_t> sizes, int jobs, uint64_t budget, Work work,
                  bool thread_for_one = false)
      : sizes_(std::move(sizes)),
        budget_(budget),
        work_(std::move(work)),
        done_(sizes_.size()),
        results_(sizes_.size()) {
    int threads = std::max(1, std::min<int>(jobs, int(std::max<size_t>(sizes_.size(), 1))));
    window_ = size_t(threads) * 2;
    if (jobs > 1 || (thread_for_one && !sizes_.empty())) {
      size_t started = start_threads(&threads_, size_t(threads), [this] { run(); });
      if (started > 0 && started < size_t(threads)) {
        std::lock_guard<std::mutex> lock(mutex_);
        window_ = started * 2;
      }
    }
  }
  ~OrderedPipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto &t : threads_) t.join();
  }
  OrderedPipeline(const OrderedPipeline &) = delete;
  OrderedPipeline &operator=(const OrderedPipeline &) = delete;

  // The result of job i; jobs are taken in order 0, 1, 2, ...
  std::unique_ptr<Result> next(size_t i) {
    if (threads_.empty()) {
      auto r = std::make_unique<Result>();
      work_(i, r.get());
      return r;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return done_[i] != 0; });
    std::unique_ptr<Result> r = std::move(results_[i]);
    taken_ = i + 1;
    in_flight_ -= sizes_[i];
    lock.unlock();
    cv_.notify_all();
    return r;
  }

  // next(i) that calls `tick` on this thread every `period` while job i is not done (with one job
  // at a time the job runs here and tick is the job's own business).
  std::unique_ptr<Result> next(size_t i, const std::function<void()> &tick,
                               std::chrono::milliseconds period) {
    if (threads_.empty()) return next(i);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!cv_.wait_for(lock, period, [&] { return done_[i] != 0; })) {
        lock.unlock();
        tick();
        lock.lock();
      }
    }
    return next(i);
  }

 private:
  bool may_claim() const {
    if (claimed_ >= sizes_.size() || claimed_ >= taken_ + window_) return false;
    return claimed_ == taken_ || in_flight_ + sizes_[claimed_] <= budget_;
  }

  void run() {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || claimed_ >= sizes_.size() || may_claim(); });
        if (stop_ || claimed_ >= sizes_.size()) return;
        i = claimed_++;
        in_flight_ += sizes_[i];
      }
      auto r = std::make_unique<Result>();
      work_(i, r.get());
      {
        std::lock_guard<std::mutex> lock(mutex_);
        results_[i] = std::move(r);
        done_[i] = 1;
      }
      cv_.notify_all();
    }
  }

  std::vector<uint64_t> sizes_;
  uint64_t budget_;
  Work work_;
  std::vector<char> done_;
  std::vector<std::unique_ptr<Result>> results_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  size_t window_ = 2;
  size_t claimed_ = 0;
  size_t taken_ = 0;
  uint64_t in_flight_ = 0;
  bool stop_ = false;
};
