// tavix_stat run as a program over fixture archives: output, diagnostics and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ecc/code_table.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"

namespace {

// Runs the built tavix_stat on archives made in a scratch directory and compares its exit status,
// standard output and standard error. Expected tables are put together from kTitle, row() and
// literal summary lines. kSampleRows holds the rows of sample_entries() in the same order, so a
// change to one needs the same change in the other. The statuses expected are 0 for a finished
// table, 1 for missing arguments, 2 for an unusable path or a failed write, and 3 for a damaged
// archive.
const std::string kBin = TAVIX_STAT_BIN;

// An array rather than a pointer, so that sizeof kTitle - 1 is the length of the title line in the
// tests below.
const char kTitle[] =
    "path                                     type   original compressed     stored   comp%  "
    "lvl  poly   t   parity    ecc% mtime (UTC)\n";

// One row as the table's printf format lays it out.
std::string row(const std::string &path, const char *type, const char *original,
                const char *blob, const char *stored, const char *comp, unsigned level,
                const char *poly = "-", const char *t = "-", const char *parity = "-",
                const char *ecc = "-", const char *mtime = "2023-11-14 22:13:20 UTC") {
  // The widths are minimums, so a long path widens the row, but the whole line has to fit in 512
  // bytes or snprintf cuts it.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%-40s %-4s %10s %10s %10s %7s %4u %5s %3s %8s %7s %s\n",
                path.c_str(), type, original, blob, stored, comp, level, poly, t, parity, ecc,
                mtime);
  return buf;
}

// Falls back to the path as given when realpath fails. The program names archives by their
// resolved path, and the scratch directory may itself be reached through a link.
std::string canonical(const std::string &path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : path;
}

// Takes the arguments by value because the program's own path is put in front of them as argv[0].
ProgramResult run_stat(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return run_program(args);
}

// UINT64_MAX as the stored size means "use the size the code calls for". Any other value is
// written as it is, which lets a test build a header that disagrees with the formula. The stored
// bytes are filler and not real parity, which is enough because statistics come from the headers
// alone.
FixtureEntry ecc_file(const std::string &path, uint64_t blob, unsigned code_id,
                      uint64_t stored = UINT64_MAX) {
  const BchCode *code = bch_code_by_id(code_id);
  FixtureEntry e = fixture_file(path, std::string(blob, 'e'));
  e.info.flags = ENTRY_FLAG_ECC;
  e.info.code_id_lo = uint8_t(code_id);
  e.info.code_id_hi = uint8_t(code_id >> 8);
  e.info.stored_size = stored == UINT64_MAX ? bch_stored_size(blob, code) : stored;
  e.stored.assign(size_t(e.info.stored_size), 'p');
  return e;
}

// A small archive: a directory, files whose stored bytes are passed over in every way the
// walk has (short, longer than a read-through, longer than the stream buffer), an entry
// with parity and one named like an option.
std::vector<FixtureEntry> sample_entries() {
  // The order matters: tests pick rows by index, and the header damaged in CorruptHeaderMidArchive
  // is that of the fourth entry.
  std::vector<FixtureEntry> v;
  v.push_back(fixture_dir("docs"));
  FixtureEntry a = fixture_file("docs/a.txt", std::string(3000, 'a'));
  a.info.level = 6;
  // The entry keeps its original size of 3000 and claims a 1200-byte blob, so it shows 40.0%. The
  // stored bytes are cut to match the claim, or the next header would not be where the walk looks
  // for it.
  a.info.blob_size = a.info.stored_size = 1200;
  a.stored.resize(1200);
  v.push_back(a);
  v.push_back(fixture_file("docs/b.txt", std::string(5000, 'b')));
  v.push_back(fixture_file("docsx", std::string(70000, 'x')));
  v.push_back(ecc_file("data/blob.bin", 16, 1));
  v.push_back(fixture_file("-v", ""));
  return v;
}

const std::string kSampleRows[] = {
    row("docs", "dir", "0 B", "0 B", "0 B", "-", 0),
    row("docs/a.txt", "file", "2.9 KiB", "1.2 KiB", "1.2 KiB", "40.0%", 6),
    row("docs/b.txt", "file", "4.9 KiB", "4.9 KiB", "4.9 KiB", "100.0%", 0),
    row("docsx", "file", "68.4 KiB", "68.4 KiB", "68.4 KiB", "100.0%", 0),
    row("data/blob.bin", "file", "16 B", "16 B", "18 B", "112.5%", 0, "0001", "1", "14",
        "10.938%"),
    row("-v", "file", "0 B", "0 B", "0 B", "-", 0),
};

// Gives each test its own scratch directory, as googletest builds a new fixture object for every
// test.
class StatProgram : public testing::Test {
 protected:
  ScratchDir dir_;
  std::string write(const std::string &name, const std::vector<FixtureEntry> &entries,
                    const FixtureOptions &options = {}) {
    std::string path = dir_.file(name);
    // EXPECT and not ASSERT, because the fatal form returns without a value and cannot be used in
    // a function that returns a string.
    EXPECT_TRUE(write_archive_file(path, entries, options));
    return path;
  }
};

}  // namespace

// The usage text starts with argv[0], here the full path of the binary, while the other messages
// begin with the fixed name tavix_stat.
TEST_F(StatProgram, UsageWithoutArguments) {
  ProgramResult r = run_stat({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "usage: " + kBin +
                       " <path> [selector...]\n"
                       "  <path> may be an .tavix archive, an tavix_mount mount point, or a\n"
                       "  file or directory inside an tavix_mount mount.\n"
                       "  Selectors use tavix selector semantics (exact path, or a\n"
                       "  directory prefix where the next char must be '/').\n"
                       "  Statistics come from the entry headers only: nothing is\n"
                       "  decompressed.\n");
}

TEST_F(StatProgram, PathThatCannotBeStatted) {
  // A missing file and a missing parent directory give the same message.
  for (std::string path : {dir_.file("missing.tavix"), dir_.file("no/such/dir/a.tavix")}) {
    ProgramResult r = run_stat({path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tavix_stat: " + path + ": no such file or directory\n");
  }
}

// Text, a file shorter than the magic, an empty file and a directory all end in the same message,
// with status 2 and no title line.
TEST_F(StatProgram, NotAnArchiveOutsideAnyMount) {
  ASSERT_TRUE(write_bytes_file(dir_.file("text"), {'h', 'e', 'l', 'l', 'o'}));
  ASSERT_TRUE(write_bytes_file(dir_.file("short"), {'T', 'A', 'V'}));
  ASSERT_TRUE(write_bytes_file(dir_.file("empty"), {}));
  for (std::string path :
       {dir_.file("text"), dir_.file("short"), dir_.file("empty"), dir_.path()}) {
    ProgramResult r = run_stat({path});
    EXPECT_EQ(r.status, 2) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err, "tavix_stat: " + path +
                         ": not an .tavix archive and not inside an tavix_mount mount\n");
  }
}

TEST_F(StatProgram, MagicWithABadHeader) {
  // Once the four magic bytes match, a bad version or a header that stops short is a damaged
  // archive with status 3, not an unknown file with status 2.
  FixtureOptions v4, v6;
  v4.version = 4;
  v6.version = 6;
  std::string paths[] = {write("v4.tavix", {}, v4), write("v6.tavix", {}, v6),
                         dir_.file("magic-only.tavix")};
  ASSERT_TRUE(write_bytes_file(paths[2], {'T', 'A', 'V', 'X', 5, 0}));
  for (const std::string &path : paths) {
    ProgramResult r = run_stat({path});
    EXPECT_EQ(r.status, 3) << path;
    EXPECT_EQ(r.out, "") << path;
    EXPECT_EQ(r.err,
              "tavix_stat: " + canonical(path) + " is not an tavix archive (bad magic/version)\n");
  }
  // The messages name the archive by its canonical path.
  std::string link = dir_.file("link.tavix");
  // The program is given the link, yet the message has to name the file it points to.
  ASSERT_EQ(symlink(paths[0].c_str(), link.c_str()), 0);
  ProgramResult r = run_stat({link});
  EXPECT_EQ(r.err,
            "tavix_stat: " + canonical(paths[0]) + " is not an tavix archive (bad magic/version)\n");
}

// The sums can be checked by hand. Original sizes add up to 78016 bytes (76.2 KiB), blobs to 76216
// and stored bytes to 76218. That gives 76218 / 78016 = 97.7%, and 14 parity bits over 76216 * 8
// blob bits give 0.002%.
TEST_F(StatProgram, WholeArchive) {
  std::string path = write("sample.tavix", sample_entries());
  std::string expect = kTitle;
  for (const std::string &line : kSampleRows) expect += line;
  expect +=
      "6 entries (1 directories, 5 files)\n"
      "total uncompressed: 76.2 KiB, total compressed (blob): 74.4 KiB, total stored: 74.4 KiB\n"
      "overall compression: 97.7% (stored/original)\n"
      "total parity bits: 14, overall ECC overhead: 0.002%\n";
  ProgramResult r = run_stat({path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, expect);
}

TEST_F(StatProgram, EmptyArchive) {
  ProgramResult r = run_stat({write("empty.tavix", {})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kTitle) + "no entries in this archive\n");
}

TEST_F(StatProgram, Selectors) {
  std::string path = write("sample.tavix", sample_entries());
  // The numbers are indexes into kSampleRows. Rows come out in archive order whatever the order of
  // the selectors, so "data/blob.bin" followed by "docs/a.txt" gives rows 1 and 4. "docs" must not
  // take "docsx", which is row 3.
  struct Case {
    std::vector<std::string> selectors;
    std::vector<int> rows;
  } cases[] = {
      {{"docs"}, {0, 1, 2}},
      {{"docs/"}, {0, 1, 2}},
      {{"docsx", "-v"}, {3, 5}},
      {{"-v"}, {5}},
      {{"data/blob.bin", "docs/a.txt"}, {1, 4}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {path};
    args.insert(args.end(), c.selectors.begin(), c.selectors.end());
    ProgramResult r = run_stat(args);
    std::string rows;
    for (int i : c.rows) rows += kSampleRows[i];
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compares the title and all the rows expected, and the entry count below shows that no
    // further row followed them.
    EXPECT_EQ(r.out.substr(0, sizeof kTitle - 1 + rows.size()), kTitle + rows) << c.selectors[0];
    EXPECT_NE(r.out.find(std::to_string(c.rows.size()) + " entries ("), std::string::npos);
  }
  // "doc" begins "docs" but is not followed by a slash there, so it matches nothing. Finding no
  // match is not an error, and "-x" is read as a selector rather than an option.
  for (std::vector<std::string> none : {std::vector<std::string>{"doc"}, {"nothing", "-x"}}) {
    none.insert(none.begin(), path);
    ProgramResult r = run_stat(none);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kTitle) + "no entries match the given selector(s)\n");
  }
  // An empty archive with a selector: no match rather than no entries.
  ProgramResult r = run_stat({write("empty.tavix", {}), "docs"});
  EXPECT_EQ(r.out, std::string(kTitle) + "no entries match the given selector(s)\n");
}

// With zero original and blob bytes there is nothing to divide by, so the compression line and the
// overhead figure are left out and only the parity total is printed.
TEST_F(StatProgram, SummaryWithoutContent) {
  std::string path =
      write("dirs.tavix", {fixture_dir("a"), fixture_file("a/empty", ""), fixture_dir("b")});
  ProgramResult r = run_stat({path});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kTitle) + row("a", "dir", "0 B", "0 B", "0 B", "-", 0) +
                       row("a/empty", "file", "0 B", "0 B", "0 B", "-", 0) +
                       row("b", "dir", "0 B", "0 B", "0 B", "-", 0) +
                       "3 entries (2 directories, 1 files)\n"
                       "total uncompressed: 0 B, total compressed (blob): 0 B, total stored: 0 B\n"
                       "total parity bits: 0\n");
}

TEST_F(StatProgram, LongPathIsPrintedWhole) {
  std::string name = "a-directory-with-a-long-name/and-a-file-inside-it.txt";
  ProgramResult r = run_stat({write("long.tavix", {fixture_file(name, "12345")})});
  EXPECT_EQ(r.status, 0);
  // The name has 53 characters, more than the 40-character column, and the 6 added here cover "
  // file ".
  EXPECT_EQ(r.out.substr(sizeof kTitle - 1, name.size() + 6), name + " file ");
}

TEST_F(StatProgram, CorruptHeaderMidArchive) {
  std::vector<int64_t> offsets;
  std::vector<uint8_t> bytes = build_archive(sample_entries(), {}, &offsets);
  // One flipped bit is enough for the header to be refused. The three rows before it have been
  // printed and stay, and neither a fourth row nor a summary follows.
  bytes[size_t(offsets[3]) + 10] ^= 0x01;  // original_size of the fourth entry
  std::string path = dir_.file("corrupt.tavix");
  ASSERT_TRUE(write_bytes_file(path, bytes));
  ProgramResult r = run_stat({path});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, kTitle + kSampleRows[0] + kSampleRows[1] + kSampleRows[2]);
  EXPECT_EQ(r.err, "tavix_stat: truncated or corrupt entry header\n");
}

TEST_F(StatProgram, ArchiveThatEndsEarly) {
  // The last entry claims more stored bytes than the file holds: the seek succeeds and the
  // next header read comes up short, through a read-through skip and a real seek alike.
  for (uint64_t claimed : {uint64_t(1000), uint64_t(1) << 40}) {
    FixtureEntry e = fixture_file("big", std::string(10, 'z'));
    e.info.stored_size = claimed;
    FixtureOptions no_marker;
    no_marker.end = EndMarker::kOmitted;
    ProgramResult r = run_stat({write("short.tavix", {fixture_dir("d"), e}, no_marker)});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tavix_stat: truncated or corrupt entry header\n");
    // rfind with position 0 tests whether the output starts with the given text.
    EXPECT_EQ(r.out.rfind(kTitle + row("d", "dir", "0 B", "0 B", "0 B", "-", 0), 0), 0u);
    // The title and two rows make three lines, so no summary was printed over an incomplete
    // archive.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3);
  }
  // Every entry intact, but no end marker.
  FixtureOptions no_marker;
  // Rows for all the entries are right, but without the marker the end cannot be told from a cut,
  // so the run fails and prints no totals.
  no_marker.end = EndMarker::kOmitted;
  ProgramResult r = run_stat({write("nomarker.tavix", sample_entries(), no_marker)});
  EXPECT_EQ(r.status, 3);
  std::string rows = kTitle;
  for (const std::string &line : kSampleRows) rows += line;
  EXPECT_EQ(r.out, rows);
  EXPECT_EQ(r.err, "tavix_stat: truncated or corrupt entry header\n");
}

TEST_F(StatProgram, StoredSizeBeyondAnyForwardSeek) {
  // 2^63 is one more than a signed 64-bit file offset can hold, so the skip itself fails. That has
  // its own message, unlike the 1 TiB claim above, where the seek works and the next header is
  // missing.
  for (uint64_t stored : {uint64_t(1) << 63, UINT64_MAX}) {
    FixtureEntry e = fixture_file("huge", "");
    e.info.stored_size = stored;
    ProgramResult r = run_stat({write("huge.tavix", {e, fixture_file("after", "x")})});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "tavix_stat: truncated archive\n");
    // The row of the entry is printed before the seek; nothing after it.
    EXPECT_EQ(r.out.find(kTitle + std::string("huge ")), 0u) << r.out;
    EXPECT_EQ(r.out.find("after"), std::string::npos);
  }
}

TEST_F(StatProgram, SparseArchiveOfHugeEntries) {
  // Three entries of 1 TiB each over holes, walked by seeking alone.
  const uint64_t tib = uint64_t(1) << 40;
  std::string path = dir_.file("sparse.tavix");
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> head = encode_archive_header(0);
  std::fwrite(head.data(), 1, head.size(), f);
  for (int i = 0; i < 3; i++) {
    FixtureEntry e = fixture_file("part" + std::to_string(i), "");
    e.info.original_size = e.info.blob_size = e.info.stored_size = tib;
    std::vector<uint8_t> h = encode_entry_header(e.info);
    std::fwrite(h.data(), 1, h.size(), f);
    // Seeking past the end and writing there leaves a hole, so each part takes up almost no disk
    // space although the file appears larger than 3 TiB.
    ASSERT_EQ(fseeko(f, off_t(tib), SEEK_CUR), 0);
  }
  // The literal holds two zero bytes, the written one and its terminator, and both go out as the
  // end marker. Writing them also extends the file over the last hole.
  std::fwrite("\0", 1, 2, f);
  // Closing flushes the stream, and the program started next would otherwise find an incomplete
  // file.
  ASSERT_EQ(std::fclose(f), 0);
  ProgramResult r = run_stat({path});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kTitle) +
                       row("part0", "file", "1.0 TiB", "1.0 TiB", "1.0 TiB", "100.0%", 0) +
                       row("part1", "file", "1.0 TiB", "1.0 TiB", "1.0 TiB", "100.0%", 0) +
                       row("part2", "file", "1.0 TiB", "1.0 TiB", "1.0 TiB", "100.0%", 0) +
                       "3 entries (0 directories, 3 files)\n"
                       "total uncompressed: 3.0 TiB, total compressed (blob): 3.0 TiB, total "
                       "stored: 3.0 TiB\n"
                       "overall compression: 100.0% (stored/original)\n"
                       "total parity bits: 0, overall ECC overhead: 0.000%\n");
  unlink(path.c_str());
}

TEST_F(StatProgram, StoredSizeWarningPrecedesItsRow) {
  // For a 16-byte blob with 14 parity bits the formula gives 16 + 2 = 18 stored bytes, and the
  // header claims 20.
  std::string path = write("warn.tavix", {fixture_dir("d"), ecc_file("d/x", 16, 1, 20),
                                          fixture_file("d/y", "y")});
  std::string merged = dir_.file("merged.txt");
  RunOptions both_to_file;
  both_to_file.stdout_path = merged;
  // With both streams in one file their order can be seen. The row for "d" has to be written out
  // before the warning, and the row for "d/x" after it.
  both_to_file.merge = true;
  ProgramResult r = run_program({kBin, path}, both_to_file);
  EXPECT_EQ(r.status, 0);
  std::string text = slurp_file(merged);
  std::string expect_head =
      kTitle + row("d", "dir", "0 B", "0 B", "0 B", "-", 0) +
      "tavix_stat: warning: d/x: stored size 20 != 18 expected for BCH poly 0001 (blob 16); "
      "parity figures use the formula\n" +
      row("d/x", "file", "16 B", "16 B", "20 B", "125.0%", 0, "0001", "1", "14", "10.938%") +
      row("d/y", "file", "1 B", "1 B", "1 B", "100.0%", 0);
  // comp% uses the claimed size, 20 / 16 = 125.0%, while the parity columns still follow the
  // formula. The overall overhead counts both blobs: 14 / (17 * 8) = 10.294%.
  EXPECT_EQ(text.substr(0, expect_head.size()), expect_head);
  EXPECT_NE(text.find("total parity bits: 14, overall ECC overhead: 10.294%\n"),
            std::string::npos)
      << text;
}

TEST_F(StatProgram, WriteErrorOnStandardOutput) {
  // Every write to /dev/full fails with "no space left", which gives a write error without filling
  // a disk. Systems without the device skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  RunOptions to_full;
  to_full.stdout_path = "/dev/full";
  ProgramResult r = run_program({kBin, write("sample.tavix", sample_entries())}, to_full);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "tavix_stat: write error: No space left on device\n");
  // A damaged archive keeps its own status and message.
  FixtureOptions no_marker;
  no_marker.end = EndMarker::kOmitted;
  // Here the output fails and the end marker is missing as well. The archive error decides the
  // status, and no write error is added to standard error.
  r = run_program({kBin, write("nomarker.tavix", sample_entries(), no_marker)}, to_full);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "tavix_stat: truncated or corrupt entry header\n");
}
