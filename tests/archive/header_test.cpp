// Entry and archive headers: round trips, every checked field, CRC coverage and path rules.
#include "archive/header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/le.h"
#include "common/program.h"
#include "support/archive_builder.h"

namespace {

// A real file holding `bytes`, positioned at its start.
FilePtr stream_of(const std::vector<uint8_t> &bytes) {
  // tmpfile() has no name to clean up and vanishes when closed. Empty `bytes` give an empty
  // stream.
  FilePtr f(std::tmpfile());
  if (f && !bytes.empty()) {
    std::fwrite(bytes.data(), 1, bytes.size(), f.get());
    // Besides going back to the start, this is the positioning call that stdio requires between
    // writing and reading.
    std::rewind(f.get());
  }
  return f;
}

// Encoded header + path of `info`, positioned for read_entry_header.
FilePtr entry_stream(const EntryInfo &info) { return stream_of(encode_entry_header(info)); }

// A valid entry that the tests change one field at a time. Its path is 15 bytes long, which
// PathLengthChange relies on.
EntryInfo sample_entry() {
  EntryInfo e;
  e.path = "docs/readme.txt";
  e.level = 6;
  e.code_id_lo = 0x34;
  e.flags = ENTRY_FLAG_ECC;
  e.code_id_hi = 0x00;  // code 0x34 = 52
  // Eight different bytes in each size, so a wrong byte order or two swapped fields cannot go
  // unnoticed.
  e.original_size = 0x0102030405060708ull;
  e.stored_size = 0x1112131415161718ull;
  e.blob_size = 0x2122232425262728ull;
  for (int i = 0; i < 32; i++) e.digest[i] = uint8_t(0xA0 + i);
  e.mode = 0100644;
  e.mtime = 1700000001;
  e.blob_crc16 = 0xBEEF;
  return e;
}

// Uses EXPECT and not ASSERT, so one run reports all the fields that differ.
void expect_same_entry(const EntryInfo &a, const EntryInfo &b) {
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(a.level, b.level);
  EXPECT_EQ(a.code_id_lo, b.code_id_lo);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.code_id_hi, b.code_id_hi);
  EXPECT_EQ(a.original_size, b.original_size);
  EXPECT_EQ(a.stored_size, b.stored_size);
  EXPECT_EQ(a.blob_size, b.blob_size);
  EXPECT_EQ(0, std::memcmp(a.digest, b.digest, 32));
  EXPECT_EQ(a.mode, b.mode);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.blob_crc16, b.blob_crc16);
}

// What write_entry_header put into a fresh temporary file.
std::vector<uint8_t> written_bytes(FILE *f) {
  std::vector<uint8_t> out;
  std::fflush(f);
  std::rewind(f);
  // An int, so that a 0xFF byte is not mistaken for EOF.
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(uint8_t(c));
  return out;
}

// 16 bytes of archive header and 2 of end marker make the 18.
TEST(ArchiveHeader, EmptyArchiveIsEighteenBytesAndReadsEndMarker) {
  FixtureOptions opt;
  opt.archive_param = 0xDEADBEEF;
  std::vector<uint8_t> bytes = build_archive({}, opt);
  ASSERT_EQ(bytes.size(), 18u);
  FilePtr f = stream_of(bytes);
  uint32_t param = 0;
  ASSERT_EQ(read_archive_header(f.get(), &param), 0);
  EXPECT_EQ(param, 0xDEADBEEFu);
  EntryInfo e;
  // A result of 1 means the end marker, 0 an entry and -1 a failure.
  EXPECT_EQ(read_entry_header(f.get(), &e), 1);
  EXPECT_EQ(ftello(f.get()), 18);
}

TEST(ArchiveHeader, WriterLayoutAndReservedBytesIgnored) {
  FilePtr f(std::tmpfile());
  ASSERT_EQ(write_archive_header(f.get(), 0x01020304, ARCHIVE_VERSION), 16u);
  std::vector<uint8_t> got = written_bytes(f.get());
  // Compared with the test encoder first and then with literal bytes, so an error shared by writer
  // and encoder still shows. The parameter 0x01020304 is stored low byte first, as 4, 3, 2, 1 from
  // byte 6.
  EXPECT_EQ(got, encode_archive_header(0x01020304));
  EXPECT_EQ(got, (std::vector<uint8_t>{'T', 'A', 'V', 'X', 5, 0, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0}));

  // Byte 5 and bytes 10 to 15 are the ones outside magic, version and parameter; the reader has to
  // accept other values there.
  for (int i : {5, 10, 11, 12, 13, 14, 15}) got[i] = 0xFF;
  FilePtr g = stream_of(got);
  uint32_t param = 0;
  EXPECT_EQ(read_archive_header(g.get(), &param), 0);
  EXPECT_EQ(param, 0x01020304u);
}

TEST(ArchiveHeader, BadMagicShortReadAndVersion) {
  // A wrong version gives -2 and is passed back to the caller; wrong magic or too few bytes give
  // -1 and leave `version` alone.
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int result;
    int version;  // -1: not written
  };
  std::vector<uint8_t> v4 = encode_archive_header(7, 4), v6 = encode_archive_header(7, 6);
  std::vector<uint8_t> magic = encode_archive_header(7);
  magic[3] = 'Y';
  std::vector<uint8_t> shorter = encode_archive_header(7);
  // One byte less than the 16 of a full header.
  shorter.resize(15);
  const Case cases[] = {
      {"v4", v4, -2, 4},          {"v6", v6, -2, 6},     {"magic", magic, -1, -1},
      {"short", shorter, -1, -1}, {"empty", {}, -1, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FilePtr f = stream_of(c.bytes);
    int version = -1;
    uint32_t param = 12345;
    EXPECT_EQ(read_archive_header_version(f.get(), &version, &param), c.result);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(param, 12345u);  // only a good header sets it
    // Both readers must judge the same bytes, so the second starts at the beginning again.
    std::rewind(f.get());
    EXPECT_EQ(read_archive_header(f.get(), &param), c.result);
    EXPECT_EQ(param, 12345u);
  }
}

TEST(EntryHeader, RoundTripEveryField) {
  EntryInfo in = sample_entry();
  FilePtr f(std::tmpfile());
  ASSERT_EQ(write_entry_header(f.get(), &in), 0);
  std::vector<uint8_t> bytes = written_bytes(f.get());
  // 80 header bytes and the 15 of the path give 95.
  ASSERT_EQ(bytes.size(), 80u + in.path.size());
  // The reader is checked against an independent encoding of the same layout.
  EXPECT_EQ(bytes, encode_entry_header(in));

  std::rewind(f.get());
  EntryInfo out;
  ASSERT_EQ(read_entry_header(f.get(), &out), 0);
  expect_same_entry(in, out);
  EXPECT_EQ(ftello(f.get()), int64_t(bytes.size()));  // at the blob
}

TEST(EntryHeader, NegativeMtimeAndOddFieldsSurvive) {
  // The middle value is one year before 1970, and the limits use all 64 bits, so a cut or unsigned
  // time would not come back equal.
  for (int64_t mtime : {int64_t(-1), int64_t(-86400 * 365), INT64_MIN, INT64_MAX}) {
    EntryInfo in = sample_entry();
    in.mtime = mtime;
    in.flags = 0xFB;  // every bit but the ECC flag: the code id is not examined
    in.code_id_lo = in.code_id_hi = 0xFF;
    in.mode = 0xFFFFFFFF;
    FilePtr f(std::tmpfile());
    ASSERT_EQ(write_entry_header(f.get(), &in), 0);
    std::rewind(f.get());
    EntryInfo out;
    ASSERT_EQ(read_entry_header(f.get(), &out), 0);
    expect_same_entry(in, out);
  }
}

// The length is a 16-bit field, so 65535 is the longest path it can express, and 0 is taken by the
// end marker.
TEST(EntryHeader, PathLengthLimits) {
  EntryInfo e = sample_entry();
  e.path.assign(ENTRY_PATH_MAX, 'p');
  FilePtr f(std::tmpfile());
  ASSERT_EQ(write_entry_header(f.get(), &e), 0);
  std::rewind(f.get());
  EntryInfo out;
  ASSERT_EQ(read_entry_header(f.get(), &out), 0);
  EXPECT_EQ(out.path, e.path);

  struct Case {
    const char *name;
    std::string path;
  };
  const Case refused[] = {
      {"65536 bytes", std::string(ENTRY_PATH_MAX + 1, 'p')},
      {"empty (would read as the end marker)", ""},
      {"embedded NUL", std::string("a\0b", 3)},
  };
  for (const Case &c : refused) {
    SCOPED_TRACE(c.name);
    e.path = c.path;
    FilePtr g(std::tmpfile());
    EXPECT_EQ(write_entry_header(g.get(), &e), -1);
    // Position 0 shows that the path is checked before the first byte goes out; a header without
    // its path would spoil the archive.
    EXPECT_EQ(ftello(g.get()), 0);  // nothing written
  }
}

TEST(EntryHeader, WriteFailuresAreReported) {
  EntryInfo e = sample_entry();
  // On Linux this device opens normally and fails every write as if the disk were full.
  FilePtr full(std::fopen("/dev/full", "wb"));
  ASSERT_TRUE(full);
  // Without a buffer the error arises in the write itself; otherwise it could stay hidden until
  // the stream is closed.
  std::setvbuf(full.get(), nullptr, _IONBF, 0);
  EXPECT_EQ(write_entry_header(full.get(), &e), -1);

  // Room for the header but not for the path.
  char buf[100];
  // The 100 bytes take the 80-byte header but not the 1000-byte path, so the second write is the
  // one that fails.
  FILE *mem = fmemopen(buf, sizeof buf, "wb");
  ASSERT_TRUE(mem);
  std::setvbuf(mem, nullptr, _IONBF, 0);
  e.path.assign(1000, 'x');
  EXPECT_EQ(write_entry_header(mem, &e), -1);
  std::fclose(mem);
}

TEST(EntryHeader, EveryCoveredByteIsChecked) {
  const std::vector<uint8_t> good = encode_entry_header(sample_entry());
  // Bytes 0 and 1 are the path length, which has its own test below because a change there also
  // moves the end of the entry.
  for (size_t i = 2; i < 80; i++) {
    // The lowest bit, the highest bit and all bits: each XOR is sure to change the byte.
    for (uint8_t x : {uint8_t(0x01), uint8_t(0x80), uint8_t(0xFF)}) {
      std::vector<uint8_t> bad = good;
      bad[i] ^= x;
      FilePtr f = stream_of(bad);
      EntryInfo out;
      EXPECT_EQ(read_entry_header(f.get(), &out), -1) << "byte " << i << " ^ " << int(x);
      // A failed read must not leave a path that a caller could take for an entry.
      EXPECT_TRUE(out.path.empty());
    }
  }
}

TEST(EntryHeader, PathLengthChange) {
  const std::vector<uint8_t> good = encode_entry_header(sample_entry());
  // 14 and 16 are the neighbours of the true length 15; 1 and 0xFFFF are the extremes.
  for (uint16_t len : {uint16_t(1), uint16_t(14), uint16_t(16), uint16_t(0xFFFF)}) {
    std::vector<uint8_t> bad = good;
    store_le16(bad.data(), len);
    // Without these bytes a longer length would fail as a short read, and the test would not show
    // that the length itself is checked.
    bad.resize(bad.size() + 0x10000, 'x');  // enough bytes behind for any length
    FilePtr f = stream_of(bad);
    EntryInfo out;
    EXPECT_EQ(read_entry_header(f.get(), &out), -1) << len;
  }
  std::vector<uint8_t> marker = good;
  // Length 0 is the end marker whatever follows it, so the rest of the header is not looked at.
  store_le16(marker.data(), 0);
  FilePtr f = stream_of(marker);
  // Starts out filled, so the comparison with an empty record shows that the reader cleared it.
  EntryInfo out = sample_entry();
  EXPECT_EQ(read_entry_header(f.get(), &out), 1);
  expect_same_entry(out, EntryInfo{});  // record cleared
  EXPECT_EQ(ftello(f.get()), 2);        // exactly the marker consumed
}

TEST(EntryHeader, PathBytesAreNotCovered) {
  std::vector<uint8_t> bytes = encode_entry_header(sample_entry());
  // Offset 80 is the first byte of the path, right behind the header: 'd' becomes 'D' and the read
  // still succeeds.
  bytes[80] = 'D';
  FilePtr f = stream_of(bytes);
  EntryInfo out;
  ASSERT_EQ(read_entry_header(f.get(), &out), 0);
  EXPECT_EQ(out.path, "Docs/readme.txt");
}

TEST(EntryHeader, LevelAndCodeIdChecks) {
  struct Case {
    uint8_t level, flags;
    uint16_t code;
    int result;
  };
  // Levels end at 9 and code ids run from 1 to 82. The id counts only with the ECC flag: 0xFFFF
  // passes without it and fails with it.
  const Case cases[] = {
      {9, 0, 0, 0},
      {10, 0, 0, -1},
      {255, 0, 0, -1},
      {0, ENTRY_FLAG_ECC, 0, -1},
      {0, ENTRY_FLAG_ECC, 1, 0},
      {0, ENTRY_FLAG_ECC, 82, 0},
      {0, ENTRY_FLAG_ECC, 83, -1},
      {0, ENTRY_FLAG_ECC, 0x0101, -1},  // low byte alone would name code 1
      {0, ENTRY_FLAG_ECC, 0xFFFF, -1},
      {0, ENTRY_FLAG_ECC | ENTRY_FLAG_DIR, 40, 0},
      {0, 0, 0xFFFF, 0},
      {0, ENTRY_FLAG_DIR, 0, 0},
  };
  for (const Case &c : cases) {
    EntryInfo e = sample_entry();
    e.level = c.level;
    e.flags = c.flags;
    // The id is stored in two separate bytes: 0x0101 gives 1 and 1, which code_id() joins to 257
    // again.
    e.code_id_lo = uint8_t(c.code);
    e.code_id_hi = uint8_t(c.code >> 8);
    // The test encoder writes a matching checksum even for bad values, so a refusal comes from the
    // field check and not from the CRC.
    FilePtr f = entry_stream(e);
    EntryInfo out;
    EXPECT_EQ(read_entry_header(f.get(), &out), c.result)
        << "level " << int(c.level) << " flags " << int(c.flags) << " code " << c.code;
    if (c.result == 0) {
      EXPECT_EQ(out.code_id(), c.code);
    }
    if (c.result != 0) {
      EXPECT_TRUE(out.path.empty());
      // Refused before the path is read.
      EXPECT_EQ(ftello(f.get()), 80);
    }
  }
}

TEST(EntryHeader, PathRules) {
  struct Case {
    std::string path;
    int result;
  };
  // Refused are a leading slash, a whole ".." component and a NUL byte. Repeated slashes and "."
  // components pass and are returned unchanged, since the header reader does not normalise paths.
  const Case cases[] = {
      {"/a", -1},
      {"..", -1},
      {"../a", -1},
      {"a/../b", -1},
      {"a/..", -1},
      {"/", -1},
      {"a/b/..", -1},
      {"../", -1},
      {"a", 0},
      {"a/b", 0},
      {".", 0},
      {"...", 0},
      {"a/..b", 0},
      {"..a", 0},
      {"a/...", 0},
      {"a//b", 0},
      {"./a", 0},
      {"a/.", 0},
      {"b..", 0},
      {"a/b..", 0},
      {std::string("a\0b", 3), -1},
      {std::string("a\0", 2), -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    // The length is passed along, so a NUL inside or at the end is seen and does not cut the path
    // short.
    EXPECT_EQ(check_entry_path(c.path.data(), c.path.size()), c.result);
    EntryInfo e = sample_entry();
    e.path = c.path;
    FilePtr f = entry_stream(e);
    EntryInfo out;
    // The same verdict must come through the reader, which shows that it applies the check to the
    // paths it reads.
    EXPECT_EQ(read_entry_header(f.get(), &out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(out.path, c.path);
    }
    if (c.result != 0) {
      EXPECT_TRUE(out.path.empty());
    }
  }
}

TEST(EntryHeader, TruncatedHeaderOrPath) {
  const std::vector<uint8_t> good = encode_entry_header(sample_entry());
  // The cuts fall inside the length field (0, 1), inside the header (2, 40, 79), right before the
  // path (80) and one byte before its end (94).
  for (size_t keep :
       {size_t(0), size_t(1), size_t(2), size_t(40), size_t(79), size_t(80), good.size() - 1}) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(keep));
    FilePtr f = stream_of(cut);
    EntryInfo out;
    // Even an empty stream is a failure: only two zero bytes count as the end of the archive.
    EXPECT_EQ(read_entry_header(f.get(), &out), -1) << keep;
    EXPECT_TRUE(out.path.empty());
  }
}

TEST(EntryHeader, EndMarkerConsumesExactlyTwoBytes) {
  // Bytes behind the marker must stay unread so the scanner can see them.
  std::vector<uint8_t> bytes = {0, 0, 'j', 'u', 'n', 'k'};
  FilePtr f = stream_of(bytes);
  EntryInfo out;
  EXPECT_EQ(read_entry_header(f.get(), &out), 1);
  EXPECT_EQ(ftello(f.get()), 2);
  EXPECT_EQ(std::fgetc(f.get()), 'j');
}

TEST(EntryHeader, ReadsConsecutiveEntriesIntoOneRecordWithoutReallocating) {
  std::vector<FixtureEntry> entries;
  // The lengths fall from 200 to 150 to 100, so the buffer made for the first path has room for
  // the later ones; a longer one would have to reallocate.
  entries.push_back(fixture_file(std::string(200, 'a'), "one"));
  entries.push_back(fixture_file(std::string(150, 'b'), "two"));
  entries.push_back(fixture_dir(std::string(100, 'c')));
  FilePtr f = stream_of(build_archive(entries));
  uint32_t param;
  ASSERT_EQ(read_archive_header(f.get(), &param), 0);
  EntryInfo e;
  const char *buffer = nullptr;
  for (const FixtureEntry &want : entries) {
    ASSERT_EQ(read_entry_header(f.get(), &e), 0);
    EXPECT_EQ(e.path, want.info.path);
    EXPECT_EQ(e.flags, want.info.flags);
    // The first round has no earlier buffer to compare with.
    if (buffer) {
      EXPECT_EQ(e.path.data(), buffer);  // the first path's buffer is reused
    }
    buffer = e.path.data();
    // The reader stops right behind the path, so the stored bytes have to be skipped to reach the
    // next header.
    ASSERT_EQ(fseeko(f.get(), off_t(e.stored_size), SEEK_CUR), 0);
  }
  EXPECT_EQ(read_entry_header(f.get(), &e), 1);
  // The marker clears the path of the last entry, so it cannot be mistaken for another one.
  EXPECT_TRUE(e.path.empty());
}

}  // namespace
