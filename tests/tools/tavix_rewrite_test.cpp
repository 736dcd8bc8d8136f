// tavix's rewrites of an existing archive (-r, --delete, --add-recovery, --repair, -c over it):
// through a chain of symbolic links to the file they name, keeping its owner, group and mode;
// and the temporaries of a killed writer removed by the next one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

// Runs the real program on small archives in scratch directories and checks what a rewrite leaves
// on disk. One test gives the archive an owner, group and mode, names it through two links, and
// after each rewrite inspects the links, the file, its listing and a -t run. The other stops a
// writer midway, kills it, and follows the orphaned temporary past two later writers. Both find
// temporaries with the same directory helper, which depends on the .tavix-tmp- name prefix.
const std::string kTavix = TAVIX_BIN;

std::vector<std::string> temps_in(const std::string &dir) {
  // ls -A is needed because the names start with a dot. With no match the output is empty, the
  // loop below does not run and the result is an empty vector.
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
  // -c replaces the contents, so g alone is listed afterwards, while -r keeps f and g and appends
  // h.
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
      // Index 97 is the first stored byte of f: 16 bytes before the first entry, its 80-byte
      // header and the one-byte path.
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
    // lstat looks at the link itself. stat would follow it and could not show that a rewrite had
    // put a regular file in the link's place.
    ASSERT_EQ(lstat(dir.file("link.tavix").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.file("chain").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(dir.file("real.tavix").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 2345u);
    // Owner and group are checked for all five cases, the mode for those whose arguments do not
    // begin with -c.
    if (std::string(c.args).rfind("-c", 0) != 0) {
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    // The sed call strips each line up to its last space, which leaves the name because none of
    // these names contains one.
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
  // WUNTRACED makes waitpid return when the child stops, not just when it ends, so the kill lands
  // at a known point with the temporary present.
  ASSERT_EQ(waitpid(pid, &ws, WUNTRACED), pid);
  ASSERT_TRUE(WIFSTOPPED(ws));
  kill(pid, SIGKILL);
  // Reaps the child, so that its process number no longer belongs to a process when the later
  // writers run.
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

}  // namespace
