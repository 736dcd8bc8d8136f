// tavix_mount with attribute records: record entries are never shown, a hard link's later name
// and a sparse file read as the files they were, and commits keep each record to its entries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <string>
#include <vector>

#include "archive/attributes.h"
#include "support/test_files.h"
#include "tools/attr_tree.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

class MountRecordsTest : public MountDirTest {
 protected:
  // src/f, its hard link src/g, and src/sp: 3 MiB with holes at the start, between two data
  // runs (the first larger than a small cache reads whole) and at the end.
  void make_tree() {
    src_ = base_ + "/src";
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    put_file(src_ + "/f", random_text(50000, 1, true), 0644, 1700000000);
    ASSERT_EQ(link((src_ + "/f").c_str(), (src_ + "/g").c_str()), 0);
    int fd = open((src_ + "/sp").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    std::string run1 = random_text(400000, 2, true), run2 = random_text(5000, 3, true);
    ASSERT_EQ(pwrite(fd, run1.data(), run1.size(), 262144), ssize_t(run1.size()));
    ASSERT_EQ(pwrite(fd, run2.data(), run2.size(), 2097152), ssize_t(run2.size()));
    ASSERT_EQ(ftruncate(fd, 3 << 20), 0);
    close(fd);
    ProgramResult c = run({TAVIX_BIN, "-c", archive_, "-C", base_, "src"});
    ASSERT_EQ(c.status, 0) << c.err;
  }
  std::string src_;
};

// Byte ranges of `path` by pread, so that reads start inside holes and segments and cross
// their edges.
std::string ranges_of(const std::string &path) {
  const std::pair<off_t, size_t> ranges[] = {
      {0, 10},          {262140, 10},        {262144 + 399990, 20}, {1000000, 100},
      {2097152 - 1, 2}, {2097152 + 4999, 3}, {(3 << 20) - 5, 20},   {300000, 200000}};
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "cannot open";
  for (const auto &[at, n] : ranges) {
    std::string buf(n, '\xff');
    ssize_t got = pread(fd, buf.data(), n, at);
    out += std::to_string(got) + ":" + buf.substr(0, got < 0 ? 0 : size_t(got)) + "|";
  }
  close(fd);
  return out;
}

TEST_F(MountRecordsTest, HardLinksAndSparseFilesReadAsTheFiles) {
  make_tree();
  // The default cache reads these entries whole; one of 1 MiB reads the sparse one by range.
  for (std::vector<std::string> options : {std::vector<std::string>{"-o", "ro"},
                                           std::vector<std::string>{"-o", "ro", "--cache", "1"}}) {
    SCOPED_TRACE(options.size());
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, options);
    EXPECT_EQ(dir_names(mp_), std::set<std::string>{"src"});
    for (const char *name : {"f", "g", "sp"}) {
      SCOPED_TRACE(name);
      struct stat st;
      ASSERT_EQ(stat((mp_ + "/src/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_size, std::string(name) == "sp" ? 3 << 20 : 50000);
      EXPECT_TRUE(slurp_file(mp_ + "/src/" + name) == slurp_file(src_ + "/" + name));
    }
    EXPECT_TRUE(ranges_of(mp_ + "/src/sp") == ranges_of(src_ + "/sp"));
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    EXPECT_EQ(m.server_stderr(), "");
  }
}

// SEEK_DATA and SEEK_HOLE find the holes as on the disk the tree came from: in a sparse file
// of the archive (its map) and in one written through the mount (its spool file's).
TEST_F(MountRecordsTest, SeekDataAndSeekHoleFindTheHoles) {
  make_tree();
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  std::string sp = slurp_file(src_ + "/sp");
  int held = open((mp_ + "/held").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(held, 0);
  for (off_t at : {off_t(262144), off_t(2097152)}) {  // the source's two data runs
    size_t len = at == 262144 ? 400000 : 5000;
    ASSERT_EQ(pwrite(held, sp.data() + at, len, at), ssize_t(len));
  }
  ASSERT_EQ(ftruncate(held, 3 << 20), 0);
  close(held);
  int disk = open((src_ + "/sp").c_str(), O_RDONLY);
  ASSERT_GE(disk, 0);
  for (const char *name : {"/src/sp", "/held"}) {
    int fd = open((mp_ + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << name;
    for (off_t at : {off_t(0), off_t(262144), off_t(300000), off_t(700000), off_t(2097152 + 10),
                     off_t(2200000), off_t((3 << 20) - 1), off_t(3 << 20)})
      for (int whence : {SEEK_DATA, SEEK_HOLE}) {
        errno = 0;
        off_t want = lseek(disk, at, whence);
        int want_errno = errno;
        errno = 0;
        off_t got = lseek(fd, at, whence);
        EXPECT_EQ(got, want) << name << " " << at << (whence == SEEK_DATA ? " data" : " hole");
        EXPECT_EQ(errno, want_errno) << name << " " << at;
      }
    close(fd);
  }
  close(disk);
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
}

TEST_F(MountRecordsTest, RecordEntriesAreHiddenAndTheirNamesRefused) {
  make_tree();
  std::vector<EntryInfo> before;
  ASSERT_TRUE(read_entries(archive_, &before));
  ASSERT_NE(entry_named(before, ".tavix-attrs/1"), nullptr);
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    EXPECT_EQ(dir_names(mp_), std::set<std::string>{"src"});
    struct stat st;
    EXPECT_EQ(stat((mp_ + "/.tavix-attrs/1").c_str(), &st), -1);
    ASSERT_EQ(mkdir((mp_ + "/.tavix-attrs").c_str(), 0755), 0);
    for (const char *name : {"1", "9", "new"}) {
      int fd = open((mp_ + "/.tavix-attrs/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
      EXPECT_EQ(fd, -1) << name;
      EXPECT_EQ(errno, EPERM) << name;
      if (fd >= 0) close(fd);
    }
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  // The commit (of the new directory) kept the record with its entries.
  std::vector<EntryInfo> after;
  ASSERT_TRUE(read_entries(archive_, &after));
  EXPECT_NE(entry_named(after, ".tavix-attrs/1"), nullptr);
  ASSERT_EQ(mkdir((base_ + "/x").c_str(), 0755), 0);
  ProgramResult x = run({TAVIX_BIN, "-x", "-C", base_ + "/x", archive_});
  ASSERT_EQ(x.status, 0) << x.err;
  struct stat f, g;
  ASSERT_EQ(stat((base_ + "/x/src/f").c_str(), &f), 0);
  ASSERT_EQ(stat((base_ + "/x/src/g").c_str(), &g), 0);
  EXPECT_EQ(f.st_ino, g.st_ino);  // still one file under two names
}

// Changes to files the records describe: a sparse file renamed keeps its holes and written to
// is written with its data, and a file written under one of its names changes under both.
TEST_F(MountRecordsTest, CommitsWriteWhatTheMountShowed) {
  make_tree();
  std::string sp = slurp_file(src_ + "/sp");
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_EQ(rename((mp_ + "/src/sp").c_str(), (mp_ + "/src/sp2").c_str()), 0);
    ASSERT_TRUE(write_text(mp_ + "/src/f", "changed"));
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, {"--cache", "1"});
    EXPECT_TRUE(slurp_file(mp_ + "/src/sp2") == sp);
    int fd = open((mp_ + "/src/sp2").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "XY", 2, 1500000), 2);
    close(fd);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  sp.replace(1500000, 2, "XY");
  ASSERT_EQ(mkdir((base_ + "/x").c_str(), 0755), 0);
  ProgramResult x = run({TAVIX_BIN, "-x", "-C", base_ + "/x", archive_});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  EXPECT_EQ(slurp_file(base_ + "/x/src/f"), "changed");
  EXPECT_EQ(slurp_file(base_ + "/x/src/g"), "changed");
  EXPECT_TRUE(slurp_file(base_ + "/x/src/sp2") == sp);
  struct stat fs, gs, ss;
  ASSERT_EQ(stat((base_ + "/x/src/f").c_str(), &fs), 0);
  ASSERT_EQ(stat((base_ + "/x/src/g").c_str(), &gs), 0);
  ASSERT_EQ(stat((base_ + "/x/src/sp2").c_str(), &ss), 0);
  EXPECT_EQ(fs.st_ino, gs.st_ino);
  EXPECT_LT(ss.st_blocks * 512, 1 << 20);  // holes, not 3 MiB of zeros
}

// A file deleted and made again in the mount is a new file: the attributes its old entry had
// (owner, extended attributes, hard link) do not come back with it; an untouched file keeps its.
TEST_F(MountRecordsTest, RecreatedFilesLoseTheOldAttributes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files owners";
  make_tree();
  // The names changed sort last: an item left over would be the next one a reader matches.
  for (const char *name : {"c", "zb"}) {
    std::string path = src_ + "/" + name;
    put_file(path, std::string("old ") + name, 0644, 1700000000);
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
  }
  ASSERT_EQ(link((src_ + "/f").c_str(), (src_ + "/zl").c_str()), 0);
  bool xattrs = setxattr((src_ + "/zb").c_str(), "user.note", "old", 3, 0) == 0;
  ASSERT_EQ(unlink(archive_.c_str()), 0);
  ProgramResult c = run({TAVIX_BIN, "-c", archive_, "-C", base_, "src"});
  ASSERT_EQ(c.status, 0) << c.err;
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    for (const char *name : {"zb", "zl"}) {
      ASSERT_EQ(unlink((mp_ + "/src/" + name).c_str()), 0);
      ASSERT_TRUE(write_text(mp_ + "/src/" + name, std::string("new ") + name));
    }
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  ASSERT_EQ(mkdir((base_ + "/x").c_str(), 0755), 0);
  ProgramResult x = run({TAVIX_BIN, "-x", "-C", base_ + "/x", archive_});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  struct stat b, cst, f, g, l;
  ASSERT_EQ(stat((base_ + "/x/src/zb").c_str(), &b), 0);
  ASSERT_EQ(stat((base_ + "/x/src/c").c_str(), &cst), 0);
  ASSERT_EQ(stat((base_ + "/x/src/f").c_str(), &f), 0);
  ASSERT_EQ(stat((base_ + "/x/src/g").c_str(), &g), 0);
  ASSERT_EQ(stat((base_ + "/x/src/zl").c_str(), &l), 0);
  EXPECT_EQ(slurp_file(base_ + "/x/src/zb"), "new zb");
  EXPECT_NE(b.st_uid, 1234u);
  EXPECT_EQ(cst.st_uid, 1234u);
  EXPECT_EQ(cst.st_gid, 5678u);
  char value[16];
  if (xattrs) {
    EXPECT_LT(getxattr((base_ + "/x/src/zb").c_str(), "user.note", value, sizeof value), 0);
  }
  EXPECT_EQ(slurp_file(base_ + "/x/src/zl"), "new zl");
  EXPECT_NE(f.st_ino, l.st_ino);
  EXPECT_EQ(f.st_ino, g.st_ino);  // the link nothing changed stays one
  EXPECT_TRUE(slurp_file(base_ + "/x/src/f") == slurp_file(src_ + "/f"));
}

// A file shows what its record says: owner (to a server run by root), nanosecond times, its link
// count and its extended attributes, and keeps them when it is changed, renamed and committed.
TEST_F(MountRecordsTest, StatAndXattrsShowTheRecord) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files owners";
  make_tree();
  std::string f = src_ + "/f";
  ASSERT_EQ(chown(f.c_str(), 1234, 5678), 0);
  bool xattrs = setxattr(f.c_str(), "user.note", "hello", 5, 0) == 0;
  const struct timespec times[2] = {{1600000000, 111222333}, {1650000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  ASSERT_EQ(unlink(archive_.c_str()), 0);
  ProgramResult c = run({TAVIX_BIN, "-c", archive_, "-C", base_, "src"});
  ASSERT_EQ(c.status, 0) << c.err;
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  for (const char *name : {"f", "g"}) {
    SCOPED_TRACE(name);
    struct stat st;
    ASSERT_EQ(stat((mp_ + "/src/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  }
  std::string mf = mp_ + "/src/f";
  char buf[64];
  if (xattrs) {
    EXPECT_EQ(getxattr(mf.c_str(), "user.note", nullptr, 0), 5);
    ASSERT_EQ(getxattr(mf.c_str(), "user.note", buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(getxattr(mf.c_str(), "user.note", buf, 2), -1);
    EXPECT_EQ(errno, ERANGE);
    ssize_t n = listxattr(mf.c_str(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf, size_t(n)).find(std::string("user.note\0", 10)), std::string::npos);
  }
  EXPECT_EQ(getxattr(mf.c_str(), "user.other", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(getxattr((mp_ + "/src/sp").c_str(), "user.note", buf, sizeof buf), -1);
  // Changed and renamed, it keeps them, through a commit too; its ctime is the change's.
  time_t before = time(nullptr);
  ASSERT_EQ(chmod(mf.c_str(), 0600), 0);
  struct stat changed;
  ASSERT_EQ(stat(mf.c_str(), &changed), 0);
  EXPECT_GE(changed.st_ctim.tv_sec, before);
  EXPECT_EQ(changed.st_mtim.tv_sec, 1650000000);
  ASSERT_EQ(rename(mf.c_str(), (mp_ + "/src/f2").c_str()), 0);
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  for (const char *name : {"f2", "g"}) {
    SCOPED_TRACE(name);
    std::string path = mp_ + "/src/" + name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1650000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    if (xattrs) {
      ASSERT_EQ(getxattr(path.c_str(), "user.note", buf, sizeof buf), 5);
      EXPECT_EQ(std::string(buf, 5), "hello");
    }
  }
  ASSERT_EQ(again.unmount(), 0) << again.server_stderr();
}

// A record that says a file's content is elsewhere (a link to no earlier file) or laid out
// otherwise (a map that does not fit what is stored): the stored bytes are not its content, so
// it is not served, and the finding is named.
TEST_F(MountRecordsTest, ALinkOrMapThatDoesNotFitIsNotServed) {
  EntryAttributes link;
  link.path = "l";
  link.hard_link = "missing";
  EntryAttributes sparse;
  sparse.path = "s";
  sparse.sparse = true;
  sparse.sparse_size = 100;
  sparse.segments = {{50, 7}};  // the entry holds 3 bytes, not 7
  AttributeRecordBuilder b;
  ASSERT_TRUE(b.add(link));
  ASSERT_TRUE(b.add(sparse));
  std::vector<uint8_t> record = b.take();
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file(attribute_entry_path(1), std::string(record.begin(), record.end())),
                 packed_file("l", ""), packed_file("s", "abc"), packed_file("t", "fine")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-o", "ro"});
  EXPECT_EQ(dir_names(mp_), (std::set<std::string>{".tavix-damage", "l", "s", "t"}));
  for (const char *name : {"l", "s"}) {
    struct stat st;
    EXPECT_EQ(stat((mp_ + "/" + name).c_str(), &st), -1) << name;
    EXPECT_EQ(errno, EIO) << name;
  }
  EXPECT_EQ(slurp_file(mp_ + "/t"), "fine");
  std::string report = slurp_file(mp_ + "/.tavix-damage");
  EXPECT_NE(report.find("'l': hard link to 'missing', which is not an earlier file"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("'s': its sparse map does not match its content"), std::string::npos)
      << report;
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
}

// cp -a of a tree of every kind into the mount, committed, mounted again and copied out with
// cp -a: the copy is what tar restores of the tree (owners, links, holes, nanosecond times,
// extended attributes, ACLs, the FIFO, the symbolic link and the device).
TEST_F(MountRecordsTest, CopiedInAndOutAsTarRestores) {
  if (!attr_tree::can_run(base_)) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  ProgramResult made = attr_tree::make(base_);
  ASSERT_EQ(made.status, 0) << made.err;
  ProgramResult tar = attr_tree::tar_copy(base_, "tar-out");
  ASSERT_EQ(tar.status, 0) << tar.err;
  ASSERT_TRUE(write_text(base_ + "/seed", "an archive with records"));
  ProgramResult c = run({TAVIX_BIN, "-c", archive_, "-C", base_, "seed"});
  ASSERT_EQ(c.status, 0) << c.err;
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ProgramResult in = run_shell_in(base_, "cp -a src " + mp_ + "/");
    ASSERT_EQ(in.status, 0) << in.err;
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  ASSERT_EQ(mkdir((base_ + "/out").c_str(), 0755), 0);
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, {"-o", "ro"});
    ProgramResult out = run_shell_in(base_, "cp -a " + mp_ + "/src out/");
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  std::string expected = attr_tree::listing(base_, "tar-out");
  EXPECT_NE(expected.find("f 1234 5678 664 2 8"), std::string::npos) << expected;  // the fixture
  EXPECT_EQ(attr_tree::listing(base_, "out/src"), expected);
  // The sparse file came back with its holes: the archive stored its data alone.
  struct stat st;
  ASSERT_EQ(stat((base_ + "/a.tavix").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 64 * 1024);
}

// Extended attributes set and removed through the mount as a file system takes them (create
// and replace flags, a missing name), an access ACL that says no more than the mode only sets
// the mode, and what is set is committed with the file, its owner and its times.
TEST_F(MountRecordsTest, XattrsAndOwnersSetInTheMountAreCommitted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files owners";
  ASSERT_TRUE(write_text(base_ + "/seed", "seed"));
  ProgramResult c = run({TAVIX_BIN, "-c", archive_, "-C", base_, "seed"});
  ASSERT_EQ(c.status, 0) << c.err;
  // user::rw- group::r-- other::--- : the mode 0640 and nothing more.
  const std::string trivial(
      "\x02\0\0\0\x01\0\x06\0\xff\xff\xff\xff\x04\0\x04\0\xff\xff\xff\xff"
      "\x20\0\0\0\xff\xff\xff\xff",
      28);
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    std::string f = mp_ + "/f";
    ASSERT_TRUE(write_text(f, "new"));
    const struct {
      const char *name, *value;
      int flags, result;
    } sets[] = {{"user.a", "1", XATTR_CREATE, 0},
                {"user.a", "2", XATTR_CREATE, EEXIST},
                {"user.b", "3", XATTR_REPLACE, ENODATA},
                {"user.a", "4", XATTR_REPLACE, 0},
                {"user.c", "5", 0, 0},
                {"user.c", "6", 0, 0}};
    for (const auto &x : sets) {
      errno = 0;
      int r = setxattr(f.c_str(), x.name, x.value, 1, x.flags);
      EXPECT_EQ(r == 0 ? 0 : errno, x.result) << x.name << " " << x.value;
    }
    ASSERT_EQ(removexattr(f.c_str(), "user.c"), 0);
    EXPECT_EQ(removexattr(f.c_str(), "user.c"), -1);
    EXPECT_EQ(errno, ENODATA);
    ASSERT_EQ(setxattr(f.c_str(), "system.posix_acl_access", trivial.data(), trivial.size(), 0), 0);
    ASSERT_EQ(chown(f.c_str(), 1234, 5678), 0);
    const struct timespec times[2] = {{1500000000, 5}, {1600000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  ASSERT_EQ(mkdir((base_ + "/x").c_str(), 0755), 0);
  ProgramResult x = run({TAVIX_BIN, "-x", "-C", base_ + "/x", archive_});
  ASSERT_EQ(x.status, 0) << x.err;
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-o", "ro"});
  for (const std::string &f : {mp_ + "/f", base_ + "/x/f"}) {
    SCOPED_TRACE(f);
    char names[256];
    ssize_t n = listxattr(f.c_str(), names, sizeof names);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(names, size_t(n)), std::string("user.a\0", 7));
    char v[8];
    ASSERT_EQ(getxattr(f.c_str(), "user.a", v, sizeof v), 1);
    EXPECT_EQ(v[0], '4');
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_atim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 5);
  }
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
}

// Nodes made in the mount get their modes and ACLs as on a disk: a directory's default ACL is
// inherited (by a subdirectory as its default too) in place of the umask, which applies
// elsewhere; the same commands on the scratch directory give the same listing.
TEST_F(MountRecordsTest, NewNodesInheritDefaultAclsAsOnDisk) {
  if (!attr_tree::can_run(base_)) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  ASSERT_TRUE(write_text(base_ + "/seed", "seed"));
  ProgramResult c = run({TAVIX_BIN, "-c", archive_, "-C", base_, "seed"});
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(mkdir((base_ + "/disk").c_str(), 0755), 0);
  const std::string make =
      "umask 022 && mkdir p q && setfacl -d -m g:5678:rwx,u::rwx,g::rx,o::- p && "
      "touch p/f q/f && mkdir p/sub q/sub && mkfifo p/fifo && umask 077 && touch p/g q/g";
  const std::string list =
      "getfacl p p/f p/g p/sub p/fifo q q/f q/g q/sub && stat -c '%n %a' p/* q/*";
  ProgramResult disk = run_shell_in(base_ + "/disk", make + " && " + list);
  ASSERT_EQ(disk.status, 0) << disk.err;
  EXPECT_NE(disk.out.find("# file: p/sub\n# owner: root\n# group: root\nuser::rwx\n"),
            std::string::npos)
      << disk.out;
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ProgramResult in = run_shell_in(mp_, make + " && " + list);
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(in.out, disk.out);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-o", "ro"});
  EXPECT_EQ(run_shell_in(mp_, list).out, disk.out);  // as committed
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
}

// Renamed, linked and written and then the server killed: the journal brings the sparse file,
// the later name and every name of a file written under one of them back with the content they
// showed, and the commit at the next mount writes it.
TEST_F(MountRecordsTest, JournalBringsBackRenamedLinksAndSparseFiles) {
  make_tree();
  std::string f = slurp_file(src_ + "/f"), sp = slurp_file(src_ + "/sp");
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_EQ(rename((mp_ + "/src/sp").c_str(), (mp_ + "/src/sp2").c_str()), 0);
    ASSERT_EQ(rename((mp_ + "/src/g").c_str(), (mp_ + "/src/g2").c_str()), 0);
    ASSERT_TRUE(write_text(mp_ + "/new", std::string(100000, 'a')));
    ASSERT_EQ(link((mp_ + "/new").c_str(), (mp_ + "/src/new2").c_str()), 0);
    ASSERT_TRUE(write_text(mp_ + "/src/new2", std::string(200000, 'b')));
    m.kill_server(SIGKILL);
  }
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, {"--cache", "1"});
    EXPECT_TRUE(slurp_file(mp_ + "/src/sp2") == sp);
    EXPECT_TRUE(slurp_file(mp_ + "/src/g2") == f);
    for (const char *name : {"/new", "/src/new2"})
      EXPECT_TRUE(slurp_file(mp_ + name) == std::string(200000, 'b')) << name;
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  ASSERT_EQ(mkdir((base_ + "/x").c_str(), 0755), 0);
  ProgramResult x = run({TAVIX_BIN, "-x", "-C", base_ + "/x", archive_});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.err, "");
  EXPECT_TRUE(slurp_file(base_ + "/x/src/sp2") == sp);
  EXPECT_TRUE(slurp_file(base_ + "/x/src/g2") == f);
}

}  // namespace
