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
#include <utility>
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

// One readdirplus listing of `ino` as the tree hands it: each name (but "." and ".."), whether
// the kernel is told of it as a node with its attributes, and what came with it.
struct Listed {
  std::string name;
  struct stat st;
  bool known;
};
std::vector<Listed> list_plus(ArchiveFs &fs, uint64_t ino) {
  std::vector<Listed> out;
  int r =
      fs.readdir(ino, 0, 0, true, [&](const char *name, const struct stat &st, off_t, bool known) {
        if (std::string(name) != "." && std::string(name) != "..") out.push_back({name, st, known});
        return true;
      });
  EXPECT_EQ(r, 0);
  return out;
}

// A walk that needs only names and types (find) gets no file's attributes, so the kernel makes
// no inode per file; one that stats each name listed (ls -l) gets them after its first
// directory, apart from a probe listing now and then; a find after it goes back to names.
// Whatever is handed is right, and only what is handed counts as known to the kernel.
TEST(MountTree, ListingsHandFileAttributesWhileNamesAreLookedUp) {
  std::string dir = make_temp_dir();
  std::string archive = dir + "/a.tavix";
  constexpr int kDirs = 60, kFiles = 3;
  std::vector<FixtureEntry> entries;
  for (int d = 0; d < kDirs; ++d) {
    std::string name = "d" + std::to_string(100 + d);
    entries.push_back(fixture_dir(name));
    entries.push_back(fixture_dir(name + "/sub"));
    for (int f = 0; f < kFiles; ++f)
      entries.push_back(
          proper_file(name + "/f" + std::to_string(f), std::string(size_t(f + 1), 'x')));
  }
  ASSERT_TRUE(write_archive_file(archive, entries));
  Tree t;
  ASSERT_EQ(t.fs->open(archive, false), 0);
  std::vector<Listed> root = list_plus(*t.fs, ArchiveFs::kRootIno);
  ASSERT_GE(root.size(), size_t(kDirs));
  for (const Listed &e : root) {
    EXPECT_TRUE(e.known) << e.name;  // directories always come whole
    EXPECT_TRUE(S_ISDIR(e.st.st_mode)) << e.name;
  }
  // Walks directories [from, to): the listings that handed file attributes, and the LOOKUPs a
  // kernel would send for the names that came alone when `stat_each`.
  auto walk = [&](int from, int to, bool stat_each, int *with_attrs, int *lookups) {
    *with_attrs = *lookups = 0;
    for (int d = from; d < to; ++d) {
      uint64_t ino = t.find("d" + std::to_string(100 + d));
      bool handed = false;
      for (const Listed &e : list_plus(*t.fs, ino)) {
        SCOPED_TRACE(e.name);
        if (e.name == "sub") {
          EXPECT_TRUE(e.known && S_ISDIR(e.st.st_mode));
          continue;
        }
        off_t size = off_t(e.name[1] - '0' + 1);
        EXPECT_TRUE(S_ISREG(e.st.st_mode));
        struct stat st {};
        if (e.known) {
          handed = true;
          EXPECT_EQ(e.st.st_size, size);
          EXPECT_EQ(t.fs->getattr(e.st.st_ino, 0, &st), 0);  // counted as known
          continue;
        }
        EXPECT_NE(e.st.st_ino, 0u);
        EXPECT_EQ(t.fs->getattr(e.st.st_ino, 0, &st), -ENOENT);  // the kernel was not told
        if (!stat_each) continue;
        ++*lookups;
        ASSERT_EQ(t.fs->lookup(ino, e.name.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, e.st.st_ino);
        EXPECT_EQ(st.st_size, size);
      }
      *with_attrs += handed;
    }
  };
  const int span = kDirs / 3, probes = span / int(ArchiveFs::kListingProbeEvery) + 1;
  int with_attrs, lookups;
  walk(0, span, false, &with_attrs, &lookups);  // find
  EXPECT_EQ(with_attrs, 0);
  walk(span, 2 * span, true, &with_attrs, &lookups);  // ls -lR
  EXPECT_LE(lookups, kFiles * (1 + probes));
  EXPECT_GE(with_attrs, span - 1 - probes);
  walk(2 * span, kDirs, false, &with_attrs, &lookups);  // find again
  EXPECT_LE(with_attrs, int(ArchiveFs::kListingProbeEvery));
  EXPECT_TRUE(t.messages.empty());
}

// What a server that died between putting a commit's archive in place and writing its journal
// afresh leaves: the records up to the commit's snapshot, its mark, a change made while the
// commit ran, and the mark of the archive the commit put in place. The next mount applies only
// the change after the snapshot to that archive (no conflict archive); a mark of another file,
// or a file after the snapshot named by its place in the archive before, is not taken for it.
TEST(MountTree, JournalSyncThreadReplaysOnlyWhatFollowsACommitInPlace) {
  std::string dir = make_temp_dir();
  std::string archive = dir + "/a.tavix", journal = dir + "/j";
  ASSERT_TRUE(write_archive_file(archive, {proper_file("a.txt", "a")}));
  JournalIdentity before;
  std::vector<JournalState> changes;
  {
    Tree t;
    ASSERT_EQ(t.fs->open(archive), 0);
    t.fs->keep_journal(journal);
    struct stat st {};
    uint64_t fh = 0;
    ASSERT_EQ(t.fs->create(ArchiveFs::kRootIno, "b.txt", 0644, O_WRONLY, &st, &fh), 0);
    ASSERT_EQ(t.fs->write(st.st_ino, fh, "b", 1, 0), 1);
    ASSERT_EQ(t.fs->flush(fh), 0);
    t.fs->release(fh);
    bool torn = false;
    ASSERT_TRUE(Journal::read(journal, &before, &changes, &torn));
    ASSERT_EQ(t.fs->commit(), 0);  // in place, and the journal gone with it
  }
  struct stat now {};
  ASSERT_EQ(stat(archive.c_str(), &now), 0);
  JournalIdentity installed{uint64_t(now.st_dev), uint64_t(now.st_ino), uint64_t(now.st_size),
                            int64_t(now.st_mtim.tv_sec), int64_t(now.st_mtim.tv_nsec)};
  JournalIdentity other = installed;
  ++other.ino;
  JournalState made;  // the change made while the commit ran
  made.kind = JournalState::kInline;
  made.key = "c.txt";
  made.mode = 0644;
  made.data = "c";
  made.size = 1;
  JournalState stored = made;
  stored.kind = JournalState::kStored;
  stored.header_offset = 0;
  struct Case {
    const char *name;
    JournalIdentity mark;
    JournalState after;
    bool installed;
  } cases[] = {
      {"the commit's archive", installed, made, true},
      {"another file", other, made, false},
      {"a stored file after the snapshot", installed, stored, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Journal::remove_dir(journal);
    {
      Journal j;
      j.set_dir(journal);
      ASSERT_TRUE(j.create(before));
      for (const JournalState &s : changes) ASSERT_TRUE(j.append(s));
      JournalState mark;
      mark.kind = JournalState::kSnapshot;
      ASSERT_TRUE(j.append(mark));
      ASSERT_TRUE(j.append(c.after));
      mark.kind = JournalState::kCommit;
      mark.id = c.mark;
      ASSERT_TRUE(j.append(mark));
    }
    Tree r;
    ASSERT_EQ(r.fs->open(archive), 0);
    ArchiveFs::Recovered rec;
    ASSERT_EQ(r.fs->replay_journal(journal, &rec), 0);
    EXPECT_TRUE(rec.found);
    EXPECT_EQ(rec.installed, c.installed);
    EXPECT_EQ(rec.same, c.installed);
    if (!c.installed) continue;
    EXPECT_EQ(rec.changes, 1u);
    EXPECT_EQ(rec.missing, 0u);
    EXPECT_EQ(r.read_all("b.txt"), "b");
    EXPECT_EQ(r.read_all("c.txt"), "c");
  }
}

// Held files changed while a commit packs them (from its progress hook, which runs with no
// tree lock held): the commit writes them as its snapshot took them, the tree shows the
// changes, and the next commit writes those. A spooled file written in place, one emptied
// and written again.
TEST(MountTree, CommitThreadsPackItsSnapshotWhileTheTreeChanges) {
  std::string dir = make_temp_dir();
  std::string archive = dir + "/a.tavix";
  ASSERT_TRUE(write_archive_file(archive, {proper_file("a.txt", "a")}));
  const std::string big(3 << 20, 'b');
  auto put = [](Tree &t, const char *name, const std::string &content) {
    struct stat st {};
    uint64_t fh = 0;
    ASSERT_EQ(t.fs->create(ArchiveFs::kRootIno, name, 0644, O_WRONLY, &st, &fh), 0);
    ASSERT_EQ(t.fs->write(st.st_ino, fh, content.data(), content.size(), 0), long(content.size()));
    t.fs->release(fh);
  };
  Tree t;
  ASSERT_EQ(t.fs->open(archive), 0);
  put(t, "big.bin", big);
  put(t, "s.txt", "old");
  bool changed = false;
  t.fs->set_progress_hook([&](const ArchiveFs::CommitProgress &) {
    if (std::exchange(changed, true)) return;
    struct stat st {};
    ASSERT_EQ(t.fs->write(t.find("big.bin"), 0, "X", 1, 1000), 1);
    ArchiveFs::AttrChange empty;
    empty.size_given = true;
    ASSERT_EQ(t.fs->setattr(t.find("s.txt"), 0, empty, &st), 0);
    ASSERT_EQ(t.fs->write(t.find("s.txt"), 0, "new", 3, 0), 3);
  });
  ASSERT_EQ(t.fs->commit(), 0);
  ASSERT_TRUE(changed);
  std::string now = big;
  now[1000] = 'X';
  EXPECT_EQ(t.read_all("big.bin"), now);
  EXPECT_EQ(t.read_all("s.txt"), "new");
  {
    Tree committed;
    ASSERT_EQ(committed.fs->open(archive), 0);
    EXPECT_EQ(committed.read_all("big.bin"), big);
    EXPECT_EQ(committed.read_all("s.txt"), "old");
  }
  EXPECT_TRUE(t.fs->has_changes());
  t.fs->set_progress_hook(nullptr);
  ASSERT_EQ(t.fs->commit(), 0);
  Tree again;
  ASSERT_EQ(again.fs->open(archive), 0);
  EXPECT_EQ(again.read_all("big.bin"), now);
  EXPECT_EQ(again.read_all("s.txt"), "new");
  EXPECT_TRUE(t.messages.empty()) << t.messages.front();
}

}  // namespace
