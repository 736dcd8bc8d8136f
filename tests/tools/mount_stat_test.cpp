// tavix_stat's mount-aware modes through real tavix_mount mounts: the mount point, a
// directory and a file inside, a file not committed yet, the archive given while mounted,
// nested mounts, awkward mount point names and a relative archive argument.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

const char kDash[] = "\xe2\x80\x94";

std::string committed_note(const std::string &archive, const std::string &mp) {
  return "note: showing the on-disk (committed) state of " + archive + " (mounted on " + mp +
         "); unflushed changes in the mount are not included.\n";
}

std::string mounted_note(const std::string &archive, const std::string &mp) {
  return "note: " + archive + " is mounted on " + mp +
         "; figures below are the on-disk (committed) state " + kDash +
         " unflushed changes in the mount are not included.\n";
}

std::string not_committed_note(const std::string &inner, const std::string &mp) {
  return "note: " + inner + " exists in the mount on " + mp +
         " but is not in the on-disk archive yet " + kDash +
         " it was created in the mount and is committed only on unmount or fsync, so there are "
         "no committed statistics to show.\n";
}

// The paths of the table rows: the first field of every line between the title line and
// the first line that is not a row.
std::vector<std::string> row_paths(const std::string &out) {
  std::vector<std::string> rows;
  bool in_table = false;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.rfind("path ", 0) == 0) {
      in_table = true;
      continue;
    }
    if (!in_table) continue;
    if (line.find(" file ") == std::string::npos && line.find(" dir ") == std::string::npos) break;
    rows.push_back(line.substr(0, line.find(' ')));
  }
  return rows;
}

bool has_summary(const std::string &out) {
  return out.find(" entries (") != std::string::npos || out.find("1 entry (") != std::string::npos;
}

std::vector<FixtureEntry> sample_entries() {
  return {
      packed_file("a.txt", "alpha\n"),          fixture_dir("docs"),
      packed_file("docs/x.txt", "x content\n"), packed_file("docs/y.txt", std::string(5000, 'y')),
      packed_file("docs/sub/z.txt", "zz"),      packed_file("docsx/q.txt", "q"),
      packed_file("other/w.txt", "w")};
}

class MountStatTest : public MountDirTest {
 protected:
  void SetUp() override {
    MountDirTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(write_archive_file(archive_, sample_entries()));
  }
  ProgramResult stat(const std::vector<std::string> &args, const std::string &cwd = "") {
    std::vector<std::string> all{kStatBin};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, cwd);
  }
};

TEST_F(MountStatTest, EveryModeThroughAMount) {
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  const std::string note = committed_note(archive_, mp_);

  // The mount point: every entry and the summary.
  ProgramResult r = stat({mp_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(note, 0), 0u) << r.out;
  EXPECT_EQ(row_paths(r.out),
            (std::vector<std::string>{"a.txt", "docs", "docs/x.txt", "docs/y.txt", "docs/sub/z.txt",
                                      "docsx/q.txt", "other/w.txt"}));
  EXPECT_TRUE(has_summary(r.out)) << r.out;

  // A directory inside: entries at or below it only (not docsx), with the summary; also a
  // directory that only exists as a leading part of entry paths.
  r = stat({mp_ + "/docs"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(note, 0), 0u);
  EXPECT_EQ(row_paths(r.out),
            (std::vector<std::string>{"docs", "docs/x.txt", "docs/y.txt", "docs/sub/z.txt"}));
  EXPECT_TRUE(has_summary(r.out));
  r = stat({mp_ + "/docs/sub/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"docs/sub/z.txt"}));

  // A file inside that the archive holds: its row and no summary.
  r = stat({mp_ + "/docs/x.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(note, 0), 0u);
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"docs/x.txt"}));
  EXPECT_FALSE(has_summary(r.out)) << r.out;

  // Selectors narrow the mount point's entries.
  r = stat({mp_, "docs/y.txt", "other"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"docs/y.txt", "other/w.txt"}));

  // A file created in the mount and not committed yet.
  ASSERT_TRUE(write_text(mp_ + "/docs/new.txt", "not yet on disk"));
  r = stat({mp_ + "/docs/new.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(note, 0), 0u);
  EXPECT_TRUE(row_paths(r.out).empty());
  EXPECT_NE(r.out.find("\n" + not_committed_note("docs/new.txt", mp_)), std::string::npos) << r.out;

  // A directory made in the mount: nothing at or below it on disk.
  ASSERT_EQ(mkdir((mp_ + "/fresh").c_str(), 0755), 0);
  r = stat({mp_ + "/fresh"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("no entries match the given selector(s)\n"), std::string::npos) << r.out;

  // The archive given directly while it is mounted.
  r = stat({archive_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(mounted_note(archive_, mp_), 0), 0u) << r.out;
  EXPECT_EQ(row_paths(r.out).size(), 7u);

  // A missing path inside the mount is not found.
  r = stat({mp_ + "/no-such-file"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tavix_stat: " + mp_ + "/no-such-file: no such file or directory\n");

  EXPECT_EQ(m.unmount(), 0) << m.server_stderr();
}

// An archive stored inside the archive is an archive in its own right when given directly.
TEST_F(MountStatTest, ArchiveInsideTheMountIsReadDirectly) {
  std::vector<uint8_t> nested =
      build_archive({packed_file("n1.txt", "one"), packed_file("n2.txt", "two")});
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("a.txt", "alpha"),
                 packed_file("nested.tavix", std::string(nested.begin(), nested.end()))}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ProgramResult r = stat({mp_ + "/nested.tavix"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("note:"), std::string::npos) << r.out;
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"n1.txt", "n2.txt"}));
}

// A file the archive holds twice: the mount shows the last entry, tavix_stat both rows.
TEST_F(MountStatTest, FileHeldTwiceShowsBothRows) {
  ASSERT_TRUE(
      write_archive_file(archive_, {packed_file("dup.txt", "first"), packed_file("other.txt", "o"),
                                    packed_file("dup.txt", "second")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  EXPECT_EQ(slurp_file(mp_ + "/dup.txt"), "second");
  ProgramResult r = stat({mp_ + "/dup.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"dup.txt", "dup.txt"}));
  EXPECT_FALSE(has_summary(r.out));
}

TEST_F(MountStatTest, NestedMounts) {
  std::string inner_archive = base_ + "/inner.tavix";
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("top.txt", "top"), fixture_dir("inner")}));
  ASSERT_TRUE(write_archive_file(inner_archive, {packed_file("deep.txt", "deep")}));
  Mount outer;
  START_MOUNT_OR_SKIP(outer, archive_, mp_);
  Mount inner;  // declared second: unmounted first
  START_MOUNT_OR_SKIP(inner, inner_archive, mp_ + "/inner");

  ProgramResult r = stat({mp_ + "/inner/deep.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(committed_note(inner_archive, mp_ + "/inner"), 0), 0u) << r.out;
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"deep.txt"}));

  r = stat({mp_ + "/inner"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(committed_note(inner_archive, mp_ + "/inner"), 0), 0u) << r.out;
  EXPECT_TRUE(has_summary(r.out));

  r = stat({mp_ + "/top.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(committed_note(archive_, mp_), 0), 0u) << r.out;
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"top.txt"}));

  EXPECT_EQ(inner.unmount(), 0);
  EXPECT_EQ(outer.unmount(), 0);
}

// The mount table writes these names with octal escapes; the server's command line holds
// the raw bytes.
TEST_F(MountStatTest, MountPointNamesWithBlankTabAndBackslash) {
  for (std::string name : {"my mnt", "back\\slash", "tab\there"}) {
    std::string mp = base_ + "/" + name;
    ASSERT_EQ(mkdir(mp.c_str(), 0755), 0);
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp);
    ProgramResult r = stat({mp + "/docs/x.txt"});
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.out.rfind(committed_note(archive_, mp), 0), 0u) << r.out;
    EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"docs/x.txt"}));
    r = stat({archive_});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(mounted_note(archive_, mp), 0), 0u) << r.out;
    EXPECT_EQ(m.unmount(), 0);
  }
}

// In the background the server keeps its working directory, so its relative arguments
// still lead to the archive and the mount point.
TEST_F(MountStatTest, RelativeArgumentsResolveAgainstTheServersDirectory) {
  std::string work = base_ + "/work";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((work + "/mnt").c_str(), 0755), 0);
  ASSERT_TRUE(write_archive_file(work + "/a.tavix", {packed_file("w.txt", "work")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, "a.tavix", "mnt", {}, work, /*foreground=*/false);

  char link[PATH_MAX] = {};
  std::string cwd_link = "/proc/" + std::to_string(m.pid()) + "/cwd";
  ASSERT_GT(readlink(cwd_link.c_str(), link, sizeof link - 1), 0);
  EXPECT_EQ(std::string(link), work);

  // tavix_stat runs elsewhere, from a directory where "mnt" is another directory.
  ProgramResult r = stat({work + "/mnt/w.txt"}, base_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(committed_note(work + "/a.tavix", work + "/mnt"), 0), 0u) << r.out;
  EXPECT_EQ(row_paths(r.out), (std::vector<std::string>{"w.txt"}));
  r = stat({"work/a.tavix"}, base_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(mounted_note(work + "/a.tavix", work + "/mnt"), 0), 0u) << r.out;

  EXPECT_EQ(m.unmount(), 0);
}

}  // namespace

namespace {

// tavix -l, -t and -x of a mount point (or a directory in the mount) read the archive behind
// it, as tavix_stat does; an ordinary directory is still refused.
TEST_F(MountStatTest, TavixReadsTheArchiveBehindAMount) {
  const std::string tavix = TAVIX_BIN;
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ProgramResult direct = run({tavix, "-l", archive_});
  ASSERT_EQ(direct.status, 0) << direct.err;
  ProgramResult through = run({tavix, "-l", mp_});
  EXPECT_EQ(through.status, 0) << through.err;
  EXPECT_EQ(through.out, direct.out);
  ProgramResult below = run({tavix, "-l", mp_ + "/docs"});
  EXPECT_EQ(below.status, 0) << below.err;
  EXPECT_EQ(below.out, run({tavix, "-l", archive_, "docs"}).out);
  ProgramResult tested = run({tavix, "-t", mp_});
  EXPECT_EQ(tested.status, run({tavix, "-t", archive_}).status) << tested.err;
  ProgramResult plain = run({tavix, "-l", base_ + "/state-not-a-mount"});
  EXPECT_EQ(plain.status, 2);
  ASSERT_EQ(mkdir((base_ + "/plain").c_str(), 0755), 0);
  ProgramResult dir = run({tavix, "-l", base_ + "/plain"});
  EXPECT_EQ(dir.status, 2);
  EXPECT_NE(dir.err.find("is a directory"), std::string::npos) << dir.err;
}

using namespace mount_test;

// The mount point of a server that died answers ENOTCONN: said as the system says it, not as a
// missing path.
TEST_F(MountDirTest, DeadMountSaysTheEndpointIsNotConnected) {
  ASSERT_TRUE(write_archive_file(archive_, sample_entries()));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_GT(m.pid(), 0);
  ASSERT_EQ(kill(m.pid(), SIGKILL), 0);
  struct stat st;
  for (int i = 0; i < 500 && stat(mp_.c_str(), &st) == 0; i++) usleep(10000);
  ProgramResult r = run({kStatBin, mp_});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tavix_stat: " + mp_ + ": transport endpoint is not connected\n");
  m.kill_server(SIGKILL);  // reaped, and the dead mount taken down
}

}  // namespace
