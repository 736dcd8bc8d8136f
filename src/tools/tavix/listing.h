// How tavix shows entries: -v lines, and -l's listing as text (times local or UTC, sizes in
// bytes or human units, a totals line) or as JSON objects, with its running totals.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "archive/attributes.h"
#include "archive/header.h"
#include "tools/tavix/tavix.h"

// The -v line of an entry: its path quoted, a directory's with a trailing '/'.
void verbose_entry(const std::string &path, bool dir, FILE *to);
// Where -v lines of -c go: standard output, unless the archive itself is written there.
FILE *verbose_stream(const TavixOptions &o);

// `bytes` as ls -h shows them: "512", "1.5K", "12M" (units of 1024, rounded up).
std::string human_size(uint64_t bytes);
// "YYYY-MM-DD HH:MM:SS" in local time, or in UTC with `utc`; the number when out of range.
std::string list_time(int64_t seconds, bool utc);

// Prints -l's lines to standard output in the chosen form and counts what it printed.
class Lister {
 public:
  // `fd`, when given, is the archive's: a link entry's target is read from it to be shown.
  explicit Lister(const TavixOptions &o, int fd = -1) : o_(o), fd_(fd) {}
  // `attrs`: the entry's attribute record, shown with -v (owner, link count, holes) and --json.
  void entry(const EntryInfo &info, int64_t header_offset, const EntryAttributes *attrs = nullptr);
  // The same with a link's target already read (null: none to show).
  void entry(const EntryInfo &info, int64_t header_offset, const std::string *link_target,
             const EntryAttributes *attrs = nullptr);
  // --totals or --json: the totals line or summary object; `damaged` when the archive was
  // read by the salvage reader.
  void finish(bool damaged);

 private:
  const TavixOptions &o_;
  int fd_;
  // The last time shown and its text (the listing's form or, for --json, ISO 8601): entries
  // often share their modification time.
  int64_t last_time_ = -1;
  std::string last_text_;
  uint64_t entries_ = 0, dirs_ = 0, size_ = 0, stored_ = 0;
};
