// Strict whole-archive scan, byte copying between streams and temporary files for rewrites.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "archive/header.h"
#include "common/program.h"

struct EntryIndexItem {
  std::string path;
  int64_t header_offset = 0;
  uint64_t span = 0;  // stored_size + path length + 80
  int is_dir = 0;
};

// Entries in file order. `items.capacity()` grows 0 -> 64 -> 128 -> ...
struct EntryIndex {
  std::vector<EntryIndexItem> items;
  uint64_t count() const { return items.size(); }
  uint64_t capacity() const { return items.capacity(); }
};

// Why a scan failed.
enum class ScanStatus {
  Ok,
  CannotOpen,     // error: errno of the open
  CannotStat,     // error: errno of fstat
  OldVersion,     // a v4 archive
  BadVersion,     // another unsupported version (ScanResult::version)
  NotArchive,     // bad magic or a short archive header
  TrailingBytes,  // bytes after the end marker
  CorruptHeader,  // truncated or corrupt entry header
  Truncated,      // the stored bytes of an entry run past the end of the file
};

struct ScanResult {
  ScanStatus status = ScanStatus::Ok;
  int error = 0;
  int version = -1;  // the version byte whenever the magic matched
  uint32_t archive_param = 0;
  int64_t end_offset = 0;
  int64_t marker_offset = 0;
  bool ok() const { return status == ScanStatus::Ok; }
};

// Validates the whole archive at `path` and lists its entries into `index` (emptied on
// failure). Prints nothing.
ScanResult scan_archive_file(const char *path, EntryIndex *index);

// Called for each entry the strict scan reads, in file order, with its whole header and the
// offset of that header, before the scan moves past its stored bytes.
using ScanVisitor = std::function<void(const EntryInfo &info, int64_t header_offset)>;
// The strict scan of scan_archive_file over an archive already open in `f` (read through the
// stream from offset 0; its position is left anywhere), so that a caller reads one file and no
// other that may have been renamed over the path meanwhile. Each entry goes to `visit` and none
// is kept: memory stays the same whatever the number of entries. The entries visited before a
// failure are those in front of it. Prints nothing.
ScanResult scan_archive_stream(FILE *f, const ScanVisitor &visit);
// The same, listing the entries into `index` as scan_archive_file does.
ScanResult scan_archive_stream(FILE *f, EntryIndex *index);
// What a failed scan of `path` is reported as (without the program name, with the newline);
// empty for CannotStat, which is not reported.
std::string scan_message(const char *path, const ScanResult &r);

// Validates the whole archive at `path` and lists its entries. 0 on success; -1 on failure,
// with `why` (when given) set to scan_message's words for it (empty only when the file status
// query failed). Prints nothing: a program prints `why` after its name.
int scan_archive(const char *path, int *version, uint32_t *archive_param, int64_t *end_offset,
                 EntryIndex *index, int64_t *marker_offset, std::string *why = nullptr);
void free_entry_index(EntryIndex *index);

// Copies exactly n bytes from `from` to `to`; 0 or -1.
int copy_bytes(FILE *from, FILE *to, uint64_t n);

// Creates "<dir of target>/.tavix-tmp-PID-TAG-XXXXXX" (mode 0600, see temp_names.h) and
// returns its descriptor, the name in `path_out`; -1 with errno set and nothing left behind.
// Prints nothing.
int make_temp_near(const char *target, std::string *path_out);
// Creates "<dir of target>/.tavix-tmp-PID-TAG-XXXXXX" opened "w+b"; null when it cannot, with
// nothing left behind and `why` (when given) set to "cannot create temp file
// <dir>/.tavix-tmp-XXXXXX: <reason>" and a newline (empty when only the stream could not be
// made). Prints nothing.
FilePtr open_temp_near(const char *target, std::string *path_out, std::string *why = nullptr);
