// The statistics table: title line, rows built from fixed-size cells, closing lines,
// and the size and time formatters.
#include "stat/report.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "stat/cell_format.h"
#include "stat/ecc_figures.h"

namespace {

// The widths repeat those report_entry passes to put_left and put_right; change both together or
// the titles stop lining up. The last column has no width, so lines carry no trailing spaces.
const char kTitleFormat[] = "%-40s %-4s %10s %10s %10s %7s %4s %5s %3s %8s %7s %s\n";

// The row is assembled by hand as "%-40s %-4s %10s %10s %10s %7s %4u %5s %3s %8s %7s %s\n"
// would print it; these append one conversion each.
char *put_left(char *out, const char *text, size_t width) {
  // Neither this nor put_right truncates or checks for room: text longer than `width` is copied
  // whole, as printf does. No NUL is written; the result is the new end of the row.
  size_t len = std::strlen(text);
  std::memcpy(out, text, len);
  out += len;
  for (; len < width; len++) *out++ = ' ';
  return out;
}

char *put_right(char *out, const char *text, size_t width) {
  size_t len = std::strlen(text);
  for (size_t pad = len; pad < width; pad++) *out++ = ' ';
  std::memcpy(out, text, len);
  return out + len;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year. Day 0 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives 1970-01-01.
  days += 719468;
  // Division truncates toward zero, so negative counts are shifted first to round down; that keeps
  // doe within 0 to 146096.
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = unsigned(days - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives a year of the era from 0
  // to 399.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0; five of them in a row span 153 days. January and February come
  // out as 10 and 11 and belong to the next calendar year.
  unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = int64_t(yoe) + era * 400 + (*month <= 2);
}

// "YYYY-MM-DD HH:MM:SS UTC" for years 1000 to 9999 by arithmetic; false outside them.
bool fast_utc_text(int64_t seconds, char text[24]) {
  if (seconds < -30610224000 || seconds > 253402300799) return false;  // 1000 to 9999
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Times before 1970 leave a negative remainder: -1 becomes day -1 with 86399 seconds, 1969-12-31
  // 23:59:59.
  if (rest < 0) {
    rest += 86400;
    days--;
  }
  int64_t year;
  unsigned month, day;
  civil_from_days(days, &year, &month, &day);
  unsigned hms[3] = {unsigned(rest / 3600), unsigned(rest / 60 % 60), unsigned(rest % 60)};
  unsigned y = unsigned(year);
  char *p = text;
  *p++ = char('0' + y / 1000);
  *p++ = char('0' + y / 100 % 10);
  *p++ = char('0' + y / 10 % 10);
  *p++ = char('0' + y % 10);
  unsigned fields[5] = {month, day, hms[0], hms[1], hms[2]};
  const char seps[5] = {'-', '-', ' ', ':', ':'};
  for (int i = 0; i < 5; i++) {
    *p++ = seps[i];
    *p++ = char('0' + fields[i] / 10);
    *p++ = char('0' + fields[i] % 10);
  }
  // The fifth byte is the terminating NUL; with the 19 characters before it, the text fills all 24
  // bytes.
  std::memcpy(p, " UTC", 5);
  return true;
}

bool libc_utc_text(int64_t seconds, char *text, size_t size) {
  std::tm tm;
  time_t t = time_t(seconds);
  // gmtime_r fails when the year does not fit an int, and strftime returns 0 when the text does
  // not fit `size`.
  return gmtime_r(&t, &tm) && std::strftime(text, size, "%Y-%m-%d %H:%M:%S UTC", &tm) != 0;
}

// The arithmetic is used only when gmtime_r agrees with it; a time zone database that
// counts leap seconds makes gmtime_r differ, and then gmtime_r is used throughout.
bool fast_utc_agrees() {
  // Includes 2000-02-29, the last second of February 2100 (not a leap year), the second before the
  // epoch and both ends of the accepted range.
  static const int64_t probes[] = {0, 951782400, 1700000000, 4107542399, -1, -30610224000,
                                   253402300799};
  for (int64_t s : probes) {
    char fast[24], libc[64];
    if (!fast_utc_text(s, fast) || !libc_utc_text(s, libc, sizeof libc) ||
        std::strcmp(fast, libc) != 0)
      return false;
  }
  return true;
}

}  // namespace

char *format_human_size(uint64_t value, char *buffer, size_t size) {
  static const char *const units[] = {" B", " KiB", " MiB", " GiB", " TiB"};
  double figure = double(value);
  if (figure < 1024.0) {
    char text[32];
    cell_u64(text, sizeof text, value);
    std::strcat(text, units[0]);
    cell_copy(buffer, size, text);
    return buffer;
  }
  // 1536 gives "1.5 KiB". The unit is chosen before rounding, so 1048575 prints as "1024.0 KiB",
  // and from 1024 TiB on the figure just grows.
  int steps = 0;
  do {
    figure *= 1.0 / 1024.0;
    steps++;
  } while (figure >= 1024.0 && steps < 4);
  cell_fixed(buffer, size, figure, 1, units[steps]);
  return buffer;
}

char *format_utc_time(int64_t seconds, char *buffer, size_t size) {
  // Probed once, on the first call; later calls reuse the answer.
  static const bool fast_ok = fast_utc_agrees();
  char text[64];  // room for any year an int holds; the caller's buffer may cut it
  if (!(fast_ok && fast_utc_text(seconds, text)) && !libc_utc_text(seconds, text, sizeof text))
    std::strcpy(text, "-");
  cell_copy(buffer, size, text);
  return buffer;
}

void report_header() {
  std::printf(kTitleFormat, "path", "type", "original", "compressed", "stored", "comp%", "lvl",
              "poly", "t", "parity", "ecc%", "mtime (UTC)");
}

void report_entry(const EntryInfo *entry, StatTotals *totals) {
  EccCells ecc;
  cell_copy(ecc.poly, sizeof ecc.poly, "-");
  cell_copy(ecc.t, sizeof ecc.t, "-");
  cell_copy(ecc.parity, sizeof ecc.parity, "-");
  cell_copy(ecc.ecc_pct, sizeof ecc.ecc_pct, "-");
  uint64_t parity_bits = 0;
  bool has_ecc = (entry->flags & ENTRY_FLAG_ECC) != 0;
  // Has to run before any of the row is written, since it may flush stdout and print a warning,
  // which would otherwise split a long-path row.
  if (has_ecc) ecc_figures(entry, &ecc, &parity_bits);

  char comp[16], mtime[32], original[32], blob[32], stored[32], level[4];
  // Avoids dividing by zero. The ratio uses the stored size, not the blob size, so it can exceed
  // 100%.
  if (entry->original_size == 0)
    cell_copy(comp, sizeof comp, "-");
  else
    cell_fixed(comp, sizeof comp,
               double(entry->stored_size) / double(entry->original_size) * 100.0, 1, "%");
  format_utc_time(entry->mtime, mtime, sizeof mtime);
  format_human_size(entry->original_size, original, sizeof original);
  format_human_size(entry->blob_size, blob, sizeof blob);
  format_human_size(entry->stored_size, stored, sizeof stored);
  cell_u64(level, sizeof level, entry->level);
  bool is_dir = (entry->flags & ENTRY_FLAG_DIR) != 0;

  // A path longer than its column goes out on its own and pushes the row right.
  char line[320];
  // Nothing below checks the end of `line`. It fits because the path part is at most 40 bytes and
  // the other cells are bounded by their own buffers: 251 bytes at the widest, separators and
  // newline included.
  char *p = line;
  if (entry->path.size() <= 40)
    p = put_left(p, entry->path.c_str(), 40);
  else
    std::fwrite(entry->path.data(), 1, entry->path.size(), stdout);
  *p++ = ' ';
  p = put_left(p, is_dir ? "dir" : "file", 4);
  *p++ = ' ';
  p = put_right(p, original, 10);
  *p++ = ' ';
  p = put_right(p, blob, 10);
  *p++ = ' ';
  p = put_right(p, stored, 10);
  *p++ = ' ';
  p = put_right(p, comp, 7);
  *p++ = ' ';
  p = put_right(p, level, 4);
  *p++ = ' ';
  p = put_right(p, ecc.poly, 5);
  *p++ = ' ';
  p = put_right(p, ecc.t, 3);
  *p++ = ' ';
  p = put_right(p, ecc.parity, 8);
  *p++ = ' ';
  p = put_right(p, ecc.ecc_pct, 7);
  *p++ = ' ';
  p = put_left(p, mtime, 0);
  *p++ = '\n';
  // Written by length, as the row has no terminating NUL.
  std::fwrite(line, 1, size_t(p - line), stdout);

  totals->row_count++;
  if (is_dir)
    totals->dir_count++;
  else
    totals->file_count++;
  totals->original_total += entry->original_size;
  totals->stored_total += entry->stored_size;
  totals->blob_total += entry->blob_size;
  if (has_ecc) totals->parity_total += parity_bits;
}

void report_summary(const StatTotals *totals) {
  char original[32], blob[32], stored[32];
  std::printf("%u entries (%u directories, %u files)\n", totals->row_count, totals->dir_count,
              totals->file_count);
  // Each figure needs its own buffer, because all three are formatted before printf reads them.
  std::printf("total uncompressed: %s, total compressed (blob): %s, total stored: %s\n",
              format_human_size(totals->original_total, original, sizeof original),
              format_human_size(totals->blob_total, blob, sizeof blob),
              format_human_size(totals->stored_total, stored, sizeof stored));
  if (totals->original_total != 0)
    std::printf("overall compression: %.1f%% (stored/original)\n",
                double(totals->stored_total) / double(totals->original_total) * 100.0);
  // Parity can be non-zero even here, since an empty blob still counts one codeword; only the
  // percentage is dropped. It relates parity to all blob bits, including entries without error
  // correction: 80 parity bits over 1000 bytes is 1.000%.
  if (totals->blob_total != 0)
    std::printf("total parity bits: %llu, overall ECC overhead: %.3f%%\n",
                (unsigned long long)totals->parity_total,
                double(totals->parity_total) / (double(totals->blob_total) * 8.0) * 100.0);
  else
    std::printf("total parity bits: %llu\n", (unsigned long long)totals->parity_total);
}

void report_finish(const StatTotals *totals) {
  if (totals->row_count != 0)
    report_summary(totals);
  else
    std::fputs("no entries in this archive\n", stdout);
}
