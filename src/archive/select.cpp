// Selector matching, the modification-time filter, date parsing and permission strings.
#include "archive/select.h"

#include <fnmatch.h>

#include <cstring>
#include <ctime>
#include <string>

// Decides whether a path or a modification time passes a filter, turns date text into epoch
// seconds and renders mode bits as text. The functions share no state, so they can be called in
// any order. Filters answer 1 or 0, and a filter that is absent or unset lets everything through.
// The two date parsers accept the same layouts and return 0 or -1, storing a result only on
// success; both convert the computed time back into fields to refuse days that don't exist.
int selector_matches(const char *selector, const char *path) {
  size_t n = std::strlen(selector);
  while (n > 0 && selector[n - 1] == '/') n--;
  // An empty selector, or one made only of slashes, selects every path.
  if (n == 0) return 1;
  if (std::strncmp(selector, path, n) != 0) return 0;
  // strncmp equal over n bytes means path has at least n bytes before any NUL.
  return path[n] == '\0' || path[n] == '/';
}

int path_selected(const char *path, const char *const *selectors, int count) {
  // No selectors means no restriction; `selectors` isn't read in this case.
  if (count == 0) return 1;
  for (int i = 0; i < count; i++)
    if (selector_matches(selectors[i], path)) return 1;
  return 0;
}

int time_filter_active(const TimeFilter *filter) {
  if (!filter) return 0;
  // Zero is a real bound (the epoch itself), so the bounds are tested with >= 0, whereas the year
  // uses 0 for unset.
  return filter->after >= 0 || filter->before >= 0 || filter->year != 0;
}

int time_filter_matches(const TimeFilter *filter, int64_t mtime) {
  return time_filter_matches_in(filter, mtime, 0);
}

// The conditions that are set must all hold. Both bounds are inclusive, so an mtime equal to
// `after` or `before` passes.
int time_filter_matches_in(const TimeFilter *filter, int64_t mtime, int local) {
  if (!filter) return 1;
  if (filter->after >= 0 && mtime < filter->after) return 0;
  if (filter->before >= 0 && mtime > filter->before) return 0;
  if (filter->year != 0) {
    time_t t = time_t(mtime);
    struct tm tm;
    if (!(local ? localtime_r(&t, &tm) : gmtime_r(&t, &tm))) return 0;
    // Widened before adding 1900, because the tm_year of a far-off time could overflow an int.
    if (int64_t(tm.tm_year) + 1900 != filter->year) return 0;
  }
  return 1;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value of the digits starting at p; stops at the first non-digit.
int read_number(const char *p) {
  int v = 0;
  while (is_digit(*p)) v = v * 10 + (*p++ - '0');
  return v;
}

// The fields of "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS" in range; false when malformed.
bool date_fields(const char *text, struct tm *out, bool *day_only) {
  size_t len = std::strlen(text);
  // The length is settled first, which keeps the fixed indexes below inside the string.
  if (len != 10 && len != 19) return false;
  for (size_t i = 0; i < 10; i++) {
    bool ok = (i == 4 || i == 7) ? text[i] == '-' : is_digit(text[i]);
    if (!ok) return false;
  }
  if (len == 19) {
    if (text[10] != 'T' && text[10] != ' ') return false;
    for (size_t i = 11; i < 19; i++) {
      bool ok = (i == 13 || i == 16) ? text[i] == ':' : is_digit(text[i]);
      if (!ok) return false;
    }
  }
  struct tm tm = {};
  tm.tm_year = read_number(text) - 1900;
  tm.tm_mon = read_number(text + 5) - 1;
  tm.tm_mday = read_number(text + 8);
  if (len == 19) {
    tm.tm_hour = read_number(text + 11);
    tm.tm_min = read_number(text + 14);
    tm.tm_sec = read_number(text + 17);
  }
  // Fields hold only digits by now, so the time parts need no lower bound. A seconds value of 60
  // is refused.
  if (tm.tm_year < 70 || tm.tm_year > 9999 - 1900 || tm.tm_mon < 0 || tm.tm_mon > 11 ||
      tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    return false;
  *out = tm;
  *day_only = len == 10;
  return true;
}

}  // namespace

int parse_date_local(const char *text, int end_of_day, int64_t *seconds) {
  struct tm want;
  bool day_only = false;
  if (!date_fields(text, &want, &day_only)) return -1;
  // Set as wall-clock fields rather than by adding 86399 seconds, since a local day with a clock
  // change isn't 24 hours long.
  if (day_only && end_of_day) {
    want.tm_hour = 23;
    want.tm_min = 59;
    want.tm_sec = 59;
  }
  // mktime rewrites its argument, so `want` stays untouched for the comparison below.
  struct tm tm = want;
  tm.tm_isdst = -1;  // whichever applies on that day
  time_t t = mktime(&tm);
  if (t == time_t(-1)) return -1;
  // mktime normalises impossible days (Feb 30 -> Mar 1) and times a clock change skips.
  struct tm back;
  if (!localtime_r(&t, &back) || back.tm_year != want.tm_year || back.tm_mon != want.tm_mon ||
      back.tm_mday != want.tm_mday ||
      (!day_only && (back.tm_hour != want.tm_hour || back.tm_min != want.tm_min)))
    return -1;
  *seconds = int64_t(t);
  return 0;
}

int wildcard_selector_matches(const char *pattern, const char *path) {
  std::string p(pattern);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return 1;
  // fnmatch returns nonzero for an error as well as for no match, so both count as not selected.
  return fnmatch(p.c_str(), path, FNM_LEADING_DIR) == 0 ? 1 : 0;
}

int parse_date(const char *text, int end_of_day, int64_t *seconds) {
  size_t len = std::strlen(text);
  if (len != 10 && len != 19) return -1;
  for (size_t i = 0; i < 10; i++) {
    bool ok = (i == 4 || i == 7) ? text[i] == '-' : is_digit(text[i]);
    if (!ok) return -1;
  }
  if (len == 19) {
    if (text[10] != 'T' && text[10] != ' ') return -1;
    for (size_t i = 11; i < 19; i++) {
      bool ok = (i == 13 || i == 16) ? text[i] == ':' : is_digit(text[i]);
      if (!ok) return -1;
    }
  }

  int year = read_number(text), month = read_number(text + 5), day = read_number(text + 8);
  int hour = 0, minute = 0, second = 0;
  if (len == 19) {
    hour = read_number(text + 11);
    minute = read_number(text + 14);
    second = read_number(text + 17);
  }
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 ||
      minute > 59 || second > 59)
    return -1;

  struct tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  time_t t = timegm(&tm);
  if (t == time_t(-1)) return -1;

  // timegm normalises impossible days (Feb 30 -> Mar 1); the round trip refuses them.
  struct tm back;
  if (!gmtime_r(&t, &back)) return -1;
  if (back.tm_year != year - 1900 || back.tm_mon != month - 1 || back.tm_mday != day ||
      back.tm_hour != hour || back.tm_min != minute || back.tm_sec != second)
    return -1;

  int64_t s = int64_t(t);
  // A UTC day has 86400 seconds here, so "1970-01-01" gives 0, or 86399 with `end_of_day`.
  if (len == 10 && end_of_day) s += 86399;
  *seconds = s;
  return 0;
}

void mode_string(int is_dir, uint32_t mode, char out[11]) {
  static const char kLetters[] = "rwxrwxrwx";
  out[0] = is_dir ? 'd' : '-';
  // The mask moves from owner read (0400) down to others' execute (0001), one bit per letter.
  for (int i = 0; i < 9; i++) out[1 + i] = (mode & (0400u >> i)) ? kLetters[i] : '-';
  // The special bits share the execute positions; upper case shows that the execute bit is off. A
  // file with 04755 gives "-rwsr-xr-x", with 04655 "-rwSr-xr-x".
  if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) out[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) out[9] = (mode & 0001) ? 't' : 'T';
  out[10] = '\0';
}
