// The entry reader (pieces, whole, header by offset), the entry path normaliser and the
// non-printing scan.
#include "archive/entry_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/entry_path.h"
#include "archive/scan.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

// Writes small archives to a scratch directory and checks what the readers, the path normaliser
// and the scan make of them. The fixture builds one archive, keeps its descriptor open, and
// records the offset of each header, then that of the end marker. Tests take an offset, read the
// header there, derive where the stored bytes begin and compare these with content_. The path and
// scan tests need no fixture: each walks a table of inputs and expected results.
class EntryReaderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> r = random_bytes(100000, 7);
    content_.assign(r.begin(), r.end());
    ASSERT_TRUE(write_archive_file(
        dir_.file("a.tavix"),
        {fixture_dir("d"), fixture_file("d/big", content_), fixture_file("e", "")}, {}, &offsets_));
    fd_ = ::open(dir_.file("a.tavix").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, and fd_ is then still -1.
    if (fd_ >= 0) close(fd_);
  }
  ScratchDir dir_;
  std::string content_;
  std::vector<int64_t> offsets_;
  int fd_ = -1;
};

TEST_F(EntryReaderTest, PiecesJoinToTheWholeAndStayBounded) {
  EntryInfo info;
  ASSERT_TRUE(read_entry_at(fd_, offsets_[1], &info).ok());
  EXPECT_EQ(info.path, "d/big");
  // The stored bytes follow the 80-byte header and the path, so for the five characters of "d/big"
  // they begin 85 bytes after the header.
  int64_t at = stored_offset(offsets_[1], info);
  std::vector<uint8_t> whole;
  ASSERT_TRUE(read_stored(fd_, at, info.stored_size, &whole).ok());
  EXPECT_EQ(std::string(whole.begin(), whole.end()), content_);
  // One byte more than the entry needs, filled with a known value, so that an overrun shows.
  std::vector<uint8_t> into(size_t(info.stored_size) + 1, 0xA5);
  ASSERT_TRUE(read_stored_into(fd_, at, info.stored_size, into.data()).ok());
  EXPECT_EQ(std::string(into.begin(), into.end() - 1), content_);
  EXPECT_EQ(into.back(), 0xA5);  // nothing past the n bytes
  // The entry has 100000 bytes, so a piece of 65536 takes at least two calls and 4095 leaves a
  // shorter last piece.
  for (size_t piece : {size_t(1), size_t(4095), size_t(65536), kStoredPiece}) {
    std::string joined;
    size_t largest = 0;
    ReadResult r = read_stored_pieces(
        fd_, at, info.stored_size,
        [&](const uint8_t *p, size_t n) {
          joined.append(reinterpret_cast<const char *>(p), n);
          largest = std::max(largest, n);
          return true;
        },
        piece);
    ASSERT_TRUE(r.ok()) << piece;
    EXPECT_EQ(joined, content_) << piece;
    EXPECT_LE(largest, piece);
  }
}

TEST_F(EntryReaderTest, Failures) {
  std::vector<uint8_t> out;
  // 1 << 20 bytes is more than the whole file holds.
  EXPECT_EQ(read_stored(fd_, offsets_[1], 1 << 20, &out).status, ReadStatus::ShortFile);
  int calls = 0;
  // The sink accepts the first piece and refuses the second. The 1000 bytes would make ten pieces,
  // so a count of 2 shows that no call follows a refusal.
  EXPECT_EQ(read_stored_pieces(
                fd_, 0, 1000, [&](const uint8_t *, size_t) { return ++calls < 2; }, 100)
                .status,
            ReadStatus::SinkStopped);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(read_stored(-1, 0, 10, &out).status, ReadStatus::ReadFailed);
  // Has room for the full size asked for, since the reader writes straight into the caller's
  // memory.
  std::vector<uint8_t> room(1 << 20);
  EXPECT_EQ(read_stored_into(fd_, offsets_[1], room.size(), room.data()).status,
            ReadStatus::ShortFile);
  EXPECT_EQ(read_stored_into(-1, 0, 10, room.data()).status, ReadStatus::ReadFailed);
  EntryInfo info;
  // One byte past a real header, the bytes no longer check as one.
  EXPECT_EQ(read_entry_at(fd_, offsets_[1] + 1, &info).status, ReadStatus::BadHeader);
  EXPECT_EQ(read_entry_at(fd_, offsets_.back(), &info).status, ReadStatus::BadHeader);  // marker
  EXPECT_EQ(read_entry_at(fd_, 1 << 30, &info).status, ReadStatus::BadHeader);
  // An empty read needs no bytes at all, even past the end.
  EXPECT_TRUE(read_stored(fd_, 1 << 30, 0, &out).ok());
}

TEST(EntryPath, Normalises) {
  struct Case {
    const char *in;
    const char *out;  // null: refused
    // Unlike the normaliser, the key is never refused: ".." parts stay in it as written.
    const char *key;  // the mount's key
  };
  // Empty and "." parts drop out, so "./a/./b/." becomes "a/b". A ".." part is refused even where
  // it could be resolved, as in "a/../b", but names that merely contain dots, such as "..." or
  // "..a", are kept.
  const Case cases[] = {
      {"a/b", "a/b", "a/b"},
      {"/a//b/", "a/b", "a/b"},
      {"./a/./b/.", "a/b", "a/b"},
      {"/", "", ""},
      {"", "", ""},
      {".", "", ""},
      {"a/../b", nullptr, "a/../b"},
      {"..", nullptr, ".."},
      {"a/..", nullptr, "a/.."},
      {"...", "...", "..."},
      {"a/.b", "a/.b", "a/.b"},
      {"..a/b..", "..a/b..", "..a/b.."},
  };
  for (const Case &c : cases) {
    // A refused path must leave the output as it was.
    std::string out = "unchanged";
    bool ok = normalize_entry_path(c.in, &out);
    EXPECT_EQ(ok, c.out != nullptr) << c.in;
    EXPECT_EQ(out, c.out ? c.out : "unchanged") << c.in;
    EXPECT_EQ(entry_path_key(c.in), c.key) << c.in;
  }
}

TEST(ScanStatus, EachFailureHasItsStatusAndTheWrapperItsMessage) {
  ScratchDir dir;
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    ScanStatus status;
  };
  FixtureOptions trailing;
  trailing.trailing = {1};
  FixtureOptions v4;
  v4.version = 4;
  FixtureOptions v9;
  v9.version = 9;
  FixtureOptions cut;
  cut.end = EndMarker::kOmitted;
  FixtureEntry lying = fixture_file("a", "abc");
  // The header claims 1000 stored bytes where three follow, so the next header would lie beyond
  // the end of the file.
  lying.info.stored_size = 1000;
  std::vector<FixtureEntry> one = {fixture_file("a", "abc")};
  const Case cases[] = {
      {"good", build_archive(one), ScanStatus::Ok},
      {"trailing", build_archive(one, trailing), ScanStatus::TrailingBytes},
      {"v4", build_archive(one, v4), ScanStatus::OldVersion},
      {"v9", build_archive(one, v9), ScanStatus::BadVersion},
      {"no marker", build_archive(one, cut), ScanStatus::CorruptHeader},
      {"lying size", build_archive({lying}), ScanStatus::CorruptHeader},
      {"not an archive", {'x', 'y'}, ScanStatus::NotArchive},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    ASSERT_TRUE(write_bytes_file(path, c.bytes));
    EntryIndex index;
    ScanResult r = scan_archive_file(path.c_str(), &index);
    EXPECT_EQ(r.status, c.status);
    // A failed scan leaves the index empty, even for "trailing", whose one entry is intact. This
    // is checked before scan_archive is given the same index.
    EXPECT_EQ(index.count(), r.ok() ? 1u : 0u);
    int version = 0;
    uint32_t param = 0;
    int64_t end = 0, marker = 0;
    std::string why = "untouched on success";
    testing::internal::CaptureStderr();
    EXPECT_EQ(scan_archive(path.c_str(), &version, &param, &end, &index, &marker, &why),
              r.ok() ? 0 : -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the caller prints
    // The wrapper's text must match the message built from the first scan's result, so both scans
    // have to fail alike.
    EXPECT_EQ(why, r.ok() ? "untouched on success" : scan_message(path.c_str(), r));
  }
  EntryIndex index;
  ScanResult missing = scan_archive_file(dir.file("missing").c_str(), &index);
  EXPECT_EQ(missing.status, ScanStatus::CannotOpen);
  EXPECT_EQ(missing.error, ENOENT);
}

}  // namespace
