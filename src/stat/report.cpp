// The statistics table: title line, rows built from fixed-size cells, closing lines,
// and the size and time formatters.
#include "stat/report.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "stat/ecc_figures.h"

namespace {
const char kTitleFormat[] = "%-40s %-4s %10s %10s %10s %7s %4s %5s %3s %8s %7s %s\n";
const char kRowFormat[] = "%-40s %-4s %10s %10s %10s %7s %4u %5s %3s %8s %7s %s\n";
}  // namespace

char *format_human_size(uint64_t value, char *buffer, size_t size) {
  static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double figure = double(value);
  if (figure < 1024.0) {
    std::snprintf(buffer, size, "%llu B", (unsigned long long)value);
    return buffer;
  }
  int steps = 0;
  do {
    figure *= 1.0 / 1024.0;
    steps++;
  } while (figure >= 1024.0 && steps < 4);
  std::snprintf(buffer, size, "%.1f %s", figure, units[steps]);
  return buffer;
}

char *format_utc_time(int64_t seconds, char *buffer, size_t size) {
  if (size == 0) return buffer;
  std::tm tm;
  time_t t = time_t(seconds);
  char text[64];  // room for any year an int holds; the caller's buffer may cut it
  if (!gmtime_r(&t, &tm) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0)
    std::strcpy(text, "-");
  std::snprintf(buffer, size, "%s", text);
  return buffer;
}

void report_header() {
  std::printf(kTitleFormat, "path", "type", "original", "compressed", "stored", "comp%", "lvl",
              "poly", "t", "parity", "ecc%", "mtime (UTC)");
}

void report_entry(const EntryInfo *entry, StatTotals *totals) {
  EccCells ecc;
  std::strcpy(ecc.poly, "-");
  std::strcpy(ecc.t, "-");
  std::strcpy(ecc.parity, "-");
  std::strcpy(ecc.ecc_pct, "-");
  uint64_t parity_bits = 0;
  bool has_ecc = (entry->flags & ENTRY_FLAG_ECC) != 0;
  if (has_ecc) ecc_figures(entry, &ecc, &parity_bits);

  char comp[16], mtime[32], original[32], blob[32], stored[32];
  if (entry->original_size == 0)
    std::strcpy(comp, "-");
  else
    std::snprintf(comp, sizeof comp, "%.1f%%",
                  double(entry->stored_size) / double(entry->original_size) * 100.0);
  format_utc_time(entry->mtime, mtime, sizeof mtime);
  format_human_size(entry->original_size, original, sizeof original);
  format_human_size(entry->blob_size, blob, sizeof blob);
  format_human_size(entry->stored_size, stored, sizeof stored);

  bool is_dir = (entry->flags & ENTRY_FLAG_DIR) != 0;
  std::printf(kRowFormat, entry->path.c_str(), is_dir ? "dir" : "file", original, blob, stored,
              comp, unsigned(entry->level), ecc.poly, ecc.t, ecc.parity, ecc.ecc_pct, mtime);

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
  std::printf("total uncompressed: %s, total compressed (blob): %s, total stored: %s\n",
              format_human_size(totals->original_total, original, sizeof original),
              format_human_size(totals->blob_total, blob, sizeof blob),
              format_human_size(totals->stored_total, stored, sizeof stored));
  if (totals->original_total != 0)
    std::printf("overall compression: %.1f%% (stored/original)\n",
                double(totals->stored_total) / double(totals->original_total) * 100.0);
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
