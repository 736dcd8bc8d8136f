// tavix_mount as a file system: the tree it shows, the contents it serves, the changes it
// accepts, and how they are committed (or, after a crash, not at all).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/path_check.h"
#include "ecc/code_table.h"
#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

std::string read_text(const std::string &path) { return slurp_file(path); }

// Temporary files of a rewrite left in a directory.
int temp_files_in(const std::string &dir) {
  int n = 0;
  for (const std::string &name : dir_names(dir))
    if (name.rfind(".tavix-tmp-", 0) == 0) ++n;
  return n;
}

// The bytes of the entry at `path` (header, path and stored blob) in an archive.
std::vector<uint8_t> entry_bytes(const std::string &archive, const std::string &path) {
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EntryIndex index;
  if (scan_archive(archive.c_str(), &version, &param, &end, &index, &marker) != 0) return {};
  std::vector<uint8_t> all = read_bytes_file(archive);
  for (const EntryIndexItem &item : index.items)
    if (item.path == path)
      return std::vector<uint8_t>(all.begin() + item.header_offset,
                                  all.begin() + item.header_offset + int64_t(item.span));
  return {};
}

using MountFsTest = MountDirTest;

TEST_F(MountFsTest, ShowsTheArchiveAsATree) {
  std::string big = random_text(700000, 1, true);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  FixtureEntry secret = packed_file("secret.txt", "s3", 0, 0, 0600, 1500000000);
  FixtureEntry empty_dir = fixture_dir("emptydir", 1600000000);
  empty_dir.info.mode = 0700;
  ASSERT_TRUE(write_archive_file(
      archive_,
      {packed_file("dup.txt", "old"), packed_file("text.txt", text, 9),
       packed_file("big.bin", big, 6, 4), secret, empty_dir, packed_file("deep/er/f.txt", "f"),
       packed_file("empty.txt", ""), packed_file("dup.txt", "new, and longer")}));
  Mount m;
  // A cache of 0 MiB still keeps the file being read, so the big file is decoded once.
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-cache", "0"});

  EXPECT_EQ(dir_names(mp_), (std::set<std::string>{"big.bin", "deep", "dup.txt", "empty.txt",
                                                   "emptydir", "secret.txt", "text.txt"}));
  EXPECT_EQ(dir_names(mp_ + "/deep"), (std::set<std::string>{"er"}));
  EXPECT_EQ(read_text(mp_ + "/big.bin"), big);
  EXPECT_EQ(read_text(mp_ + "/text.txt"), text);
  EXPECT_EQ(read_text(mp_ + "/dup.txt"), "new, and longer");  // the last entry wins
  EXPECT_EQ(read_text(mp_ + "/deep/er/f.txt"), "f");
  EXPECT_EQ(read_text(mp_ + "/empty.txt"), "");

  struct stat st;
  ASSERT_EQ(::stat((mp_ + "/big.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, off_t(big.size()));
  ASSERT_EQ(::stat((mp_ + "/secret.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtime, 1500000000);
  ASSERT_EQ(::stat((mp_ + "/emptydir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_mtime, 1600000000);
  ASSERT_EQ(::stat((mp_ + "/deep/er").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // Reading changes nothing: the archive is not rewritten.
  std::vector<uint8_t> before = read_bytes_file(archive_);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(read_bytes_file(archive_), before);
}

// A content that cannot be proven fails with EIO, and a good one beside it still reads.
TEST_F(MountFsTest, UnrecoverableContentFailsWithEio) {
  FixtureEntry bad = packed_file("bad.txt", "the right content");
  bad.stored[3] ^= 0x20;  // no error correction: the CRC-16 no longer matches
  FixtureEntry lying = packed_file("lying.txt", "abc");
  lying.info.digest[0] ^= 1;  // CRC right, digest wrong
  ASSERT_TRUE(write_archive_file(archive_, {bad, lying, packed_file("good.txt", "good")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  for (const char *name : {"/bad.txt", "/lying.txt"}) {
    int fd = open((mp_ + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    char buf[64];
    errno = 0;
    EXPECT_EQ(read(fd, buf, sizeof buf), -1) << name;
    EXPECT_EQ(errno, EIO) << name;
    close(fd);
  }
  EXPECT_EQ(read_text(mp_ + "/good.txt"), "good");
}

// A protected blob with a few flipped bits is corrected on the way out.
TEST_F(MountFsTest, ErrorCorrectedContentReadsBack) {
  std::string content = random_text(20000, 2, true);
  FixtureEntry e = packed_file("p.bin", content, 0, 8);
  ASSERT_NE(e.info.flags & ENTRY_FLAG_ECC, 0);
  e.stored[10] ^= 0x81;
  e.stored[5000] ^= 0x10;
  ASSERT_TRUE(write_archive_file(archive_, {e}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  EXPECT_EQ(read_text(mp_ + "/p.bin"), content);
}

TEST_F(MountFsTest, ChangesAreCommittedOnUnmount) {
  std::string big = random_text(300000, 3, true);
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("keep.txt", "kept as is"), packed_file("edit.txt", "0123456789"),
                 packed_file("gone.txt", "to be removed"), fixture_dir("olddir"),
                 packed_file("olddir/inside.bin", big, 6, 2), packed_file("only/child.txt", "c"),
                 fixture_dir("rmme")}));
  ASSERT_EQ(chmod(archive_.c_str(), 0640), 0);
  std::vector<uint8_t> keep_before = entry_bytes(archive_, "keep.txt");
  std::vector<uint8_t> inside_before = entry_bytes(archive_, "olddir/inside.bin");
  ASSERT_FALSE(keep_before.empty());

  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_TRUE(write_text(mp_ + "/new.txt", "brand new"));
    // Overwrite in the middle, then append.
    int fd = open((mp_ + "/edit.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "AB", 2, 3), 2);
    ASSERT_EQ(pwrite(fd, "XYZ", 3, 10), 3);
    close(fd);
    ASSERT_EQ(unlink((mp_ + "/gone.txt").c_str()), 0);
    ASSERT_EQ(mkdir((mp_ + "/made").c_str(), 0750), 0);
    ASSERT_TRUE(write_text(mp_ + "/made/m.txt", std::string(10000, 'm')));
    ASSERT_EQ(mkdir((mp_ + "/made/empty").c_str(), 0755), 0);
    ASSERT_EQ(rename((mp_ + "/olddir").c_str(), (mp_ + "/newdir").c_str()), 0);
    ASSERT_EQ(unlink((mp_ + "/only/child.txt").c_str()), 0);  // leaves an empty "only"
    ASSERT_EQ(rmdir((mp_ + "/rmme").c_str()), 0);
    ASSERT_EQ(truncate((mp_ + "/keep.txt").c_str(), 10), 0);  // rewritten, content unchanged
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  EXPECT_EQ(temp_files_in(base_), 0);
  struct stat st;
  ASSERT_EQ(::stat(archive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  std::vector<std::string> paths = entry_paths(entries);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"edit.txt", "keep.txt", "made", "made/empty", "made/m.txt",
                                      "new.txt", "newdir", "newdir/inside.bin", "only"}));
  const EntryInfo *made = entry_named(entries, "made");
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made->flags & ENTRY_FLAG_DIR, 0);
  EXPECT_EQ(made->mode & ENTRY_MODE_LOW_MASK, 0750u);
  // Commits write the check of every path in the upper half of the mode word.
  for (const EntryInfo &e : entries)
    EXPECT_EQ(verify_entry_path(e.path, e.mode).status, PathCheckStatus::Good) << e.path;
  EXPECT_NE(entry_named(entries, "only")->flags & ENTRY_FLAG_DIR, 0);
  // Written entries are compressed at level 6 by default.
  EXPECT_EQ(entry_named(entries, "made/m.txt")->level, 6);
  // A renamed file keeps its blob, error correction included.
  std::vector<uint8_t> inside_after = entry_bytes(archive_, "newdir/inside.bin");
  ASSERT_GT(inside_after.size(), 80u);
  EXPECT_TRUE(std::equal(inside_before.end() - int64_t(big.size() / 2), inside_before.end(),
                         inside_after.end() - int64_t(big.size() / 2)));

  ProgramResult r = run({kStatBin, archive_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nnew.txt "), std::string::npos) << r.out;

  // The committed contents, read back through a new mount.
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_EQ(read_text(mp_ + "/new.txt"), "brand new");
  EXPECT_EQ(read_text(mp_ + "/edit.txt"), "012AB56789XYZ");
  EXPECT_EQ(read_text(mp_ + "/keep.txt"), "kept as is");
  EXPECT_EQ(read_text(mp_ + "/made/m.txt"), std::string(10000, 'm'));
  EXPECT_EQ(read_text(mp_ + "/newdir/inside.bin"), big);
  EXPECT_EQ(dir_names(mp_ + "/only"), std::set<std::string>{});
  EXPECT_EQ(again.unmount(), 0);
}

// Entries no change touched are copied byte for byte.
TEST_F(MountFsTest, UntouchedEntriesAreCopiedVerbatim) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "aaaa", 6, 4),
                                            packed_file("b.txt", std::string(3000, 'b'), 9)}));
  std::vector<uint8_t> a = entry_bytes(archive_, "a.txt"), b = entry_bytes(archive_, "b.txt");
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(write_text(mp_ + "/c.txt", "c"));
  ASSERT_EQ(m.unmount(), 0);
  EXPECT_EQ(entry_bytes(archive_, "a.txt"), a);
  EXPECT_EQ(entry_bytes(archive_, "b.txt"), b);
  std::vector<uint8_t> all = read_bytes_file(archive_);
  ASSERT_GT(all.size(), 16 + a.size() + b.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), all.begin() + 16));  // still first, in order
}

// Paths with "." or empty components are shown in their plain form; a file entry that
// other entries lie below is hidden by the directory. A commit keeps all of them as they
// were.
TEST_F(MountFsTest, OddEntryPathsAreShownPlainAndKept) {
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("./dot.txt", "dot"), packed_file("a//b.txt", "b"),
                 packed_file("clash", "a file"), packed_file("clash/in.txt", "in")}));
  std::vector<std::string> before{"./dot.txt", "a//b.txt", "clash", "clash/in.txt"};
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  EXPECT_EQ(dir_names(mp_), (std::set<std::string>{"a", "clash", "dot.txt"}));
  EXPECT_EQ(read_text(mp_ + "/dot.txt"), "dot");
  EXPECT_EQ(read_text(mp_ + "/a/b.txt"), "b");
  EXPECT_EQ(read_text(mp_ + "/clash/in.txt"), "in");
  ASSERT_TRUE(write_text(mp_ + "/new.txt", "n"));
  ASSERT_EQ(m.unmount(), 0);
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  before.push_back("new.txt");
  EXPECT_EQ(entry_paths(entries), before);
}

// A commit packs a large file as tavix -c packs it: the same stored bytes, a file whose head
// does not compress stored as it is, text compressed.
TEST_F(MountFsTest, LargeFilesAreCommittedAsTavixCreatesThem) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("keep.txt", "kept")}));
  std::mt19937 rng(5);
  std::string text;
  const std::string lines = random_text(size_t(1) << 16, 6, false);
  while (text.size() < (size_t(9) << 19)) text += lines;
  // Random bytes in front of text: the whole would compress, the head decides it is not tried.
  std::string random(size_t(128) << 10, '\0');
  for (char &c : random) c = char(rng());
  random += text;
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_TRUE(write_text(mp_ + "/r.bin", random));
    ASSERT_TRUE(write_text(mp_ + "/t.txt", text));
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  const std::string src = base_ + "/src", ref = base_ + "/ref.tavix";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  ASSERT_TRUE(write_text(src + "/r.bin", random));
  ASSERT_TRUE(write_text(src + "/t.txt", text));
  // The mount packs as the archive does: this one has no error correction.
  ProgramResult c = run({TAVIX_BIN, "-c", "-e", "0", ref, "r.bin", "t.txt"}, src);
  ASSERT_EQ(c.status, 0) << c.err;
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  ASSERT_NE(entry_named(entries, "r.bin"), nullptr);
  EXPECT_EQ(entry_named(entries, "r.bin")->level, 0);
  EXPECT_EQ(entry_named(entries, "t.txt")->level, 6);
  std::vector<EntryInfo> made;
  ASSERT_TRUE(read_entries(ref, &made));
  for (const char *name : {"r.bin", "t.txt"}) {
    const EntryInfo *a = entry_named(entries, name), *b = entry_named(made, name);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->code_id(), b->code_id()) << name;
    EXPECT_EQ(a->blob_size, b->blob_size) << name;
    EXPECT_EQ(a->stored_size, b->stored_size) << name;
    // The stored bytes after the header and path (modes and times may differ).
    std::vector<uint8_t> x = entry_bytes(archive_, name), y = entry_bytes(ref, name);
    const size_t skip = ENTRY_HEADER_SIZE + std::string(name).size();
    ASSERT_GT(x.size(), skip) << name;
    EXPECT_TRUE(std::equal(x.begin() + skip, x.end(), y.begin() + skip, y.end())) << name;
  }
}

TEST_F(MountFsTest, FsyncCommitsWhileMounted) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  int fd = open((mp_ + "/synced.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "on disk", 7), 7);
  ASSERT_EQ(fsync(fd), 0);

  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_EQ(entry_paths(entries), (std::vector<std::string>{"a.txt", "synced.txt"}));
  ProgramResult r = run({kStatBin, mp_ + "/synced.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("not in the on-disk archive yet"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nsynced.txt "), std::string::npos) << r.out;

  // The file stays usable after the commit; later writes go into the next one.
  ASSERT_EQ(write(fd, ", then more", 11), 11);
  close(fd);
  EXPECT_EQ(read_text(mp_ + "/synced.txt"), "on disk, then more");
  EXPECT_EQ(read_text(mp_ + "/a.txt"), "a");
  ASSERT_EQ(m.unmount(), 0);
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_EQ(read_text(mp_ + "/synced.txt"), "on disk, then more");
}

// Killed before any commit, the server leaves the archive exactly as it was.
TEST_F(MountFsTest, KillBeforeCommitLeavesTheArchiveUntouched) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a"), fixture_dir("d")}));
  std::vector<uint8_t> before = read_bytes_file(archive_);
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(write_text(mp_ + "/lost.txt", std::string(100000, 'l')));
  ASSERT_EQ(unlink((mp_ + "/a.txt").c_str()), 0);
  ASSERT_EQ(rmdir((mp_ + "/d").c_str()), 0);
  m.kill_server(SIGKILL);
  EXPECT_EQ(read_bytes_file(archive_), before);
  EXPECT_EQ(temp_files_in(base_), 0);
}

// SIGTERM ends the server the orderly way: the changes are committed.
TEST_F(MountFsTest, TerminationCommits) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(write_text(mp_ + "/b.txt", "b"));
  EXPECT_EQ(m.kill_server(SIGTERM), 0);
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_EQ(entry_paths(entries), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// A commit that cannot be written leaves the archive as it was, no temporary file behind,
// and the changes still held in the mount.
TEST_F(MountFsTest, FailedCommitKeepsTheOriginal) {
  std::string small = base_ + "/small";
  SmallTmpfs fs(small);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << fs.error();
  std::string archive = small + "/a.tavix";
  ASSERT_TRUE(write_archive_file(archive, {packed_file("a.txt", "a")}));
  std::vector<uint8_t> before = read_bytes_file(archive);
  Mount m;
  START_MOUNT_OR_SKIP(m, archive, mp_);
  std::string big = random_text(400000, 5, true);  // incompressible, larger than the file system
  ASSERT_TRUE(write_text(mp_ + "/big.bin", big));
  int fd = open((mp_ + "/big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(fsync(fd), -1);
  EXPECT_EQ(errno, EIO);
  close(fd);
  EXPECT_EQ(read_bytes_file(archive), before);
  EXPECT_EQ(temp_files_in(small), 0);
  EXPECT_EQ(read_text(mp_ + "/big.bin"), big);
  EXPECT_EQ(m.unmount(), 2);  // the last commit fails as well: cannot write
  EXPECT_EQ(read_bytes_file(archive), before);
  EXPECT_EQ(temp_files_in(small), 0);
}

TEST_F(MountFsTest, ErrorCorrectionOfWrittenEntries) {
  struct Case {
    std::vector<std::string> options;
    int t;             // expected strength, 0 for none
    uint16_t code_id;  // expected code, 0 for "any of strength t"
  };
  const Case cases[] = {
      {{}, 0, 0},
      {{"-e", "3"}, 4, 0},
      {{"poly=0x4d"}, 1, 77},  // m = 22, t = 1
      {{"-e", "1", "poly=5"}, 0, 5},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(write_archive_file(archive_, {packed_file("plain.txt", "plain")}));
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, c.options);
    ASSERT_TRUE(write_text(mp_ + "/w.bin", random_text(5000, 4, true)));
    ASSERT_EQ(m.unmount(), 0);
    std::vector<EntryInfo> entries;
    ASSERT_TRUE(read_entries(archive_, &entries));
    const EntryInfo *w = entry_named(entries, "w.bin");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(entry_named(entries, "plain.txt")->flags & ENTRY_FLAG_ECC, 0);
    if (c.t == 0 && c.code_id == 0) {
      EXPECT_EQ(w->flags & ENTRY_FLAG_ECC, 0);
      continue;
    }
    ASSERT_NE(w->flags & ENTRY_FLAG_ECC, 0);
    const BchCode *code = bch_code_by_id(w->code_id());
    ASSERT_NE(code, nullptr);
    if (c.code_id) {
      EXPECT_EQ(w->code_id(), c.code_id);
    }
    if (c.t) {
      EXPECT_EQ(code->t, c.t);
    }
  }
}

// Writes that cannot be held fail on their own; the server and its other changes survive.
TEST_F(MountFsTest, OversizedWritesFailAlone) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(write_text(mp_ + "/kept.txt", "kept"));
  int fd = open((mp_ + "/huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  errno = 0;
  EXPECT_EQ(pwrite(fd, "x", 1, off_t(1) << 50), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(ftruncate(fd, off_t(1) << 50), -1);
  EXPECT_EQ(errno, EFBIG);
  close(fd);
  EXPECT_EQ(read_text(mp_ + "/kept.txt"), "kept");
  ASSERT_EQ(m.unmount(), 0);
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_EQ(entry_paths(entries), (std::vector<std::string>{"a.txt", "huge.bin", "kept.txt"}));
}

// With -o ro nothing can be changed, and the archive stays as it was.
TEST_F(MountFsTest, ReadOnlyMount) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  std::vector<uint8_t> before = read_bytes_file(archive_);
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-o", "ro"});
  EXPECT_EQ(read_text(mp_ + "/a.txt"), "a");
  errno = 0;
  EXPECT_LT(open((mp_ + "/b.txt").c_str(), O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(unlink((mp_ + "/a.txt").c_str()), -1);
  ASSERT_EQ(m.unmount(), 0);
  EXPECT_EQ(read_bytes_file(archive_), before);
}

TEST_F(MountFsTest, RenameAndRemoveRules) {
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("f.txt", "f"), packed_file("g.txt", "g"), fixture_dir("d"),
                 packed_file("d/inner.txt", "i"), fixture_dir("e")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  errno = 0;
  EXPECT_EQ(rmdir((mp_ + "/d").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_EQ(rename((mp_ + "/d").c_str(), (mp_ + "/d/sub").c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rename((mp_ + "/f.txt").c_str(), (mp_ + "/e").c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(unlink((mp_ + "/d").c_str()), -1);
  EXPECT_EQ(mkdir((mp_ + "/f.txt").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  // A file replaces another; a directory replaces an empty one.
  ASSERT_EQ(rename((mp_ + "/f.txt").c_str(), (mp_ + "/g.txt").c_str()), 0);
  ASSERT_EQ(rename((mp_ + "/d").c_str(), (mp_ + "/e").c_str()), 0);
  EXPECT_EQ(read_text(mp_ + "/g.txt"), "f");
  EXPECT_EQ(read_text(mp_ + "/e/inner.txt"), "i");
  ASSERT_EQ(m.unmount(), 0);
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  std::vector<std::string> paths = entry_paths(entries);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"e", "e/inner.txt", "g.txt"}));
}

}  // namespace

namespace {

using namespace mount_test;

// A directory larger than one reply of the kernel is listed whole, each name once, with the
// type and size of every entry (they come with the listing), and again after a change.
TEST_F(MountFsTest, LargeDirectoryListsEveryEntryOnce) {
  std::vector<FixtureEntry> entries;
  std::set<std::string> expected;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "entry-with-a-long-name-" + std::to_string(i);
    entries.push_back(packed_file("big/" + name, std::string(size_t(i % 7), 'x'), 0));
    expected.insert(name);
  }
  entries.push_back(fixture_dir("big/sub"));
  expected.insert("sub");
  ASSERT_TRUE(write_archive_file(archive_, entries));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  for (int round = 0; round < 2; ++round) {
    std::multiset<std::string> seen;
    DIR *d = opendir((mp_ + "/big").c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      seen.insert(name);
      EXPECT_EQ(e->d_type, name == "sub" ? DT_DIR : DT_REG) << name;
    }
    closedir(d);
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected);
    EXPECT_EQ(seen.size(), expected.size());
    struct stat st;
    ASSERT_EQ(::stat((mp_ + "/big/entry-with-a-long-name-2001").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2001 % 7);
    if (round == 0) {
      // A change between the rounds shows in the second listing.
      ASSERT_EQ(unlink((mp_ + "/big/entry-with-a-long-name-7").c_str()), 0);
      expected.erase("entry-with-a-long-name-7");
    }
  }
}

}  // namespace
