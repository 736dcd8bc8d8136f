// tavix under limits of its environment: the default worker count follows the processors
// the process may run on, and running out of memory leaves no temporary file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

int temp_files_in(const std::string &dir) {
  int n = 0;
  DIR *d = opendir(dir.c_str());
  if (!d) return -1;
  while (dirent *e = readdir(d))
    if (std::strncmp(e->d_name, ".tavix-", 7) == 0) n++;
  closedir(d);
  return n;
}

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

// A file larger than the address space the run may have: reading it for packing runs out of
// memory while the temporary archive exists.
TEST(TavixLimits, OutOfMemoryLeavesNoTemporaryFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit";
#else
  ScratchDir dir;
  put_file(dir.file("small"), "small", 0644, 1700000000);
  ASSERT_EQ(run_shell_in(dir.path(), "truncate -s 2G big").status, 0);
  ProgramResult r =
      run_shell_in(dir.path(), "ulimit -v 400000 && " + kTavix + " -c -0 -j 1 out.tavix small big");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("tavix: out of memory\n"), std::string::npos) << r.err;
  EXPECT_EQ(temp_files_in(dir.path()), 0);
  EXPECT_FALSE(path_exists(dir.file("out.tavix")));
#endif
}

}  // namespace
