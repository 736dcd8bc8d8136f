// The exit statuses' combining rule, as the README's table says it: 3, then 2, then 4, then 1.
#include "common/exit_status.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/program.h"

namespace {

TEST(ExitStatus, TheMostSevereWins) {
  // Every pair, both ways round: the result is the one of the two standing first here.
  const int order[] = {3, 2, 4, 1, 0};
  for (int i = 0; i < 5; i++)
    for (int j = 0; j < 5; j++) {
      int want = order[std::min(i, j)];
      EXPECT_EQ(worst_code(order[i], order[j]), want) << order[i] << " with " << order[j];
    }
  // Repairs count only when nothing outweighs them.
  const struct {
    int status;
    bool repaired;
    int want;
  } cases[] = {{0, false, 0}, {0, true, 4}, {1, true, 4},
               {2, true, 2},  {3, true, 3}, {4, false, 4}};
  for (const auto &c : cases)
    EXPECT_EQ(with_repairs(c.status, c.repaired), c.want) << c.status << " " << c.repaired;
}

// A failed standard output is trouble (2), but never hides damage (3).
TEST(ExitStatus, AFailedStandardOutputKeepsTheWorseStatus) {
  const struct { int status, want; } cases[] = {{0, 2}, {1, 2}, {4, 2}, {2, 2}, {3, 3}};
  for (const auto &c : cases) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!std::freopen("/dev/full", "w", stdout) || !std::freopen("/dev/null", "w", stderr))
        _exit(100);
      std::fputs("a line that cannot be written\n", stdout);
      _exit(finish_stdout(c.status));
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.want) << "status " << c.status;
  }
}

}  // namespace
