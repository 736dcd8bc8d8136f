// The sweep of temporaries left by killed writers: only those of the same archive whose writer
// is provably gone are removed; the others are named and left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/scan.h"
#include "archive/temp_names.h"
#include "support/archive_builder.h"
#include "support/test_files.h"

namespace {

// A pid no process has: a child that was reaped.
long dead_pid() {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, nullptr, 0);
  return long(p);
}

// `prefix` (of this process) with its pid replaced by `pid`.
std::string with_pid(const std::string &prefix, long pid) {
  std::string own = std::to_string(getpid());
  size_t at = prefix.find(own);
  return prefix.substr(0, at) + std::to_string(pid) + prefix.substr(at + own.size());
}

TEST(TempSweep, RemovesOnlyTheTemporariesOfKilledWritersOfTheSameArchive) {
  ScratchDir dir;
  const std::string target = dir.file("a.tavix");
  const std::string mine = temp_prefix_for(target);
  const std::string dead = with_pid(mine, dead_pid()) + "Ab12Cd";
  const std::string running = with_pid(mine, 1) + "Ef34Gh";  // init runs
  const std::string own = mine + "Ij56Kl";
  const std::string older = ".tavix-tmp-Mn78Op";  // no pid in the name
  const std::string other = with_pid(temp_prefix_for(dir.file("b.tavix")), dead_pid()) + "Qr90St";
  const std::string link = with_pid(mine, dead_pid()) + "Uv12Wx";
  for (const std::string &n : {dead, running, own, older, other})
    put_file(dir.file(n), "half an archive", 0600, 1700000000);
  ASSERT_EQ(symlink("a.tavix", dir.file(link).c_str()), 0);

  std::vector<LeftTemp> left = sweep_left_temps(target);
  std::sort(left.begin(), left.end(),
            [](const LeftTemp &x, const LeftTemp &y) { return x.path < y.path; });
  ASSERT_EQ(left.size(), 3u);
  auto find = [&](const std::string &n) -> const LeftTemp * {
    for (const LeftTemp &t : left)
      if (t.path == dir.file(n)) return &t;
    return nullptr;
  };
  ASSERT_TRUE(find(dead));
  EXPECT_TRUE(find(dead)->removed);
  EXPECT_GT(find(dead)->pid, 0);
  ASSERT_TRUE(find(running));
  EXPECT_FALSE(find(running)->removed);
  EXPECT_EQ(find(running)->pid, 1);
  ASSERT_TRUE(find(older));
  EXPECT_FALSE(find(older)->removed);
  EXPECT_EQ(find(older)->pid, 0);

  EXPECT_FALSE(path_exists(dir.file(dead)));
  for (const std::string &n : {running, own, older, other, link})
    EXPECT_TRUE(path_exists(dir.file(n))) << n;
}

}  // namespace
