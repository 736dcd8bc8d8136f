// The archive reader: every readable entry handed on exactly once, in file order, whether the
// strict scan reads the archive or the salvage walk takes over behind damage; paths checked.
#include "archive/archive_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "archive/path_check.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

// Five files of random bytes (no header pattern hides in them) and a directory.
std::vector<FixtureEntry> entries() {
  std::vector<FixtureEntry> e;
  for (int i = 0; i < 5; i++) {
    if (i == 2) {
      e.push_back(fixture_dir("d2"));
      continue;
    }
    auto blob = random_bytes(300 + 97 * size_t(i), uint32_t(i + 11));
    e.push_back(fixture_file("f" + std::to_string(i), std::string(blob.begin(), blob.end())));
  }
  return e;
}

// Damage no CRC-32 mends.
void smash(std::vector<uint8_t> &b, int64_t header) {
  for (int i = 6; i < 62; i += 3) b[size_t(header + i)] ^= 0x5a;
}

struct Read {
  int open_error = 0;
  ReaderOutcome out;
  std::vector<std::string> paths;
  std::vector<int64_t> offsets;
  int salvaging_calls = 0;
};

Read read_bytes(const std::vector<uint8_t> &bytes, bool salvage = true, size_t stop_after = 0) {
  ScratchDir dir;
  std::string path = dir.file("a.tavix");
  EXPECT_TRUE(write_bytes_file(path, bytes));
  Read r;
  ArchiveReader reader;
  r.open_error = reader.open(path);
  if (r.open_error) return r;
  ReaderVisitor v;
  v.entry = [&](const ReaderEntry &e) {
    r.paths.push_back(e.info.path);
    r.offsets.push_back(e.header_offset);
    EXPECT_EQ(e.blob_offset, e.header_offset + ENTRY_HEADER_SIZE + int64_t(e.info.path.size()));
    return stop_after == 0 || r.paths.size() < stop_after;
  };
  v.salvaging = [&](const ScanResult &) { r.salvaging_calls++; };
  r.out = reader.read(v, salvage);
  return r;
}

TEST(ArchiveReader, EveryEntryOnceInFileOrderWhateverTheDamage) {
  const std::vector<std::string> all = {"f0", "f1", "d2", "f3", "f4"};
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &, const std::vector<int64_t> &at)> damage;
    ReaderStatus status;
    std::vector<std::string> paths;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"intact", [](auto &, auto &) {}, ReaderStatus::Ok, all, false},
      // The entries in front of the damage come from the strict scan, the rest from the walk:
      // none twice, none missing.
      {"smashed header in the middle",
       [](auto &b, auto &at) { smash(b, at[3]); },
       ReaderStatus::Salvaged,
       {"f0", "f1", "d2", "f4"},
       true},
      {"smashed first header",
       [](auto &b, auto &at) { smash(b, at[0]); },
       ReaderStatus::Salvaged,
       {"f1", "d2", "f3", "f4"},
       true},
      // The last entry the scan read before the cut runs into it: never handed on.
      {"cut inside the last blob",
       [](auto &b, auto &at) { b.resize(size_t(at[4]) + 100); },
       ReaderStatus::Salvaged,
       {"f0", "f1", "d2", "f3"},
       true},
      {"cut right after an entry", [](auto &b, auto &at) { b.resize(size_t(at[5])); },
       ReaderStatus::Salvaged, all, true},
      {"trailing bytes", [](auto &b, auto &) { b.insert(b.end(), 7, 0x41); },
       ReaderStatus::Salvaged, all, true},
      {"bad magic, entries behind it", [](auto &b, auto &) { b[0] ^= 0xff; },
       ReaderStatus::Salvaged, all, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> at;
    std::vector<uint8_t> bytes = build_archive(entries(), {}, &at);
    c.damage(bytes, at);
    Read r = read_bytes(bytes);
    ASSERT_EQ(r.open_error, 0);
    EXPECT_EQ(r.out.status, c.status);
    EXPECT_EQ(r.paths, c.paths);
    EXPECT_EQ(r.out.entries, c.paths.size());
    EXPECT_TRUE(std::is_sorted(r.offsets.begin(), r.offsets.end()));
    EXPECT_EQ(r.out.lost(), c.lost);
    EXPECT_EQ(r.salvaging_calls, c.status == ReaderStatus::Salvaged ? 1 : 0);
  }
}

TEST(ArchiveReader, WhatCannotBeSalvagedIsRefused) {
  // No archive at all, an empty archive with a bad magic, and damage without salvage asked for.
  Read noise = read_bytes(random_bytes(4000, 7));
  EXPECT_EQ(noise.out.status, ReaderStatus::ScanFailed);
  EXPECT_EQ(noise.out.scan.status, ScanStatus::NotArchive);
  EXPECT_TRUE(noise.paths.empty());

  std::vector<uint8_t> empty = build_archive({});
  empty[1] ^= 0xff;
  EXPECT_EQ(read_bytes(empty).out.status, ReaderStatus::ScanFailed);

  std::vector<int64_t> at;
  std::vector<uint8_t> bytes = build_archive(entries(), {}, &at);
  smash(bytes, at[3]);
  Read strict = read_bytes(bytes, false);
  EXPECT_EQ(strict.out.status, ReaderStatus::ScanFailed);
  EXPECT_EQ(strict.out.scan.status, ScanStatus::CorruptHeader);
  // Those in front of the damage but the last, whose stored bytes may run into it.
  EXPECT_EQ(strict.paths, (std::vector<std::string>{"f0", "f1"}));
  EXPECT_EQ(strict.salvaging_calls, 0);
}

TEST(ArchiveReader, TruncatedEntryIsNamedAndTheArchiveHeaderKept) {
  std::vector<int64_t> at;
  FixtureOptions options;
  options.archive_param = 0x12345678;
  std::vector<uint8_t> bytes = build_archive(entries(), options, &at);
  bytes[4] = 9;  // a version no reader knows
  bytes.resize(size_t(at[4]) + 100);
  Read r = read_bytes(bytes);
  ASSERT_EQ(r.out.status, ReaderStatus::Salvaged);
  EXPECT_TRUE(r.out.archive_header_bad);
  EXPECT_EQ(r.out.archive_param, 0x12345678u);
  bool named = false;
  for (const SalvageEvent &e : r.out.salvage.events)
    named |= e.kind == SalvageEventKind::kTruncatedEntry && e.offset == at[4] && e.path == "f4";
  EXPECT_TRUE(named);
}

TEST(ArchiveReader, PathsMeetTheirChecks) {
  struct Case {
    const char *stored;  // the path as stored
    const char *check;   // the path its check was made of
    PathCheckStatus status;
    const char *path;  // as handed on
    int bits;
  };
  const std::vector<Case> cases = {
      {"dir/name", "dir/name", PathCheckStatus::Good, "dir/name", 0},
      {"dir/ncme", "dir/name", PathCheckStatus::Repaired, "dir/name", 1},
      {"xyz/zzzz", "dir/name", PathCheckStatus::Failed, "xyz/zzzz", 0},
      {"dir/name", nullptr, PathCheckStatus::Absent, "dir/name", 0},
  };
  for (bool damaged : {false, true}) {  // read by the strict scan, then behind damage
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.stored) + (damaged ? " salvaged" : ""));
      FixtureEntry e = fixture_file(c.stored, "content");
      if (c.check) e.info.mode = mode_with_path_check(0100644, c.check);
      std::vector<FixtureEntry> list = {fixture_file("first", "x"), e};
      std::vector<int64_t> at;
      std::vector<uint8_t> bytes = build_archive(list, {}, &at);
      if (damaged) smash(bytes, at[0]);
      ScratchDir dir;
      ASSERT_TRUE(write_bytes_file(dir.file("a"), bytes));
      ArchiveReader reader;
      ASSERT_EQ(reader.open(dir.file("a")), 0);
      std::vector<ReaderEntry> got;
      ReaderVisitor v;
      v.entry = [&](const ReaderEntry &r) {
        got.push_back(r);
        return true;
      };
      ReaderOutcome out = reader.read(v);
      ASSERT_EQ(got.size(), damaged ? 1u : 2u);
      const ReaderEntry &r = got.back();
      EXPECT_EQ(r.path_status, c.status);
      EXPECT_EQ(r.info.path, c.path);
      EXPECT_EQ(r.path_bits, c.bits);
      EXPECT_EQ(r.stored_path, c.status == PathCheckStatus::Repaired ? c.stored : "");
      EXPECT_EQ(out.paths_repaired, c.status == PathCheckStatus::Repaired ? 1u : 0u);
      EXPECT_EQ(out.paths_failed, c.status == PathCheckStatus::Failed ? 1u : 0u);
    }
  }
}

TEST(ArchiveReader, VisitorEndsTheRead) {
  std::vector<int64_t> at;
  std::vector<uint8_t> bytes = build_archive(entries(), {}, &at);
  EXPECT_EQ(read_bytes(bytes, true, 2).paths, (std::vector<std::string>{"f0", "f1"}));
  smash(bytes, at[1]);
  Read r = read_bytes(bytes, true, 2);
  EXPECT_EQ(r.paths, (std::vector<std::string>{"f0", "d2"}));
}

TEST(ArchiveReader, OpensOnceAndNeverThroughALinkByDirectory) {
  ScratchDir dir;
  ASSERT_TRUE(write_archive_file(dir.file("a.tavix"), entries()));
  ASSERT_EQ(symlink("a.tavix", dir.file("link").c_str()), 0);
  ArchiveReader reader;
  EXPECT_EQ(reader.open(dir.path()), EISDIR);
  int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(d, 0);
  EXPECT_EQ(reader.open_at(d, "link"), ELOOP);
  ASSERT_EQ(reader.open_at(d, "a.tavix"), 0);
  close(d);
  // The name replaced by another file: the reader still reads the one it opened.
  ASSERT_TRUE(write_archive_file(dir.file("b.tavix"), {fixture_file("other", "x")}));
  ASSERT_EQ(rename(dir.file("b.tavix").c_str(), dir.file("a.tavix").c_str()), 0);
  size_t n = 0;
  ReaderVisitor v;
  v.entry = [&](const ReaderEntry &) { return ++n > 0; };
  EXPECT_TRUE(reader.read(v).ok());
  EXPECT_EQ(n, 5u);
  // And again, the same.
  EXPECT_TRUE(reader.read(v).ok());
  EXPECT_EQ(n, 10u);
}

}  // namespace
