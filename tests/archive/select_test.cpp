// Selectors, the modification-time filter, date parsing and permission strings.
#include "archive/select.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// A selector matches its own path and whatever lies below it, cut at component boundaries: "a/b"
// takes "a/b/c" but not "a/bc". Trailing slashes are dropped first, so "a///" acts as "a" and
// "///" becomes the empty selector, which matches everything, even an empty path. A leading slash
// before a name is kept, so "/a" does not match "a".
TEST(Selector, MatchTable) {
  struct Case {
    const char *selector, *path;
    int result;
  };
  const Case cases[] = {
      {"a/b", "a/b", 1}, {"a/b/", "a/b", 1},  {"a/b", "a/b/c", 1}, {"a/b", "a/bc", 0},
      {"a", "ab", 0},    {"a///", "a/x", 1},  {"/", "x/y", 1},     {"", "x", 1},
      {"/a", "a", 0},    {"a/b/c", "a/b", 0}, {"a/b", "a", 0},     {"a/b", "a/b/", 1},
      {"///", "", 1},    {"a", "", 0},        {"a", "a//b", 1},    {"a/b", "A/b", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(selector_matches(c.selector, c.path), c.result)
        << '"' << c.selector << "\" vs \"" << c.path << '"';
}

TEST(Selector, PathSelectedByList) {
  const char *list[] = {"x", "docs/", "a/b"};
  // An empty list means no restriction. The count decides this, not the pointer: the next line
  // passes a real list with count 0 and still selects the path.
  EXPECT_EQ(path_selected("anything", nullptr, 0), 1);
  EXPECT_EQ(path_selected("anything", list, 0), 1);
  // A negative count selects nothing, unlike 0: "x" is the first item of the list and is refused
  // all the same.
  EXPECT_EQ(path_selected("x", list, -1), 0);
  EXPECT_EQ(path_selected("docs/readme", list, 3), 1);
  EXPECT_EQ(path_selected("a/b/c", list, 3), 1);
  EXPECT_EQ(path_selected("a/c", list, 3), 0);
  EXPECT_EQ(path_selected("a/b", list, 2), 0);  // only the first `count` are tried
}

// Both bounds are inclusive: with after = 100 and before = 200, the times 100 and 200 pass while
// 99 and 201 fail. A null filter is inactive and lets everything through.
TEST(TimeFilter, ActiveAndBounds) {
  EXPECT_EQ(time_filter_active(nullptr), 0);
  EXPECT_EQ(time_filter_matches(nullptr, -5), 1);

  // A default filter must accept even the extreme int64_t values, so an unset bound may not act as
  // a limit.
  TimeFilter none;
  EXPECT_EQ(time_filter_active(&none), 0);
  for (int64_t t : {INT64_MIN, int64_t(-1), int64_t(0), INT64_MAX})
    EXPECT_EQ(time_filter_matches(&none, t), 1) << t;

  TimeFilter f;
  f.after = 100;
  f.before = 200;
  EXPECT_EQ(time_filter_active(&f), 1);
  struct Case {
    int64_t mtime;
    int result;
  };
  for (Case c : {Case{99, 0}, Case{100, 1}, Case{150, 1}, Case{200, 1}, Case{201, 0}, Case{-1, 0},
                 Case{INT64_MIN, 0}, Case{INT64_MAX, 0}})
    EXPECT_EQ(time_filter_matches(&f, c.mtime), c.result) << c.mtime;

  TimeFilter only_before;
  // Zero is a real bound, not a mark for "unset": setting it makes the filter active, and it
  // rejects time 1.
  only_before.before = 0;
  EXPECT_EQ(time_filter_active(&only_before), 1);
  EXPECT_EQ(time_filter_matches(&only_before, -100), 1);  // signed comparison
  EXPECT_EQ(time_filter_matches(&only_before, 1), 0);

  TimeFilter only_after;
  only_after.after = 0;
  EXPECT_EQ(time_filter_active(&only_after), 1);
  EXPECT_EQ(time_filter_matches(&only_after, -1), 0);
}

// time_filter_matches takes the year in UTC. 2024 is a leap year, so it spans 366 * 86400 =
// 31622400 seconds, from 1704067200 up to but not including 1735689600.
TEST(TimeFilter, Year) {
  TimeFilter f;
  f.year = 2024;
  EXPECT_EQ(time_filter_active(&f), 1);
  EXPECT_EQ(time_filter_matches(&f, 1704067200), 1);  // 2024-01-01 00:00:00
  EXPECT_EQ(time_filter_matches(&f, 1704067199), 0);  // 2023-12-31 23:59:59
  EXPECT_EQ(time_filter_matches(&f, 1735689599), 1);  // 2024-12-31 23:59:59
  EXPECT_EQ(time_filter_matches(&f, 1735689600), 0);  // 2025
  EXPECT_EQ(time_filter_matches(&f, INT64_MAX), 0);   // no calendar time
  // Times before the epoch have a year too: -1 is the last second of 1969, and 0 already belongs
  // to 1970.
  TimeFilter old;
  old.year = 1969;
  EXPECT_EQ(time_filter_matches(&old, -1), 1);
  EXPECT_EQ(time_filter_matches(&old, 0), 0);
}

// end_of_day adds 86399 seconds to a bare date (1709251200 becomes 1709337599) and is ignored when
// the text gives a time, so 12:00:00 stays 1709294400. Fields have a fixed width, the separator is
// 'T' or one space, and trailing characters are refused. Dates before 1970 are refused as well,
// which leaves -1 free to mark refusal in the table.
TEST(ParseDate, Table) {
  struct Case {
    const char *text;
    int end_of_day;
    int64_t result;  // -1: refused
  };
  const Case cases[] = {
      {"2024-03-01", 0, 1709251200},
      {"2024-03-01", 1, 1709337599},
      {"2024-03-01T12:00:00", 1, 1709294400},
      {"2024-03-01 12:00:00", 0, 1709294400},
      {"2024-02-29", 0, 1709164800},
      {"1970-01-01", 0, 0},
      {"1970-01-01", 1, 86399},
      {"9999-12-31T23:59:59", 0, 253402300799},
      {"2023-02-29", 0, -1},
      {"2024-04-31", 0, -1},
      {"2024-13-01", 0, -1},
      {"2024-00-01", 0, -1},
      {"2024-01-00", 0, -1},
      {"2024-01-32", 0, -1},
      {"1969-12-31", 0, -1},
      {"2024-1-01", 0, -1},
      {"2024-03-01T24:00:00", 0, -1},
      {"2024-03-01T12:60:00", 0, -1},
      {"2024-03-01T12:00:60", 0, -1},
      {"2024/03/01", 0, -1},
      {"2024-03-01x12:00:00", 0, -1},
      {"2024-03-01T12-00-00", 0, -1},
      {"2024-03-01T1a:00:00", 0, -1},
      {"2024-03-0a", 0, -1},
      {"+024-03-01", 0, -1},
      {"2024-03-01 ", 0, -1},
      {"2024-03-01T12:00:000", 0, -1},
      {"", 0, -1},
  };
  for (const Case &c : cases) {
    // No row expects 777, so a value written during a refused parse would show.
    int64_t seconds = 777;
    int r = parse_date(c.text, c.end_of_day, &seconds);
    if (c.result < 0) {
      EXPECT_EQ(r, -1) << c.text;
      EXPECT_EQ(seconds, 777) << c.text;  // untouched
    } else {
      EXPECT_EQ(r, 0) << c.text;
      EXPECT_EQ(seconds, c.result) << c.text;
    }
  }
}

// The setuid, setgid and sticky bits replace the execute letter of their group: lower case when
// execute is also set (04755 gives "rws"), upper case when it is not (04644 gives "rwS").
TEST(ModeString, Table) {
  struct Case {
    int is_dir;
    uint32_t mode;
    const char *text;
  };
  const Case cases[] = {
      {0, 0755, "-rwxr-xr-x"},       {0, 04755, "-rwsr-xr-x"}, {0, 04644, "-rwSr--r--"},
      {0, 02640, "-rw-r-S---"},      {1, 01777, "drwxrwxrwt"}, {1, 01776, "drwxrwxrwT"},
      {1, 0, "d---------"},          {0, 02750, "-rwxr-s---"}, {0, 07000, "---S--S--T"},
      {0, 0100644, "-rw-r--r--"},  // file-type bits are ignored
      {0, 040755, "-rwxr-xr-x"},   // the letter comes from is_dir alone
      {0, 0xFFFFFFFF, "-rwsrwsrwt"}, {0, 0400, "-r--------"},  {0, 0001, "---------x"},
  };
  for (const Case &c : cases) {
    // One type letter, nine permission letters and the terminating NUL.
    char out[11];
    // The filler keeps stale zero bytes from standing in for a terminator that mode_string has to
    // write itself.
    std::memset(out, '#', sizeof out);
    mode_string(c.is_dir, c.mode, out);
    EXPECT_STREQ(out, c.text) << std::oct << c.mode;
  }
}

}  // namespace

namespace {

// In C++ source "a\\*b" is the pattern a\*b, whose escaped star matches just a literal '*'. '?'
// stands for one character, and '!' after '[' negates the set.
TEST(WildcardSelector, TarRulesForSlash) {
  struct Case {
    const char *pattern, *path;
    int match;
  } cases[] = {
      {"*.c", "main.c", 1},
      {"*.c", "src/lib/util.c", 1},  // '*' matches '/'
      {"src/*", "src/lib/util.c", 1},
      {"s?c/lib", "src/lib", 1},
      {"s?c/lib", "src/lib/util.c", 1},  // a matched directory selects what is below
      {"src/lib/", "src/lib/x", 1},      // trailing slashes ignored
      {"src/l", "src/lib", 0},           // a prefix is not a component
      {"lib/*", "src/lib/x", 0},         // anchored at the start
      {"[a-c]*", "b/x", 1},
      {"[!a-c]*", "b/x", 0},
      {"a\\*b", "a*b", 1},
      {"a\\*b", "axb", 0},
      {"plain", "plain", 1},
      {"plain", "plainer", 0},
      {"", "anything", 1},
      {"/", "anything", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(wildcard_selector_matches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
  // Without wildcard characters it is the plain selector.
  for (const char *path : {"d", "d/a", "dd", "d/a/b", "x/d"})
    EXPECT_EQ(wildcard_selector_matches("d", path), selector_matches("d", path)) << path;
}

// Local dates under a chosen zone; TZ is restored afterwards.
class LocalDates : public testing::Test {
 protected:
  void SetUp() override {
    const char *tz = std::getenv("TZ");
    // An unset TZ and an empty one mean different things to the C library, so a flag records which
    // it was instead of testing old_tz_ for emptiness.
    had_tz_ = tz != nullptr;
    // The text is copied because a later setenv may invalidate the pointer getenv returned.
    if (tz) old_tz_ = tz;
  }
  void TearDown() override {
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  static void zone(const char *tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so each change is followed by tzset.
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// POSIX zone strings count westward, so "JST-9" is nine hours ahead of UTC and its midnight comes
// 32400 seconds before UTC midnight. On 2024-03-10 the New York clock skips an hour: the day lasts
// 23 hours, so its end cannot be found by adding 86399 to its start.
TEST_F(LocalDates, ParseDateLocalFollowsTheZone) {
  struct Case {
    const char *tz, *text;
    int end_of_day;
    int rc;
    int64_t seconds;
  } cases[] = {
      {"UTC0", "2024-03-01", 0, 0, 1709251200},
      {"UTC0", "2024-03-01", 1, 0, 1709251200 + 86399},
      {"JST-9", "2024-03-01", 0, 0, 1709251200 - 9 * 3600},
      {"JST-9", "2024-03-01", 1, 0, 1709251200 - 9 * 3600 + 86399},
      {"JST-9", "2024-03-01T09:00:00", 0, 0, 1709251200},
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10", 1, 0, 1710129599},   // 23:59:59 EDT
      {"EST5EDT,M3.2.0,M11.1.0", "2024-03-10T02:30:00", 0, -1, 0},  // skipped by the clock
      {"JST-9", "2024-02-30", 0, -1, 0},
      {"JST-9", "2024-3-01", 0, -1, 0},
  };
  for (const Case &c : cases) {
    zone(c.tz);
    int64_t s = 0;
    EXPECT_EQ(parse_date_local(c.text, c.end_of_day, &s), c.rc) << c.tz << " " << c.text;
    // For a refused date the return code alone is compared.
    if (c.rc != 0) continue;
    EXPECT_EQ(s, c.seconds) << c.tz << " " << c.text;
  }
}

TEST_F(LocalDates, YearFilterInLocalTime) {
  zone("JST-9");
  TimeFilter f;
  f.year = 2024;
  const int64_t new_year_utc = 1704067200;  // 2024-01-01T00:00:00Z, 09:00 in Tokyo
  EXPECT_EQ(time_filter_matches_in(&f, new_year_utc - 3600, 1), 1);  // 08:00 local, 2024
  EXPECT_EQ(time_filter_matches_in(&f, new_year_utc - 3600, 0), 0);  // 23:00 UTC, 2023
  // The two-argument form stays on UTC even while TZ names another zone.
  EXPECT_EQ(time_filter_matches(&f, new_year_utc - 3600), 0);
  // Ten hours before the UTC new year is 23:00 in Tokyo, still 2023.
  EXPECT_EQ(time_filter_matches_in(&f, new_year_utc - 10 * 3600, 1), 0);
}

}  // namespace
