// Salvage reading of a damaged archive: walks it entry by entry, and past a header that does not
// check it searches forward for the next one that does (or that one or two flipped bits mend);
// what it skipped comes back as events.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/header.h"

enum class SalvageEventKind {
  kBadArchiveHeader,  // the first 16 bytes are not a version-5 archive header (offset 0)
  kSkippedRegion,     // bytes that hold no readable entry: a damaged header and what follows it
  kUnsafePath,        // an entry whose header checks but whose path breaks the path rules
  kRepairedHeader,    // an entry header that failed its CRC-32, mended (length: bits flipped back)
  kTruncatedEntry,    // the file, or the next header found, begins inside this entry
  kBadEndMarker,      // the end marker is missing or damaged (length: the bytes there, 0 to 2)
  kTrailingBytes,     // bytes after the end marker that hold no entry
  kReadError,         // the file could not be read at `offset`; the walk stopped
};

struct SalvageEvent {
  SalvageEventKind kind;
  int64_t offset = 0;
  uint64_t length = 0;
  std::string path;  // kUnsafePath and kRepairedHeader only
};

// An entry whose header checks. `blob_available` < info.stored_size only when truncated (by the
// end of the file or by a header found inside its claimed stored bytes).
struct SalvageEntry {
  int64_t header_offset = 0;
  int64_t blob_offset = 0;
  uint64_t blob_available = 0;
  bool truncated = false;
  EntryInfo info;
  // Non-empty when the stored path broke the path rules and its check repaired it: the path as
  // stored (info.path is the repaired one).
  std::string damaged_path;
  // Non-zero when the header failed its CRC-32 and was mended: the bits flipped back (info holds
  // the mended header).
  int header_bits = 0;
};

// Events are kept up to this many; later ones are counted in `events_dropped` (skipped regions
// that touch the previous one are merged into it first, so such runs cost one event).
inline constexpr size_t SALVAGE_EVENTS_MAX = 4096;

struct SalvageReport {
  std::vector<SalvageEvent> events;
  uint64_t events_dropped = 0;
  uint64_t entries = 0;        // entries handed to the visitor
  uint64_t skipped_bytes = 0;  // in all skipped regions, dropped ones included
  int64_t file_size = 0;
  bool clean() const { return events.empty() && events_dropped == 0; }
  // Nothing lost: every event is a mended entry header or a bad archive header read past.
  bool lossless() const;
};

// Called for each entry in file order; returning false ends the walk (the report then covers
// the part read).
using SalvageVisitor = std::function<bool(const SalvageEntry &)>;

// Reads the archive open on `fd` (from offset 0, with pread; the fd's position is not used)
// with a bounded buffer, whatever its bytes claim. 0 when the walk reached the end of the file
// (the report says what was damaged); -1 when the file's size cannot be had. A read error
// midway is an event, not a failure. Prints nothing.
int salvage_archive(int fd, const SalvageVisitor &visit, SalvageReport *report);

// The same, collecting every entry (memory grows with the entries found).
int salvage_archive_entries(int fd, std::vector<SalvageEntry> *entries, SalvageReport *report);

// The first offset i <= n - 80 of `buf` where an entry header checks (its CRC-32 and field
// rules; the path is not looked at), or one or two flipped bits would make it check, or -1. A
// rolling CRC-32 over the window of 76 checked bytes, its syndrome looked up in
// header_syndrome_filter(), so a buffer costs the same whatever it holds;
// salvage_find_header_plain computes each offset's CRC-32 afresh and mends it with
// mend_entry_header, and is its reference.
int64_t salvage_find_header(const uint8_t *buf, size_t n);
int64_t salvage_find_header_plain(const uint8_t *buf, size_t n);

// Whether an entry begins at `offset` of the archive open on `fd`: a header that checks, or one
// the walk would mend there. Tells a damaged archive header with entries after it from a file
// that is no archive (an empty archive has nothing to lose), without reading it all.
bool salvage_entry_at(int fd, int64_t offset);

// Short English name of an event kind ("skipped region", ...), for programs to print.
const char *salvage_event_name(SalvageEventKind kind);
