// tavix_mount on damaged archives: served read-only through the salvage reader (every intact
// entry byte for byte, repairs applied, what was lost named in the log and in .tavix-damage),
// read-write only on request with commits that say what they leave out, and entry paths held
// to their checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "archive/path_check.h"
#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

using MountDamageTest = MountDirTest;

std::string random_text(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) c = char('a' + rng() % 26);
  return s;
}

struct Fixture {
  std::vector<FixtureEntry> entries;
  std::vector<std::string> contents;  // of each entry, by index
};

// Six files, one of them protected by error correction; "lost.txt" (index 3) is the one the
// damage below takes.
Fixture six_files() {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\n"},
      {"dir/b.txt", random_text(70000, 1)},
      {"dir/sub/c.bin", random_text(5000, 2)},
      {"lost.txt", "this one goes\n"},
      {"e.txt", random_text(300, 3)},
      {"ecc.bin", random_text(20000, 4)},
  };
  for (const auto &[path, content] : files) {
    f.entries.push_back(packed_file(path, content, 6, path == "ecc.bin" ? 8 : 0));
    f.contents.push_back(content);
  }
  return f;
}

void flip_byte(std::vector<uint8_t> *bytes, int64_t at) { (*bytes)[size_t(at)] ^= 0x10; }

// Three bits in three bytes of an entry header: more than its CRC-32 can mend.
void destroy_header(std::vector<uint8_t> *bytes, int64_t header) {
  for (int64_t at : {20, 40, 60}) flip_byte(bytes, header + at);
}

std::string damage_report(const std::string &mp) { return slurp_file(mp + "/.tavix-damage"); }

// Every kind of damage the salvage reader gets past: the mount serves each entry not taken by
// it byte for byte (the flipped bit in ecc.bin's stored bytes repaired), and names what was
// lost in its log and in the read-only .tavix-damage, which no change can touch.
TEST_F(MountDamageTest, ReadOnlyServesEveryIntactEntry) {
  struct Case {
    const char *name;
    // Damages the archive's bytes, given the offsets of the entry headers (and the end).
    void (*damage)(std::vector<uint8_t> *, const std::vector<int64_t> &);
    bool lost_gone;         // lost.txt is not served
    const char *in_report;  // a line of .tavix-damage (and of the log) begins so
  };
  const std::vector<Case> cases = {
      {"destroyed header",
       [](std::vector<uint8_t> *b, const std::vector<int64_t> &at) { destroy_header(b, at[3]); },
       true, "skipped "},
      {"header bit mended",
       [](std::vector<uint8_t> *b, const std::vector<int64_t> &at) { flip_byte(b, at[3] + 20); },
       false, "entry 'lost.txt' at offset "},
      {"cut inside the last entry",
       [](std::vector<uint8_t> *b, const std::vector<int64_t> &at) {
         b->resize(size_t(at[6] - 100));
       },
       false, "entry 'ecc.bin' at offset "},
      {"trailing bytes",
       [](std::vector<uint8_t> *b, const std::vector<int64_t> &) {
         b->insert(b->end(), {1, 2, 3, 4, 5, 6, 7});
       },
       false, "7 trailing bytes at offset "},
  };
  Fixture f = six_files();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> offsets;
    std::vector<uint8_t> bytes = build_archive(f.entries, {}, &offsets);
    ASSERT_EQ(offsets.size(), 7u);
    // A flipped bit in ecc.bin's stored bytes, which its error correction repairs.
    flip_byte(&bytes, offsets[5] + int64_t(ENTRY_HEADER_SIZE) + 7 + 100);
    c.damage(&bytes, offsets);
    ASSERT_TRUE(write_bytes_file(archive_, bytes));
    bool cut = std::string(c.name).find("cut") != std::string::npos;
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, {"-o", "ro"});
    for (size_t i = 0; i < f.entries.size(); ++i) {
      const std::string &path = f.entries[i].info.path;
      bool gone = (i == 3 && c.lost_gone) || (cut && i == 5);
      struct stat st;
      if (gone) {
        EXPECT_NE(lstat((mp_ + "/" + path).c_str(), &st), 0) << path;
        continue;
      }
      EXPECT_EQ(slurp_file(mp_ + "/" + path), f.contents[i]) << path;
    }
    std::string report = damage_report(mp_);
    EXPECT_NE(report.find("\n" + std::string(c.in_report)), std::string::npos) << report;
    struct stat st;
    ASSERT_EQ(stat((mp_ + "/.tavix-damage").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    for (const char *name : {"/.tavix-damage", "/new"}) {
      int fd = open((mp_ + name).c_str(), O_WRONLY | O_CREAT, 0644);
      EXPECT_EQ(fd, -1) << name;
      EXPECT_EQ(errno, EROFS) << name;
      if (fd >= 0) close(fd);
    }
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    std::string log = m.server_stderr();
    EXPECT_NE(log.find("reading the entries that can be salvaged"), std::string::npos) << log;
    EXPECT_NE(log.find(archive_ + ": " + c.in_report), std::string::npos) << log;
    // A read-only mount leaves the archive as it was.
    EXPECT_EQ(read_bytes_file(archive_), bytes);
  }
}

// Read-write needs drop_damaged: without it the mount is refused with one line saying how to
// mount; with it, a commit leaves out what was lost, says so, and writes an archive that
// passes the strict check, with every intact entry and the change, and never the report.
TEST_F(MountDamageTest, ReadWriteOnlyWhenAskedToDrop) {
  Fixture f = six_files();
  std::vector<int64_t> offsets;
  std::vector<uint8_t> bytes = build_archive(f.entries, {}, &offsets);
  destroy_header(&bytes, offsets[3]);
  ASSERT_TRUE(write_bytes_file(archive_, bytes));

  ProgramResult refused = run({kMountBin, "-f", archive_, mp_});
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.err.rfind("tavix_mount: " + archive_ + " is truncated or has a corrupt", 0), 0u)
      << refused.err;
  EXPECT_NE(refused.err.find("mount it read-only (-o ro), or with -o drop_damaged"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
  EXPECT_FALSE(is_mounted(mp_));
  EXPECT_EQ(read_bytes_file(archive_), bytes);

  for (const std::vector<std::string> &options : {std::vector<std::string>{"-o", "drop_damaged"},
                                                  std::vector<std::string>{"--drop-damaged"}}) {
    SCOPED_TRACE(options[0]);
    ASSERT_TRUE(write_bytes_file(archive_, bytes));
    {
      Mount m;
      START_MOUNT_OR_SKIP(m, archive_, mp_, options);
      EXPECT_EQ(slurp_file(mp_ + "/dir/b.txt"), f.contents[1]);
      // The report is the mount's, not the archive's: it cannot be changed, moved or removed.
      int fd = open((mp_ + "/.tavix-damage").c_str(), O_WRONLY);
      EXPECT_EQ(fd, -1);
      if (fd >= 0) close(fd);
      EXPECT_EQ(unlink((mp_ + "/.tavix-damage").c_str()), -1);
      EXPECT_EQ(errno, EPERM);
      EXPECT_EQ(rename((mp_ + "/.tavix-damage").c_str(), (mp_ + "/kept").c_str()), -1);
      EXPECT_EQ(chmod((mp_ + "/.tavix-damage").c_str(), 0644), -1);
      put_file(mp_ + "/new.txt", "new", 0644, 1700000000);
      ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
      std::string log = m.server_stderr();
      EXPECT_NE(log.find("the commit leaves out what damage took: "), std::string::npos) << log;
      EXPECT_NE(log.find(" bytes at offset " + std::to_string(offsets[3])), std::string::npos)
          << log;
    }
    std::vector<EntryInfo> entries;
    ASSERT_TRUE(read_entries(archive_, &entries));
    EXPECT_EQ(entry_paths(entries), (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/sub/c.bin",
                                                              "e.txt", "ecc.bin", "new.txt"}));
    // The committed archive is whole: it mounts read-write again, with no report.
    Mount again;
    START_MOUNT_OR_SKIP(again, archive_, mp_);
    EXPECT_EQ(slurp_file(mp_ + "/e.txt"), f.contents[4]);
    struct stat st;
    EXPECT_NE(stat((mp_ + "/.tavix-damage").c_str(), &st), 0);
    ASSERT_EQ(again.unmount(), 0) << again.server_stderr();
  }
}

// Damage the salvage reader mends loses nothing: an entry header a bit off and a bad archive
// header mount read-write as they are, every entry is served, and a commit writes both headers
// good again.
TEST_F(MountDamageTest, MendedDamageMountsReadWrite) {
  Fixture f = six_files();
  std::vector<int64_t> offsets;
  std::vector<uint8_t> bytes = build_archive(f.entries, {}, &offsets);
  flip_byte(&bytes, offsets[3] + 20);
  bytes[1] ^= 0x01;  // the archive header's magic
  ASSERT_TRUE(write_bytes_file(archive_, bytes));
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    for (size_t i = 0; i < f.entries.size(); ++i)
      EXPECT_EQ(slurp_file(mp_ + "/" + f.entries[i].info.path), f.contents[i]);
    std::string report = damage_report(mp_);
    EXPECT_NE(report.find("entry 'lost.txt' at offset " + std::to_string(offsets[3]) +
                          ": header repaired by its CRC-32 (1 bit)"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("bad archive header"), std::string::npos) << report;
    put_file(mp_ + "/new.txt", "new", 0644, 1700000000);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    EXPECT_EQ(m.server_stderr().find("leaves out"), std::string::npos) << m.server_stderr();
  }
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_EQ(entry_paths(entries),
            (std::vector<std::string>{"a.txt", "dir/b.txt", "dir/sub/c.bin", "lost.txt", "e.txt",
                                      "ecc.bin", "new.txt"}));
}

// Paths are held to their checks as tavix -x holds them: one that its check repairs is shown
// (and committed) repaired, one that fails it is not shown but kept as stored by commits, an
// unsafe one is refused; each is named in the log and the report.
TEST_F(MountDamageTest, PathsAreHeldToTheirChecks) {
  FixtureEntry repaired = packed_file("b.txp", "bee");  // stored with one bit flipped
  repaired.info.mode = mode_with_path_check(0644, "b.txt");
  FixtureEntry failed = packed_file("zzz", "zed");
  failed.info.mode = mode_with_path_check(0644, "quite/another/name");
  FixtureEntry unsafe = packed_file("../evil", "evil");
  const std::vector<FixtureEntry> entries = {packed_file("a.txt", "a"), repaired, failed};
  ASSERT_TRUE(write_archive_file(archive_, entries));
  {
    // The strict scan passes: read-write is fine, and commits keep what they cannot show.
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    EXPECT_EQ(slurp_file(mp_ + "/b.txt"), "bee");
    EXPECT_EQ(dir_names(mp_), (std::set<std::string>{".tavix-damage", "a.txt", "b.txt"}));
    std::string report = damage_report(mp_);
    EXPECT_NE(report.find("path 'b.txp' repaired to 'b.txt' by its check (1 bit)"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("path 'zzz' fails its check and cannot be repaired: not shown"),
              std::string::npos)
        << report;
    put_file(mp_ + "/new.txt", "new", 0644, 1700000000);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    EXPECT_NE(m.server_stderr().find(archive_ + ": entry at offset "), std::string::npos);
  }
  std::vector<EntryInfo> after;
  ASSERT_TRUE(read_entries(archive_, &after));
  EXPECT_EQ(entry_paths(after), (std::vector<std::string>{"a.txt", "b.txt", "zzz", "new.txt"}));
  EXPECT_EQ(verify_entry_path(after[1].path, after[1].mode).status, PathCheckStatus::Good);

  // An unsafe path fails the strict scan: the salvage reader refuses the entry.
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a"), unsafe}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-o", "ro"});
  EXPECT_EQ(dir_names(mp_), (std::set<std::string>{".tavix-damage", "a.txt"}));
  EXPECT_NE(damage_report(mp_).find("entry '../evil' at offset "), std::string::npos)
      << damage_report(mp_);
  EXPECT_NE(dir_names(base_).count("evil"), 1u);
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
}

}  // namespace
