// Selector matching, the modification-time filter, date parsing and permission strings.
#include "archive/select.h"

#include <cstring>
#include <ctime>

int selector_matches(const char *selector, const char *path) {
  size_t n = std::strlen(selector);
  while (n > 0 && selector[n - 1] == '/') n--;
  if (n == 0) return 1;
  if (std::strncmp(selector, path, n) != 0) return 0;
  // strncmp equal over n bytes means path has at least n bytes before any NUL.
  return path[n] == '\0' || path[n] == '/';
}

int path_selected(const char *path, const char *const *selectors, int count) {
  if (count == 0) return 1;
  for (int i = 0; i < count; i++)
    if (selector_matches(selectors[i], path)) return 1;
  return 0;
}

int time_filter_active(const TimeFilter *filter) {
  if (!filter) return 0;
  return filter->after >= 0 || filter->before >= 0 || filter->year != 0;
}

int time_filter_matches(const TimeFilter *filter, int64_t mtime) {
  if (!filter) return 1;
  if (filter->after >= 0 && mtime < filter->after) return 0;
  if (filter->before >= 0 && mtime > filter->before) return 0;
  if (filter->year != 0) {
    time_t t = time_t(mtime);
    struct tm tm;
    if (!gmtime_r(&t, &tm)) return 0;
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

}  // namespace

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
  if (len == 10 && end_of_day) s += 86399;
  *seconds = s;
  return 0;
}

void mode_string(int is_dir, uint32_t mode, char out[11]) {
  static const char kLetters[] = "rwxrwxrwx";
  out[0] = is_dir ? 'd' : '-';
  for (int i = 0; i < 9; i++) out[1 + i] = (mode & (0400u >> i)) ? kLetters[i] : '-';
  if (mode & 04000) out[3] = (mode & 0100) ? 's' : 'S';
  if (mode & 02000) out[6] = (mode & 0010) ? 's' : 'S';
  if (mode & 01000) out[9] = (mode & 0001) ? 't' : 'T';
  out[10] = '\0';
}
