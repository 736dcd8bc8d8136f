// The statistics table of tavix_stat: title line, one row per entry, closing lines,
// and the two cell formatters (sizes in units of 1024, times in UTC).
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/header.h"

// Running totals of one report; all zero at the start. The sums wrap modulo 2^64.
struct StatTotals {
  uint32_t row_count = 0;
  uint32_t dir_count = 0;
  uint32_t file_count = 0;
  uint64_t original_total = 0;
  uint64_t blob_total = 0;
  uint64_t stored_total = 0;
  uint64_t parity_total = 0;  // parity bits of the rows with error correction
};

// Prints the column titles.
void report_header();
// Prints the row of `entry` (an error-correction warning may go to stderr first) and adds
// the entry to `totals`.
void report_entry(const EntryInfo *entry, StatTotals *totals);
// The summary when at least one row was printed, else "no entries in this archive".
void report_finish(const StatTotals *totals);
// The four summary lines (the compression line only when original_total is not 0).
void report_summary(const StatTotals *totals);

// `value` in units of 1024 ("1023 B", "1.5 KiB", ... "TiB"), cut to `size` bytes;
// returns `buffer`.
char *format_human_size(uint64_t value, char *buffer, size_t size);
// `seconds` since the epoch as "YYYY-MM-DD HH:MM:SS UTC", or "-" when it cannot be
// converted; cut to `size` bytes. Returns `buffer`.
char *format_utc_time(int64_t seconds, char *buffer, size_t size);
