// tavix_mount processes found from fixture /proc trees: command lines, cwd links, both lookups.
#include "mount/mount_proc.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "mount/proc_fixture.h"

namespace {

// Builds small process trees on disk and checks what the mount lookups read out of them, with no
// real mount involved. One group of tests hands a single process directory to
// read_mount_command_line_in and compares the return code, the two positional arguments and the
// working directory. The other fills a tree with several processes and asks for the opposite end
// of a mount: the archive behind a mount point, or the mount point of an archive. The two lookups
// report differently: the first gives 0 for a match and -1 otherwise, the second 1 for a match, 0
// for none and -1 when the root cannot be listed.
struct CommandLineCase {
  const char *name;
  std::vector<std::string> args;
  int rc;
  const char *archive;
  const char *mount_point;
};

// Each row is the argument list of one process. The base name of the first argument must be
// exactly tavix_mount; after that, options and their values are skipped, and the first two
// positionals are the archive and the mount point, with later ones ignored. Whether an option
// takes a value decides the result: in "-e a b c" the option swallows a, which leaves b and c,
// while in "-x a b" nothing is swallowed and the pair is a and b.
TEST(ReadMountCommandLine, Table) {
  const CommandLineCase cases[] = {
      {"plain", {"tavix_mount", "a.tavix", "/mnt/a"}, 0, "a.tavix", "/mnt/a"},
      {"by base name", {"/usr/bin/tavix_mount", "a.tavix", "/mnt/a"}, 0, "a.tavix", "/mnt/a"},
      {"other program", {"/usr/bin/tavix_mount2", "a.tavix", "/mnt/a"}, -1, "", ""},
      {"other prefix", {"xtavix_mount", "a.tavix", "/mnt/a"}, -1, "", ""},
      {"dir named like it", {"/tavix_mount/sh", "a.tavix", "/mnt/a"}, -1, "", ""},
      {"options and extra",
       {"tavix_mount", "-o", "ro", "-e", "x", "-cache", "64", "poly=1234", "-f", "a.tavix",
        "/mnt/a", "extra"},
       0,
       "a.tavix",
       "/mnt/a"},
      {"option eats mount point", {"tavix_mount", "a.tavix", "-o", "/mnt/a"}, -1, "", ""},
      {"one positional", {"tavix_mount", "a.tavix"}, -1, "", ""},
      {"program name only", {"tavix_mount"}, -1, "", ""},
      {"value missing at the end", {"tavix_mount", "a.tavix", "-cache"}, -1, "", ""},
      {"options after positionals", {"tavix_mount", "a", "b", "-o"}, 0, "a", "b"},
      {"empty argument hides the rest", {"tavix_mount", "a.tavix", "", "/mnt/a"}, -1, "", ""},
      {"flag without value", {"tavix_mount", "-x", "a", "b"}, 0, "a", "b"},
      {"lone dash", {"tavix_mount", "-", "a", "b"}, 0, "a", "b"},
      {"joined option value", {"tavix_mount", "-oro", "a", "b"}, 0, "a", "b"},
      {"value that looks like a flag", {"tavix_mount", "-cache", "-f", "a", "b"}, 0, "a", "b"},
      {"poly is not positional", {"tavix_mount", "a", "poly=3", "b"}, 0, "a", "b"},
      {"-e takes a value", {"tavix_mount", "-e", "a", "b", "c"}, 0, "b", "c"},
      {"long options take values",
       {"tavix_mount", "--cache", "8", "--jobs", "2", "--ecc", "3", "--level", "1", "--poly", "5",
        "a", "b"},
       0,
       "a",
       "b"},
      {"-j takes a value", {"tavix_mount", "-j", "2", "a", "b"}, 0, "a", "b"},
      {"joined long values", {"tavix_mount", "--jobs=2", "--cache=8", "a", "b"}, 0, "a", "b"},
      {"-- ends the options", {"tavix_mount", "-f", "--", "-a.tavix", "-m"}, 0, "-a.tavix", "-m"},
      {"level flags", {"tavix_mount", "-9", "-0", "a", "b"}, 0, "a", "b"},
      {"joined thread count", {"tavix_mount", "-j4", "a", "b"}, 0, "a", "b"},
      {"a waiting unmount is no server", {"tavix_mount", "-u", "/mnt/a"}, -1, "", ""},
  };
  ProcFixture proc;
  ASSERT_TRUE(proc.ok());
  int pid = 100;
  for (const CommandLineCase &c : cases) {
    // Each row needs a number of its own, since the fixture creates the process directory with
    // mkdir, which fails if it already exists.
    std::string name = std::to_string(pid++);
    ASSERT_TRUE(proc.add_process(name, c.args, "/some/dir"));
    MountProcessInfo info;
    // A marker set anew for each row: a rejected command line must leave the caller's archive_arg
    // as it was.
    info.archive_arg = "untouched";
    int rc = read_mount_command_line_in(proc.root().c_str(), name.c_str(), &info);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0) {
      EXPECT_EQ(info.archive_arg, c.archive) << c.name;
      EXPECT_EQ(info.mount_point_arg, c.mount_point) << c.name;
      // Every row links its cwd to this directory, so a successful read must also return the
      // link's target, even though the directory need not exist.
      EXPECT_EQ(info.cwd, "/some/dir") << c.name;
    } else {
      EXPECT_EQ(info.archive_arg, "untouched") << c.name;
    }
  }
}

TEST(ReadMountCommandLine, UnreadableFiles) {
  ProcFixture proc;
  ASSERT_TRUE(proc.ok());
  MountProcessInfo info;
  // No such process, no cmdline file, an empty cmdline (a kernel thread).
  EXPECT_EQ(read_mount_command_line_in(proc.root().c_str(), "1", &info), -1);
  // Made by hand because the fixture's own helpers write a cmdline file into each process
  // directory they create.
  ASSERT_EQ(mkdir((proc.root() + "/2").c_str(), 0755), 0);
  EXPECT_EQ(read_mount_command_line_in(proc.root().c_str(), "2", &info), -1);
  ASSERT_TRUE(proc.add_process_raw("3", ""));
  EXPECT_EQ(read_mount_command_line_in(proc.root().c_str(), "3", &info), -1);

  // The cwd link missing, or a plain file that readlink refuses: the working directory is
  // empty, the process still counts.
  ASSERT_TRUE(proc.add_process("4", {"tavix_mount", "a", "b"}));
  ASSERT_EQ(read_mount_command_line_in(proc.root().c_str(), "4", &info), 0);
  EXPECT_EQ(info.cwd, "");
  ASSERT_TRUE(proc.add_process("5", {"tavix_mount", "a", "b"}));
  // No cwd was given for this process, so the name is free for a plain file in place of the link.
  ASSERT_TRUE(write_bytes_file(proc.root() + "/5/cwd", {'x'}));
  ASSERT_EQ(read_mount_command_line_in(proc.root().c_str(), "5", &info), 0);
  EXPECT_EQ(info.cwd, "");
}

// These command lines are built byte by byte. The explicit length 15 keeps the embedded NULs: 11
// letters and a NUL, then a, a NUL and b, with no NUL at the end.
TEST(ReadMountCommandLine, RawCommandLines) {
  ProcFixture proc;
  ASSERT_TRUE(proc.ok());
  MountProcessInfo info;
  // The last argument without its NUL still counts.
  ASSERT_TRUE(proc.add_process_raw("1", std::string("tavix_mount\0a\0b", 15)));
  ASSERT_EQ(read_mount_command_line_in(proc.root().c_str(), "1", &info), 0);
  EXPECT_EQ(info.mount_point_arg, "b");
  // Only the first 65535 bytes are read: a mount point behind them is never seen.
  std::string big = std::string("tavix_mount\0", 12) + "-" + std::string(70000, 'f') + '\0' + "a" +
                    '\0' + "b" + '\0';
  // The name takes 12 bytes and the flag 70001, so its NUL is at offset 70013 and the first
  // positional at 70014. What is read holds only the name and part of the flag, hence no
  // positionals.
  ASSERT_TRUE(proc.add_process_raw("2", big));
  EXPECT_EQ(read_mount_command_line_in(proc.root().c_str(), "2", &info), -1);
  // Within the limit a long argument is fine.
  std::string long_arg(60000, 'z');
  // 12 + 60001 + 2 = 60015 bytes in all, below the limit of 65535.
  ASSERT_TRUE(proc.add_process("3", {"tavix_mount", long_arg, "b"}));
  ASSERT_EQ(read_mount_command_line_in(proc.root().c_str(), "3", &info), 0);
  EXPECT_EQ(info.archive_arg, long_arg);
}

class ProcessLookupTest : public ::testing::Test {
 protected:
  // The fixture is checked first, because with an empty base the two directories would be created
  // directly under "/".
  void SetUp() override {
    ASSERT_TRUE(proc_.ok());
    served_ = proc_.base() + "/served";  // the mount process's working directory
    mine_ = proc_.base() + "/mine";      // this program's working directory
    ASSERT_EQ(mkdir(served_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mine_.c_str(), 0755), 0);
  }
  // Points into the member string. proc_.root() returns a temporary, whose c_str() would dangle
  // once the caller's expression ended.
  const char *root() const { return root_.c_str(); }

  ProcFixture proc_;
  // Must stay declared after proc_: members are initialised in declaration order, and this one
  // reads proc_.
  std::string root_ = proc_.root();
  std::string served_, mine_;
};

TEST_F(ProcessLookupTest, AbsoluteArguments) {
  ASSERT_TRUE(proc_.add_process("10", {"tavix_mount", "/x/a.tavix", "/mnt/a"}));
  ASSERT_TRUE(
      proc_.add_process("11", {"/usr/local/bin/tavix_mount", "-f", "/x/b.tavix", "/mnt/b"}));
  std::string got;
  ASSERT_EQ(find_archive_for_mount_in(root(), "/mnt/b", &got), 0);
  EXPECT_EQ(got, "/x/b.tavix");
  ASSERT_EQ(find_archive_for_mount_in(root(), "/mnt/a", &got), 0);
  EXPECT_EQ(got, "/x/a.tavix");
  ASSERT_EQ(find_mount_for_archive_in(root(), "/x/a.tavix", &got), 1);
  EXPECT_EQ(got, "/mnt/a");

  got = "untouched";
  EXPECT_EQ(find_archive_for_mount_in(root(), "/mnt/c", &got), -1);
  // The parent of a mount point is not a match; this lookup wants the mount point itself.
  EXPECT_EQ(find_archive_for_mount_in(root(), "/mnt", &got), -1);
  EXPECT_EQ(find_mount_for_archive_in(root(), "/x/c.tavix", &got), 0);
  EXPECT_EQ(got, "untouched");
}

// Both processes carry arguments that would match, so only their directory names can keep them
// out. "12a" shows that a leading digit is not enough.
TEST_F(ProcessLookupTest, OnlyNumericEntriesAreProcesses) {
  ASSERT_TRUE(proc_.add_process("self", {"tavix_mount", "/x/a.tavix", "/mnt/a"}));
  ASSERT_TRUE(proc_.add_process("12a", {"tavix_mount", "/x/a.tavix", "/mnt/a"}));
  std::string got;
  EXPECT_EQ(find_archive_for_mount_in(root(), "/mnt/a", &got), -1);
  EXPECT_EQ(find_mount_for_archive_in(root(), "/x/a.tavix", &got), 0);
}

TEST_F(ProcessLookupTest, UnlistableRootFails) {
  std::string missing = proc_.base() + "/no-proc";
  std::string got = "untouched";
  EXPECT_EQ(find_archive_for_mount_in(missing.c_str(), "/mnt/a", &got), -1);
  // Here -1 means the processes could not be listed, as opposed to the 0 for an archive that no
  // process serves.
  EXPECT_EQ(find_mount_for_archive_in(missing.c_str(), "/x/a.tavix", &got), -1);
  EXPECT_EQ(got, "untouched");
}

// The directory through which the compared argument matched is the base of the other one.
TEST_F(ProcessLookupTest, RelativeArgumentsUseTheDirectoryThatMatched) {
  ASSERT_TRUE(proc_.add_process("20", {"tavix_mount", "a.tavix", "mnt"}, served_));
  // The guard is a local, so the old working directory is back before the fixture member that owns
  // the scratch tree is destroyed.
  CwdGuard cwd(mine_);
  ASSERT_TRUE(cwd.ok());
  std::string got;

  // Matched through the process's own working directory.
  ASSERT_EQ(find_archive_for_mount_in(root(), (served_ + "/mnt").c_str(), &got), 0);
  EXPECT_EQ(got, served_ + "/a.tavix");
  ASSERT_EQ(find_mount_for_archive_in(root(), (served_ + "/a.tavix").c_str(), &got), 1);
  EXPECT_EQ(got, served_ + "/mnt");

  // Matched only through this program's working directory: the other argument follows it.
  ASSERT_EQ(find_archive_for_mount_in(root(), (mine_ + "/mnt").c_str(), &got), 0);
  EXPECT_EQ(got, mine_ + "/a.tavix");
  ASSERT_EQ(find_mount_for_archive_in(root(), (mine_ + "/a.tavix").c_str(), &got), 1);
  EXPECT_EQ(got, mine_ + "/mnt");
}

TEST_F(ProcessLookupTest, MissingCwdLinkResolvesAgainstThisProgram) {
  ASSERT_TRUE(proc_.add_process("30", {"tavix_mount", "../a.tavix", "sub/mnt"}));
  // Only "sub" is created; "mnt" below it stays missing, and the lookup must still match it.
  ASSERT_EQ(mkdir((mine_ + "/sub").c_str(), 0755), 0);
  CwdGuard cwd(mine_);
  ASSERT_TRUE(cwd.ok());
  std::string got;
  ASSERT_EQ(find_archive_for_mount_in(root(), (mine_ + "/sub/mnt").c_str(), &got), 0);
  EXPECT_EQ(got, proc_.base() + "/a.tavix");  // ".." resolved, since the directory exists
  // Without the link nothing ties the process to served_, so the same relative mount point under
  // that directory does not match.
  EXPECT_EQ(find_archive_for_mount_in(root(), (served_ + "/sub/mnt").c_str(), &got), -1);
}

TEST_F(ProcessLookupTest, FirstProcessInListingOrderWins) {
  ASSERT_TRUE(proc_.add_process("40", {"tavix_mount", "/x/a.tavix", "/mnt/one"}));
  ASSERT_TRUE(proc_.add_process("41", {"tavix_mount", "/x/a.tavix", "/mnt/two"}));
  std::string first;
  // The order in which readdir returns entries is not specified, so the test lists the same
  // directory itself to learn which of the two comes first, rather than assuming 40.
  DIR *d = opendir(root());
  ASSERT_NE(d, nullptr);
  while (struct dirent *e = readdir(d)) {
    if (!std::strcmp(e->d_name, "40") || !std::strcmp(e->d_name, "41")) {
      first = e->d_name;
      break;
    }
  }
  closedir(d);
  std::string got;
  ASSERT_EQ(find_mount_for_archive_in(root(), "/x/a.tavix", &got), 1);
  EXPECT_EQ(got, first == "40" ? "/mnt/one" : "/mnt/two");
}

// Processes that are not mounts of interest are passed over, not taken for a failure.
TEST_F(ProcessLookupTest, OtherProcessesArePassedOver) {
  ASSERT_TRUE(proc_.add_process("50", {"bash", "/x/a.tavix", "/mnt/a"}));
  ASSERT_TRUE(proc_.add_process("51", {"tavix_mount", "/x/a.tavix"}));
  ASSERT_TRUE(proc_.add_process_raw("52", ""));
  // The only process here that can match. It also depends on -o taking "ro" as its value;
  // otherwise "ro" would be read as the archive and /x/a.tavix as the mount point.
  ASSERT_TRUE(proc_.add_process("53", {"tavix_mount", "-o", "ro", "/x/a.tavix", "/mnt/a"}));
  std::string got;
  ASSERT_EQ(find_archive_for_mount_in(root(), "/mnt/a", &got), 0);
  EXPECT_EQ(got, "/x/a.tavix");
}

}  // namespace
