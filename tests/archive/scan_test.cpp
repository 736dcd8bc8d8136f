// The strict archive scan, copy_bytes and open_temp_near.
#include "archive/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/le.h"
#include "archive/temp_names.h"
#include "support/archive_builder.h"

namespace {

// Checks the archive scan, byte copying and temporary file creation against real files in a
// scratch directory. The scan tests build an archive image with the fixture builder, sometimes
// damage it at an offset the builder reported, write it out and compare status, message, offsets
// and index with that layout. This struct gathers the outputs of one path-based scan, with -1
// defaults that differ from a valid offset or version. The last test runs the path scan and the
// callback scan over the same bytes and expects them to agree.
struct ScanResult {
  int rc = 0;
  int version = -1;
  uint32_t param = 0;
  int64_t end_offset = -1, marker_offset = -1;
  EntryIndex index;
  std::string err;
};

// The scan's message in r.err; it prints nothing itself.
void run_scan(const std::string &path, ScanResult *r) {
  // Stderr is captured around the call so that a scan which printed its message, as well as
  // returning it, fails the test. The result comes in by pointer so that a test can fill the index
  // beforehand and see what the scan does to it.
  testing::internal::CaptureStderr();
  r->rc = scan_archive(path.c_str(), &r->version, &r->param, &r->end_offset, &r->index,
                       &r->marker_offset, &r->err);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

ScanResult scan(const std::string &path) {
  ScanResult r;
  run_scan(path, &r);
  return r;
}

// Scan and temp file messages end with a newline, so expected texts are written without it and
// completed here.
std::string msg(const std::string &text) { return text + "\n"; }

// After a failure inside the entries the index holds no array at all.
void expect_empty_index(const EntryIndex &index) {
  // Count alone would also be zero for a cleared index that kept its storage; a capacity of zero
  // shows that the storage was given up too.
  EXPECT_EQ(index.count(), 0u);
  EXPECT_EQ(index.capacity(), 0u);
}

// The mix covers a directory, a small file, a file without content and a larger blob. Tests rely
// on this order: index 1 is "docs/a.txt", index 2 is "docs/empty" and index 3 is "b".
std::vector<FixtureEntry> sample_entries() {
  std::vector<FixtureEntry> e;
  e.push_back(fixture_dir("docs"));
  e.push_back(fixture_file("docs/a.txt", "hello, world"));
  e.push_back(fixture_file("docs/empty", ""));
  e.push_back(fixture_file("b", std::string(5000, 'b')));
  return e;
}

TEST(Scan, EmptyArchive) {
  ScratchDir dir;
  std::string path = dir.file("empty.tavix");
  FixtureOptions opt;
  opt.archive_param = 0xCAFEF00D;
  ASSERT_TRUE(write_archive_file(path, {}, opt));
  ScanResult r = scan(path);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.version, 5);
  EXPECT_EQ(r.param, 0xCAFEF00Du);
  // With no entries the marker follows the 16-byte archive header directly, and its two bytes put
  // the end at 18.
  EXPECT_EQ(r.marker_offset, 16);
  EXPECT_EQ(r.end_offset, 18);
  expect_empty_index(r.index);
}

TEST(Scan, ListsEveryEntryWithOffsetsAndSpans) {
  ScratchDir dir;
  std::string path = dir.file("a.tavix");
  std::vector<FixtureEntry> entries = sample_entries();
  std::vector<int64_t> offsets;
  ASSERT_TRUE(write_archive_file(path, entries, {}, &offsets));

  ScanResult r;
  // Whatever the caller's index held is replaced.
  r.index.items.resize(3);
  r.index.items[0].path = "stale";
  // Calls run_scan rather than scan, because scan starts from a fresh result and would lose the
  // stale items.
  run_scan(path, &r);
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.index.count(), entries.size());
  // Four entries already give the full first allocation of 64 slots; IndexGrowsByDoubling follows
  // the later steps.
  EXPECT_EQ(r.index.capacity(), 64u);
  for (size_t i = 0; i < entries.size(); i++) {
    const EntryIndexItem &it = r.index.items[i];
    EXPECT_EQ(it.path, entries[i].info.path);
    EXPECT_EQ(it.header_offset, offsets[i]);
    // The builder reports one offset more than there are entries, the last being the marker's, so
    // i + 1 is valid for the final entry too. A span covers header, path and stored bytes.
    EXPECT_EQ(int64_t(it.span), offsets[i + 1] - offsets[i]);  // entries are contiguous
    EXPECT_EQ(it.is_dir, i == 0 ? 1 : 0);
  }
  EXPECT_EQ(r.marker_offset, offsets.back());
  EXPECT_EQ(r.end_offset, offsets.back() + 2);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The end offset must equal the file size, which is how a strict scan knows that nothing follows
  // the marker.
  EXPECT_EQ(r.end_offset, st.st_size);

  free_entry_index(&r.index);
  expect_empty_index(r.index);
}

TEST(Scan, FailuresBehindTheArchiveHeader) {
  ScratchDir dir;
  const std::string corrupt_or_truncated = " is truncated or has a corrupt entry header";
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    std::string message;  // appended to the path
  };
  std::vector<Case> cases;
  std::vector<int64_t> offs;
  const std::vector<uint8_t> good = build_archive(sample_entries(), {}, &offs);

  FixtureOptions trailing;
  trailing.trailing = {0};
  cases.push_back({"one byte after the marker", build_archive(sample_entries(), trailing),
                   " has trailing bytes after the end marker"});
  // A hundred bytes are more than the 80 fixed bytes of an entry header, so there is enough data
  // here to be taken for another entry if the scan went on past the marker.
  trailing.trailing.assign(100, 'z');
  cases.push_back({"a header's worth after the marker", build_archive(sample_entries(), trailing),
                   " has trailing bytes after the end marker"});
  // A second marker behind the first is still trailing data.
  trailing.trailing = {0, 0};
  cases.push_back({"two markers", build_archive(sample_entries(), trailing),
                   " has trailing bytes after the end marker"});

  FixtureOptions omitted;
  omitted.end = EndMarker::kOmitted;
  cases.push_back(
      {"no end marker", build_archive(sample_entries(), omitted), corrupt_or_truncated});
  FixtureOptions bad_marker;
  bad_marker.end = EndMarker::kCorrupt;
  cases.push_back(
      {"corrupt end marker", build_archive(sample_entries(), bad_marker), corrupt_or_truncated});

  // Leaves 40 of the 80 fixed header bytes of the third entry, after two complete entries have
  // been scanned.
  std::vector<uint8_t> in_header(good.begin(), good.begin() + offs[2] + 40);
  cases.push_back({"ends inside a header", in_header, corrupt_or_truncated});
  // The path starts 80 bytes into an entry, so a cut at 82 keeps the whole fixed header but just
  // two of the ten bytes of "docs/empty".
  std::vector<uint8_t> in_path(good.begin(), good.begin() + offs[2] + 82);
  cases.push_back({"ends inside a path", in_path, corrupt_or_truncated});
  // offs[4] is the marker's offset, which is also where the blob of "b" ends. Cutting ten bytes
  // before it removes the marker and the blob's tail while every entry header stays intact.
  std::vector<uint8_t> in_blob(good.begin(), good.begin() + offs[4] - 10);
  cases.push_back({"last blob cut short", in_blob, corrupt_or_truncated});
  std::vector<uint8_t> crc = good;
  // Flips one bit inside the fixed 80 bytes of "docs/a.txt", leaving its path and blob as they
  // were.
  crc[size_t(offs[1]) + 20] ^= 1;
  cases.push_back({"header CRC of the second entry", crc, corrupt_or_truncated});
  std::vector<uint8_t> unsafe = good;
  unsafe[size_t(offs[1]) + 80] = '/';  // "/ocs/a.txt": not covered by the CRC, refused by rule
  cases.push_back({"absolute path", unsafe, corrupt_or_truncated});

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("bad.tavix");
    ASSERT_TRUE(write_bytes_file(path, c.bytes));
    ScanResult r = scan(path);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, msg(path + c.message));
    // The archive header was read successfully before the entries failed, so the version is still
    // reported.
    EXPECT_EQ(r.version, 5);
    expect_empty_index(r.index);
  }
}

// The sizes cover values that do not fit a signed 64-bit offset and values that fit until the
// entry's position is added. For INT64_MAX - 100, the data of "docs/a.txt" starts at 190 or later
// (16 + 80 + 4 for the header and "docs", then 80 + 10), so the sum passes INT64_MAX. The scan has
// to notice this without computing a wrapped offset, and its message is the shorter " is
// truncated".
TEST(Scan, StoredSizeBeyondAnyOffsetIsTruncation) {
  ScratchDir dir;
  for (uint64_t size :
       {uint64_t(1) << 63, ~uint64_t(0), uint64_t(INT64_MAX), uint64_t(INT64_MAX) - 100}) {
    SCOPED_TRACE(size);
    std::vector<FixtureEntry> entries = sample_entries();
    entries[1].info.stored_size = size;
    std::string path = dir.file("huge.tavix");
    ASSERT_TRUE(write_archive_file(path, entries));
    ScanResult r = scan(path);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, msg(path + " is truncated"));
    expect_empty_index(r.index);
  }
}

// A file rejected at its archive header fails before the index is touched, so the caller's items
// survive. This differs from a failure among the entries, which leaves the index empty.
TEST(Scan, ArchiveHeaderProblemsLeaveTheIndexAlone) {
  ScratchDir dir;
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    int version;
    std::string message;
  };
  std::vector<uint8_t> magic = build_archive({});
  magic[0] = 't';
  FixtureOptions v4, v6;
  v4.version = 4;
  v6.version = 6;
  // A readable header with another version reports that version along with the error. Wrong magic,
  // or a file too short for the 16-byte header, gives -1 and one shared message.
  const Case cases[] = {
      {"v4", build_archive({}, v4), 4,
       " is an TAVX v4 archive, which predates the CRC16 migration (v5); re-create it with "
       "tavix -c -- it cannot be read by this version"},
      {"v6", build_archive({}, v6), 6,
       " is an TAVX archive of unsupported version 6 (this version reads v5 only)"},
      {"bad magic", magic, -1, " is not an tavix archive (bad magic/version)"},
      {"short file", {'T', 'A', 'V', 'X', 5}, -1, " is not an tavix archive (bad magic/version)"},
      {"empty file", {}, -1, " is not an tavix archive (bad magic/version)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("h.tavix");
    ASSERT_TRUE(write_bytes_file(path, c.bytes));
    ScanResult r;
    r.index.items.resize(2);
    r.index.items[1].path = "kept";
    run_scan(path, &r);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, msg(path + c.message));
    EXPECT_EQ(r.version, c.version);
    ASSERT_EQ(r.index.count(), 2u);
    EXPECT_EQ(r.index.items[1].path, "kept");
  }
}

TEST(Scan, CannotOpen) {
  ScratchDir dir;
  std::string path = dir.file("missing.tavix");
  ScanResult r = scan(path);
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, msg("cannot open " + path + ": " + std::strerror(ENOENT)));
}

TEST(Scan, IndexGrowsByDoubling) {
  ScratchDir dir;
  struct Case {
    size_t entries;
    uint64_t capacity;
  };
  // The pairs sit on both sides of each growth step: 64 entries fill the first allocation exactly
  // and must not grow it, while the 65th doubles it to 128 and the 129th to 256.
  for (Case c : {Case{1, 64}, Case{64, 64}, Case{65, 128}, Case{128, 128}, Case{129, 256}}) {
    std::vector<FixtureEntry> entries;
    for (size_t i = 0; i < c.entries; i++)
      entries.push_back(fixture_file("f" + std::to_string(i), std::to_string(i)));
    std::string path = dir.file("many.tavix");
    ASSERT_TRUE(write_archive_file(path, entries));
    ScanResult r = scan(path);
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.index.count(), c.entries);
    EXPECT_EQ(r.index.capacity(), c.capacity) << c.entries << " entries";
    EXPECT_EQ(r.index.items.back().path, "f" + std::to_string(c.entries - 1));
  }
}

// Each entry claims about a terabyte, yet the file holds little more than its headers, so a scan
// that read through the blobs would take far too long. It also takes offsets well past 32 bits.
TEST(Scan, SparseArchiveOfTerabyteEntriesIsWalkedBySeeking) {
  ScratchDir dir;
  std::string path = dir.file("sparse.tavix");
  FilePtr f(std::fopen(path.c_str(), "wb"));
  ASSERT_TRUE(f);
  ASSERT_EQ(write_archive_header(f.get(), 1, ARCHIVE_VERSION), 16u);
  const uint64_t tb = uint64_t(1) << 40;
  const int kEntries = 4;
  std::vector<int64_t> offsets;
  for (int i = 0; i < kEntries; i++) {
    EntryInfo e;
    e.path = "big" + std::to_string(i);
    e.original_size = e.blob_size = e.stored_size = tb + uint64_t(i);
    // The offset is taken before the header is written, since the index records where an entry's
    // header starts.
    offsets.push_back(ftello(f.get()));
    ASSERT_EQ(write_entry_header(f.get(), &e), 0);
    // The blob is a hole: move past it and write the next header there.
    ASSERT_EQ(fseeko(f.get(), off_t(e.stored_size), SEEK_CUR), 0);
  }
  int64_t marker = ftello(f.get());
  // Writing the marker behind the last hole also gives the file its full length; seeking alone
  // does not extend it.
  ASSERT_EQ(std::fwrite("\0\0", 1, 2, f.get()), 2u);
  // release() hands the stream over so that it is not closed a second time by its owner. Closing
  // flushes the buffered marker, so a refused write at this offset can first show up here.
  if (std::fclose(f.release()) != 0) GTEST_SKIP() << "file system refuses multi-terabyte files";

  ScanResult r = scan(path);
  ASSERT_EQ(r.rc, 0) << r.err;
  ASSERT_EQ(r.index.count(), uint64_t(kEntries));
  for (int i = 0; i < kEntries; i++) {
    EXPECT_EQ(r.index.items[i].header_offset, offsets[i]);
    // The path "big0" has four bytes and the fixed header 80, so entry 0 spans 2^40 + 84 bytes and
    // entry 3 spans 2^40 + 87.
    EXPECT_EQ(r.index.items[i].span, tb + uint64_t(i) + 4 + 80);
  }
  EXPECT_EQ(r.marker_offset, marker);
  EXPECT_EQ(r.end_offset, marker + 2);
}

// Two temporary files, the source holding `content`.
struct StreamPair {
  FilePtr from{std::tmpfile()}, to{std::tmpfile()};
  explicit StreamPair(const std::string &content) {
    std::fwrite(content.data(), 1, content.size(), from.get());
    // Puts the source back at its first byte, and makes the switch from writing to reading that
    // stdio requires on one stream.
    std::rewind(from.get());
  }
  // Reads the destination from its start whatever its position, and leaves it at the end of the
  // file.
  std::string copied() {
    std::fflush(to.get());
    std::rewind(to.get());
    std::string out;
    // An int keeps EOF apart from the byte 0xFF, which the test content contains.
    int c;
    while ((c = std::fgetc(to.get())) != EOF) out.push_back(char(c));
    return out;
  }
};

TEST(CopyBytes, Cases) {
  std::string content(200000, '\0');
  // The i / 256 term keeps neighbouring 256-byte blocks from being equal: byte 0 is 0, while byte
  // 256 is 1792 + 1, which truncates to 1.
  for (size_t i = 0; i < content.size(); i++) content[i] = char(i * 7 + i / 256);

  {
    SCOPED_TRACE("n = 0 touches nothing");
    // Null streams are acceptable for a zero length, so copy_bytes has to return before using
    // either of them.
    EXPECT_EQ(copy_bytes(nullptr, nullptr, 0), 0);
    StreamPair s(content);
    EXPECT_EQ(copy_bytes(s.from.get(), s.to.get(), 0), 0);
    EXPECT_EQ(ftello(s.from.get()), 0);
    EXPECT_EQ(s.copied(), "");
  }
  // The lengths lie just below, at and just above 65536, and the last one, 199000, runs from
  // offset 1000 exactly to the end of the source.
  for (uint64_t n : {uint64_t(1), uint64_t(65535), uint64_t(65536), uint64_t(65537),
                     uint64_t(content.size() - 1000)}) {
    SCOPED_TRACE(n);
    StreamPair s(content);
    // Starting at 1000 shows that the copy begins at the stream's current position and does not
    // rewind.
    ASSERT_EQ(fseeko(s.from.get(), 1000, SEEK_SET), 0);
    EXPECT_EQ(copy_bytes(s.from.get(), s.to.get(), n), 0);
    EXPECT_EQ(ftello(s.from.get()), int64_t(1000 + n));  // reads no further than asked
    EXPECT_EQ(s.copied(), content.substr(1000, n));
  }
  {
    SCOPED_TRACE("source shorter than n");
    StreamPair s(content);
    EXPECT_EQ(copy_bytes(s.from.get(), s.to.get(), content.size() + 1), -1);
    // The call fails, but the 200000 bytes that did exist have reached the destination; a failed
    // copy leaves partial output behind.
    EXPECT_EQ(s.copied(), content);
  }
  {
    SCOPED_TRACE("destination full");
    StreamPair s(content);
    FilePtr full(std::fopen("/dev/full", "wb"));
    ASSERT_TRUE(full);
    // Every write to /dev/full fails for lack of space, but with buffering the 1000 bytes could
    // wait in memory and the copy would seem to succeed. setvbuf has to come before any other
    // operation on the stream.
    std::setvbuf(full.get(), nullptr, _IONBF, 0);
    EXPECT_EQ(copy_bytes(s.from.get(), full.get(), 1000), -1);
  }
}

// The name is <dir>/.tavix-tmp-PID-TAG- followed by six characters.
void expect_temp_name(const std::string &made, const std::string &dir) {
  // The prefix is computed for the name "archive.tavix", so callers must have opened their temp
  // file for a target of that name.
  std::string prefix = dir + "/" + temp_prefix_for("archive.tavix");
  EXPECT_EQ(prefix.find(dir + "/.tavix-tmp-" + std::to_string(getpid()) + "-"), 0u) << prefix;
  // The size must hold before the substr calls below, as substr throws when its start lies past
  // the end of the string.
  ASSERT_EQ(made.size(), prefix.size() + 6) << made;
  EXPECT_EQ(made.substr(0, prefix.size()), prefix);
  EXPECT_NE(made.substr(prefix.size()), "XXXXXX");
}

TEST(TempFile, CreatedBesideTheTargetAndReadWrite) {
  ScratchDir dir;
  std::string made;
  FilePtr f = open_temp_near(dir.file("archive.tavix").c_str(), &made);
  ASSERT_TRUE(f);
  expect_temp_name(made, dir.path());
  struct stat st;
  // Looking the file up by name shows that it is still linked in the directory, not just open.
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_GE(std::fputs("data", f.get()), 0);
  std::rewind(f.get());
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f.get()), 4u);
  EXPECT_STREQ(buf, "data");

  // A second one gets a name of its own.
  std::string other;
  FilePtr g = open_temp_near(dir.file("archive.tavix").c_str(), &other);
  ASSERT_TRUE(g);
  EXPECT_NE(other, made);
}

TEST(TempFile, BareTargetUsesTheCurrentDirectory) {
  ScratchDir dir;
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string made;
  FilePtr f = open_temp_near("archive.tavix", &made);
  // The working directory belongs to the whole process, so it is restored before any check that
  // could leave the test early and strand later tests in the scratch directory.
  EXPECT_EQ(chdir(old), 0);
  ASSERT_TRUE(f);
  expect_temp_name(made, ".");
  struct stat st;
  // The returned name starts with "./", relative to a directory that is no longer current; those
  // two characters are dropped and the scratch path is put in front.
  EXPECT_EQ(stat((dir.path() + "/" + made.substr(2)).c_str(), &st), 0);
}

TEST(TempFile, FailureNamesTheTemplate) {
  ScratchDir dir;
  std::string target = dir.file("no-such-dir/archive.tavix");
  // The preset value shows that a failed call leaves the output name alone.
  std::string made = "unchanged", why;
  testing::internal::CaptureStderr();
  FilePtr f = open_temp_near(target.c_str(), &made, &why);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the caller prints
  EXPECT_FALSE(f);
  EXPECT_EQ(made, "unchanged");
  // The message shows a fixed template without process id or tag, so its text can be compared
  // exactly.
  EXPECT_EQ(why, msg("cannot create temp file " + dir.file("no-such-dir") +
                     "/.tavix-tmp-XXXXXX: " + std::strerror(ENOENT)));
}

}  // namespace

namespace {

// The streaming scan reads the same entries and fails the same way as the file scan, from a
// stream left anywhere; before a failure it has visited exactly the entries in front of it.
TEST(ScanStream, VisitsWhatTheFileScanLists) {
  ScratchDir dir;
  std::vector<int64_t> offs;
  const std::vector<uint8_t> good = build_archive(sample_entries(), {}, &offs);
  FixtureOptions trailing;
  trailing.trailing = {0};
  std::vector<uint8_t> crc = good;
  // Damages the third header, so the callback has run for entries 0 and 1 when the scan stops.
  crc[size_t(offs[2]) + 20] ^= 1;
  struct Case {
    const char *name;
    std::vector<uint8_t> bytes;
    ScanStatus status;
    size_t visited;
  } cases[] = {
      {"good", good, ScanStatus::Ok, 4},
      {"trailing byte", build_archive(sample_entries(), trailing), ScanStatus::TrailingBytes, 4},
      {"third header corrupt", crc, ScanStatus::CorruptHeader, 2},
      // Visited before its bytes were found missing: the end marker is not where it should be.
      {"last blob cut short", std::vector<uint8_t>(good.begin(), good.begin() + offs[4] - 10),
       ScanStatus::CorruptHeader, 4},
      {"not an archive", std::vector<uint8_t>(100, 'x'), ScanStatus::NotArchive, 0},
  };
  // Small stored bytes are skipped by reading through the stream, large ones by seeking: a
  // truncated large entry ends the same way as a truncated small one.
  std::vector<FixtureEntry> big_entries = sample_entries();
  // Just the last blob changes, so the first four entry offsets are the same as in the small
  // archive and the checks against offs hold for both.
  big_entries[3] = fixture_file("b", std::string(100000, 'b'));
  std::vector<int64_t> big_offs;
  const std::vector<uint8_t> big = build_archive(big_entries, {}, &big_offs);
  // Confirms that the blob is stored at its full 100000 bytes, behind 80 header bytes and a
  // one-byte path; were it smaller, the large-entry cases would not exercise a large skip.
  ASSERT_EQ(big_offs[4] - big_offs[3], 100000 + 80 + 1);
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"large entry", big, ScanStatus::Ok, 4});
  all.push_back({"large entry cut short",
                 std::vector<uint8_t>(big.begin(), big.begin() + big_offs[4] - 10),
                 ScanStatus::CorruptHeader, 4});
  for (const Case &c : all) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file("a.tavix");
    ASSERT_TRUE(write_bytes_file(path, c.bytes));
    // The leading :: in the calls below selects the library's result type, since the bare name
    // would mean the struct at the top of this namespace.
    EntryIndex index;
    ::ScanResult by_name = scan_archive_file(path.c_str(), &index);
    FilePtr f(std::fopen(path.c_str(), "rb"));
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fseek(f.get(), 37, SEEK_SET), 0);  // wherever a caller left it
    std::vector<std::pair<int64_t, std::string>> seen;
    ::ScanResult streamed = scan_archive_stream(
        f.get(), [&](const EntryInfo &info, int64_t at) { seen.emplace_back(at, info.path); });
    EXPECT_EQ(streamed.status, c.status);
    EXPECT_EQ(by_name.status, c.status);
    // Compared for failed scans as well, so both forms must report the same end offset and
    // parameter even when they stop early.
    EXPECT_EQ(streamed.end_offset, by_name.end_offset);
    EXPECT_EQ(streamed.archive_param, by_name.archive_param);
    ASSERT_EQ(seen.size(), c.visited);
    for (size_t i = 0; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].first, offs[i]);  // the offsets before the fourth entry's bytes agree
      EXPECT_EQ(seen[i].second, sample_entries()[i].info.path);
    }
    // The index is compared for successful scans alone, because a failure among the entries leaves
    // it empty although the callback has already seen some of them.
    if (c.status == ScanStatus::Ok) {
      ASSERT_EQ(index.count(), seen.size());
      for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(index.items[i].header_offset, seen[i].first);
      EXPECT_EQ(streamed.end_offset, int64_t(c.bytes.size()));
    }
  }
}

}  // namespace
