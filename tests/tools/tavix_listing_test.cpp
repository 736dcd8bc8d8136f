// tavix -l's forms: local time unless --utc (the date filters follow), human sizes, the totals
// line, and --json objects checked by a JSON parser.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

// Splits at newlines as getline does: the newline that ends the last line adds no empty element,
// so the size is the number of lines printed, and empty output gives an empty vector.
std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// 2024-01-01T00:00:00Z is 09:00 in Tokyo: "late" is still 2023 in UTC, already 2024 there.
constexpr int64_t kNewYear = 1704067200;

// Each test gets its own scratch directory with a fresh a.tavix in it; tests that need other
// entries write further archives beside it.
class TavixListing : public testing::Test {
 protected:
  void SetUp() override {
    // The three times straddle both midnights. In UTC they are 14:00 and 23:00 on 31 December and
    // 01:00 on 1 January; nine hours ahead they are 23:00 on 31 December, then 08:00 and 10:00 on
    // 1 January. Only "late" changes its year with the zone, so it shows which clock a filter
    // used.
    ASSERT_TRUE(write_archive_file(
        dir_.file("a.tavix"),
        {fixture_file("early", "e", kNewYear - 10 * 3600),
         fixture_file("late", "l", kNewYear - 3600), fixture_file("next", "n", kNewYear + 3600)}));
  }
  // A POSIX TZ string counts hours west of Greenwich, so "JST-9" is nine hours ahead of UTC. It
  // spells out the offset itself and needs no time zone database on the machine.
  ProgramResult list(const std::string &args, const char *tz = "JST-9") {
    return run_shell_in(dir_.path(), std::string("TZ=") + tz + " " + kTavix + " -l " + args);
  }
  ScratchDir dir_;
};

TEST_F(TavixListing, LocalTimeUnlessUtcAndTheFiltersFollow) {
  EXPECT_EQ(list("a.tavix").out,
            "-rw-r--r--            1 2023-12-31 23:00:00 early\n"
            "-rw-r--r--            1 2024-01-01 08:00:00 late\n"
            "-rw-r--r--            1 2024-01-01 10:00:00 next\n");
  std::string utc =
      "-rw-r--r--            1 2023-12-31 14:00:00 early\n"
      "-rw-r--r--            1 2023-12-31 23:00:00 late\n"
      "-rw-r--r--            1 2024-01-01 01:00:00 next\n";
  EXPECT_EQ(list("--utc a.tavix").out, utc);
  EXPECT_EQ(list("a.tavix", "UTC0").out, utc);
  // The bounds are inclusive. A bare date given to --before covers its whole day: with --utc,
  // "late" at 23:00 on 2023-12-31 still passes. In the last case --after names the very second of
  // "late", 08:00:00 local, and keeps it.
  struct Case {
    const char *args;
    std::vector<std::string> names;
  } cases[] = {
      {"--year 2024 a.tavix", {"late", "next"}},
      {"--year 2024 --utc a.tavix", {"next"}},
      {"--after 2024-01-01 a.tavix", {"late", "next"}},
      {"--after 2024-01-01 --utc a.tavix", {"next"}},  // --utc may follow the dates
      {"--utc --before 2023-12-31 a.tavix", {"early", "late"}},
      {"--before 2023-12-31 a.tavix", {"early"}},
      {"--after 2024-01-01T08:00:00 --before 2024-01-01T09:59:59 a.tavix", {"late"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ProgramResult r = list(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    // The name starts at column 44: 10 characters of mode, a space, 12 of size, a space, 19 of
    // date and time, a space. A shorter line makes substr throw, which fails the test.
    for (const std::string &l : lines(r.out)) names.push_back(l.substr(44));
    EXPECT_EQ(names, c.names);
  }
  // A day the calendar lacks is a usage error, not rolled over into March.
  EXPECT_EQ(list("--after 2024-02-30 a.tavix").status, 1);
  // Times before 1970 are times too.
  ASSERT_TRUE(write_archive_file(dir_.file("old.tavix"), {fixture_file("moon", "m", -14182940),
                                                          fixture_file("now", "n", kNewYear)}));
  ProgramResult y = list("--year 1969 --utc old.tavix");
  EXPECT_EQ(y.status, 0) << y.err;
  EXPECT_EQ(y.out, "-rw-r--r--            1 1969-07-20 20:17:40 moon\n");
  EXPECT_EQ(list("--year 0999 old.tavix").out, "");
  // --utc belongs to the listing; -t refuses it.
  EXPECT_EQ(run_shell_in(dir_.path(), kTavix + " -t --utc a.tavix").status, 1);
}

TEST_F(TavixListing, HumanSizesAndTotals) {
  // Sizes round up, never down: 1025 is just over 1.0K and shows as 1.1K. The decimal is dropped
  // from ten on, judged after rounding, so 10239 (9.999K) is already 10K. Likewise 1048575 would
  // round to 1024K and moves up a unit to 1.0M.
  struct Case {
    uint64_t size;
    const char *shown;
  } cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1.0K"},
      {1025, "1.1K"},
      {1536, "1.5K"},
      {10239, "10K"},
      {10240, "10K"},
      {10241, "11K"},
      {1048575, "1.0M"},
      {1048576, "1.0M"},
      {uint64_t(5) << 30, "5.0G"},
      {(uint64_t(1) << 40) - 1, "1.0T"},
  };
  // The directory comes first, so the line for cases[i] is got[i + 1].
  std::vector<FixtureEntry> entries = {fixture_dir("d")};
  for (const Case &c : cases) {
    // -l reads headers only: the sizes may claim what they like.
    FixtureEntry e = fixture_file("d/" + std::to_string(c.size), "x");
    // Only the claimed size changes; the content stays the single byte "x", which is why the
    // totals below count 12 stored bytes for 12 files.
    e.info.original_size = c.size;
    entries.push_back(e);
  }
  ASSERT_TRUE(write_archive_file(dir_.file("sizes.tavix"), entries));
  ProgramResult r = list("-h --totals sizes.tavix");
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got = lines(r.out);
  // One line for the directory and one for the totals, besides the files.
  ASSERT_EQ(got.size(), std::size(cases) + 2);
  EXPECT_EQ(got[0].substr(0, 24), "drwxr-xr-x            0 ");
  uint64_t total = 0;
  for (size_t i = 0; i < std::size(cases); i++) {
    char want[32];
    // The size column with the space on either side: 14 characters from column 10, right after the
    // mode. Comparing the spaces too catches a value that is misaligned or too wide.
    std::snprintf(want, sizeof want, " %12s ", cases[i].shown);
    EXPECT_EQ(got[i + 1].substr(10, 14), want) << cases[i].size;
    total += cases[i].size;
  }
  // The sum is one byte short of 1T plus 5G and some small sizes, about 1.005T, hence 1.1T.
  EXPECT_EQ(got.back(),
            "13 entries (1 directories, 12 files): 1.1T bytes, 12 stored");  // rounded up
  // Without -h the same total is printed exactly, in bytes.
  EXPECT_EQ(lines(list("--totals sizes.tavix").out).back(),
            "13 entries (1 directories, 12 files): " + std::to_string(total) + " bytes, 12 stored");
  // Without --totals the listing is one line per entry, as it always was.
  EXPECT_EQ(lines(list("sizes.tavix").out).size(), std::size(cases) + 1);
}

TEST_F(TavixListing, JsonObjectsWithEveryHeaderField) {
  if (run_shell_in(dir_.path(), "command -v python3").status != 0)
    GTEST_SKIP() << "python3 is needed to parse the JSON";
  std::string crafted;
  // The path holds each control byte from 1 to 0x1f, then a quote, a backslash, DEL, a C1 control
  // in valid UTF-8 (c2 9b), a byte that is never valid UTF-8 (ff) and a plain accented letter.
  // Because of the ff the path cannot be a JSON string unchanged, so path_hex must carry the exact
  // bytes.
  for (int c = 1; c < 0x20; c++) crafted.push_back(char(c));
  crafted += "\"\\\x7f\xc2\x9b\xff/caf\xc3\xa9";
  FixtureEntry f = fixture_file(crafted, "abc", kNewYear);
  // Set-uid plus 0751, without file type bits: "mode_word" must show it as it is, while "mode"
  // adds the regular file type, giving 0o104751.
  f.info.mode = 04751;
  f.info.blob_crc16 = 0x1234;
  // All 32 bytes differ (the largest is 31 * 7 = 217), so a digest printed in the wrong order or
  // cut short is noticed.
  for (int i = 0; i < 32; i++) f.info.digest[i] = uint8_t(i * 7);
  ASSERT_TRUE(write_archive_file(dir_.file("j.tavix"), {fixture_dir("d", 5), f}));
  ProgramResult r = list("--json j.tavix");
  ASSERT_EQ(r.status, 0) << r.err;
  // Two entries and the summary object, which the script unpacks as d, f and s.
  EXPECT_EQ(lines(r.out).size(), 3u);
  put_file(dir_.file("out.json"), r.out, 0644, 0);
  // The script builds the expected path from its own byte literal, so the parsed JSON is compared
  // with the bytes and not with tavix's escaping. The doubled backslashes leave the escapes for
  // Python to read.
  put_file(dir_.file("check.py"),
           "import json, sys\n"
           "rows = [json.loads(l) for l in open('out.json', encoding='utf-8')]\n"
           "d, f, s = rows\n"
           "want = bytes(range(1, 32)) + b'\"\\\\\\x7f\\xc2\\x9b\\xff/caf\\xc3\\xa9'\n"
           "assert bytes.fromhex(f['path_hex']) == want, f\n"
           "assert f['path'] == want.decode('utf-8', 'replace'), f['path']\n"
           "assert 'path_hex' not in d and d['path'] == 'd' and d['type'] == 'directory'\n"
           "assert d['mtime'] == 5 and d['mode'] == 0o40755 and d['flags'] == 2\n"
           "assert f['type'] == 'file' and f['mode'] == 0o104751 and f['mode_word'] == 0o4751\n"
           "assert f['permissions'] == '-rwsr-x--x'\n"
           "assert (f['size'], f['stored_size'], f['blob_size']) == (3, 3, 3)\n"
           "assert f['level'] == 0 and f['ecc'] is False and f['code_id'] == 0\n"
           "assert f['blob_crc16'] == 0x1234 and f['header_offset'] == 16 + 80 + 1\n"
           "assert f['sha256'] == ''.join('%02x' % (i * 7) for i in range(32))\n"
           "assert f['mtime'] == 1704067200 and f['mtime_text'] == '2024-01-01T09:00:00+09:00'\n"
           "assert s == {'type': 'summary', 'entries': 2, 'directories': 1, 'files': 1,\n"
           "             'size': 3, 'stored_size': 3, 'salvaged': False}, s\n",
           0644, 0);
  // A failed assert or a line that is not JSON ends Python with a nonzero status, so this one
  // check covers the whole script.
  ProgramResult check = run_shell_in(dir_.path(), "python3 check.py");
  EXPECT_EQ(check.status, 0) << check.err << r.out;
  // Nothing in the output a terminal would act on.
  for (unsigned char c : r.out) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7f)) << int(c);

  // An entry tavix wrote carries its path's check in the stored word; "mode" is still stat's.
  put_file(dir_.file("plain"), "p", 0640, kNewYear);
  ASSERT_EQ(run_shell_in(dir_.path(), kTavix + " -c p.tavix plain").status, 0);
  put_file(dir_.file("out.json"), list("--json p.tavix").out, 0644, 0);
  // The first line is the entry, the second the summary. The permission bits sit in the low part
  // of mode_word and the check above bit 16, so the two are tested apart.
  ProgramResult written =
      run_shell_in(dir_.path(),
                   "python3 -c \"import json; r = json.loads(open('out.json').readline()); "
                   "assert r['mode'] == 0o100640 and r['mode_word'] >> 16 != 0 and "
                   "r['mode_word'] & 0o7777 == 0o640, r\"");
  EXPECT_EQ(written.status, 0) << written.err;
}

}  // namespace
