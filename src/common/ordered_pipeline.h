// Runs a job per entry on worker threads and hands the results out in entry order, with a
// bounded window: at most 2 jobs per thread ahead of the consumer, and at most `budget` bytes
// of job input held at once (a single larger job still runs, alone). Jobs are known up front or
// added as they become known (add(), then close()), so that a caller that learns its work as it
// goes holds only the jobs in the window. Threads the system refuses lower the count; with none
// at all, next() runs each job itself.
#pragma once

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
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
      : OrderedPipeline(jobs, budget, std::move(work), thread_for_one) {
    for (uint64_t size : sizes) add(size);
    close();
  }
  // No jobs yet: the consumer adds them (add()) before it asks for their results, and says
  // when there are no more (close()). Threads start as jobs come, up to `jobs`.
  OrderedPipeline(int jobs, uint64_t budget, Work work, bool thread_for_one = false)
      : budget_(budget),
        work_(std::move(work)),
        max_threads_(jobs > 1 || thread_for_one ? size_t(std::max(jobs, 1)) : 0),
        window_(size_t(std::max(jobs, 1)) * 2) {}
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

  // Job number added(), holding `size` bytes while in flight; on the consumer's thread.
  void add(uint64_t size) {
    size_t count;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slots_.emplace_back();
      slots_.back().size = size;
      count = ++added_;
    }
    // A thread more while there are jobs for it, until the count or the system's refusal.
    if (!refused_ && threads_.size() < max_threads_ && threads_.size() < count) {
      if (start_threads(&threads_, 1, [this] { run(); }) == 0) refused_ = true;
      std::lock_guard<std::mutex> lock(mutex_);
      window_ = std::max<size_t>(threads_.size(), 1) * 2;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    bool wake = idle_ > 0 && may_claim();
    lock.unlock();
    if (wake) workers_cv_.notify_one();
  }
  // No more jobs will be added.
  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    workers_cv_.notify_all();
  }
  size_t added() const { return added_; }  // on the consumer's thread
  // The jobs the window could hold now: a consumer adding as it goes keeps added() up to this,
  // so that no worker waits for work it could already do.
  size_t wanted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_ + window_;
  }

  // The result of job i; jobs are taken in order 0, 1, 2, ..., each once added.
  std::unique_ptr<Result> next(size_t i) {
    assert(i < added_);
    if (threads_.empty()) {
      auto r = std::make_unique<Result>();
      work_(i, r.get());
      std::unique_lock<std::mutex> lock(mutex_);
      slots_.pop_front();
      taken_ = i + 1;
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

  // A job not yet taken: slots_ holds the jobs from taken_ on.
  struct Slot {
    uint64_t size = 0;
    bool done = false;
    std::unique_ptr<Result> result;
  };
  Slot &slot(size_t i) { return slots_[i - taken_]; }

  bool may_claim() {
    if (claimed_ >= added_ || claimed_ >= taken_ + window_) return false;
    return claimed_ == taken_ || in_flight_ + slot(claimed_).size <= budget_;
  }
  bool finished() const { return closed_ && claimed_ >= added_; }

  // The consumer sleeps on a condition of its own, and a worker wakes it only when it finishes
  // the very job the consumer waits for.
  void wait_done(std::unique_lock<std::mutex> &lock, size_t i, const std::function<void()> *tick,
                 std::chrono::milliseconds period) {
    while (!slot(i).done) {
      waiting_for_ = i;
      if (tick) {
        if (consumer_cv_.wait_for(lock, period) == std::cv_status::timeout) {
          if (slot(i).done) break;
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
      if (!slot(i).done) wakeups_.consumer_early++;
    }
    waiting_for_ = kNobody;
  }

  // Taking a result frees a place in the window (and its bytes of the budget): one idle worker
  // is woken when that lets a job be claimed, and it wakes the next one if more can be.
  std::unique_ptr<Result> take(std::unique_lock<std::mutex> &lock, size_t i) {
    std::unique_ptr<Result> r = std::move(slot(i).result);
    in_flight_ -= slot(i).size;
    slots_.pop_front();
    taken_ = i + 1;
    bool wake = idle_ > 0 && may_claim();
    lock.unlock();
    if (wake) workers_cv_.notify_one();
    return r;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      while (!stop_ && !finished() && !may_claim()) {
        idle_++;
        workers_cv_.wait(lock);
        idle_--;
        wakeups_.worker++;
        if (!stop_ && !finished() && !may_claim()) wakeups_.worker_idle++;
      }
      if (stop_ || finished()) return;
      size_t i = claimed_++;
      in_flight_ += slot(i).size;
      bool more = idle_ > 0 && may_claim();
      lock.unlock();
      if (more) workers_cv_.notify_one();
      auto r = std::make_unique<Result>();
      work_(i, r.get());
      lock.lock();
      slot(i).result = std::move(r);
      slot(i).done = true;
      if (waiting_for_ == i) {
        waiting_for_ = kNobody;  // one notification is enough
        lock.unlock();
        consumer_cv_.notify_one();
        lock.lock();
      }
    }
  }

  uint64_t budget_;
  Work work_;
  size_t max_threads_;  // 0: next() runs every job itself
  bool refused_ = false;
  std::deque<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable workers_cv_;   // idle workers, woken one at a time
  std::condition_variable consumer_cv_;  // the consumer, woken when its job is done
  size_t window_;
  size_t added_ = 0;
  size_t claimed_ = 0;
  size_t taken_ = 0;
  size_t waiting_for_ = kNobody;  // the job the consumer sleeps on
  int idle_ = 0;                  // workers asleep on workers_cv_
  uint64_t in_flight_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  PipelineWakeups wakeups_;
};
