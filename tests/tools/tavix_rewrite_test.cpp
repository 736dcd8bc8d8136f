// tavix's rewrites of an existing archive (-r, --delete, --add-recovery, --repair, -c over it):
// through a chain of symbolic links to the file they name, keeping its owner, group and mode;
// the temporaries of a killed writer removed by the next one; and the archive's lock, which
// keeps a second writer away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "archive/archive_lock.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

std::vector<std::string> temps_in(const std::string &dir) {
  ProgramResult r = run_shell_in(dir, "ls -A | grep '^\\.tavix-tmp-'");
  std::vector<std::string> out;
  for (size_t at = 0; at < r.out.size();) {
    size_t nl = r.out.find('\n', at);
    out.push_back(r.out.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

TEST(TavixRewrite, WritesThroughLinksAndKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the archive another owner needs root";
  struct Case {
    const char *args;  // on "link.tavix" -> "chain" -> "real.tavix"
    const char *listed;
  } cases[] = {
      {"-r link.tavix h", "f\ng\nh\n"},          {"--delete link.tavix g", "f\n"},
      {"--add-recovery 5 link.tavix", "f\ng\n"}, {"--repair link.tavix", "f\ng\n"},
      {"-c --recovery 5 link.tavix g", "g\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ScratchDir dir;
    put_file(dir.file("f"), std::string(20000, 'a'), 0644, 1700000000);
    put_file(dir.file("g"), "gee", 0644, 1700000000);
    put_file(dir.file("h"), "aitch", 0644, 1700000000);
    ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c -0 real.tavix f g").status, 0);
    if (std::string(c.args).rfind("--repair", 0) == 0) {
      // One bit of f's first codeword, which error correction mends: --repair rewrites.
      std::vector<uint8_t> bytes = read_bytes_file(dir.file("real.tavix"));
      bytes[16 + 80 + 1] ^= 0x10;
      write_bytes_file(dir.file("real.tavix"), bytes);
    }
    ASSERT_EQ(chown(dir.file("real.tavix").c_str(), 1234, 2345), 0);
    ASSERT_EQ(chmod(dir.file("real.tavix").c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.tavix", dir.file("chain").c_str()), 0);
    ASSERT_EQ(symlink("chain", dir.file("link.tavix").c_str()), 0);

    ProgramResult r = run_shell_in(dir.path(), kTavix + " " + c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("link.tavix").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.file("chain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.file("real.tavix").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    if (std::string(c.args).rfind("-c", 0) != 0) {
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    ProgramResult l = run_shell_in(
        dir.path(), kTavix + " -l real.tavix | grep -v 'recovery data' | sed 's/.* //'");
    EXPECT_EQ(l.out, c.listed);
    EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -t real.tavix").status, 0);
    EXPECT_TRUE(temps_in(dir.path()).empty());
  }
}

TEST(TavixRewrite, TheTemporaryOfAKilledWriterIsRemovedByTheNext) {
  ScratchDir dir;
  put_file(dir.file("f"), "eff", 0644, 1700000000);
  put_file(dir.file("g"), "gee", 0644, 1700000000);
  ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c a.tavix f").status, 0);
  // Killed while it reads its input, its temporary already made.
  pid_t pid =
      spawn_program({"/usr/bin/env", "TAVIX_TEST_STOP_AFTER_READ=g", kTavix, "-r", "a.tavix", "g"},
                    dir.path(), dir.file("out"), dir.file("err"));
  ASSERT_GT(pid, 0);
  int ws = 0;
  ASSERT_EQ(waitpid(pid, &ws, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(ws));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::vector<std::string> left = temps_in(dir.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].rfind(".tavix-tmp-" + std::to_string(pid) + "-", 0), 0u) << left[0];

  // A writer of another archive in the same directory leaves it alone.
  ProgramResult other = run_shell_in(dir.path(), kTavix + " -c b.tavix g");
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.err, "");
  EXPECT_EQ(temps_in(dir.path()), left);

  ProgramResult next = run_shell_in(dir.path(), kTavix + " -r a.tavix g");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.err, "tavix: removed ./" + left[0] + ", left by a writer of a.tavix that was " +
                          "killed (process " + std::to_string(pid) + ")\n");
  EXPECT_TRUE(temps_in(dir.path()).empty());
}

// Every writer of an archive takes its lock: while another process (a read-write mount, or
// another writer) holds it, each is refused with status 2 and the archive stays as it was; once
// it is free they write, and leave no lock file behind.
TEST(TavixRewrite, WritersOfAnArchiveWhoseLockIsHeldAreRefused) {
  ScratchDir dir;
  put_file(dir.file("f"), "data", 0644, 1700000000);
  put_file(dir.file("g"), "more", 0644, 1700000000);
  ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c a.tavix f").status, 0);
  const std::vector<uint8_t> before = read_bytes_file(dir.file("a.tavix"));
  const char *writers[] = {"-r a.tavix g",     "--delete a.tavix f",
                           "--repair a.tavix", "--add-recovery 5 a.tavix",
                           "-c a.tavix g",     "-u a.tavix g"};
  {
    ArchiveFileLock held;
    ASSERT_EQ(held.acquire(archive_real_path(dir.file("a.tavix"))), ArchiveLockStatus::Held);
    for (const char *args : writers) {
      SCOPED_TRACE(args);
      ProgramResult r = run_shell_in(dir.path(), kTavix + " " + args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err,
                "tavix: a.tavix is mounted read-write or being written by another process "
                "(its lock " +
                    dir.path() + "/.a.tavix.lock is held); try again once it has finished\n")
          << r.err;
      EXPECT_TRUE(read_bytes_file(dir.file("a.tavix")) == before);
    }
    // Readers take no lock.
    EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -t a.tavix").status, 0);
  }
  ProgramResult r = run_shell_in(dir.path(), kTavix + " -r a.tavix g");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(dir.file(".a.tavix.lock")));
}

}  // namespace
