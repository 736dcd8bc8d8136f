// tavix_mount's command line and start-up checks: one-line errors, no mount left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ecc/code_table.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

// Both spellings must exit with 0 and leave standard error empty, so the text can be piped. The
// option list is matched by plain substring search, and entries such as "-f " keep their trailing
// space so that a longer word starting the same way does not count.
TEST(MountOptions, HelpGoesToStandardOutput) {
  for (const char *flag : {"-h", "--help"}) {
    ProgramResult r = run({kMountBin, flag});
    EXPECT_EQ(r.status, 0);
    // rfind from position 0 can match only at the very start: it gives 0 when the text begins with
    // this line and npos otherwise. The tests below check prefixes the same way.
    EXPECT_EQ(r.out.rfind("usage: tavix_mount [options] ARCHIVE MOUNTPOINT\n", 0), 0u);
    EXPECT_EQ(r.err, "");
    // Every option is documented.
    for (const char *option : {"-o ",
                               "-e, --ecc LEVEL",
                               "-0 ... -9, --level N",
                               "--cache MIB",
                               "-j, --jobs N",
                               "--poly ID",
                               "cache=MIB",
                               "jobs=N",
                               "poly=ID",
                               "ecc=LEVEL",
                               "level=N",
                               "-cache MIB",
                               "-jN",
                               "-f ",
                               "-d ",
                               "-u ",
                               "--help",
                               "--version",
                               "no_default_permissions",
                               "ro"})
      EXPECT_NE(r.out.find(option), std::string::npos) << option;
  }
  ProgramResult v = run({kMountBin, "--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out.rfind("tavix_mount ", 0), 0u) << v.out;
  // One newline in all: the version is a single line, and it is ended.
  EXPECT_EQ(std::count(v.out.begin(), v.out.end(), '\n'), 1);
}

// Each case runs the program to its end and compares the exit status, the start of the diagnostic
// and its line count, then looks for a mount on mp. The archives are made once and shared, since
// no case is meant to get as far as serving one.
TEST(MountOptions, BadInvocationsFailWithOneLine) {
  ScratchDir d;
  ASSERT_FALSE(d.path().empty());
  // The expected messages are built from this path and compared literally, so it has to be spelled
  // just as the program prints it.
  std::string base = canonical_dir(d);
  std::string good = base + "/a.tavix", mp = base + "/mnt";
  ASSERT_TRUE(write_archive_file(good, {packed_file("a.txt", "a")}));
  ASSERT_TRUE(write_bytes_file(base + "/junk.tavix", {'n', 'o', 'p', 'e', '!'}));
  // A complete archive, end marker included, followed by one extra byte (7).
  ASSERT_TRUE(write_archive_file(base + "/trailing.tavix", {packed_file("a.txt", "a")},
                                 FixtureOptions{0, ARCHIVE_VERSION, EndMarker::kPresent, {7}}));
  // The opposite of the one above: the entry is there but no end marker follows it, which is to be
  // reported as truncation with status 3.
  ASSERT_TRUE(write_archive_file(base + "/cut.tavix", {packed_file("a.txt", "abc", 0)},
                                 FixtureOptions{0, ARCHIVE_VERSION, EndMarker::kOmitted, {}}));
  // The mount point has to exist, or cases meant to fail for their archive or options could fail
  // for the directory instead.
  ASSERT_EQ(mkdir(mp.c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    // Only a prefix, so a case can stop before text it does not fix: "cannot open ...: " leaves
    // the system's reason open.
    std::string message;  // the expected start of the one diagnostic line
    int status = 1;       // 1 usage, 2 cannot read or write, 3 damaged
  };
  // Rows without a third value expect status 1. In the last row "--" ends the options, so "-x"
  // counts as a plain argument and there are three where two are allowed; without "--" the same
  // "-x" is an unknown option.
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
      // The spellings of the siblings and of FUSE check their values as the old ones do.
      {{"--cache", "x", good, mp}, "tavix_mount: bad cache size 'x'"},
      {{"--cache=", good, mp}, "tavix_mount: bad cache size ''"},
      {{"-o", "ro,cache=2000000", good, mp}, "tavix_mount: bad cache size '2000000'"},
      {{"-j", "0", good, mp}, "tavix_mount: bad thread count in '-j 0'"},
      {{"--jobs", "1025", good, mp}, "tavix_mount: bad thread count in '--jobs 1025'"},
      {{"-o", "jobs=x", good, mp}, "tavix_mount: bad thread count in 'jobs=x'"},
      {{"-o", "poly=83", good, mp}, "tavix_mount: bad code id in 'poly=83'"},
      {{"--poly", "0x", good, mp}, "tavix_mount: bad code id in '--poly 0x'"},
      {{"--ecc=9", good, mp}, "tavix_mount: bad error-correction level '9'"},
      {{"-o", "level=10", good, mp}, "tavix_mount: bad compression level '10'"},
      {{good, mp, "-j"}, "tavix_mount: option -j needs a value"},
      {{good, mp, "--jobs"}, "tavix_mount: option --jobs needs a value"},
      {{"--jobs2", good, mp}, "tavix_mount: unknown option --jobs2"},
      {{"--", "-x", good, mp}, "tavix_mount: unexpected argument '"},
  };
  for (const Case &c : cases) {
    // -f comes first in every run and keeps the server in the foreground, so the status seen is
    // that of the process that did the checks.
    std::vector<std::string> args{kMountBin, "-f"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProgramResult r = run(args);
    // Only a label for failures; the row without arguments has no element 0 to show.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << shown << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << ": " << r.err;
    EXPECT_FALSE(is_mounted(mp)) << shown;
  }
}

using MountOptionsTest = MountDirTest;

// Every spelling reaches the commit: the file made in the mount is packed at the level and with
// the code given, whichever way they were given; FUSE's options in the same -o list still count.
TEST_F(MountOptionsTest, EverySpellingIsTaken) {
  struct Case {
    std::vector<std::string> options;
    int level;    // of the new file's entry
    int code_id;  // 0: no error correction
    bool ro;      // the mount is read-only: nothing can be made
  };
  // Four rows below expect code 5. If the table lacks it, the test stops here and not in the
  // middle of a mount.
  const BchCode *poly5 = bch_code_by_id(5);
  ASSERT_NE(poly5, nullptr);
  // The poly rows name no ecc level and still expect error correction, and 0x5 must give the same
  // id as 5. In the read-only row level and code_id are fillers that are never compared.
  const std::vector<Case> cases = {
      {{"-o", "level=1,ecc=0,cache=8,jobs=2"}, 1, 0, false},
      {{"-o", "level=1", "-o", "ecc=0"}, 1, 0, false},
      {{"--level", "1", "--ecc", "0", "--cache", "8", "--jobs", "2"}, 1, 0, false},
      {{"--level=1", "--ecc=0", "--cache=8", "--jobs=2"}, 1, 0, false},
      {{"-1", "-e", "0", "-cache", "8", "-j2"}, 1, 0, false},
      {{"-1", "-j", "3", "-o", "poly=5"}, 1, 5, false},
      {{"-1", "--poly", "0x5"}, 1, 5, false},
      {{"-1", "--poly=5"}, 1, 5, false},
      {{"-1", "poly=5"}, 1, 5, false},
      {{"-o", "jobs=2,ro"}, 0, 0, true},
  };
  for (const Case &c : cases) {
    std::string shown;
    for (const std::string &a : c.options) shown += a + " ";
    SCOPED_TRACE(shown);
    // Written anew for each row: a new.txt committed by the row before would make the read-only
    // row find an entry it must not have.
    ASSERT_TRUE(write_archive_file(archive_, {packed_file("old.txt", "old")}));
    {
      Mount m;
      START_MOUNT_OR_SKIP(m, archive_, mp_, c.options);
      // tavix_stat finds the archive behind the mount whatever options came before it.
      ProgramResult st = run({kStatBin, mp_});
      EXPECT_EQ(st.status, 0) << st.err;
      int fd = open((mp_ + "/new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
      if (c.ro) {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EROFS);
      } else {
        ASSERT_GE(fd, 0);
        std::string text(4000, 'x');
        EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        // Closed before the unmount, as an open descriptor can keep the mount busy.
        close(fd);
      }
      ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    }
    // Read only after the unmount has returned 0, when the commit is expected to be in the
    // archive.
    std::vector<EntryInfo> entries;
    ASSERT_TRUE(read_entries(archive_, &entries));
    const EntryInfo *e = entry_named(entries, "new.txt");
    // Nothing could be created, so the entry must be absent, and e is null for the checks further
    // down.
    if (c.ro) {
      EXPECT_EQ(e, nullptr);
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->level, c.level);
    EXPECT_EQ(int(e->code_id()), c.code_id);
    // Both sides are reduced to bool: code_id 5 wants the flag set, 0 wants it clear, so an entry
    // cannot pass with a matching id and the wrong flag.
    EXPECT_EQ((e->flags & ENTRY_FLAG_ECC) != 0, c.code_id != 0);
  }
}

}  // namespace
