// tavix_mount with symbolic links, FIFOs and devices: link entries shown as links (readlink),
// FIFO entries as FIFOs, and those made through the mount kept by the commit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/entry_kind.h"
#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

using MountLinksTest = MountDirTest;

std::string link_at(const std::string &path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, size_t(n));
}

TEST_F(MountLinksTest, ShowsAndMakesLinksAndFifos) {
  FixtureEntry link = packed_file("l", "target/of/l");
  link.info.mode = kModeSymlink | 0777;
  FixtureEntry fifo = packed_file("p", "");
  fifo.info.mode = kModeFifo | 0640;
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("f", "file"), link, fifo}));
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    struct stat st;
    ASSERT_EQ(lstat((mp_ + "/l").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_size, 11);
    EXPECT_EQ(link_at(mp_ + "/l"), "target/of/l");
    ASSERT_EQ(lstat((mp_ + "/p").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(symlink("f", (mp_ + "/made").c_str()), 0);
    EXPECT_EQ(symlink("x", (mp_ + "/made").c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    ASSERT_EQ(mkfifo((mp_ + "/q").c_str(), 0600), 0);
    // Devices only to a server run by root (their numbers go in the record); never sockets.
    bool root = geteuid() == 0;
    EXPECT_EQ(mknod((mp_ + "/dev").c_str(), S_IFCHR | 0600, makedev(1, 3)), root ? 0 : -1);
    EXPECT_EQ(mknod((mp_ + "/sock").c_str(), S_IFSOCK | 0600, 0), -1);
    EXPECT_EQ(errno, EPERM);
    if (root) {
      ASSERT_EQ(lstat((mp_ + "/dev").c_str(), &st), 0);
      EXPECT_TRUE(S_ISCHR(st.st_mode));
      EXPECT_EQ(st.st_rdev, makedev(1, 3));
    }
    EXPECT_EQ(link_at(mp_ + "/made"), "f");
    EXPECT_EQ(slurp_file(mp_ + "/made"), "file");  // the kernel follows it to f
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  struct Want {
    const char *path;
    EntryKind kind;
    uint32_t perms;
  } wants[] = {{"l", EntryKind::kSymlink, 0777},
               {"p", EntryKind::kFifo, 0640},
               {"made", EntryKind::kSymlink, 0777},
               {"q", EntryKind::kFifo, 0600},
               {"f", EntryKind::kFile, 0644}};
  for (const Want &w : wants) {
    const EntryInfo *e = entry_named(entries, w.path);
    ASSERT_NE(e, nullptr) << w.path;
    EXPECT_EQ(entry_kind(*e), w.kind) << w.path;
    EXPECT_EQ(e->mode & 07777, w.perms) << w.path;
  }
  const EntryInfo *dev = entry_named(entries, "dev");
  if (geteuid() == 0) {
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->mode & 0177777, uint32_t(S_IFCHR | 0600));
  } else {
    EXPECT_EQ(dev, nullptr);
  }
  // tavix -x of the committed archive makes the link the mount made.
  ASSERT_EQ(mkdir((base_ + "/x").c_str(), 0755), 0);
  ProgramResult x = run({TAVIX_BIN, "-x", "-C", base_ + "/x", archive_});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(link_at(base_ + "/x/made"), "f");
  struct stat st;
  if (geteuid() == 0) {
    ASSERT_EQ(lstat((base_ + "/x/dev").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(1, 3));
  }
}

// The requests the server saw, by FUSE's debug output: how often `opcode` came.
size_t requests(const std::string &debug_log, const std::string &opcode) {
  size_t n = 0;
  for (size_t at = 0; (at = debug_log.find("opcode: " + opcode + " ", at)) != std::string::npos;
       ++at)
    ++n;
  return n;
}

// What cannot change is cached by the kernel: a link's target is asked for once, and in a
// read-only view the kernel opens files itself (one OPEN, answered ENOSYS) and keeps their
// pages across opens; the kernel answers for extended attributes when the archive has none
// and the view is read-only (a writable one may be given some); closes cost no FLUSH after the
// first.
TEST_F(MountLinksTest, KernelCachesWhatCannotChange) {
  FixtureEntry link = packed_file("l", "f");
  link.info.mode = kModeSymlink | 0777;
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("f", "file"), link}));
  for (bool ro : {false, true}) {
    Mount m;
    std::vector<std::string> options{"-d"};
    if (ro) options.insert(options.end(), {"-o", "ro"});
    START_MOUNT_OR_SKIP(m, archive_, mp_, options);
    for (int pass = 0; pass < 3; ++pass) {
      EXPECT_EQ(link_at(mp_ + "/l"), "f");
      EXPECT_EQ(slurp_file(mp_ + "/l"), "file");
      char value[16];
      EXPECT_EQ(lgetxattr((mp_ + "/f").c_str(), "user.x", value, sizeof value), -1);
      EXPECT_EQ(errno, ro ? EOPNOTSUPP : ENODATA);
    }
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    std::string log = m.server_stderr();
    SCOPED_TRACE(ro ? "ro" : "rw");
    EXPECT_EQ(requests(log, "READLINK"), 1u);
    EXPECT_LE(requests(log, "FLUSH"), 1u);
    if (ro) {
      EXPECT_EQ(requests(log, "OPEN"), 1u);
      EXPECT_EQ(requests(log, "READ"), 1u);
    }
    // No extended attributes in the archive, none to be set: asked once, then answered by
    // the kernel. A writable view answers each itself.
    EXPECT_EQ(requests(log, "GETXATTR"), ro ? 1u : 3u);
  }
}

// An archive named through a chain of symbolic links (one relative, one absolute): the mount
// serves, locks and commits the name the links lead to (resolved once, when it starts), so the
// commit replaces the last target, as tavix -c does, and every link stays a link.
TEST_F(MountLinksTest, CommitWritesThroughArchiveLinks) {
  ASSERT_EQ(mkdir((base_ + "/real").c_str(), 0755), 0);
  const std::string real = base_ + "/real/r.tavix";
  ASSERT_TRUE(write_archive_file(real, {packed_file("f", "file")}));
  ASSERT_EQ(symlink(real.c_str(), (base_ + "/mid").c_str()), 0);
  ASSERT_EQ(symlink("mid", archive_.c_str()), 0);
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    put_file(mp_ + "/g", "new", 0644, 1700000000);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  EXPECT_EQ(link_at(archive_), "mid");
  EXPECT_EQ(link_at(base_ + "/mid"), real);
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(real, &entries));
  EXPECT_NE(entry_named(entries, "f"), nullptr);
  EXPECT_NE(entry_named(entries, "g"), nullptr);
}

}  // namespace
