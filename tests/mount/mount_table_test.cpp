// The innermost tavix_mount mount of a path, from fixture mount tables and processes.
#include "mount/mount_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "mount/proc_fixture.h"

namespace {

// Paths under a root that does not exist stay as written through canonical_path, so the
// tables can name mount points freely.
const std::string kMnt = "/no-such-root-tavix/mnt";

// Builds one line in the layout of /proc/mounts. The mount point goes in as given, so callers
// write blanks and the like already escaped. The source is /x/a.tavix in every line, while the
// tests expect other archive names, so the archive must come from the process and not from the
// table.
std::string tavix_line(const std::string &mount_point_field, const std::string &options = "rw") {
  return "/x/a.tavix " + mount_point_field + " fuse.tavix_mount " + options + " 0 0\n";
}

// The result of one lookup. It starts with values that no test expects from a successful call, so
// an output that was not written shows up as "unset".
struct Lookup {
  int rc = -2;
  std::string archive = "unset", mount_point = "unset", inner = "unset";
};

class MountTableTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(proc_.ok()); }
  // One tavix_mount process per mount point, serving <mount point>.tavix.
  void serve(const std::string &mount_point) {
    // The archive name follows from the mount point, so the archive a lookup returns also tells
    // which process it was taken from.
    ASSERT_TRUE(proc_.add_process(std::to_string(next_pid_++),
                                  {"tavix_mount", mount_point + ".tavix", mount_point}));
  }
  Lookup lookup(const std::string &path) {
    Lookup r;
    r.rc = find_mount_for_path_in(proc_.root().c_str(), path.c_str(), &r.archive, &r.mount_point,
                                  &r.inner);
    return r;
  }
  ProcFixture proc_;
  int next_pid_ = 100;
};

TEST_F(MountTableTest, SplitsThePathAtTheMountPoint) {
  // The proc line comes first to show that mounts of other types are passed over.
  ASSERT_TRUE(proc_.set_mounts("proc /proc proc rw 0 0\n" + tavix_line(kMnt + "/a")));
  serve(kMnt + "/a");
  Lookup r = lookup(kMnt + "/a");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.archive, kMnt + "/a.tavix");
  EXPECT_EQ(r.mount_point, kMnt + "/a");
  // The path is the mount point itself, so nothing is left for the inner part; below it, the
  // separating '/' is dropped.
  EXPECT_EQ(r.inner, "");
  r = lookup(kMnt + "/a/docs/x.txt");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.inner, "docs/x.txt");
  r = lookup(kMnt + "/a/docs/");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.inner, "docs/");  // missing path: its trailing '/' stays
}

TEST_F(MountTableTest, ChoosesTheInnermostContainingMount) {
  struct Case {
    const char *name;
    std::string table;
    std::string path;
    int rc;
    std::string mount_point;
  };
  // The deepest mount point that contains the path wins, in whatever order the lines stand.
  // Containment goes by whole components: /ab/x starts with the text /a but is not inside it. In
  // the type field \137 is octal for '_', so that line does name a tavix_mount. The "fewer than
  // three blanks" line has only two and is dropped, and two blanks in a row make an empty mount
  // point.
  const Case cases[] = {
      {"prefix is not containment", tavix_line(kMnt + "/a"), kMnt + "/ab/x", -1, ""},
      {"longer sibling", tavix_line(kMnt + "/a") + tavix_line(kMnt + "/ab"), kMnt + "/ab/x", 0,
       kMnt + "/ab"},
      {"nested, outer first", tavix_line(kMnt + "/a") + tavix_line(kMnt + "/a/b"), kMnt + "/a/b/x",
       0, kMnt + "/a/b"},
      {"nested, inner first", tavix_line(kMnt + "/a/b") + tavix_line(kMnt + "/a"), kMnt + "/a/b/x",
       0, kMnt + "/a/b"},
      {"beside the inner mount", tavix_line(kMnt + "/a/b") + tavix_line(kMnt + "/a"),
       kMnt + "/a/bc", 0, kMnt + "/a"},
      {"duplicate lines", tavix_line(kMnt + "/a") + tavix_line(kMnt + "/a"), kMnt + "/a/x", 0,
       kMnt + "/a"},
      {"other fuse types never chosen",
       tavix_line(kMnt + "/a") + "s " + kMnt + "/a/b fuse.sshfs rw 0 0\n" + "s " + kMnt +
           "/a/b fuse rw 0 0\n" + "s " + kMnt + "/a/b fuse.tavix_mount2 rw 0 0\n" + "s " + kMnt +
           "/a/b fuse.tavix_moun rw 0 0\n",
       kMnt + "/a/b/x", 0, kMnt + "/a"},
      {"only other types", "s " + kMnt + "/a fuse.sshfs rw 0 0\n", kMnt + "/a/x", -1, ""},
      {"the type is decoded too", "s " + kMnt + "/a fuse.tavix\\137mount rw 0 0\n", kMnt + "/a", 0,
       kMnt + "/a"},
      {"empty table", "", kMnt + "/a", -1, ""},
      {"no trailing newline", "s " + kMnt + "/a fuse.tavix_mount rw", kMnt + "/a", 0, kMnt + "/a"},
      {"fewer than three blanks", "s " + kMnt + "/a fuse.tavix_mount\n", kMnt + "/a", -1, ""},
      {"malformed lines around a good one",
       "\n \n  \nonefield\ntwo fields\n" + tavix_line(kMnt + "/a") + "x y\n", kMnt + "/a/q", 0,
       kMnt + "/a"},
      {"empty mount point never wins", "s  fuse.tavix_mount rw 0 0\n", kMnt + "/a", -1, ""},
  };
  for (const Case &c : cases) {
    // Each case has its own tree, so no table or process carries over from the case before.
    ProcFixture fresh;
    ASSERT_TRUE(fresh.ok());
    ASSERT_TRUE(fresh.set_mounts(c.table));
    int pid = 10;
    // Every mount point used in the table has a process, so a -1 here comes from reading the mount
    // table and not from a missing process.
    for (const char *mp : {"/a", "/ab", "/a/b", "/a/bc"})
      ASSERT_TRUE(fresh.add_process(std::to_string(pid++),
                                    {"tavix_mount", kMnt + mp + ".tavix", kMnt + mp}));
    std::string archive, mount_point, inner;
    int rc = find_mount_for_path_in(fresh.root().c_str(), c.path.c_str(), &archive, &mount_point,
                                    &inner);
    EXPECT_EQ(rc, c.rc) << c.name;
    if (rc == 0 && c.rc == 0) {
      EXPECT_EQ(mount_point, c.mount_point) << c.name;
      EXPECT_EQ(archive, c.mount_point + ".tavix") << c.name;
    }
  }
}

// The kernel writes blanks and backslashes of a mount point as \040 and \134; the process
// names the same directory with the raw bytes.
TEST_F(MountTableTest, EscapedMountPoints) {
  // The escapes are octal: \011 is a tab and \012 a newline. Written raw, the newline would end
  // the line and the tab could not be told from a separator.
  ASSERT_TRUE(proc_.set_mounts(tavix_line(kMnt + "/my\\040disk") +
                               tavix_line(kMnt + "/back\\134slash") +
                               tavix_line(kMnt + "/tab\\011nl\\012")));
  serve(kMnt + "/my disk");
  serve(kMnt + "/back\\slash");
  serve(kMnt + "/tab\tnl\n");
  for (std::string mp : {"/my disk", "/back\\slash", "/tab\tnl\n"}) {
    Lookup r = lookup(kMnt + mp + "/f");
    ASSERT_EQ(r.rc, 0) << mp;
    EXPECT_EQ(r.mount_point, kMnt + mp);
    EXPECT_EQ(r.archive, kMnt + mp + ".tavix");
    EXPECT_EQ(r.inner, "f");
  }
  // Only the table is decoded. In the caller's path a backslash is an ordinary character, so this
  // names another directory.
  EXPECT_EQ(lookup(kMnt + "/my\\040disk/f").rc, -1);
}

TEST_F(MountTableTest, LinesOfAnyLength) {
  std::string huge_options(100 * 1024, 'o');
  // 5000 characters is beyond the 4096 of Linux's PATH_MAX, so a buffer of that size would not
  // hold the mount point.
  std::string long_point = kMnt + "/" + std::string(5000, 'p');
  // The longest line is junk and comes first. A reader that cut it into pieces could take the rest
  // for further lines; the two real mounts behind it must still be found.
  std::string table = "junk " + std::string(200 * 1024, 'j') + " x y\n" +
                      tavix_line(kMnt + "/a", huge_options) + tavix_line(long_point, huge_options);
  ASSERT_TRUE(proc_.set_mounts(table));
  serve(kMnt + "/a");
  serve(long_point);
  Lookup r = lookup(kMnt + "/a/f");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.mount_point, kMnt + "/a");
  r = lookup(long_point + "/g");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.mount_point, long_point);
  EXPECT_EQ(r.inner, "g");
}

TEST_F(MountTableTest, FailuresSetNothing) {
  // No mount table at all.
  Lookup r = lookup(kMnt + "/a");
  EXPECT_EQ(r.rc, -1);
  // A tavix_mount mount whose process cannot be found.
  ASSERT_TRUE(proc_.set_mounts(tavix_line(kMnt + "/a")));
  r = lookup(kMnt + "/a/x");
  EXPECT_EQ(r.rc, -1);
  // The mount point was already known from the table, yet nothing is written, because the outputs
  // are set only when the process is found too.
  EXPECT_EQ(r.archive, "unset");
  EXPECT_EQ(r.mount_point, "unset");
  EXPECT_EQ(r.inner, "unset");
  // A process that serves another mount point does not help.
  serve(kMnt + "/b");
  EXPECT_EQ(lookup(kMnt + "/a/x").rc, -1);
}

// The path is compared in canonical form: symbolic links and "." / ".." resolve.
TEST_F(MountTableTest, PathIsCanonicalised) {
  std::string real_mp = proc_.base() + "/m";
  ASSERT_EQ(mkdir(real_mp.c_str(), 0755), 0);
  // The directories have to exist, since only then can links and ".." be resolved; the made-up
  // paths under kMnt stay as written.
  ASSERT_EQ(mkdir((real_mp + "/d").c_str(), 0755), 0);
  ASSERT_EQ(symlink(real_mp.c_str(), (proc_.base() + "/link").c_str()), 0);
  // The table names the real directory, not the link, so the path matches only after it has been
  // resolved.
  ASSERT_TRUE(proc_.set_mounts(tavix_line(real_mp)));
  serve(real_mp);
  // The link leads to m, "d/.." cancels out, and the trailing '/' goes because d exists. That
  // leaves m/d, so the inner part is "d".
  Lookup r = lookup(proc_.base() + "/link/d/../d/");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.mount_point, real_mp);
  EXPECT_EQ(r.inner, "d");
}

}  // namespace

namespace {

// Only the server of the user who made the mount (user_id= in the table), or root's, says
// which archive a mount serves: another user's process that names the same mount point is
// passed over, whichever the scan meets first.
TEST_F(MountTableTest, OnlyTheMountOwnersOrRootsServerCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "giving fixture processes other owners needs root";
  const std::string mp = kMnt + "/a";
  ASSERT_TRUE(proc_.set_mounts(tavix_line(mp, "rw,nosuid,nodev,user_id=1234,group_id=1234")));
  auto add = [&](const std::string &pid, const std::string &archive, uid_t uid) {
    ASSERT_TRUE(proc_.add_process(pid, {"tavix_mount", archive, mp}));
    ASSERT_EQ(chown((proc_.root() + "/" + pid).c_str(), uid, uid), 0);
  };
  add("200", "/evil/a.tavix", 4321);
  add("201", "/evil/b.tavix", 4321);
  Lookup r = lookup(mp);
  EXPECT_EQ(r.rc, -1) << r.archive;
  add("202", "/real/a.tavix", 1234);
  r = lookup(mp);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.archive, "/real/a.tavix");
  ASSERT_EQ(chown((proc_.root() + "/202").c_str(), 0, 0), 0);  // a server of root's counts
  r = lookup(mp);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.archive, "/real/a.tavix");
}

}  // namespace
