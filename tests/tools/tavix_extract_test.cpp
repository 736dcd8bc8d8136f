// tavix -x from the command line: contents, modes and times restored, selectors, and the
// safety rules: no path leaves the target and no symbolic link in it is followed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "codec/compress.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

// Runs the tavix program through the shell and checks its exit status, its messages and the files
// it leaves on disk. The fixture builds a small source tree with fixed modes and times, packs it
// with tavix itself and makes an empty dest to extract into. Tests that need hostile names,
// damaged bytes or entries made of several members write their own archives with the fixture
// builder instead, and extract those into directories of the same scratch area. Where a test
// extracts more than once, later steps may depend on what earlier ones left in the target.
const std::string kTavix = TAVIX_BIN;

// Uses lstat, so a symbolic link is reported as itself; the check that a planted link became a
// regular file depends on that. On failure the expectation is recorded and a zeroed struct comes
// back, so two missing paths would compare equal and only the recorded failure tells.
struct stat stat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A file entry of the fixture builder with its real digest and CRC.
class TavixExtract : public testing::Test {
 protected:
  // The order matters: files go in before d/ro becomes 0555, since an ordinary user could not
  // create them afterwards, and the directory times are set last, because creating an entry in a
  // directory updates its modification time.
  void SetUp() override {
    src_ = dir_.file("src");
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/d/ro").c_str(), 0755), 0);
    put_file(src_ + "/d/a.txt", random_text(6000, 1, false), 0640, 1700000000);
    put_file(src_ + "/d/ro/b.bin", random_text(3000, 2, true), 0755, 1600000000);
    put_file(src_ + "/d/empty", "", 0600, 1500000000);
    ASSERT_EQ(chmod((src_ + "/d/ro").c_str(), 0555), 0);
    // The first element is the access time, the second the modification time. Both lie far in the
    // past, so a directory whose time was not restored shows up with the time of the test run.
    struct timespec t[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/d/ro").c_str(), t, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (src_ + "/d").c_str(), t, 0), 0);
    // Runs inside src_ so that entry names begin with d/, which lets the tests append the same
    // suffix to src_ and dest_. The archive itself lies outside the tree being packed.
    ProgramResult c = run_shell_in(src_, kTavix + " -c -e 2 " + archive() + " d");
    ASSERT_EQ(c.status, 0) << c.err;
    dest_ = dir_.file("dest");
    ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
  }
  // The result of chmod is ignored because dest_/d/ro exists only in tests that extracted the
  // fixture's archive.
  void TearDown() override {
    // Read-only directories would stop the scratch directory's removal.
    for (const std::string &d : {src_ + "/d/ro", dest_ + "/d/ro"}) chmod(d.c_str(), 0755);
  }
  // Used from several working directories (src_, the scratch directory and here), so the path must
  // not depend on the current one.
  std::string archive() const { return dir_.file("a.tavix"); }

  ScratchDir dir_;
  std::string src_, dest_;
};

TEST_F(TavixExtract, RestoresContentsModesAndTimes) {
  ProgramResult x = run_shell_in(dir_.path(), kTavix + " -x -C dest " + archive());
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, "");
  // st_mode carries the file type as well as the permission bits, so one comparison covers both.
  for (const char *f : {"/d/a.txt", "/d/ro/b.bin", "/d/empty"}) {
    EXPECT_EQ(slurp_file(dest_ + f), slurp_file(src_ + f)) << f;
    struct stat a = stat_of(src_ + f), b = stat_of(dest_ + f);
    EXPECT_EQ(a.st_mode, b.st_mode) << f;
    EXPECT_EQ(a.st_mtime, b.st_mtime) << f;
  }
  // d/ro is 0555 yet has to receive b.bin, so for an ordinary user its final mode, like its time,
  // can be applied only once its contents are in place.
  for (const char *d : {"/d", "/d/ro"}) {
    struct stat a = stat_of(src_ + d), b = stat_of(dest_ + d);
    EXPECT_EQ(a.st_mode, b.st_mode) << d;
    EXPECT_EQ(b.st_mtime, 1400000000) << d;  // set after the contents were written
  }

  // Into the current directory, with a selector.
  std::string here = dir_.file("here");
  ASSERT_EQ(mkdir(here.c_str(), 0755), 0);
  // Without -C the target is the working directory. The parent d is made although the selector
  // names only the file below it.
  ProgramResult sel = run_shell_in(here, kTavix + " -x " + archive() + " d/a.txt");
  ASSERT_EQ(sel.status, 0) << sel.err;
  EXPECT_EQ(slurp_file(here + "/d/a.txt"), slurp_file(src_ + "/d/a.txt"));
  EXPECT_FALSE(path_exists(here + "/d/ro"));
  EXPECT_FALSE(path_exists(here + "/d/empty"));
}

TEST_F(TavixExtract, MissingTargetOrArchive) {
  EXPECT_EQ(run_shell_in(dir_.path(), kTavix + " -x -C nosuch " + archive()).status, 2);
  EXPECT_EQ(run_shell_in(dir_.path(), kTavix + " -x -C dest nosuch.tavix").status, 2);
  EXPECT_EQ(run_shell_in(dir_.path(), kTavix + " -t nosuch.tavix").status, 2);
  EXPECT_EQ(run_shell_in(dir_.path(), kTavix + " -l dest").status, 2);
  ASSERT_TRUE(write_bytes_file(dir_.file("junk"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'a', 'r', 'c',
                                                   'h', 'i', 'v', 'e', '!', '!', 0, 0}));
  ProgramResult junk = run_shell_in(dir_.path(), kTavix + " -t junk");
  EXPECT_EQ(junk.status, 2);  // trouble with the file named, not a damaged archive
  EXPECT_EQ(junk.err, "tavix: junk does not look like a tavix archive\n");
}

TEST_F(TavixExtract, DotDotPathsAreRefusedByTheReader) {
  // From dest the first two names both resolve to x in the scratch directory: a/../../x enters a,
  // then climbs twice. The third is absolute. The two path checks after the inner loop look at
  // exactly these places.
  for (const char *evil : {"a/../../x", "../x", "/x"}) {
    std::vector<FixtureEntry> entries = {proper_file("ok", "fine"), proper_file(evil, "evil")};
    ASSERT_TRUE(write_archive_file(dir_.file("evil.tavix"), entries));
    // -t and -l write no files but must refuse as well, which shows that the check belongs to
    // reading the entry and not to extraction. The -x run comes first and leaves the ok file
    // examined below.
    for (const char *mode : {"-x -C dest", "-t", "-l"}) {
      ProgramResult r = run_shell_in(dir_.path(), kTavix + " " + mode + " evil.tavix");
      EXPECT_EQ(r.status, 3) << evil << " " << mode;
      EXPECT_NE(r.err.find("truncated or has a corrupt entry header"), std::string::npos) << r.err;
      std::string refused = std::string("entry '") + evil + "' at offset ";
      EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("refused: unsafe path"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(path_exists(dir_.file("x")));
    EXPECT_FALSE(path_exists("/x"));
    // The entry is refused alone: the rest of the archive is read by salvage.
    EXPECT_EQ(slurp_file(dest_ + "/ok"), "fine");
    // Removed so that the next round finds ok only if its own extraction wrote it.
    ASSERT_EQ(unlink((dest_ + "/ok").c_str()), 0);
  }
}

TEST_F(TavixExtract, DoesNotFollowSymbolicLinksInTheTarget) {
  std::string outside = dir_.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  put_file(outside + "/victim", "keep me", 0644, 1700000000);
  // The two links test different positions: d is a parent component of d/inner, so that entry is
  // refused, while f is the final component, so the link itself is replaced and its target keeps
  // its contents.
  ASSERT_EQ(symlink(outside.c_str(), (dest_ + "/d").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (dest_ + "/f").c_str()), 0);
  std::vector<FixtureEntry> entries = {proper_file("d/inner", "through the link"),
                                       proper_file("f", "replaces the link"),
                                       proper_file("g/h", "ordinary")};
  ASSERT_TRUE(write_archive_file(dir_.file("links.tavix"), entries));
  ProgramResult x = run_shell_in(dir_.path(), kTavix + " -x -C dest links.tavix");
  EXPECT_EQ(x.status, 2);
  EXPECT_NE(x.err.find("d/inner: not extracted: d is a symbolic link"), std::string::npos) << x.err;
  EXPECT_FALSE(path_exists(outside + "/inner"));
  EXPECT_EQ(slurp_file(outside + "/victim"), "keep me");
  EXPECT_TRUE(S_ISREG(stat_of(dest_ + "/f").st_mode));
  EXPECT_EQ(slurp_file(dest_ + "/f"), "replaces the link");
  // The refusal of one entry does not stop the later ones, and g is created although the archive
  // has no entry for it.
  EXPECT_EQ(slurp_file(dest_ + "/g/h"), "ordinary");

  // A directory entry whose name is a planted link is not followed either.
  std::vector<FixtureEntry> dirs = {fixture_dir("d"), proper_file("d/x", "no")};
  ASSERT_TRUE(write_archive_file(dir_.file("dirs.tavix"), dirs));
  ProgramResult y = run_shell_in(dir_.path(), kTavix + " -x -C dest dirs.tavix");
  EXPECT_EQ(y.status, 2);
  EXPECT_FALSE(path_exists(outside + "/x"));
  // Applying the directory entry's mode through the link could alter the outside directory, so its
  // permission bits are checked too.
  EXPECT_EQ(stat_of(outside).st_mode & 07777, 0755u);
}

TEST_F(TavixExtract, DamagedEntryIsReportedAndNotWritten) {
  std::vector<FixtureEntry> entries = {proper_file("good1", "first"), proper_file("bad", "second"),
                                       proper_file("good2", "third")};
  // Flipped after proper_file computed the checksums, so the data no longer matches them while the
  // lengths stay right.
  entries[1].stored[0] ^= 0x20;
  ASSERT_TRUE(write_archive_file(dir_.file("dmg.tavix"), entries));
  ProgramResult x = run_shell_in(dir_.path(), kTavix + " -x -C dest dmg.tavix");
  EXPECT_EQ(x.status, 3);
  EXPECT_NE(x.err.find("tavix: entry CRC16 mismatch (stored"), std::string::npos) << x.err;
  EXPECT_NE(x.err.find("tavix: bad: damaged, cannot be recovered; not extracted\n"),
            std::string::npos)
      << x.err;
  EXPECT_EQ(slurp_file(dest_ + "/good1"), "first");
  EXPECT_EQ(slurp_file(dest_ + "/good2"), "third");
  EXPECT_FALSE(path_exists(dest_ + "/bad"));
  // Extraction uses temporary names containing .tavix-; a damaged entry must not leave one behind.
  DIR *d = opendir(dest_.c_str());
  while (dirent *e = readdir(d))
    EXPECT_EQ(std::string(e->d_name).find(".tavix-"), std::string::npos);
  closedir(d);

  ProgramResult t = run_shell_in(dir_.path(), kTavix + " -t dmg.tavix");
  EXPECT_EQ(t.status, 3);
  EXPECT_EQ(t.out, "3 entries tested: 2 intact, 0 repaired, 1 damaged\n");
}

// A level-6 entry whose blob is `members` compress_blob outputs of `content`'s slices: the form
// a big entry takes, decoded with its members on threads.
FixtureEntry members_file(const std::string &path, const std::string &content, size_t members) {
  FixtureEntry e = proper_file(path, content);
  std::vector<uint8_t> blob;
  // Rounds up so that there are never more slices than members: 10 bytes in 4 members give slices
  // of 3, 3, 3 and 1. members must not be zero.
  size_t slice = (content.size() + members - 1) / members;
  for (size_t at = 0; at < content.size(); at += slice) {
    std::vector<uint8_t> out;
    uint64_t len = 0;
    EXPECT_EQ(compress_blob(reinterpret_cast<const uint8_t *>(content.data()) + at,
                            std::min(slice, content.size() - at), 6, &out, &len),
              0);
    blob.insert(blob.end(), out.begin(), out.begin() + long(len));
  }
  e.info.level = 6;
  // Sizes and CRC describe the joined compressed bytes, whereas fields not overwritten here keep
  // what proper_file derived from the plain content.
  e.info.blob_size = e.info.stored_size = blob.size();
  e.info.blob_crc16 = crc16_buf(blob.data(), blob.size());
  e.stored = blob;
  return e;
}

// Looks only at names directly in dir, which is enough for callers whose entries have no directory
// part.
bool leaves_no_temporary_files(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  bool clean = true;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name).find(".tavix-") != std::string::npos) clean = false;
  closedir(d);
  return clean;
}

// Entries decoded on threads (and members of one entry on threads) give the output, messages
// and status of one thread, in entry order, intact or damaged.
TEST_F(TavixExtract, ThreadsGiveTheOutputOfOneThread) {
  std::string big = random_text(600000, 5, false);
  std::vector<FixtureEntry> entries = {proper_file("a", "first"), members_file("big", big, 6),
                                       proper_file("bad", "second"), members_file("big2", big, 3),
                                       proper_file("z", "last")};
  entries[2].stored[0] ^= 0x20;
  FixtureEntry broken = members_file("broken", big, 4);
  broken.stored[broken.stored.size() / 2] ^= 0x01;  // inside a middle member
  // Gives the order a, big, bad, broken, big2, z: six entries, with bad and broken damaged, hence
  // the 4 intact and 2 damaged expected below. The insertion copies broken, so its byte had to be
  // changed first.
  entries.insert(entries.begin() + 3, broken);
  ASSERT_TRUE(write_archive_file(dir_.file("m.tavix"), entries));
  ProgramResult ref_t, ref_x;
  // 1 must stay first, since that round fills the reference results the others are compared with.
  // Each count gets its own output directory, so no round can pass on files from an earlier one.
  for (int jobs : {1, 2, 4}) {
    std::string out = dir_.file("out" + std::to_string(jobs));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    std::string j = " -j " + std::to_string(jobs);
    ProgramResult x = run_shell_in(dir_.path(), kTavix + " -x" + j + " -C " + out + " m.tavix");
    ProgramResult t = run_shell_in(dir_.path(), kTavix + " -t" + j + " m.tavix");
    EXPECT_EQ(x.status, 3) << jobs;
    EXPECT_EQ(t.status, 3) << jobs;
    EXPECT_EQ(t.out, "6 entries tested: 4 intact, 0 repaired, 2 damaged\n");
    EXPECT_NE(x.err.find("tavix: broken: damaged, cannot be recovered; not extracted\n"),
              std::string::npos)
        << x.err;
    EXPECT_EQ(slurp_file(out + "/big"), big) << jobs;
    EXPECT_EQ(slurp_file(out + "/big2"), big) << jobs;
    EXPECT_EQ(slurp_file(out + "/z"), "last") << jobs;
    EXPECT_FALSE(path_exists(out + "/broken"));
    EXPECT_FALSE(path_exists(out + "/bad"));
    EXPECT_TRUE(leaves_no_temporary_files(out)) << jobs;
    if (jobs == 1) {
      ref_t = t;
      ref_x = x;
    } else {
      EXPECT_EQ(t.out, ref_t.out) << jobs;
      EXPECT_EQ(t.err, ref_t.err) << jobs;
      EXPECT_EQ(x.out, ref_x.out) << jobs;
      EXPECT_EQ(x.err, ref_x.err) << jobs;
    }
  }
}

// A signal while entries are being written leaves none of the temporary files behind.
TEST_F(TavixExtract, TerminationRemovesTheTemporaryFiles) {
  std::string big = random_text(4 << 20, 9, false);
  std::vector<FixtureEntry> entries = {members_file("b1", big, 8), members_file("b2", big, 8),
                                       members_file("b3", big, 8)};
  ASSERT_TRUE(write_archive_file(dir_.file("big.tavix"), entries));
  for (const char *jobs : {"1", "3"}) {
    // wait yields the program's own status: 143 is 128 plus 15, the number of SIGTERM. A run that
    // finishes within the 0.05 seconds gives 0 instead, so both are accepted, and the check for
    // leftovers applies either way.
    ProgramResult r = run_shell_in(dir_.path(), "(" + kTavix + " -x -j " + jobs +
                                                    " -C dest big.tavix & pid=$!; sleep 0.05; "
                                                    "kill -TERM $pid; wait $pid; echo $?)");
    EXPECT_TRUE(leaves_no_temporary_files(dest_)) << jobs;
    if (r.out != "0\n") {
      EXPECT_EQ(r.out, "143\n");
    }
  }
}

// Each file is written beside its final name: a directory of the target on another file system
// (a bind mount inside -C, as a separate /home when restoring with -C /) is extracted into.
TEST_F(TavixExtract, FilesBelowAMountPointInsideTheTarget) {
  std::string other = dir_.file("other");
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dest_ + "/d").c_str(), 0755), 0);
  if (mount(other.c_str(), (dest_ + "/d").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  for (const char *jobs : {"1", "4"}) {
    ProgramResult x = run_shell_in(dir_.path(), kTavix + " -x -j " + jobs + " -C dest a.tavix");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(slurp_file(other + "/a.txt"), slurp_file(src_ + "/d/a.txt")) << jobs;
    EXPECT_EQ(slurp_file(other + "/ro/b.bin"), slurp_file(src_ + "/d/ro/b.bin")) << jobs;
    chmod((other + "/ro").c_str(), 0755);
  }
  EXPECT_TRUE(leaves_no_temporary_files(dest_));
  EXPECT_EQ(umount2((dest_ + "/d").c_str(), MNT_DETACH), 0);
}

// The later entry of a name wins whatever the kinds of the two: a link followed by a file of its
// name (added with -r) gives the file, and the other way round the link; a later directory
// replaces an earlier link too.
TEST_F(TavixExtract, LaterEntryOfANameWinsWhateverTheKindsAndThreads) {
  struct Case {
    const char *first, *second;  // shell commands making "n" in src2 before -c, and before -r
    const char *kind;            // what "n" must be after -x: "file", "link" or "dir"
  };
  const Case cases[] = {
      {"ln -s elsewhere n", "echo newer > n", "file"},
      {"echo older > n", "ln -s elsewhere n", "link"},
      {"ln -s elsewhere n", "mkdir n && echo in > n/x", "dir"},
  };
  for (const Case &c : cases) {
    ScratchDir d;
    std::string make = std::string("mkdir src out1 out4 && cd src && ") + c.first + " && " +
                       kTavix + " -c ../a.tavix n && rm -rf n && " + c.second + " && " + kTavix +
                       " -r ../a.tavix n";
    ProgramResult made = run_shell_in(d.path(), make);
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char *jobs : {"1", "4"}) {
      std::string out = d.file(std::string("out") + jobs);
      ProgramResult x =
          run_shell_in(d.path(), kTavix + " -x -j " + jobs + " -C " + out + " a.tavix");
      EXPECT_EQ(x.status, 0) << c.second << ": " << x.err;
      struct stat st = stat_of(out + "/n");
      std::string kind = S_ISREG(st.st_mode) ? "file" : S_ISLNK(st.st_mode) ? "link" : "dir";
      EXPECT_EQ(kind, c.kind) << c.first << " then " << c.second << ", -j " << jobs;
      if (kind == "file") {
        EXPECT_EQ(slurp_file(out + "/n"), "newer\n");
      }
    }
  }
  // A file where a later entry needs a directory: the same outcome on any number of threads,
  // the file kept and the later entry refused, whichever thread got to the name first.
  ScratchDir d;
  std::vector<FixtureEntry> entries;
  for (int i = 0; i < 300; i++) entries.push_back(proper_file("f" + std::to_string(i), "x"));
  entries.insert(entries.begin() + 150, proper_file("a", "a file"));
  entries.push_back(proper_file("a/b", "below it"));
  ASSERT_TRUE(write_archive_file(d.file("c.tavix"), entries));
  for (const char *jobs : {"1", "4"}) {
    std::string out = d.file(std::string("c") + jobs);
    ProgramResult x = run_shell_in(
        d.path(), "mkdir " + out + " && " + kTavix + " -x -j " + jobs + " -C " + out + " c.tavix");
    EXPECT_EQ(x.status, 2) << jobs;
    EXPECT_EQ(x.err, "tavix: a/b: not extracted: a is a symbolic link or not a directory\n");
    EXPECT_EQ(slurp_file(out + "/a"), "a file") << jobs;
    EXPECT_TRUE(leaves_no_temporary_files(out)) << jobs;
  }
}

}  // namespace
