// The mount's tree driven directly, without FUSE: lookups and reads of an archive's entries,
// changes committed into a new archive, and failures reported to the sink, never printed.
#include "mount_tree/archive_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/archive_builder.h"

namespace {

std::string make_temp_dir() {
  std::string templ = ::testing::TempDir() + "tavix_tree_XXXXXX";
  char *dir = mkdtemp(templ.data());
  EXPECT_NE(dir, nullptr);
  return templ;
}

struct Tree {
  std::vector<std::string> messages;
  MountSettings settings;
  std::unique_ptr<ArchiveFs> fs;
  Tree() {
    settings.level = 1;
    settings.messages = [this](const std::string &m) { messages.push_back(m); };
    fs = std::make_unique<ArchiveFs>(settings);
  }
  // The inode of `path` below the root (components separated by '/'), or 0.
  uint64_t find(const std::string &path) {
    uint64_t ino = ArchiveFs::kRootIno;
    size_t start = 0;
    while (start < path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      struct stat st {};
      if (fs->lookup(ino, path.substr(start, end - start).c_str(), &st) != 0) return 0;
      ino = st.st_ino;
      start = end + 1;
    }
    return ino;
  }
  std::string read_all(const std::string &path) {
    uint64_t ino = find(path);
    if (ino == 0) return "<missing>";
    uint64_t fh = 0;
    bool keep = false;
    if (fs->open_file(ino, O_RDONLY, &fh, &keep) != 0) return "<cannot open>";
    std::string out;
    char buf[4096];
    for (;;) {
      long n = fs->read(ino, fh, buf, sizeof buf, off_t(out.size()));
      if (n < 0) {
        out = "<read error>";
        break;
      }
      if (n == 0) break;
      out.append(buf, size_t(n));
    }
    fs->release(fh);
    return out;
  }
};

TEST(MountTree, ServesTheEntriesAndCommitsItsChanges) {
  std::string dir = make_temp_dir();
  std::string archive = dir + "/a.tavix";
  ASSERT_TRUE(
      write_archive_file(archive, {fixture_dir("d"), proper_file("d/one.txt", "first file\n"),
                                   proper_file("two.txt", std::string(10000, 'x'))}));
  {
    Tree t;
    ASSERT_EQ(t.fs->open(archive), 0);
    EXPECT_EQ(t.read_all("d/one.txt"), "first file\n");
    EXPECT_EQ(t.read_all("two.txt"), std::string(10000, 'x'));
    struct stat st {};
    EXPECT_EQ(t.fs->lookup(ArchiveFs::kRootIno, "none", &st), -ENOENT);

    // A new file, a removed one and a renamed one, then a commit.
    uint64_t fh = 0;
    ASSERT_EQ(t.fs->create(t.find("d"), "new.txt", 0644, O_WRONLY, &st, &fh), 0);
    const std::string body = "written through the tree\n";
    EXPECT_EQ(t.fs->write(st.st_ino, fh, body.data(), body.size(), 0), long(body.size()));
    t.fs->release(fh);
    EXPECT_EQ(t.fs->unlink(ArchiveFs::kRootIno, "two.txt"), 0);
    EXPECT_EQ(t.fs->rename(t.find("d"), "one.txt", ArchiveFs::kRootIno, "moved.txt", 0), 0);
    EXPECT_TRUE(t.fs->has_changes());
    ASSERT_EQ(t.fs->commit(), 0);
    EXPECT_TRUE(t.fs->last_commit().committed);
    EXPECT_TRUE(t.messages.empty()) << t.messages.front();
  }
  Tree again;
  ASSERT_EQ(again.fs->open(archive), 0);
  EXPECT_EQ(again.read_all("d/new.txt"), "written through the tree\n");
  EXPECT_EQ(again.read_all("moved.txt"), "first file\n");
  EXPECT_EQ(again.find("two.txt"), 0u);
  EXPECT_EQ(again.find("d/one.txt"), 0u);
}

TEST(MountTree, FailuresGoToTheSinkWithTheirKind) {
  std::string dir = make_temp_dir();
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;  // empty: no file at all
    LoadFailure failure;
  };
  std::vector<uint8_t> cut = build_archive({proper_file("f", std::string(3000, 'y'))});
  cut.resize(cut.size() - 1000);
  const Case cases[] = {
      {"missing", {}, LoadFailure::kCannotRead},
      {"not an archive", std::vector<uint8_t>(100, 'z'), LoadFailure::kDamaged},
      {"cut short", cut, LoadFailure::kDamaged},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name;
    if (!c.bytes.empty()) {
      ASSERT_TRUE(write_bytes_file(path, c.bytes));
    }
    Tree t;
    EXPECT_EQ(t.fs->open(path), -1);
    EXPECT_EQ(t.fs->failure(), c.failure);
    ASSERT_FALSE(t.messages.empty());
    EXPECT_NE(t.messages.front().find(path), std::string::npos) << t.messages.front();
  }
}

}  // namespace
