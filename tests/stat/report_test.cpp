// The statistics table: size and time cells, the printf-free cell formatters against
// snprintf, rows and the summary lines.
#include "stat/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "stat/cell_format.h"

namespace {

// Checks the text of the statistics table in two ways: against literal strings, and against
// snprintf or strftime over many generated values. Small wrappers give each formatter a local
// buffer and return a std::string, so a mismatch prints both texts. The generators have fixed
// seeds, so a failing value comes back on the next run. Row and summary tests capture standard
// output around the report calls, and rows printed with the same StatTotals add up in it.
std::string human(uint64_t v) {
  char buf[32];
  return format_human_size(v, buf, sizeof buf);
}

std::string utc(int64_t s) {
  char buf[32];
  return format_utc_time(s, buf, sizeof buf);
}

// The size cell as its definition states it, through snprintf.
std::string human_reference(uint64_t value) {
  // There is no unit for plain bytes, so after n divisions the unit is units[n - 1].
  static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
  char buf[32];
  double figure = double(value);
  if (figure < 1024.0) {
    std::snprintf(buf, sizeof buf, "%llu B", (unsigned long long)value);
    return buf;
  }
  // The unit is chosen before rounding, and division stops at TiB. 1048575 is divided once to
  // 1023.999, which is below 1024, so it prints as "1024.0 KiB" and not "1.0 MiB".
  int steps = 0;
  do {
    figure *= 1.0 / 1024.0;
    steps++;
  } while (figure >= 1024.0 && steps < 4);
  std::snprintf(buf, sizeof buf, "%.1f %s", figure, units[steps - 1]);
  return buf;
}

// The size handed to the formatter is separate from the real buffer, so a test can ask for a short
// cell. It must not exceed 400, which still leaves room for the 301 integer digits of 1e300.
std::string fixed(double v, int decimals, const char *suffix = "%", size_t size = 400) {
  char buf[400];
  cell_fixed(buf, size, v, decimals, suffix);
  return buf;
}

std::string fixed_reference(double v, int decimals, const char *suffix = "%",
                            size_t size = 400) {
  char buf[400];
  std::snprintf(buf, size, "%.*f%s", decimals, v, suffix);
  return buf;
}

// Flags, level and code id keep their EntryInfo defaults, which print as a plain file at level 0
// without parity. A test sets just the fields it is about.
EntryInfo make_entry(const std::string &path, uint64_t original, uint64_t blob,
                     uint64_t stored) {
  EntryInfo e;
  e.path = path;
  e.original_size = original;
  e.blob_size = blob;
  e.stored_size = stored;
  e.mtime = 1700000000;
  return e;
}

// The row is both printed and added to totals, so calls that share one StatTotals build up the
// sums checked later.
std::string row_of(const EntryInfo &e, StatTotals *totals) {
  testing::internal::CaptureStdout();
  report_entry(&e, totals);
  return testing::internal::GetCapturedStdout();
}

}  // namespace

// The upper cases show the cap at TiB: 2^50 stays "1024.0 TiB". UINT64_MAX becomes 2^64 as a
// double, and 2^64 / 2^40 is 16777216.
TEST(FormatHumanSize, Table) {
  struct Case {
    uint64_t value;
    const char *text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25 exactly: half to even
      {1536, "1.5 KiB"},
      {1792, "1.8 KiB"},  // 1.75 exactly: half to even
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {uint64_t(1) << 30, "1.0 GiB"},
      {uint64_t(1) << 40, "1.0 TiB"},
      {uint64_t(1) << 50, "1024.0 TiB"},
      {UINT64_MAX, "16777216.0 TiB"},
  };
  for (const Case &c : cases) EXPECT_EQ(human(c.value), c.text) << c.value;
}

TEST(FormatHumanSize, MatchesSnprintfOverManyValues) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; i++) {
    // The random shift spreads the values over all bit lengths. Without it nearly every value
    // would be huge and land in TiB.
    uint64_t v = rng() >> (rng() % 64);
    ASSERT_EQ(human(v), human_reference(v)) << v;
  }
  // Walks both sides of each power of two, where the unit or the digit count can change. A
  // negative d wraps when cast to unsigned, and the addition wraps back, so 1024 with d = -3 gives
  // 1021.
  for (int shift = 10; shift < 64; shift++)
    for (int64_t d = -3; d <= 3; d++) {
      uint64_t v = (uint64_t(1) << shift) + uint64_t(d);
      ASSERT_EQ(human(v), human_reference(v)) << v;
    }
}

TEST(FormatHumanSize, CutToTheBuffer) {
  // Room for five characters and the terminator. 123456 / 1024 is 120.56, so the full text "120.6
  // KiB" is cut to "120.6".
  char buf[6];
  EXPECT_STREQ(format_human_size(1048575, buf, sizeof buf), "1024.");
  EXPECT_STREQ(format_human_size(123456, buf, sizeof buf), "120.6");
  // The one byte has to become the terminator. It starts as 'x' so that a formatter writing
  // nothing would be noticed.
  char one[1] = {'x'};
  EXPECT_STREQ(format_human_size(5, one, sizeof one), "");
}

// Covers a second before the epoch, the leap day of a century year divisible by 400, and the last
// second of a four-digit year with the one after it.
TEST(FormatUtcTime, Values) {
  EXPECT_EQ(utc(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(utc(1700000000), "2023-11-14 22:13:20 UTC");
  EXPECT_EQ(utc(-1), "1969-12-31 23:59:59 UTC");
  EXPECT_EQ(utc(951782400), "2000-02-29 00:00:00 UTC");
  EXPECT_EQ(utc(253402300799), "9999-12-31 23:59:59 UTC");
  // Years beyond 9999 are not cut by the 32-byte cell.
  EXPECT_EQ(utc(253402300800), "10000-01-01 00:00:00 UTC");
  // A year that does not fit the calendar's int cannot be converted.
  EXPECT_EQ(utc(INT64_MAX), "-");
  EXPECT_EQ(utc(INT64_MIN), "-");
}

TEST(FormatUtcTime, MatchesGmtimeOverManyValues) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 100000; i++) {
    // Gives about 11000 years on either side of 1970, so negative years and five-digit years are
    // compared too. These years still fit an int, so gmtime_r must succeed.
    int64_t s = int64_t(rng() % 700000000000ULL) - 350000000000LL;
    time_t t = time_t(s);
    std::tm tm;
    char expect[64];
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    std::strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S UTC", &tm);
    ASSERT_EQ(utc(s), expect) << s;
  }
}

TEST(CellFixed, MatchesSnprintf) {
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int decimals = 1; decimals <= 3; decimals++) {
    // Exact halves (dyadic values), ratios of sizes, and values of every magnitude.
    for (int k = 0; k < 20000; k++) {
      // Eighths are exact in binary, so some are true ties: 0.25 at one decimal, 0.125 at two.
      // snprintf settles those half to even.
      double halves = double(k) / 8.0;
      ASSERT_EQ(fixed(halves, decimals), fixed_reference(halves, decimals)) << halves;
      // Equals (2k + 1) / 16, which always has four decimals ending in 5 and so is a tie at three
      // decimals. For k = 0 it is 0.0625, which must give 0.062.
      double tie3 = double(k * 2 + 1) * 125.0 / 2000.0;
      ASSERT_EQ(fixed(tie3, decimals), fixed_reference(tie3, decimals)) << tie3;
    }
    for (int i = 0; i < 100000; i++) {
      // Setting the low bit of the divisor keeps it from being zero.
      double ratio = double(rng() >> (rng() % 64)) / double((rng() >> (rng() % 64)) | 1) * 100.0;
      ASSERT_EQ(fixed(ratio, decimals), fixed_reference(ratio, decimals)) << ratio;
      // Scales by powers of two from -70 to 69, from values that round to zero up to values beyond
      // 64 bits.
      double any = std::ldexp(unit(rng), int(rng() % 140) - 70);
      ASSERT_EQ(fixed(any, decimals), fixed_reference(any, decimals)) << any;
    }
  }
  // A tie again: 10.9375 goes up to the even digit 8, while 1.25 below goes down to the even digit
  // 2.
  EXPECT_EQ(fixed(10.9375, 3), "10.938%");
  EXPECT_EQ(fixed(1.25, 1), "1.2%");
  EXPECT_EQ(fixed(1e300, 1), fixed_reference(1e300, 1));  // beyond the exact range
  EXPECT_EQ(fixed(1844674407370955161600.0, 1, "%", 16), "184467440737095");
}

TEST(CellFormat, IntegersAndHex) {
  char buf[24];
  cell_u64(buf, sizeof buf, 0);
  EXPECT_STREQ(buf, "0");
  cell_u64(buf, sizeof buf, UINT64_MAX);
  EXPECT_STREQ(buf, "18446744073709551615");
  // An eight-byte cell keeps the first seven of the twenty digits, so a cut number looks like a
  // smaller one.
  cell_u64(buf, 8, UINT64_MAX);
  EXPECT_STREQ(buf, "1844674");
  cell_hex4(buf, sizeof buf, 7);
  EXPECT_STREQ(buf, "0007");
  cell_hex4(buf, sizeof buf, 0xbeef);
  EXPECT_STREQ(buf, "beef");
}

TEST(ReportTable, TitleLine) {
  testing::internal::CaptureStdout();
  report_header();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "path                                     type   original compressed     stored   "
            "comp%  lvl  poly   t   parity    ecc% mtime (UTC)\n");
}

// The three rows share one StatTotals, so the sums at the end depend on all of them, for example 0
// + 3000 + 16 = 3016 original bytes.
TEST(ReportTable, RowsAndTotals) {
  StatTotals totals;
  EntryInfo dir = make_entry("docs", 0, 0, 0);
  dir.flags = ENTRY_FLAG_DIR;
  EXPECT_EQ(row_of(dir, &totals),
            "docs                                     dir         0 B        0 B        0 B"
            "       -    0     -   -        -       - 2023-11-14 22:13:20 UTC\n");

  EntryInfo file = make_entry("docs/notes.txt", 3000, 1200, 1200);
  file.level = 6;
  file.mtime = 0;
  EXPECT_EQ(row_of(file, &totals),
            "docs/notes.txt                           file    2.9 KiB    1.2 KiB    1.2 KiB"
            "   40.0%    6     -   -        -       - 1970-01-01 00:00:00 UTC\n");

  // The 16-byte blob has 14 parity bits, which take 2 bytes and make 18 stored. comp% is 18 / 16 =
  // 112.5%, and ecc% is 14 / 128 bits = 10.9375%, shown as 10.938%.
  EntryInfo ecc = make_entry("data/random.bin", 16, 16, 18);
  ecc.flags = ENTRY_FLAG_ECC;
  ecc.code_id_lo = 1;
  EXPECT_EQ(row_of(ecc, &totals),
            "data/random.bin                          file       16 B       16 B       18 B"
            "  112.5%    0  0001   1       14 10.938% 2023-11-14 22:13:20 UTC\n");

  EXPECT_EQ(totals.row_count, 3u);
  EXPECT_EQ(totals.dir_count, 1u);
  EXPECT_EQ(totals.file_count, 2u);
  EXPECT_EQ(totals.original_total, 3016u);
  EXPECT_EQ(totals.blob_total, 1216u);
  EXPECT_EQ(totals.stored_total, 1218u);
  EXPECT_EQ(totals.parity_total, 14u);
}

// The 40-character path column is a minimum width. A longer path pushes the rest of the row to the
// right.
TEST(ReportTable, LongPathIsPrintedWhole) {
  StatTotals totals;
  std::string path(100, 'p');
  path += "/end";
  std::string row = row_of(make_entry(path, 5, 5, 5), &totals);
  EXPECT_EQ(row, path +
                     " file        5 B        5 B        5 B  100.0%    0     -   -        -"
                     "       - 2023-11-14 22:13:20 UTC\n");
  // Exactly 40 characters still takes the column without padding.
  std::string forty(40, 'q');
  EXPECT_EQ(row_of(make_entry(forty, 5, 5, 5), &totals).substr(0, 46), forty + " file ");
}

// The 14-character size cells exceed their 10-character columns and shift the row, and a time that
// cannot be converted prints as "-".
TEST(ReportTable, WideCellsAreCutNotOverrun) {
  StatTotals totals;
  EntryInfo e = make_entry("x", 1, UINT64_MAX, UINT64_MAX);
  e.level = 9;
  e.mtime = INT64_MAX;
  // comp% of 2^64 against 1 is 25 characters; its 16-byte cell keeps 15 of them.
  EXPECT_EQ(row_of(e, &totals),
            "x                                        file        1 B 16777216.0 TiB 16777216.0 "
            "TiB 184467440737095    9     -   -        -       - -\n");
}

TEST(ReportSummary, Lines) {
  // The initialisers follow the StatTotals order: rows, directories, files, original, blob and
  // stored bytes, parity bits. In the first case the overhead is 14 / (1216 * 8) = 0.144%.
  struct Case {
    StatTotals totals;
    const char *text;
  } cases[] = {
      {{3, 1, 2, 3016, 1216, 1218, 14},
       "3 entries (1 directories, 2 files)\n"
       "total uncompressed: 2.9 KiB, total compressed (blob): 1.2 KiB, total stored: 1.2 KiB\n"
       "overall compression: 40.4% (stored/original)\n"
       "total parity bits: 14, overall ECC overhead: 0.144%\n"},
      // No error correction anywhere: the overhead line is still there.
      {{1, 0, 1, 2048, 1024, 1024, 0},
       "1 entries (0 directories, 1 files)\n"
       "total uncompressed: 2.0 KiB, total compressed (blob): 1.0 KiB, total stored: 1.0 KiB\n"
       "overall compression: 50.0% (stored/original)\n"
       "total parity bits: 0, overall ECC overhead: 0.000%\n"},
      // Only empty files and directories: no compression line, parity total alone.
      {{2, 1, 1, 0, 0, 0, 0},
       "2 entries (1 directories, 1 files)\n"
       "total uncompressed: 0 B, total compressed (blob): 0 B, total stored: 0 B\n"
       "total parity bits: 0\n"},
      // Empty blobs with parity: stored bytes but no blob bytes.
      {{1, 0, 1, 0, 0, 1, 7},
       "1 entries (0 directories, 1 files)\n"
       "total uncompressed: 0 B, total compressed (blob): 0 B, total stored: 1 B\n"
       "total parity bits: 7\n"},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    report_summary(&c.totals);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
    // With at least one row, report_finish prints just what report_summary prints. They differ for
    // zero rows, checked after the loop.
    testing::internal::CaptureStdout();
    report_finish(&c.totals);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
  }
  StatTotals none;
  testing::internal::CaptureStdout();
  report_finish(&none);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no entries in this archive\n");
}
