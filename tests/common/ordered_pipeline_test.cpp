// OrderedPipeline under load: results in order whatever the threads' timing, the window and
// the byte budget held, and a hand-over that wakes a thread only when it has something to do.
#include "common/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Value {
  size_t index = 0;
  uint64_t check = 0;
};

uint64_t mix(size_t i) { return uint64_t(i) * 0x9e3779b97f4a7c15ull ^ 0x5bd1e995u; }

// Tiny jobs by the ten thousand, some slower than others, with a consumer that is sometimes the
// slow side: every result arrives in order and complete, for one thread and for many.
TEST(OrderedPipelineThread, ResultsInOrderUnderLoad) {
  for (int jobs : {1, 2, 8}) {
    for (bool slow_consumer : {false, true}) {
      const size_t n = 20000;
      OrderedPipeline<Value> pipeline(
          std::vector<uint64_t>(n, 1), jobs, 1 << 20, [](size_t i, Value *v) {
            if (i % 997 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
            v->index = i;
            v->check = mix(i);
          });
      for (size_t i = 0; i < n; i++) {
        if (slow_consumer && i % 1009 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        std::unique_ptr<Value> v = pipeline.next(i);
        ASSERT_EQ(v->index, i) << jobs;
        ASSERT_EQ(v->check, mix(i)) << jobs;
      }
    }
  }
}

// No job starts more than two a thread ahead of the consumer, and the bytes of the jobs in
// flight stay within the budget, except a single larger job, which runs alone. The test's own
// count is kept under a lock of its own so that it holds on any schedule: while the consumer is
// inside next(k) the pipeline may already have freed job k's place and bytes, which the count
// gives back only after next() returns; that one job is all the slack there is.
TEST(OrderedPipelineThread, WindowAndBudgetHold) {
  const int jobs = 4;
  // Jobs of up to 40 bytes against a budget of 100, the budget binding first; then tiny jobs
  // and a slow consumer, so that the window fills.
  for (bool budget_binds : {true, false}) {
    SCOPED_TRACE(budget_binds ? "budget" : "window");
    const uint64_t budget = budget_binds ? 100 : 1 << 20;
    std::mt19937 rng(7);
    std::vector<uint64_t> sizes(budget_binds ? 3000 : 1000, 1);
    if (budget_binds) {
      for (uint64_t &s : sizes) s = rng() % 40;
      sizes[100] = 500;  // larger than the budget
    }
    const std::vector<uint64_t> copy = sizes;
    std::mutex mutex;
    size_t taken = 0;     // results handed out
    bool taking = false;  // the consumer is inside next(taken)
    uint64_t held = 0;    // bytes of the jobs started and not yet handed out
    size_t worst_place = 0;
    std::vector<std::string> faults;
    OrderedPipeline<Value> pipeline(sizes, jobs, budget, [&](size_t i, Value *v) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t slack = taking && taken < i ? copy[taken] : 0;
        // Its place in the window, counting from the oldest job the pipeline may still hold.
        const size_t oldest = taken + (taking ? 1 : 0);
        worst_place = std::max(worst_place, i + 1 - std::min(i + 1, oldest));
        held += copy[i];
        if (copy[i] <= budget ? held > budget + slack : held != copy[i] + slack)
          faults.push_back("job " + std::to_string(i) + " starts with " + std::to_string(held) +
                           " bytes held, " + std::to_string(taken) + " taken");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(i % 7 == 0 ? 50 : 1));
      v->index = i;
    });
    for (size_t i = 0; i < sizes.size(); i++) {
      if (!budget_binds) std::this_thread::sleep_for(std::chrono::microseconds(30));
      {
        std::lock_guard<std::mutex> lock(mutex);
        taking = true;
      }
      std::unique_ptr<Value> v = pipeline.next(i);
      ASSERT_EQ(v->index, i);
      std::lock_guard<std::mutex> lock(mutex);
      held -= copy[i];
      taken = i + 1;
      taking = false;
    }
    EXPECT_LE(worst_place, size_t(2 * jobs));
    EXPECT_EQ(faults, std::vector<std::string>{});
  }
}

// Jobs added as they become known: the consumer adds while added() is short of wanted(), which
// never runs more than two a thread past what it has taken, and every result still comes in
// order; a job is never claimed before it is added, and close() ends the workers with nothing
// left. With no job ever added the pipeline ends at once.
TEST(OrderedPipelineThread, JobsAddedAsTheyComeKeepOrderAndWindow) {
  for (int jobs : {1, 3, 8}) {
    const size_t n = 5000;
    std::atomic<size_t> added{0};
    std::atomic<bool> early{false};
    OrderedPipeline<Value> pipeline(
        jobs, 1 << 20,
        [&](size_t i, Value *v) {
          if (i >= added.load()) early = true;
          if (i % 101 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
          v->index = i;
          v->check = mix(i);
        },
        true);
    for (size_t i = 0; i < n; i++) {
      while (pipeline.added() < n && pipeline.added() < pipeline.wanted()) {
        added = pipeline.added() + 1;  // before the job can be claimed
        pipeline.add(1);
      }
      if (pipeline.added() == n) pipeline.close();
      EXPECT_LE(pipeline.added(), i + 2 * size_t(jobs)) << jobs;
      ASSERT_GT(pipeline.added(), i);
      std::unique_ptr<Value> v = pipeline.next(i);
      ASSERT_EQ(v->index, i) << jobs;
      ASSERT_EQ(v->check, mix(i)) << jobs;
    }
    EXPECT_FALSE(early.load()) << jobs;
  }
  OrderedPipeline<Value> none(4, 1 << 20, [](size_t, Value *) {});
  none.close();
}

// With the consumer slower than the workers (they sleep on a full window) and faster (it sleeps
// on each job), almost no thread is woken for nothing: a place freed in the window wakes one
// worker, a finished job wakes the consumer only when it is the job the consumer waits for.
TEST(OrderedPipelineThread, WakesOnlyWhoMustWake) {
  for (bool slow_consumer : {false, true}) {
    const size_t n = 4000;
    OrderedPipeline<Value> pipeline(std::vector<uint64_t>(n, 1), 8, 1 << 20,
                                    [&](size_t i, Value *v) {
                                      if (!slow_consumer)
                                        std::this_thread::sleep_for(std::chrono::microseconds(20));
                                      v->index = i;
                                    });
    for (size_t i = 0; i < n; i++) {
      if (slow_consumer) std::this_thread::sleep_for(std::chrono::microseconds(20));
      ASSERT_EQ(pipeline.next(i)->index, i);
    }
    PipelineWakeups w = pipeline.wakeups();
    // A wake-up for nothing happens only when another thread took the job first or the system
    // woke a thread spuriously: a few in a hundred when the machine is idle, more on a loaded
    // one, never one per job for every thread (waking all eight would give seven a job).
    EXPECT_LE(w.worker_idle, n / 4) << slow_consumer << " of " << w.worker;
    EXPECT_LE(w.consumer_early, n / 4) << slow_consumer << " of " << w.consumer;
    // At most one wake-up a job taken, and one more where a woken worker finds a second job.
    EXPECT_LE(w.worker, 2 * n) << slow_consumer;
    EXPECT_LE(w.consumer, n + n / 4) << slow_consumer;
  }
}

// A consumer that stops early (a fatal error) ends the pipeline without waiting for the rest,
// and a tick runs while a slow job is not done.
TEST(OrderedPipelineThread, StopsEarlyAndTicksWhileWaiting) {
  std::atomic<int> ticks{0};
  {
    OrderedPipeline<Value> pipeline(std::vector<uint64_t>(1000, 1), 4, 1 << 20,
                                    [](size_t i, Value *v) {
                                      if (i == 3)
                                        std::this_thread::sleep_for(std::chrono::milliseconds(60));
                                      v->index = i;
                                    });
    for (size_t i = 0; i < 5; i++) {
      std::unique_ptr<Value> v = pipeline.next(
          i, [&] { ticks++; }, std::chrono::milliseconds(5));
      EXPECT_EQ(v->index, i);
    }
  }
  EXPECT_GE(ticks.load(), 2);
}

}  // namespace
