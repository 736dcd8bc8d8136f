// Owners in the mount's tree served by a process not run by root: every node shows its user as
// the owner, and it takes only that user and its own groups, as the kernel lets such a user;
// what the archive records stays recorded. (A child process drops root to be that server.)
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "archive/attributes.h"
#include "mount_tree/archive_fs.h"
#include "support/archive_builder.h"

namespace {

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534, kOtherGroup = 100;

struct stat stat_of(ArchiveFs &fs, const char *name) {
  struct stat st {};
  EXPECT_EQ(fs.lookup(ArchiveFs::kRootIno, name, &st), 0) << name;
  return st;
}

TEST(MountTreeOwners, ServerNotRunByRootTakesOnlyItsUserAndGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  std::string archive = dir.file("a.tavix");
  EntryAttributes f;
  f.path = "f";
  f.has_owner = true;
  f.uid = 1234;
  f.gid = kOtherGroup;
  AttributeRecordBuilder b;
  ASSERT_TRUE(b.add(f));
  std::vector<uint8_t> record = b.take();
  ASSERT_TRUE(write_archive_file(
      archive, {proper_file(attribute_entry_path(1), std::string(record.begin(), record.end())),
                proper_file("f", "recorded")}));
  ASSERT_EQ(chmod(archive.c_str(), 0666), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each check failed exits with its own number.
    int step = 1;
    auto check = [&](bool ok) {
      if (!ok) _exit(step);
      step++;
    };
    const gid_t groups[] = {kOtherGroup};
    check(setgroups(1, groups) == 0 && setresgid(kGroup, kGroup, kGroup) == 0 &&
          setresuid(kUser, kUser, kUser) == 0);
    MountSettings settings;
    settings.level = 1;
    ArchiveFs fs(settings);
    check(fs.open(archive) == 0);
    struct stat st = stat_of(fs, "f");
    check(st.st_uid == kUser && st.st_gid == kOtherGroup);  // the recorded group is its own
    uint64_t ino = st.st_ino;
    const struct {
      bool uid_given;
      uint32_t uid;
      bool gid_given;
      uint32_t gid;
      int result;
    } changes[] = {{true, 0, false, 0, -EPERM},
                   {false, 0, true, 0, -EPERM},
                   {true, 1234, false, 0, -EPERM},
                   {true, kUser, true, kOtherGroup, 0},
                   {false, 0, true, kGroup, 0}};
    for (const auto &c : changes) {
      ArchiveFs::AttrChange change;
      change.uid_given = c.uid_given;
      change.uid = c.uid;
      change.gid_given = c.gid_given;
      change.gid = c.gid;
      check(fs.setattr(ino, 0, change, &st) == c.result);
    }
    check(stat_of(fs, "f").st_gid == kGroup);
    uint64_t fh = 0;
    check(fs.create(ArchiveFs::kRootIno, "g", 0644, O_WRONLY, &st, &fh, ArchiveFs::Caller()) == 0);
    fs.release(fh);
    check(st.st_uid == kUser && st.st_gid == kGroup);  // the server's, not the caller's root
    check(fs.mknod(ArchiveFs::kRootIno, "dev", S_IFCHR | 0600, makedev(1, 3), &st) == -EPERM);
    check(fs.commit() == 0);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";

  // Read back by root: f keeps its recorded owner with the group it was given; g is the user's.
  MountSettings settings;
  ArchiveFs fs(settings);
  ASSERT_EQ(fs.open(archive), 0);
  struct stat st = stat_of(fs, "f");
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, kGroup);
  st = stat_of(fs, "g");
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kGroup);
}

}  // namespace
