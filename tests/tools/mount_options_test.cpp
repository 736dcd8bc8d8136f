// tavix_mount's command line and start-up checks: one-line errors, no mount left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

// Runs the real tavix_mount binary as a child process and judges it by exit status and the text on
// its two output streams. The first test covers the calls that succeed without mounting. The
// second builds one good archive, three bad ones and a mount point in a scratch directory, then
// feeds a table of failing command lines through one loop. Those fixtures must exist before the
// table is built and run, since the cases share them.
TEST(MountOptions, HelpGoesToStandardOutput) {
  for (const char *flag : {"-h", "--help"}) {
    ProgramResult r = run({kMountBin, flag});
    EXPECT_EQ(r.status, 0);
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("usage: tavix_mount [options] ARCHIVE MOUNTPOINT\n", 0), 0u);
    EXPECT_EQ(r.err, "");
    // Every option is documented.
    for (const char *option : {"-o ", "-e ", "-0 ... -9", "-cache ", "-jN", "poly=", "-f ", "-d ",
                               "-u ", "--help", "--version", "no_default_permissions", "ro"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  ProgramResult v = run({kMountBin, "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("tavix_mount ", 0), 0u) << v.out;
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);
}

TEST(MountOptions, BadInvocationsFailWithOneLine) {
  ScratchDir d;
  ASSERT_FALSE(d.path().empty());
  // The expected messages embed this path literally, so its spelling has to match what the program
  // prints.
  std::string base = canonical_dir(d);
  std::string good = base + "/a.tavix", mp = base + "/mnt";
  // The good archive and the existing mount point let each case fail for its own reason alone.
  ASSERT_TRUE(write_archive_file(good, {packed_file("a.txt", "a")}));
  ASSERT_TRUE(write_bytes_file(base + "/junk.tavix", {'n', 'o', 'p', 'e', '!'}));
  // A complete archive followed by one extra byte, 7, after its end marker.
  ASSERT_TRUE(write_archive_file(base + "/trailing.tavix", {packed_file("a.txt", "a")},
                                 FixtureOptions{0, ARCHIVE_VERSION, EndMarker::kPresent, {7}}));
  // Without the end marker the scan runs out of data, which must be reported as damage (status 3).
  ASSERT_TRUE(write_archive_file(base + "/cut.tavix", {packed_file("a.txt", "abc", 0)},
                                 FixtureOptions{0, ARCHIVE_VERSION, EndMarker::kOmitted, {}}));
  ASSERT_EQ(mkdir(mp.c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the expected start of the one diagnostic line
    int status = 1;       // 1 usage, 2 cannot read or write, 3 damaged
  };
  // Status is written out only where it is not 1. The missing.tavix message stops at the colon,
  // leaving the system's error text unchecked.
  const std::vector<Case> cases = {
      {{}, "tavix_mount: missing archive and mount point"},
      {{good}, "tavix_mount: missing mount point"},
      {{good, mp, "extra"}, "tavix_mount: unexpected argument 'extra'"},
      {{"-e", "8", good, mp}, "tavix_mount: bad error-correction level '8'"},
      {{"-e", "x", good, mp}, "tavix_mount: bad error-correction level 'x'"},
      {{good, mp, "-e"}, "tavix_mount: option -e needs a value"},
      {{"-cache", "-1", good, mp}, "tavix_mount: bad cache size '-1'"},
      {{"poly=83", good, mp}, "tavix_mount: bad code id in 'poly=83'"},
      {{"poly=", good, mp}, "tavix_mount: bad code id in 'poly='"},
      {{"-x", good, mp}, "tavix_mount: unknown option -x"},
      {{good, base + "/no-such-dir"},
       "tavix_mount: cannot mount on " + base + "/no-such-dir: No such file or directory",
       2},
      {{good, good}, "tavix_mount: cannot mount on " + good + ": Not a directory", 2},
      {{good, base}, "tavix_mount: " + good + " lies inside the mount point " + base},
      {{good, "/"}, "tavix_mount: " + good + " lies inside the mount point /"},
      {{base + "/missing.tavix", mp}, "tavix_mount: cannot open " + base + "/missing.tavix: ", 2},
      {{base + "/junk.tavix", mp},
       "tavix_mount: " + base + "/junk.tavix is not an tavix archive",
       3},
      {{base + "/trailing.tavix", mp},
       "tavix_mount: " + base + "/trailing.tavix has trailing bytes after the end marker",
       3},
      {{base + "/cut.tavix", mp},
       "tavix_mount: " + base + "/cut.tavix is truncated or has a corrupt entry header",
       3},
      {{"-u"}, "tavix_mount: missing mount point"},
      {{"-j0", good, mp}, "tavix_mount: bad thread count in '-j0'"},
      {{"-u", mp, mp}, "tavix_mount: -u takes one mount point"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args{kMountBin, "-f"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run(args);
    // Indexing an empty argument list would be undefined, hence the placeholder for the first
    // case.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << shown << ": " << r.err;
    // The prefix check alone would accept further lines, such as a usage text after the error.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
    // The cases share this mount point, so a mount left by one would disturb the next.
    EXPECT_FALSE(is_mounted(mp)) << shown;
  }
}

}  // namespace
