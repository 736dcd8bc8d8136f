// tavix under limits of its environment: the default worker count follows the processors
// the process may run on.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

bool have_taskset() { return run_shell_in("/", "command -v taskset").status == 0; }

TEST(TavixLimits, DefaultJobsFollowTheAffinityMask) {
  if (!have_taskset()) GTEST_SKIP() << "no taskset";
  ScratchDir dir;
  put_file(dir.file("a"), "x", 0644, 1700000000);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  // The first two processors this test may use, for a mask of one and of two.
  int cpus[2] = {-1, -1};
  for (int c = 0, k = 0; c < CPU_SETSIZE && k < 2; c++)
    if (CPU_ISSET(c, &set)) cpus[k++] = c;
  struct Case {
    std::string mask;
    std::string jobs_option;
    std::string expected;
  };
  std::vector<Case> cases = {{std::to_string(cpus[0]), "", "tavix: jobs: 1\n"},
                             {std::to_string(cpus[0]), "-j 3 ", "tavix: jobs: 3\n"}};
  if (cpus[1] >= 0)
    cases.push_back(
        {std::to_string(cpus[0]) + "," + std::to_string(cpus[1]), "", "tavix: jobs: 2\n"});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask + " " + c.jobs_option);
    ProgramResult r =
        run_shell_in(dir.path(), "TAVIX_SHOW_JOBS=1 taskset -c " + c.mask + " " + kTavix + " -c " +
                                     c.jobs_option + "a.tavix a 2>&1 >/dev/null");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.expected);
  }
}

// Entries stream through bounded buffers: a file larger than the address space the run may have
// is archived, tested and extracted under that limit.
TEST(TavixLimits, FileLargerThanTheAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#else
  ScratchDir dir;
  ASSERT_EQ(run_shell_in(dir.path(), "truncate -s 640M big && mkdir x").status, 0);
  const std::string limit = "ulimit -v 320000 && ";
  ProgramResult r = run_shell_in(dir.path(), limit + kTavix + " -c -0 -j 1 a.tavix big");
  ASSERT_EQ(r.status, 0) << r.err;
  r = run_shell_in(dir.path(), limit + kTavix + " -t -j 1 a.tavix");
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_shell_in(dir.path(), limit + kTavix + " -x -j 1 -C x a.tavix && cmp big x/big");
  EXPECT_EQ(r.status, 0) << r.err;
#endif
}

}  // namespace
