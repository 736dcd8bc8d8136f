// tavix_mount's journal: a server killed with changes held loses nothing written and closed;
// the next mount (or --recover) commits them, or keeps them as a conflict archive when the
// archive changed meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/scan.h"
#include "integrity/sha256.h"
#include "recovery/archive_set.h"
#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

using MountJournalTest = MountDirTest;

// What a tree shows: "D" for a directory, "F mode:content" for a file, "L target" for a link.
using Shown = std::map<std::string, std::string>;

void walk(const std::string &root, const std::string &rel, Shown *out) {
  for (const std::string &name : dir_names(root + (rel.empty() ? "" : "/" + rel))) {
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string p = root + "/" + r;
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[r] = "D";
      walk(root, r, out);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t n = readlink(p.c_str(), buf, sizeof buf);
      (*out)[r] = "L " + std::string(buf, size_t(n < 0 ? 0 : n));
    } else {
      (*out)[r] = "F " + slurp_file(p);
    }
  }
}

Shown shown(const std::string &root) {
  Shown out;
  walk(root, "", &out);
  out.erase(".tavix-damage");
  return out;
}

bool put(const std::string &path, const std::string &content) { return write_text(path, content); }

std::string digest_of(const std::string &content) {
  uint8_t d[32];
  sha256(content.data(), content.size(), d);
  return std::string(reinterpret_cast<const char *>(d), 32);
}

bool holds(const std::vector<EntryInfo> &entries, const std::string &path,
           const std::string &content) {
  const EntryInfo *e = entry_named(entries, path);
  return e && e->original_size == content.size() &&
         std::string(reinterpret_cast<const char *>(e->digest), 32) == digest_of(content);
}

// The journal directory of the mount's archive, or empty when there is none.
std::string journal_dir(const std::string &state) {
  for (const std::string &n : dir_names(state))
    if (n.size() > 8 && n.compare(n.size() - 8, 8, ".journal") == 0) return state + "/" + n;
  return std::string();
}

// Every kind of change, each done and closed, then kill -9: the next mount shows all of it
// (and has committed it), and the journal is gone once it is.
TEST_F(MountJournalTest, KillNineLosesNothingWrittenAndClosed) {
  const std::string big = random_text(2 << 20, 3, true);
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("keep.txt", "keep"), packed_file("gone.txt", "gone"),
                 packed_file("edit.txt", "edit me"), packed_file("old/name.txt", "stored name"),
                 packed_file("big.bin", big), packed_file("dir/inner.txt", "inner")}));
  const std::string mid = random_text(300 << 10, 4, true), huge = random_text(3 << 20, 5, true);
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(put(mp_ + "/new.txt", "new"));
  ASSERT_TRUE(put(mp_ + "/mid.bin", mid));
  ASSERT_TRUE(put(mp_ + "/huge.bin", huge));
  int fd = open((mp_ + "/edit.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, " and more", 9), 9);
  ASSERT_EQ(close(fd), 0);
  ASSERT_EQ(chmod((mp_ + "/keep.txt").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((mp_ + "/nd").c_str(), 0750), 0);
  ASSERT_EQ(rename((mp_ + "/old/name.txt").c_str(), (mp_ + "/nd/moved.txt").c_str()), 0);
  ASSERT_EQ(rename((mp_ + "/big.bin").c_str(), (mp_ + "/nd/big.bin").c_str()), 0);
  ASSERT_EQ(rename((mp_ + "/dir").c_str(), (mp_ + "/dir2").c_str()), 0);
  ASSERT_EQ(unlink((mp_ + "/gone.txt").c_str()), 0);
  ASSERT_EQ(symlink("new.txt", (mp_ + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((mp_ + "/tmpdir").c_str(), 0755), 0);
  ASSERT_EQ(rmdir((mp_ + "/tmpdir").c_str()), 0);
  ASSERT_TRUE(put(mp_ + "/ephemeral", "soon gone"));
  ASSERT_EQ(unlink((mp_ + "/ephemeral").c_str()), 0);
  // Renamed over: the old name's content must not come back.
  ASSERT_TRUE(put(mp_ + "/over.bin", mid.substr(0, 100000)));
  ASSERT_TRUE(put(mp_ + "/over2.txt", "winner"));
  ASSERT_EQ(rename((mp_ + "/over2.txt").c_str(), (mp_ + "/over.bin").c_str()), 0);
  Shown expected = shown(mp_);
  ASSERT_EQ(expected["nd/big.bin"], "F " + big);
  ASSERT_EQ(expected.count("gone.txt"), 0u);

  // Every journal file is the user's alone.
  std::string journal = journal_dir(state_dir());
  ASSERT_FALSE(journal.empty());
  std::set<std::string> files = dir_names(journal);
  EXPECT_TRUE(files.count("records"));
  EXPECT_GE(files.size(), 3u);  // mid.bin and huge.bin have content files
  for (const std::string &f : files) {
    struct stat st;
    ASSERT_EQ(lstat((journal + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  m.kill_server(SIGKILL);

  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_NE(again.server_stderr().find("recovered from the journal"), std::string::npos)
      << again.server_stderr();
  Shown after = shown(mp_);
  EXPECT_EQ(after, expected);
  struct stat st;
  ASSERT_EQ(stat((mp_ + "/keep.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((mp_ + "/nd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Committed at the mount: the archive holds it before anything else is done.
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_TRUE(holds(entries, "huge.bin", huge));
  EXPECT_TRUE(holds(entries, "nd/moved.txt", "stored name"));
  EXPECT_TRUE(holds(entries, "edit.txt", "edit me and more"));
  EXPECT_EQ(entry_named(entries, "gone.txt"), nullptr);
  EXPECT_EQ(journal_dir(state_dir()), "");
  EXPECT_EQ(again.unmount(), 0);
  EXPECT_EQ(journal_dir(state_dir()), "");
}

// The sizes of the journal's content files (every file but its records).
std::multiset<uint64_t> content_sizes(const std::string &journal) {
  std::multiset<uint64_t> out;
  for (const std::string &f : dir_names(journal)) {
    struct stat st;
    if (f != "records" && lstat((journal + "/" + f).c_str(), &st) == 0)
      out.insert(uint64_t(st.st_size));
  }
  return out;
}

// A held file's spool file is the journal's own content file: a close names it as it is, with
// no second copy (nothing spools elsewhere, the journal holds one file per held file, of its
// size), written on in place after the close, and gone with the file's removal.
TEST_F(MountJournalTest, SpoolFileIsTheJournalsContentFile) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  std::string spool = base_ + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  setenv("TMPDIR", spool.c_str(), 1);
  Mount m;
  bool started = m.start(archive_, mp_);
  unsetenv("TMPDIR");
  if (!started) GTEST_SKIP() << "no FUSE mount: " << m.error();
  const std::string big = random_text(3 << 20, 21, true), other = random_text(2 << 20, 22, true);
  ASSERT_TRUE(put(mp_ + "/big.bin", big));
  ASSERT_TRUE(put(mp_ + "/gone.bin", other));
  std::string journal = journal_dir(state_dir());
  ASSERT_FALSE(journal.empty());
  EXPECT_EQ(content_sizes(journal), (std::multiset<uint64_t>{big.size(), other.size()}));
  ASSERT_EQ(unlink((mp_ + "/gone.bin").c_str()), 0);
  // Once the kernel forgets the removed file (a request of its own, soon after).
  for (int i = 0; i < 500 && content_sizes(journal).size() > 1; ++i) usleep(10000);
  EXPECT_EQ(content_sizes(journal), std::multiset<uint64_t>{big.size()});
  auto content_files = [&] {
    std::set<std::string> names = dir_names(journal);
    names.erase("records");
    return names;
  };
  std::set<std::string> before = content_files();
  int fd = open((mp_ + "/big.bin").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "tail", 4), 4);
  ASSERT_EQ(close(fd), 0);
  EXPECT_EQ(content_sizes(journal), std::multiset<uint64_t>{big.size() + 4});
  EXPECT_EQ(content_files(), before);  // the same file, not a copy made at the close
  EXPECT_EQ(dir_names(spool), std::set<std::string>{});
  m.kill_server(SIGKILL);

  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_EQ(slurp_file(mp_ + "/big.bin"), big + "tail");
  EXPECT_NE(access((mp_ + "/gone.bin").c_str(), F_OK), 0);
  EXPECT_EQ(again.unmount(), 0);
  EXPECT_EQ(journal_dir(state_dir()), "");
}

// The archive replaced while the dead mount's journal waited: --recover keeps the changes
// as a conflict archive beside it, leaves it as it is, and says what could not be had.
TEST_F(MountJournalTest, ArchiveChangedMeanwhileGivesAConflictArchive) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a"), packed_file("s.txt", "s")}));
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_TRUE(put(mp_ + "/new.txt", "held"));
    ASSERT_EQ(rename((mp_ + "/s.txt").c_str(), (mp_ + "/moved.txt").c_str()), 0);
    m.kill_server(SIGKILL);
  }
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("other.txt", "someone else's")}));
  ProgramResult r = run({kMountBin, "--recover", archive_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("changed meanwhile"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot recover moved.txt"), std::string::npos) << r.err;
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_EQ(entry_paths(entries), std::vector<std::string>{"other.txt"});
  std::string conflict;
  for (const std::string &n : dir_names(base_))
    if (n.find(".conflict-") != std::string::npos) conflict = base_ + "/" + n;
  ASSERT_FALSE(conflict.empty());
  ASSERT_TRUE(read_entries(conflict, &entries));
  EXPECT_TRUE(holds(entries, "new.txt", "held"));
  EXPECT_TRUE(holds(entries, "other.txt", "someone else's"));
  EXPECT_EQ(journal_dir(state_dir()), "");
  r = run({kMountBin, "--recover", archive_});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("no journal to recover"), std::string::npos) << r.out;
}

// The share of recovery data of `archive` (0: none readable).
double recovery_share(const std::string &archive) {
  EntryIndex index;
  if (!scan_archive_file(archive.c_str(), &index).ok()) return -1;
  int fd = open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  double share = recovery_share_of(fd, index);
  close(fd);
  return share;
}

// A conflict archive is written as a commit writes: the archive's recovery data is made again
// over the conflict's entries, at the share the archive has, and it checks and extracts.
TEST_F(MountJournalTest, ConflictArchivesKeepTheRecoveryData) {
  const std::string src = base_ + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  put_file(src + "/a.txt", random_text(40000, 1, false), 0644, 1700000000);
  put_file(src + "/other.txt", random_text(60000, 2, false), 0644, 1700000000);
  ASSERT_EQ(run({TAVIX_BIN, "-c", "--recovery", "5", "-C", src, archive_, "a.txt"}).status, 0);
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_TRUE(put(mp_ + "/new.txt", "held"));
    m.kill_server(SIGKILL);
  }
  // Another program's archive, with a share of its own, takes its place meanwhile.
  const std::string other = base_ + "/other.tavix";
  ASSERT_EQ(run({TAVIX_BIN, "-c", "--recovery", "12", "-C", src, other, "other.txt"}).status, 0);
  ASSERT_EQ(rename(other.c_str(), archive_.c_str()), 0);
  const double share = recovery_share(archive_);
  ASSERT_GT(share, 10);
  ProgramResult r = run({kMountBin, "--recover", archive_});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string conflict;
  for (const std::string &n : dir_names(base_))
    if (n.find(".conflict-") != std::string::npos) conflict = base_ + "/" + n;
  ASSERT_FALSE(conflict.empty()) << r.err;
  EXPECT_NEAR(recovery_share(conflict), share, 0.5);
  ProgramResult t = run({TAVIX_BIN, "-t", conflict});
  EXPECT_EQ(t.status, 0) << t.err;
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(conflict, &entries));
  EXPECT_TRUE(holds(entries, "new.txt", "held"));
}

// A last record cut short or damaged (the server died while writing it) is ignored; every
// record before it is recovered.
TEST_F(MountJournalTest, TornLastRecordIsIgnored) {
  struct Case {
    const char *name;
    bool cut;  // else one byte of it flipped
  };
  for (const Case &c : {Case{"cut short", true}, Case{"damaged", false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_archive_file(archive_, {packed_file("x.txt", "x")}));
    {
      Mount m;
      START_MOUNT_OR_SKIP(m, archive_, mp_);
      ASSERT_TRUE(put(mp_ + "/a.txt", "first"));
      ASSERT_TRUE(put(mp_ + "/b.txt", "second"));  // one record, at its close
      m.kill_server(SIGKILL);
    }
    std::string records = journal_dir(state_dir()) + "/records";
    struct stat st;
    ASSERT_EQ(stat(records.c_str(), &st), 0);
    if (c.cut) {
      ASSERT_EQ(truncate(records.c_str(), st.st_size - 3), 0);
    } else {
      int fd = open(records.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      char byte;
      ASSERT_EQ(pread(fd, &byte, 1, st.st_size - 2), 1);
      byte ^= 0x10;
      ASSERT_EQ(pwrite(fd, &byte, 1, st.st_size - 2), 1);
      close(fd);
    }
    ProgramResult r = run({kMountBin, "--recover", archive_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ignored"), std::string::npos) << r.err;
    std::vector<EntryInfo> entries;
    ASSERT_TRUE(read_entries(archive_, &entries));
    EXPECT_TRUE(holds(entries, "a.txt", "first"));
    EXPECT_EQ(entry_named(entries, "b.txt"), nullptr);  // its one record was the torn one
    EXPECT_TRUE(holds(entries, "x.txt", "x"));
    EXPECT_EQ(journal_dir(state_dir()), "");
  }
}

// A commit takes what it wrote out of the journal; what changes after it is journaled on its
// own, and rewriting one file again and again keeps one copy of it.
TEST_F(MountJournalTest, CommitsEmptyTheJournalAndItStaysBounded) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("x.txt", "x")}));
  const std::string big = random_text(200 << 10, 6, true);
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(put(mp_ + "/f1", "one"));
  int fd = open((mp_ + "/f1").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
  EXPECT_EQ(journal_dir(state_dir()), "");
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(put(mp_ + "/big", big.substr(size_t(i))));
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(put(mp_ + "/small", big.substr(size_t(i), 60000)));
  std::string journal = journal_dir(state_dir());
  ASSERT_FALSE(journal.empty());
  std::set<std::string> files = dir_names(journal);
  EXPECT_EQ(files.size(), 2u);  // the records and the one content file of `big`
  EXPECT_TRUE(files.count("records"));
  struct stat st;
  ASSERT_EQ(stat((journal + "/records").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 17 << 20);  // 400 records of 60000 bytes were written afresh
  ASSERT_EQ(unlink((mp_ + "/x.txt").c_str()), 0);
  m.kill_server(SIGKILL);

  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_EQ(shown(mp_), (Shown{{"f1", "F one"},
                               {"big", "F " + big.substr(19)},
                               {"small", "F " + big.substr(399, 60000)}}));
  EXPECT_EQ(again.unmount(), 0);
}

// A sparse file stays sparse in the journal and after its recovery: a file of 64 MiB that holds
// two bytes costs neither the journal's disk nor a copy of its zeros.
TEST_F(MountJournalTest, SparseFileStaysSparse) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("x.txt", "x")}));
  const off_t size = off_t(64) << 20;
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    int fd = open((mp_ + "/sparse").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    ASSERT_EQ(pwrite(fd, "a", 1, 12345), 1);
    ASSERT_EQ(pwrite(fd, "z", 1, size - 1), 1);
    ASSERT_EQ(close(fd), 0);
    std::string journal = journal_dir(state_dir());
    ASSERT_FALSE(journal.empty());
    for (const std::string &f : dir_names(journal)) {
      struct stat st;
      ASSERT_EQ(stat((journal + "/" + f).c_str(), &st), 0);
      EXPECT_LT(st.st_blocks * 512, 1 << 20) << f;
    }
    m.kill_server(SIGKILL);
  }
  // Recovered at this mount: its commit packs the zeros at level 0 without ECC.
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_, {"-0", "-e", "0"});
  int fd = open((mp_ + "/sparse").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, size);
  char c[2] = {};
  ASSERT_EQ(pread(fd, c, 1, 12345), 1);
  ASSERT_EQ(pread(fd, c + 1, 1, size - 1), 1);
  EXPECT_EQ(std::string(c, 2), "az");
  close(fd);
  EXPECT_EQ(again.unmount(), 0);
}

// A link planted where the journal goes is never followed: nothing is written through it,
// the mount says it keeps no journal and goes on, and the next mount recovers nothing from it.
TEST_F(MountJournalTest, JournalPathIsNeverFollowed) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("x.txt", "x")}));
  std::string journal;
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_TRUE(put(mp_ + "/y.txt", "y"));
    journal = journal_dir(state_dir());
    ASSERT_EQ(m.unmount(), 0);
  }
  ASSERT_FALSE(journal.empty());
  const std::string elsewhere = base_ + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), journal.c_str()), 0);
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    ASSERT_TRUE(put(mp_ + "/z.txt", "z"));
    EXPECT_NE(m.server_stderr().find("the journal is no longer kept"), std::string::npos)
        << m.server_stderr();
    EXPECT_EQ(m.unmount(), 0);
  }
  EXPECT_TRUE(dir_names(elsewhere).empty());
  struct stat st;
  ASSERT_EQ(lstat(journal.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_TRUE(holds(entries, "z.txt", "z"));
}

// Random operations on a few names, the server killed after a random number of them, again
// and again: every mount after a kill shows what a shadow of the tree holds.
TEST_F(MountJournalTest, RandomOperationsAndKillsMatchAShadowTree) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("d0/f0", "zero"), packed_file("f1", "1")}));
  std::mt19937 rng(24);
  const std::vector<std::string> dirs{"d0", "d1"};
  auto pick = [&](size_t n) { return size_t(rng() % n); };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    Shown shadow = shown(mp_);
    int ops = 20 + int(pick(40));
    for (int op = 0; op < ops; ++op) {
      std::string dir = dirs[pick(2)];
      std::string name = (pick(3) ? dir + "/" : std::string()) + "f" + std::to_string(pick(4));
      std::string path = mp_ + "/" + name;
      std::string parent = name.find('/') == std::string::npos ? "" : dir;
      bool parent_ok = parent.empty() || shadow.count(parent);
      auto it = shadow.find(name);
      bool is_file = it != shadow.end() && it->second[0] == 'F';
      switch (pick(7)) {
        case 0:
        case 1: {  // write a whole file, now and then beyond an inline record
          if (!parent_ok || (it != shadow.end() && !is_file)) break;
          std::string content =
              random_text(pick(4) == 0 ? 70000 + pick(100000) : pick(3000), unsigned(rng()), true);
          ASSERT_TRUE(put(path, content));
          shadow[name] = "F " + content;
          break;
        }
        case 2: {  // append
          if (!is_file) break;
          int fd = open(path.c_str(), O_WRONLY | O_APPEND);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(write(fd, "+tail", 5), 5);
          ASSERT_EQ(close(fd), 0);
          shadow[name] += "+tail";
          break;
        }
        case 3:  // truncate by path (no handle)
          if (!is_file) break;
          {
            ASSERT_EQ(truncate(path.c_str(), 2), 0);
            std::string c = shadow[name].substr(2);
            c.resize(2, '\0');
            shadow[name] = "F " + c;
          }
          break;
        case 4:
          if (!is_file) break;
          ASSERT_EQ(unlink(path.c_str()), 0);
          shadow.erase(name);
          break;
        case 5: {  // rename a file, or a directory with what is in it
          std::string from = pick(3) ? name : dir;
          std::string to = pick(2) ? "r" + std::to_string(pick(3)) : dirs[pick(2)] + "/r";
          auto f = shadow.find(from);
          if (f == shadow.end() || shadow.count(to) || to.compare(0, from.size(), from) == 0) break;
          std::string to_parent = to.find('/') == std::string::npos ? "" : to.substr(0, 2);
          if (!to_parent.empty() && !shadow.count(to_parent)) break;
          ASSERT_EQ(rename((mp_ + "/" + from).c_str(), (mp_ + "/" + to).c_str()), 0) << from;
          Shown moved;
          for (auto s = shadow.begin(); s != shadow.end();) {
            if (s->first == from || s->first.compare(0, from.size() + 1, from + "/") == 0) {
              moved[to + s->first.substr(from.size())] = s->second;
              s = shadow.erase(s);
            } else {
              ++s;
            }
          }
          shadow.insert(moved.begin(), moved.end());
          break;
        }
        case 6:  // mkdir, or rmdir when empty
          if (!shadow.count(dir)) {
            ASSERT_EQ(mkdir((mp_ + "/" + dir).c_str(), 0755), 0);
            shadow[dir] = "D";
          } else if (shadow[dir] == "D" && dir_names(mp_ + "/" + dir).empty()) {
            ASSERT_EQ(rmdir((mp_ + "/" + dir).c_str()), 0);
            shadow.erase(dir);
          }
          break;
      }
      if (pick(25) == 0) {  // now and then a commit in the middle
        int fd = open(mp_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
      }
    }
    ASSERT_EQ(shown(mp_), shadow);
    m.kill_server(SIGKILL);
    Mount again;
    START_MOUNT_OR_SKIP(again, archive_, mp_);
    ASSERT_EQ(shown(mp_), shadow) << again.server_stderr();
    ASSERT_EQ(again.unmount(), 0);
  }
}

}  // namespace
