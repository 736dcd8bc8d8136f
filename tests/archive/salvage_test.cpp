// Salvage reading: which entries a damaged archive still yields and which events say why.
#include "archive/salvage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive/le.h"
#include "archive/path_check.h"
#include "archive/scan.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

using K = SalvageEventKind;

struct Salvaged {
  int rc = -1;
  std::vector<std::string> paths;
  std::vector<SalvageEntry> entries;
  SalvageReport report;
};

Salvaged salvage_bytes(const std::vector<uint8_t> &bytes) {
  ScratchDir dir;
  std::string path = dir.file("a.tavix");
  EXPECT_TRUE(write_bytes_file(path, bytes));
  Salvaged s;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  s.rc = salvage_archive_entries(fd, &s.entries, &s.report);
  close(fd);
  for (const auto &e : s.entries) s.paths.push_back(e.info.path);
  return s;
}

// Five files whose blobs are random bytes (so no header pattern hides in them), with a
// directory in the middle.
std::vector<FixtureEntry> five_entries() {
  std::vector<FixtureEntry> e;
  for (int i = 0; i < 5; i++) {
    if (i == 2) {
      e.push_back(fixture_dir("d" + std::to_string(i)));
      continue;
    }
    auto blob = random_bytes(300 + 97 * size_t(i), uint32_t(i + 1));
    e.push_back(fixture_file("f" + std::to_string(i), std::string(blob.begin(), blob.end())));
  }
  return e;
}

const std::vector<std::string> kAll = {"f0", "f1", "d2", "f3", "f4"};

struct Case {
  const char *name;
  // Damages the archive; `at` holds the header offsets and then the end marker's.
  std::function<void(std::vector<uint8_t> &, const std::vector<int64_t> &at)> damage;
  std::vector<std::string> paths;
  // Expected events, built from the offsets.
  std::function<std::vector<SalvageEvent>(const std::vector<int64_t> &at, int64_t size)> events;
};

// Damage no CRC-32 mends: bits flipped all over the header's sizes and digest.
void smash(std::vector<uint8_t> &b, int64_t header) {
  for (int i = 6; i < 62; i += 3) b[size_t(header + i)] ^= 0x5a;
}

SalvageEvent ev(K kind, int64_t offset, uint64_t length, std::string path = {}) {
  return SalvageEvent{kind, offset, length, std::move(path)};
}

const std::vector<Case> &cases() {
  static const std::vector<Case> table = {
      {"clean", [](auto &, auto &) {}, kAll,
       [](auto &, int64_t) { return std::vector<SalvageEvent>{}; }},
      // One or two flipped bits, or a damaged byte, are mended by the header's CRC-32.
      {"flip in header 1", [](auto &b, auto &at) { b[size_t(at[1]) + 20] ^= 0x10; }, kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kRepairedHeader, at[1], 1)};
       }},
      {"flip in the first header's CRC", [](auto &b, auto &at) { b[size_t(at[0]) + 77] ^= 1; },
       kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kRepairedHeader, at[0], 1)};
       }},
      {"two bits in the last header, one in its CRC",
       [](auto &b, auto &at) {
         b[size_t(at[4]) + 3] ^= 0x80;
         b[size_t(at[4]) + 79] ^= 0x40;
       },
       kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kRepairedHeader, at[4], 2)};
       }},
      {"path length flipped to zero", [](auto &b, auto &at) { b[size_t(at[3])] ^= 2; }, kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kRepairedHeader, at[3], 1)};
       }},
      {"a damaged byte (burst)", [](auto &b, auto &at) { b[size_t(at[1]) + 33] ^= 0xb5; }, kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kRepairedHeader, at[1], 5)};
       }},
      {"two damaged headers in a row",
       [](auto &b, auto &at) {
         b[size_t(at[1]) + 40] ^= 4;
         b[size_t(at[2]) + 40] ^= 4;
       },
       kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kRepairedHeader, at[1], 1),
                                          ev(K::kRepairedHeader, at[2], 1)};
       }},
      // A burst mended only because the header after the entry stands where its sizes say:
      // with that header smashed too, both entries are skipped.
      {"a burst before a smashed header",
       [](auto &b, auto &at) {
         b[size_t(at[0]) + 33] ^= 0xb5;
         smash(b, at[1]);
       },
       {"d2", "f3", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[0], uint64_t(at[2] - at[0]))};
       }},
      // Beyond mending: skipped to the next header that checks.
      {"smashed header 1",
       [](auto &b, auto &at) { smash(b, at[1]); },
       {"f0", "d2", "f3", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[1], uint64_t(at[2] - at[1]))};
       }},
      // Past a header beyond mending the search stops at one that a bit or two mend, be they in
      // its fields (a path length flipped to zero, a level out of range) or its CRC, and takes
      // it as the walk would. Three scattered bits mend into nothing.
      {"smashed header, one bit in the next",
       [](auto &b, auto &at) {
         smash(b, at[1]);
         b[size_t(at[2]) + 20] ^= 0x10;
       },
       {"f0", "d2", "f3", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[1], uint64_t(at[2] - at[1])),
                                          ev(K::kRepairedHeader, at[2], 1)};
       }},
      {"smashed header, two bits in the fields of the next",
       [](auto &b, auto &at) {
         smash(b, at[2]);
         b[size_t(at[3])] ^= 0x02;      // path length 2 -> 0
         b[size_t(at[3]) + 2] ^= 0x80;  // level 128
       },
       {"f0", "f1", "f3", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[2], uint64_t(at[3] - at[2])),
                                          ev(K::kRepairedHeader, at[3], 2)};
       }},
      {"three scattered bits, two in the next header's CRC",
       [](auto &b, auto &at) {
         for (int i : {10, 40, 70}) b[size_t(at[0] + i)] ^= 0x04;
         b[size_t(at[1]) + 76] ^= 0x01;
         b[size_t(at[1]) + 79] ^= 0x20;
       },
       {"f1", "d2", "f3", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[0], uint64_t(at[1] - at[0])),
                                          ev(K::kRepairedHeader, at[1], 2)};
       }},
      {"smashed last header",
       [](auto &b, auto &at) { smash(b, at[4]); },
       {"f0", "f1", "d2", "f3"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[4], uint64_t(at[5] - at[4]))};
       }},
      {"smashed path length",
       [](auto &b, auto &at) {
         b[size_t(at[3])] = 0;
         b[size_t(at[3]) + 1] = 0;
         smash(b, at[3]);
       },
       {"f0", "f1", "d2", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[3], uint64_t(at[4] - at[3]))};
       }},
      {"two smashed headers in a row",
       [](auto &b, auto &at) {
         smash(b, at[1]);
         smash(b, at[2]);
       },
       {"f0", "f3", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[1], uint64_t(at[3] - at[1]))};
       }},
      // A mended header whose sizes disagree is not taken: f3 is stored raw, so its stored size
      // must be its blob's.
      {"mended into sizes that disagree",
       [](auto &b, auto &at) {
         uint8_t *h = b.data() + at[3];
         h[14] ^= 1;  // the stored size changed under a CRC that matches it
         store_le32(h + 76, crc32_buf(h, 76));
         h[70] ^= 4;  // and one bit flipped after
       },
       {"f0", "f1", "d2", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[3], uint64_t(at[4] - at[3]))};
       }},
      // The path is outside the header CRC: a changed byte is not seen (the strict scan
      // does not see it either).
      {"flip in path",
       [](auto &b, auto &at) { b[size_t(at[3]) + 81] ^= 0x01; },
       {"f0", "f1", "d2", "f2", "f4"},
       [](auto &, int64_t) { return std::vector<SalvageEvent>{}; }},
      {"smashed header whose blob is zeroed",
       [](auto &b, auto &at) {
         smash(b, at[3]);
         std::fill(b.begin() + at[3] + 82, b.begin() + at[4], 0);
       },
       {"f0", "f1", "d2", "f4"},
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kSkippedRegion, at[3], uint64_t(at[4] - at[3]))};
       }},
      {"zeroed blob, header intact",
       [](auto &b, auto &at) { std::fill(b.begin() + at[3] + 82, b.begin() + at[4], 0); }, kAll,
       [](auto &, int64_t) { return std::vector<SalvageEvent>{}; }},
      {"truncated inside a header",
       [](auto &b, auto &at) { b.resize(size_t(at[3]) + 40); },
       {"f0", "f1", "d2"},
       [](auto &at, int64_t size) {
         return std::vector<SalvageEvent>{ev(K::kTruncatedEntry, at[3], 40),
                                          ev(K::kBadEndMarker, size, 0)};
       }},
      {"truncated inside a path",
       [](auto &b, auto &at) { b.resize(size_t(at[3]) + 81); },
       {"f0", "f1", "d2"},
       [](auto &at, int64_t size) {
         return std::vector<SalvageEvent>{ev(K::kTruncatedEntry, at[3], 81),
                                          ev(K::kBadEndMarker, size, 0)};
       }},
      {"truncated inside a blob",
       [](auto &b, auto &at) { b.resize(size_t(at[3]) + 100); },
       {"f0", "f1", "d2", "f3"},
       [](auto &at, int64_t size) {
         return std::vector<SalvageEvent>{ev(K::kTruncatedEntry, at[3], 100),
                                          ev(K::kBadEndMarker, size, 0)};
       }},
      {"end marker missing", [](auto &b, auto &at) { b.resize(size_t(at[5])); }, kAll,
       [](auto &at, int64_t) { return std::vector<SalvageEvent>{ev(K::kBadEndMarker, at[5], 0)}; }},
      {"one end marker byte missing", [](auto &b, auto &at) { b.resize(size_t(at[5]) + 1); }, kAll,
       [](auto &at, int64_t) { return std::vector<SalvageEvent>{ev(K::kBadEndMarker, at[5], 1)}; }},
      {"end marker damaged", [](auto &b, auto &at) { b[size_t(at[5])] = 1; }, kAll,
       [](auto &at, int64_t) { return std::vector<SalvageEvent>{ev(K::kBadEndMarker, at[5], 2)}; }},
      {"one trailing byte", [](auto &b, auto &) { b.push_back(0x55); }, kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kTrailingBytes, at[5] + 2, 1)};
       }},
      {"trailing kilobyte",
       [](auto &b, auto &) {
         auto junk = random_bytes(1000, 9);
         b.insert(b.end(), junk.begin(), junk.end());
       },
       kAll,
       [](auto &at, int64_t) {
         return std::vector<SalvageEvent>{ev(K::kTrailingBytes, at[5] + 2, 1000)};
       }},
      {"bad archive magic", [](auto &b, auto &) { b[1] ^= 0x20; }, kAll,
       [](auto &, int64_t) { return std::vector<SalvageEvent>{ev(K::kBadArchiveHeader, 0, 16)}; }},
  };
  return table;
}

TEST(Salvage, DamagedArchiveTable) {
  std::vector<int64_t> at;
  const std::vector<uint8_t> good = build_archive(five_entries(), {}, &at);
  ASSERT_EQ(at.size(), 6u);
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    c.damage(bytes, at);
    Salvaged s = salvage_bytes(bytes);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.paths, c.paths);
    std::vector<SalvageEvent> want = c.events(at, int64_t(bytes.size()));
    ASSERT_EQ(s.report.events.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(s.report.events[i].kind, want[i].kind) << i;
      EXPECT_EQ(s.report.events[i].offset, want[i].offset) << i;
      EXPECT_EQ(s.report.events[i].length, want[i].length) << i;
    }
    EXPECT_EQ(s.report.entries, s.entries.size());
    // Every entry found is where a header was written.
    for (const auto &e : s.entries)
      EXPECT_NE(std::find(at.begin(), at.end(), e.header_offset), at.end());
  }
}

// Bytes cut out of the middle: the entry they were cut from claims more stored bytes than it
// has, so the header after it stands earlier than its size says. The walk finds it again inside
// the claimed bytes, reports the entry as truncated there and reads every later entry.
TEST(Salvage, HolesCutOutOfTheMiddle) {
  std::vector<int64_t> at;
  const std::vector<uint8_t> good = build_archive(five_entries(), {}, &at);
  struct Hole {
    const char *name;
    int64_t from;  // the first byte cut out
    int64_t len;
    std::vector<std::string> paths;
    int truncated;  // the entry reported truncated, or -1
    std::vector<SalvageEvent> events;
  };
  const int64_t blob1 = at[1] + 82, blob4 = at[4] + 82, end = at[5];
  auto cut_from_1 = [&](int64_t n) {
    return ev(K::kTruncatedEntry, at[1], uint64_t(at[2] - n - at[1]));
  };
  const Hole holes[] = {
      {"one byte in a blob", blob1 + 20, 1, kAll, 1, {cut_from_1(1)}},
      {"7 bytes in a blob", blob1 + 100, 7, kAll, 1, {cut_from_1(7)}},
      {"a header's worth in a blob", blob1 + 5, 80, kAll, 1, {cut_from_1(80)}},
      {"all of a blob but a byte",
       blob1,
       at[2] - blob1 - 1,
       kAll,
       1,
       {cut_from_1(at[2] - blob1 - 1)}},
      // The next header lost its start: the entry's claimed bytes end before the header after
      // it, so nothing shows the entry short (its blob fails its checks when read).
      {"a blob's end and the next header's start",
       at[2] - 30,
       40,
       {"f0", "f1", "f3", "f4"},
       -1,
       {ev(K::kSkippedRegion, at[2], uint64_t(at[3] - 40 - at[2]))}},
      {"in the last blob",
       blob4 + 50,
       300,
       kAll,
       4,
       {ev(K::kTruncatedEntry, at[4], uint64_t(end - 300 - at[4]))}},
      {"a whole entry", at[3], at[4] - at[3], {"f0", "f1", "d2", "f4"}, -1, {}},
      {"a header's start after a directory",
       at[3],
       30,
       {"f0", "f1", "d2", "f4"},
       -1,
       {ev(K::kSkippedRegion, at[3], uint64_t(at[4] - 30 - at[3]))}},
  };
  for (const Hole &h : holes) {
    SCOPED_TRACE(h.name);
    std::vector<uint8_t> bytes = good;
    bytes.erase(bytes.begin() + h.from, bytes.begin() + h.from + h.len);
    auto now = [&](int i) {  // where header i stands after the cut
      return at[size_t(i)] > h.from ? at[size_t(i)] - h.len : at[size_t(i)];
    };
    Salvaged s = salvage_bytes(bytes);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.paths, h.paths);
    for (size_t k = 0; k < s.entries.size(); k++) {
      const SalvageEntry &e = s.entries[k];
      const int i = e.info.path[1] - '0';
      EXPECT_EQ(e.header_offset, now(i)) << e.info.path;
      EXPECT_EQ(e.truncated, i == h.truncated) << e.info.path;
      // A truncated entry's bytes end where the next header (or the end marker) now stands.
      const int64_t next =
          k + 1 < s.entries.size() ? s.entries[k + 1].header_offset : int64_t(bytes.size()) - 2;
      if (e.truncated) {
        EXPECT_EQ(e.blob_offset + int64_t(e.blob_available), next) << e.info.path;
      }
    }
    ASSERT_EQ(s.report.events.size(), h.events.size());
    for (size_t i = 0; i < h.events.size(); i++) {
      EXPECT_EQ(s.report.events[i].kind, h.events[i].kind) << i;
      EXPECT_EQ(s.report.events[i].offset, h.events[i].offset) << i;
      EXPECT_EQ(s.report.events[i].length, h.events[i].length) << i;
    }
  }
}

TEST(Salvage, UnsafePathIsReportedAlone) {
  std::vector<FixtureEntry> entries = five_entries();
  entries[2] = fixture_file("../x", "escape");
  std::vector<int64_t> at;
  Salvaged s = salvage_bytes(build_archive(entries, {}, &at));
  EXPECT_EQ(s.paths, (std::vector<std::string>{"f0", "f1", "f3", "f4"}));
  ASSERT_EQ(s.report.events.size(), 1u);
  const SalvageEvent &e = s.report.events[0];
  EXPECT_EQ(e.kind, K::kUnsafePath);
  EXPECT_EQ(e.offset, at[2]);
  EXPECT_EQ(e.length, uint64_t(at[3] - at[2]));
  EXPECT_EQ(e.path, "../x");
}

// A path made unsafe by one flipped bit ("ox" written, "/x" read) is repaired by the check in
// its mode word; the entry keeps its place and the stored path is kept beside.
TEST(Salvage, UnsafePathRepairedByItsCheck) {
  std::vector<FixtureEntry> entries = five_entries();
  entries[2] = fixture_file("/x", "escape");
  entries[2].info.mode = mode_with_path_check(0644, "ox");
  Salvaged s = salvage_bytes(build_archive(entries, {}));
  EXPECT_EQ(s.paths, (std::vector<std::string>{"f0", "f1", "ox", "f3", "f4"}));
  EXPECT_TRUE(s.report.events.empty());
  ASSERT_EQ(s.entries.size(), 5u);
  EXPECT_EQ(s.entries[2].damaged_path, "/x");
  EXPECT_EQ(s.entries[1].damaged_path, "");
  // Beyond repair (the check of another path): refused as before.
  entries[2].info.mode = mode_with_path_check(0644, "something else");
  Salvaged refused = salvage_bytes(build_archive(entries, {}));
  EXPECT_EQ(refused.paths, (std::vector<std::string>{"f0", "f1", "f3", "f4"}));
  ASSERT_EQ(refused.report.events.size(), 1u);
  EXPECT_EQ(refused.report.events[0].kind, K::kUnsafePath);
}

// On a clean archive the salvage walk and the strict scan agree entry for entry.
TEST(Salvage, CleanArchiveMatchesStrictScan) {
  ScratchDir dir;
  std::string path = dir.file("a.tavix");
  ASSERT_TRUE(write_archive_file(path, five_entries()));
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EntryIndex index;
  ASSERT_EQ(scan_archive(path.c_str(), &version, &param, &end, &index, &marker), 0);
  Salvaged s = salvage_bytes(read_bytes_file(path));
  ASSERT_TRUE(s.report.clean());
  ASSERT_EQ(s.entries.size(), index.count());
  for (size_t i = 0; i < s.entries.size(); i++) {
    EXPECT_EQ(s.entries[i].header_offset, index.items[i].header_offset);
    EXPECT_EQ(s.entries[i].info.path, index.items[i].path);
    EXPECT_EQ(s.entries[i].info.stored_size + s.entries[i].info.path.size() + 80,
              index.items[i].span);
    EXPECT_FALSE(s.entries[i].truncated);
  }
}

// Many damaged entries between good ones: the event list stops growing at its cap, the rest are
// counted, and the skipped byte total still covers all of them.
TEST(Salvage, EventListIsBounded) {
  std::vector<FixtureEntry> entries;
  const size_t pairs = SALVAGE_EVENTS_MAX + 100;
  for (size_t i = 0; i < pairs; i++) {
    entries.push_back(fixture_file("g" + std::to_string(i), "x"));
    entries.push_back(fixture_file("b" + std::to_string(i), "y"));
  }
  std::vector<int64_t> at;
  std::vector<uint8_t> bytes = build_archive(entries, {}, &at);
  uint64_t damaged = 0;
  for (size_t i = 0; i < pairs; i++) {
    smash(bytes, at[2 * i + 1]);
    damaged += uint64_t(at[2 * i + 2] - at[2 * i + 1]);
  }
  Salvaged s = salvage_bytes(bytes);
  EXPECT_EQ(s.entries.size(), pairs);
  EXPECT_EQ(s.report.events.size(), SALVAGE_EVENTS_MAX);
  EXPECT_EQ(s.report.events_dropped, 100u);
  EXPECT_EQ(s.report.skipped_bytes, damaged);
}

TEST(Salvage, EmptyAndTinyFiles) {
  Salvaged empty = salvage_bytes({});
  EXPECT_EQ(empty.rc, 0);
  ASSERT_EQ(empty.report.events.size(), 2u);
  EXPECT_EQ(empty.report.events[0].kind, K::kBadArchiveHeader);
  EXPECT_EQ(empty.report.events[1].kind, K::kBadEndMarker);

  Salvaged no_entries = salvage_bytes(build_archive({}));
  EXPECT_TRUE(no_entries.report.clean());
  EXPECT_TRUE(no_entries.entries.empty());
}

// A header claiming an enormous blob is an entry cut short, not a reason to allocate or seek.
TEST(Salvage, HugeClaimedSizeIsTruncation) {
  std::vector<FixtureEntry> entries = five_entries();
  entries[4].info.stored_size = uint64_t(1) << 62;
  std::vector<int64_t> at;
  std::vector<uint8_t> bytes = build_archive(entries, {}, &at);
  Salvaged s = salvage_bytes(bytes);
  EXPECT_EQ(s.paths, kAll);
  ASSERT_EQ(s.entries.size(), 5u);
  EXPECT_TRUE(s.entries[4].truncated);
  // Its bytes end at the end marker, which is intact.
  EXPECT_EQ(s.entries[4].blob_available, uint64_t(at[5] - at[4] - 82));
  ASSERT_EQ(s.report.events.size(), 1u);
  EXPECT_EQ(s.report.events[0].kind, K::kTruncatedEntry);
  // Without the end marker, the end of the file ends it and the marker is reported missing.
  bytes.resize(bytes.size() - 2);
  s = salvage_bytes(bytes);
  ASSERT_EQ(s.entries.size(), 5u);
  EXPECT_EQ(s.entries[4].blob_available, uint64_t(at[5] - at[4] - 82));
  ASSERT_EQ(s.report.events.size(), 2u);
  EXPECT_EQ(s.report.events[0].kind, K::kTruncatedEntry);
  EXPECT_EQ(s.report.events[1].kind, K::kBadEndMarker);
}

// The rolling search and its per-offset reference find the same first header, over random
// bytes, zeros, a header-like pattern, and real headers planted at every alignment.
TEST(SalvageFindHeader, RollingEqualsPlain) {
  std::vector<std::vector<uint8_t>> buffers = {random_bytes(5000, 1), std::vector<uint8_t>(300, 0),
                                               std::vector<uint8_t>(400, 1), random_bytes(79, 2)};
  FixtureEntry f = fixture_file("p", "x");
  std::vector<uint8_t> header = encode_entry_header(f.info);
  for (size_t at : {size_t(0), size_t(1), size_t(77), size_t(1000), size_t(4920)}) {
    std::vector<uint8_t> b = random_bytes(5000, uint32_t(at) + 3);
    std::copy(header.begin(), header.begin() + 80, b.begin() + long(at));
    buffers.push_back(b);
  }
  for (size_t i = 0; i < buffers.size(); i++) {
    const auto &b = buffers[i];
    int64_t plain = salvage_find_header_plain(b.data(), b.size());
    EXPECT_EQ(salvage_find_header(b.data(), b.size()), plain) << i;
    if (i >= 4) {
      EXPECT_GE(plain, 0) << i;
    }
    for (size_t cut : {size_t(80), size_t(81), b.size() / 2}) {
      if (cut <= b.size()) {
        EXPECT_EQ(salvage_find_header(b.data(), cut), salvage_find_header_plain(b.data(), cut));
      }
    }
  }
}

// Headers a bit or two from checking stop the search too, wherever the bits are (the fields among
// them); three scattered bits, or a mend into fields that break the rules, do not. The rolling
// search agrees with trying mend_entry_header at every offset.
TEST(SalvageFindHeader, StopsAtHeadersABitOrTwoAwayLikeThePlainSearch) {
  FixtureEntry f = fixture_file("p", "x");
  std::vector<uint8_t> header = encode_entry_header(f.info);
  header.resize(80);
  std::vector<uint8_t> bad_level = header;  // checks, but level 12 is none
  bad_level[2] = 12;
  store_le32(bad_level.data() + 76, crc32_buf(bad_level.data(), 76));
  struct Plant {
    const char *name;
    const std::vector<uint8_t> &h;
    std::vector<int> bits;  // flipped, bit j being bit j % 8 of byte j / 8
    bool found;
  };
  const Plant plants[] = {
      {"one bit in the digest", header, {300}, true},
      {"path length 1 to 0", header, {0}, true},
      {"one bit in the CRC", header, {620}, true},
      {"level and CRC", header, {23, 639}, true},
      {"two bits far apart", header, {5, 500}, true},
      {"three scattered bits", header, {10, 300, 500}, false},
      {"level out of range", bad_level, {}, false},
      {"mended into a level out of range", bad_level, {100}, false},
  };
  std::mt19937 rng(11);
  for (const Plant &p : plants)
    for (size_t at : {size_t(0), size_t(rng() % 1100), size_t(1120)}) {
      SCOPED_TRACE(testing::Message() << p.name << " at " << at);
      std::vector<uint8_t> b = random_bytes(1200, uint32_t(rng()));
      std::copy(p.h.begin(), p.h.end(), b.begin() + long(at));
      for (int j : p.bits) b[at + size_t(j / 8)] ^= uint8_t(1u << (j % 8));
      const int64_t plain = salvage_find_header_plain(b.data(), b.size());
      EXPECT_EQ(salvage_find_header(b.data(), b.size()), plain);
      if (p.found) {
        EXPECT_EQ(plain, int64_t(at));
      } else {
        EXPECT_NE(plain, int64_t(at));
      }
    }
}

}  // namespace

namespace {

// A bad archive header is read past only when an entry (as it stands, or mended) follows it;
// a file of other bytes, or an empty archive, gives no reason to.
TEST(Salvage, EntryAfterTheArchiveHeader) {
  ScratchDir dir;
  auto entry_at_16 = [&](const std::vector<uint8_t> &bytes) {
    std::string path = dir.file("x");
    EXPECT_TRUE(write_bytes_file(path, bytes));
    int fd = open(path.c_str(), O_RDONLY);
    bool r = salvage_entry_at(fd, ARCHIVE_HEADER_SIZE);
    close(fd);
    return r;
  };
  std::vector<int64_t> at;
  std::vector<uint8_t> good = build_archive(five_entries(), {}, &at);
  good[4] ^= 0x10;
  EXPECT_TRUE(entry_at_16(good));
  good[size_t(at[0]) + 50] ^= 0x20;  // the first header one bit off
  EXPECT_TRUE(entry_at_16(good));
  smash(good, at[0]);
  EXPECT_FALSE(entry_at_16(good));
  EXPECT_FALSE(entry_at_16(random_bytes(10000, 4)));
  EXPECT_FALSE(entry_at_16(build_archive({})));
  EXPECT_FALSE(entry_at_16({}));

  Salvaged s = salvage_bytes(good);
  EXPECT_FALSE(s.report.lossless());  // the first entry skipped
  good = build_archive(five_entries(), {}, &at);
  good[0] ^= 1;
  good[size_t(at[2]) + 9] ^= 4;
  s = salvage_bytes(good);
  EXPECT_EQ(s.paths, kAll);
  EXPECT_TRUE(s.report.lossless());
  EXPECT_EQ(s.entries[2].header_bits, 1);
}

}  // namespace
