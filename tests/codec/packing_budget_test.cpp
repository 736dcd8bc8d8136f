// The packing threads a memory budget allows: bounded by the budget, not by the core count.
#include "codec/packing_budget.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

TEST(PackingPlan, ThreadsFollowTheBudgetNotTheJobs) {
  // The default budget keeps -j 8 at full strength at the default level, and stops growing
  // beyond: -j 15 and -j 1024 get the same threads.
  PackingPlan eight = plan_packing(8, 6, PACKING_MEMORY_DEFAULT);
  EXPECT_EQ(eight.threads, 8);
  PackingPlan fifteen = plan_packing(15, 6, PACKING_MEMORY_DEFAULT);
  PackingPlan many = plan_packing(1024, 6, PACKING_MEMORY_DEFAULT);
  EXPECT_LT(fifteen.threads, 15);
  EXPECT_EQ(many.threads, fifteen.threads);
  EXPECT_EQ(many.in_flight, fifteen.in_flight);
  // Stored entries need no encoder: more of them fit.
  EXPECT_GT(plan_packing(1024, 0, PACKING_MEMORY_DEFAULT).threads, many.threads);
}

TEST(PackingPlan, NeverFewerThanOneNorMoreThanAsked) {
  struct Case {
    int jobs, level;
    uint64_t budget;
  } cases[] = {{1, 6, 1 * kMiB},   {8, 9, 1 * kMiB},   {3, 6, 1 << 30},
               {64, 1, 64 * kMiB}, {0, 6, 512 * kMiB}, {2, 0, 1 * kMiB}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.jobs) + " jobs, level " + std::to_string(c.level));
    PackingPlan p = plan_packing(c.jobs, c.level, c.budget);
    EXPECT_GE(p.threads, 1);
    EXPECT_LE(p.threads, std::max(c.jobs, 1));
    EXPECT_GT(p.in_flight, 0u);  // a task can always be claimed
  }
  // More budget never means fewer threads.
  int last = 0;
  for (uint64_t mib = 1; mib <= 4096; mib *= 2) {
    int t = plan_packing(64, 6, mib * kMiB).threads;
    EXPECT_GE(t, last) << mib << " MiB";
    last = t;
  }
}

}  // namespace
