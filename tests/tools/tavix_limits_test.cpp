// tavix under limits of its environment: the default worker count follows the processors
// the process may run on, and threads the system refuses lower the worker count.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/archive_builder.h"
#include "support/pids_cgroup.h"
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

bool leaves_no_temporary_files(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (!d) return false;
  bool clean = true;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name).find(".tavix-") != std::string::npos) clean = false;
  closedir(d);
  return clean;
}

// Under a task limit, threads the system refuses lower the worker count down to the program's
// own thread: -c, -t and -x still do their whole work (the archive byte for byte what -j 1
// writes) and leave no temporary file.
TEST(TavixLimits, RefusedThreadsLowerTheWorkerCount) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
  const std::string big = random_text((4 << 20) + 4096, 5, false);  // two members
  put_file(dir.file("in/big"), big, 0644, 1700000000);
  for (int i = 0; i < 20; i++)
    put_file(dir.file("in/s" + std::to_string(i)), random_text(3000 + i, i, i % 2), 0644,
             1700000000);
  ProgramResult ref = run_shell_in(dir.path(), kTavix + " -c -1 -j 1 ref.tavix in");
  ASSERT_EQ(ref.status, 0) << ref.err;
  // One task: no thread at all; three: two workers beside the program's own thread.
  for (int max : {1, 3}) {
    SCOPED_TRACE("pids.max " + std::to_string(max));
    PidsCgroup group(max);
    if (!group.why_not().empty()) GTEST_SKIP() << group.why_not();
    ProgramResult r = run_shell_in(dir.path(), group.exec_in(kTavix + " -c -1 -j 8 a.tavix in"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp_file(dir.file("a.tavix")), slurp_file(dir.file("ref.tavix")));
    EXPECT_TRUE(leaves_no_temporary_files(dir.path()));
    r = run_shell_in(dir.path(), group.exec_in(kTavix + " -t -j 4 a.tavix"));
    EXPECT_EQ(r.status, 0) << r.err;
    // -j 1 hands the digest and the writing to a thread of their own; -j 4 decodes on workers.
    for (const char *jobs : {"1", "4"}) {
      std::string out = dir.file("out" + std::to_string(max) + "-" + jobs);
      ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
      r = run_shell_in(dir.path(),
                       group.exec_in(kTavix + " -x -j " + jobs + " -C " + out + " a.tavix"));
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(slurp_file(out + "/in/big"), big);
      EXPECT_EQ(run_shell_in(dir.path(), "diff -r in " + out + "/in").status, 0);
      EXPECT_TRUE(leaves_no_temporary_files(out));
      EXPECT_TRUE(leaves_no_temporary_files(out + "/in"));
    }
  }
}

}  // namespace
