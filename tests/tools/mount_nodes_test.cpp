// tavix_mount's own inode table: nodes that outlive their names, stable inode numbers,
// listings and names the kernel keeps while the tree changes through the mount, hard links.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

std::set<std::string> archived_paths(const std::string &archive) {
  std::vector<EntryInfo> entries;
  if (!read_entries(archive, &entries)) return {"(not an archive)"};
  std::vector<std::string> paths = entry_paths(entries);
  return {paths.begin(), paths.end()};
}

std::string read_at(int fd, size_t n, off_t at) {
  std::string out(n, '\0');
  ssize_t got = pread(fd, out.data(), n, at);
  out.resize(got > 0 ? size_t(got) : 0);
  return out;
}

ino_t ino_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

using MountNodesTest = MountDirTest;

// A file unlinked (or renamed over) while two descriptors hold it: both read, write,
// truncate and fstat the same node, the name leads to the new file (another node), a reopen
// through /proc reaches the old one, and after the last close nothing of it is committed.
TEST_F(MountNodesTest, UnlinkedNodeLivesUntilItsLastHandle) {
  for (bool renamed_over : {false, true}) {
    SCOPED_TRACE(renamed_over ? "renamed over" : "unlinked");
    ASSERT_TRUE(write_archive_file(
        archive_, {packed_file("f.txt", "archived f"), packed_file("g.txt", "saved g")}));
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    std::string f = mp_ + "/f.txt";
    ino_t before = ino_of(f);
    ASSERT_NE(before, 0u);
    int a = open(f.c_str(), O_RDWR), b = open(f.c_str(), O_RDONLY);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    if (renamed_over)
      ASSERT_EQ(rename((mp_ + "/g.txt").c_str(), f.c_str()), 0);
    else
      ASSERT_EQ(unlink(f.c_str()), 0);
    struct stat st;
    ASSERT_EQ(fstat(a, &st), 0);
    EXPECT_EQ(st.st_ino, before);
    EXPECT_EQ(st.st_nlink, 0u);
    ASSERT_EQ(pwrite(a, "ARCH", 4, 0), 4);
    EXPECT_EQ(read_at(b, 64, 0), "ARCHived f");
    ASSERT_EQ(ftruncate(a, 6), 0);
    ASSERT_EQ(fstat(b, &st), 0);
    EXPECT_EQ(st.st_size, 6);
    std::string proc = "/proc/self/fd/" + std::to_string(b);
    int again = open(proc.c_str(), O_RDONLY);
    ASSERT_GE(again, 0);
    EXPECT_EQ(read_at(again, 64, 0), "ARCHiv");
    close(again);
    if (renamed_over) {
      EXPECT_NE(ino_of(f), before);
      EXPECT_EQ(slurp_file(f), "saved g");
    } else {
      errno = 0;
      EXPECT_EQ(access(f.c_str(), F_OK), -1);
      EXPECT_EQ(errno, ENOENT);
      // A new file of the old name is a node of its own.
      ASSERT_TRUE(write_text(f, "new f"));
      EXPECT_NE(ino_of(f), before);
      EXPECT_EQ(read_at(a, 64, 0), "ARCHiv");
    }
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(read_at(a, 64, 0), "ARCHiv");  // the last handle still holds it
    EXPECT_EQ(close(a), 0);
    std::set<std::string> shown = dir_names(mp_);
    std::string shown_f = slurp_file(f);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    EXPECT_EQ(archived_paths(archive_), shown);
    const std::set<std::string> want =
        renamed_over ? std::set<std::string>{"f.txt"} : std::set<std::string>{"f.txt", "g.txt"};
    EXPECT_EQ(shown, want);
    Mount check;
    START_MOUNT_OR_SKIP(check, archive_, mp_, {"-o", "ro"});
    EXPECT_EQ(slurp_file(f), shown_f);
    ASSERT_EQ(check.unmount(), 0);
  }
}

// Inode numbers belong to nodes: a rename keeps a file's and a directory's number, and no
// two names share one.
TEST_F(MountNodesTest, InodeNumbersFollowNodes) {
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("a", "a"), packed_file("d/b", "b"), packed_file("d/c", "c")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ino_t a = ino_of(mp_ + "/a"), d = ino_of(mp_ + "/d"), b = ino_of(mp_ + "/d/b");
  std::set<ino_t> all{a, d, b, ino_of(mp_ + "/d/c"), ino_of(mp_)};
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(all.count(0), 0u);
  ASSERT_EQ(rename((mp_ + "/a").c_str(), (mp_ + "/d/a2").c_str()), 0);
  ASSERT_EQ(rename((mp_ + "/d").c_str(), (mp_ + "/e").c_str()), 0);
  EXPECT_EQ(ino_of(mp_ + "/e/a2"), a);
  EXPECT_EQ(ino_of(mp_ + "/e"), d);
  EXPECT_EQ(ino_of(mp_ + "/e/b"), b);
  ASSERT_EQ(m.unmount(), 0);
}

// The kernel keeps listings and names (found or not) for a long time: every change made
// through the mount shows at once in `ls` and `stat` of the directories it touched.
TEST_F(MountNodesTest, KeptListingsFollowChanges) {
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("d/a", "a"), packed_file("d/b", "b"), fixture_dir("e")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  std::string d = mp_ + "/d", e = mp_ + "/e";
  using Names = std::set<std::string>;
  ASSERT_EQ(dir_names(d), (Names{"a", "b"}));
  ASSERT_EQ(dir_names(e), Names{});
  EXPECT_EQ(access((d + "/new").c_str(), F_OK), -1);  // a name not found, kept as such
  struct Step {
    const char *what;
    std::function<int()> run;
    Names d, e;
  };
  const std::vector<Step> steps = {
      {"touch", [&] { return write_text(d + "/new", "n") ? 0 : -1; }, {"a", "b", "new"}, {}},
      {"rm", [&] { return unlink((d + "/a").c_str()); }, {"b", "new"}, {}},
      {"mv within",
       [&] { return rename((d + "/b").c_str(), (d + "/c").c_str()); },
       {"c", "new"},
       {}},
      {"mv across", [&] { return rename((d + "/c").c_str(), (e + "/c").c_str()); }, {"new"}, {"c"}},
      {"mv over", [&] { return rename((e + "/c").c_str(), (d + "/new").c_str()); }, {"new"}, {}},
      {"mkdir", [&] { return mkdir((e + "/sub").c_str(), 0755); }, {"new"}, {"sub"}},
      {"symlink", [&] { return symlink("x", (d + "/l").c_str()); }, {"l", "new"}, {"sub"}},
      {"rmdir", [&] { return rmdir((e + "/sub").c_str()); }, {"l", "new"}, {}},
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.what);
    ASSERT_EQ(s.run(), 0);
    EXPECT_EQ(dir_names(d), s.d);
    EXPECT_EQ(dir_names(e), s.e);
    struct stat st;
    for (const std::string &name : s.d) EXPECT_EQ(lstat((d + "/" + name).c_str(), &st), 0);
  }
  EXPECT_EQ(slurp_file(d + "/new"), "b");
  EXPECT_EQ(access((e + "/c").c_str(), F_OK), -1);
  ASSERT_EQ(m.unmount(), 0);
  EXPECT_EQ(archived_paths(archive_), (Names{"d/l", "d/new", "e"}));
}

// A directory read in parts while names are removed from it (as `rm -r` does): every name
// that stayed is listed once, none skipped.
TEST_F(MountNodesTest, ListingInPartsSkipsNoName) {
  std::vector<FixtureEntry> files;
  for (int i = 0; i < 400; ++i) files.push_back(packed_file("d/file-" + std::to_string(i), "x"));
  ASSERT_TRUE(write_archive_file(archive_, files));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  std::string d = mp_ + "/d";
  DIR *dir = opendir(d.c_str());
  ASSERT_NE(dir, nullptr);
  std::vector<std::string> seen;
  std::set<std::string> removed;
  while (struct dirent *e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    seen.push_back(name);
    // Every other name seen goes at once: the kernel drops its kept listing each time.
    if (seen.size() % 2 == 0) {
      ASSERT_EQ(unlink((d + "/" + name).c_str()), 0);
      removed.insert(name);
    }
  }
  closedir(dir);
  std::set<std::string> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());  // no name twice
  EXPECT_EQ(seen.size(), 400u);             // and none skipped
  EXPECT_EQ(dir_names(d).size(), 400u - removed.size());
  ASSERT_EQ(m.unmount(), 0);
}

// Hard links are refused (the archive holds none), and the tree stays as it was.
// A hard link made in the mount is the same file under two names: one inode number, the link
// count of its names, one content (written under either name), names removed one by one; a
// commit writes the later name as a link, so that -x and the next mount give one file again.
TEST_F(MountNodesTest, HardLinksAreOneFileUnderSeveralNames) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("f", "first"), packed_file("d/x", "x")}));
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    std::string f = mp_ + "/f", hard = mp_ + "/d/hard", g = mp_ + "/g";
    ASSERT_EQ(link(f.c_str(), hard.c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(ino_of(hard), st.st_ino);
    ASSERT_TRUE(write_text(hard, "written under the second name"));
    EXPECT_EQ(slurp_file(f), "written under the second name");
    // Refused as a file system refuses them.
    const struct {
      std::string from, to;
      int err;
    } refused[] = {{mp_ + "/d", mp_ + "/dlink", EPERM},
                   {f, mp_ + "/d/x", EEXIST},
                   {mp_ + "/missing", mp_ + "/m", ENOENT}};
    for (const auto &r : refused) {
      errno = 0;
      EXPECT_EQ(link(r.from.c_str(), r.to.c_str()), -1) << r.to;
      EXPECT_EQ(errno, r.err) << r.to;
    }
    // A rename of one name onto another of the same file changes nothing.
    ASSERT_EQ(rename(f.c_str(), hard.c_str()), 0);
    EXPECT_EQ(dir_names(mp_), (std::set<std::string>{"d", "f"}));
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_EQ(stat(hard.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(slurp_file(hard), "written under the second name");
    ASSERT_EQ(link(hard.c_str(), g.c_str()), 0);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  }
  EXPECT_EQ(archived_paths(archive_),
            (std::set<std::string>{".tavix-attrs/1", "d/hard", "d/x", "g"}));
  ASSERT_EQ(mkdir((base_ + "/x").c_str(), 0755), 0);
  ProgramResult x = run({TAVIX_BIN, "-x", "-C", base_ + "/x", archive_});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(ino_of(base_ + "/x/d/hard"), ino_of(base_ + "/x/g"));
  EXPECT_EQ(slurp_file(base_ + "/x/g"), "written under the second name");
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  struct stat st;
  ASSERT_EQ(stat((mp_ + "/g").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  EXPECT_EQ(ino_of(mp_ + "/d/hard"), st.st_ino);
  EXPECT_EQ(slurp_file(mp_ + "/g"), "written under the second name");
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
}

}  // namespace
