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

// How often the threads of a pipeline were woken, and how often for nothing (a worker that
// found no job it may claim, the consumer before its job was done): what the hand-over costs.
struct PipelineWakeups {
  uint64_t worker = 0, worker_idle = 0;
  uint64_t consumer = 0, consumer_early = 0;
};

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
    workers_cv_.notify_all();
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
    wait_done(lock, i, nullptr, std::chrono::milliseconds(0));
    return take(lock, i);
  }

  // next(i) that calls `tick` on this thread every `period` while job i is not done (with one job
  // at a time the job runs here and tick is the job's own business).
  std::unique_ptr<Result> next(size_t i, const std::function<void()> &tick,
                               std::chrono::milliseconds period) {
    if (threads_.empty()) return next(i);
    std::unique_lock<std::mutex> lock(mutex_);
    wait_done(lock, i, &tick, period);
    return take(lock, i);
  }

  // Counted since construction; read once the consumer has taken what it wanted.
  PipelineWakeups wakeups() {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeups_;
  }

 private:
  static constexpr size_t kNobody = size_t(-1);

  bool may_claim() const {
    if (claimed_ >= sizes_.size() || claimed_ >= taken_ + window_) return false;
    return claimed_ == taken_ || in_flight_ + sizes_[claimed_] <= budget_;
  }

  // The consumer sleeps on a condition of its own, and a worker wakes it only when it finishes
  // the very job the consumer waits for.
  void wait_done(std::unique_lock<std::mutex> &lock, size_t i, const std::function<void()> *tick,
                 std::chrono::milliseconds period) {
    while (!done_[i]) {
      waiting_for_ = i;
      if (tick) {
        if (consumer_cv_.wait_for(lock, period) == std::cv_status::timeout) {
          if (done_[i]) break;
          waiting_for_ = kNobody;
          lock.unlock();
          (*tick)();
          lock.lock();
          continue;
        }
      } else {
        consumer_cv_.wait(lock);
      }
      wakeups_.consumer++;
      if (!done_[i]) wakeups_.consumer_early++;
    }
    waiting_for_ = kNobody;
  }

  // Taking a result frees a place in the window (and its bytes of the budget): one idle worker
  // is woken when that lets a job be claimed, and it wakes the next one if more can be.
  std::unique_ptr<Result> take(std::unique_lock<std::mutex> &lock, size_t i) {
    std::unique_ptr<Result> r = std::move(results_[i]);
    taken_ = i + 1;
    in_flight_ -= sizes_[i];
    bool wake = idle_ > 0 && may_claim();
    lock.unlock();
    if (wake) workers_cv_.notify_one();
    return r;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!stop_ && claimed_ < sizes_.size() && !may_claim()) {
        idle_++;
        workers_cv_.wait(lock);
        idle_--;
        wakeups_.worker++;
        if (!stop_ && claimed_ < sizes_.size() && !may_claim()) wakeups_.worker_idle++;
      }
      if (stop_ || claimed_ >= sizes_.size()) return;
      size_t i = claimed_++;
      in_flight_ += sizes_[i];
      bool more = idle_ > 0 && may_claim();
      lock.unlock();
      if (more) workers_cv_.notify_one();
      auto r = std::make_unique<Result>();
      work_(i, r.get());
      lock.lock();
      results_[i] = std::move(r);
      done_[i] = 1;
      if (waiting_for_ == i) {
        waiting_for_ = kNobody;  // one notification is enough
        lock.unlock();
        consumer_cv_.notify_one();
        lock.lock();
      }
    }
  }

  std::vector<uint64_t> sizes_;
  uint64_t budget_;
  Work work_;
  std::vector<char> done_;
  std::vector<std::unique_ptr<Result>> results_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable workers_cv_;   // idle workers, woken one at a time
  std::condition_variable consumer_cv_;  // the consumer, woken when its job is done
  size_t window_ = 2;
  size_t claimed_ = 0;
  size_t taken_ = 0;
  size_t waiting_for_ = kNobody;  // the job the consumer sleeps on
  int idle_ = 0;                  // workers asleep on workers_cv_
  uint64_t in_flight_ = 0;
  bool stop_ = false;
  PipelineWakeups wakeups_;
};
