// OrderedPipeline under load: results in order whatever the threads' timing, the window and
// the byte budget held, and a hand-over that wakes a thread only when it has something to do.
#include "common/ordered_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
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
// flight stay within the budget, except a single larger job, which runs alone.
TEST(OrderedPipelineThread, WindowAndBudgetHold) {
  const int jobs = 4;
  const uint64_t budget = 100;
  std::mt19937 rng(7);
  std::vector<uint64_t> sizes(3000);
  for (uint64_t &s : sizes) s = rng() % 40;
  sizes[100] = 500;  // larger than the budget
  std::atomic<size_t> taken{0};
  std::atomic<uint64_t> held{0};
  std::atomic<size_t> worst_ahead{0};
  std::atomic<bool> over_budget{false};
  std::atomic<uint64_t> lag{0};
  std::vector<uint64_t> copy = sizes;
  OrderedPipeline<Value> pipeline(sizes, jobs, budget, [&](size_t i, Value *v) {
    size_t ahead = i - std::min(i, taken.load());
    size_t w = worst_ahead.load();
    while (ahead > w && !worst_ahead.compare_exchange_weak(w, ahead)) {
    }
    // The consumer's own count lags the pipeline's by the job it is taking (`lag`, read first:
    // it is cleared only once that job is counted off).
    uint64_t allowed = budget + lag.load();
    uint64_t now = held.fetch_add(copy[i]) + copy[i];
    if (now > allowed && copy[i] <= budget) over_budget = true;
    std::this_thread::sleep_for(std::chrono::microseconds(i % 7 == 0 ? 50 : 1));
    v->index = i;
  });
  for (size_t i = 0; i < sizes.size(); i++) {
    lag = copy[i];  // freed inside next(), counted off here after it
    std::unique_ptr<Value> v = pipeline.next(i);
    ASSERT_EQ(v->index, i);
    held.fetch_sub(copy[i]);
    taken = i + 1;
    lag = 0;
  }
  EXPECT_LE(worst_ahead.load(), size_t(2 * jobs));  // `taken` lags by one job as well
  EXPECT_FALSE(over_budget.load());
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
