// One archive file read entry by entry: opened once, the strict scan, the salvage walk when the
// scan fails on damage, and every entry's path against the check in its mode word.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "archive/header.h"
#include "archive/path_check.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "common/fd.h"

// An entry as the reader hands it on: its header (the path as its check repairs it), where it
// is, and what was mended to read it.
struct ReaderEntry {
  EntryInfo info;
  int64_t header_offset = 0;
  int64_t blob_offset = 0;  // its info.stored_size stored bytes, all in the file
  PathCheckStatus path_status = PathCheckStatus::Absent;
  std::string stored_path;  // path_status Repaired: the path as stored
  int path_bits = 0;        // path_status Repaired: the bits flipped back
  int header_bits = 0;      // salvaged: the bits its header's CRC-32 mended (0: none)
  uint64_t span() const { return ENTRY_HEADER_SIZE + info.path.size() + info.stored_size; }
};

enum class ReaderStatus {
  Ok,          // the strict scan read every entry
  Salvaged,    // the strict scan failed on damage; the salvage walk read what it could
  ScanFailed,  // the strict scan failed, and salvage was not asked for or has nothing to read
               // (no archive of this version, or an empty one)
  ReadFailed,  // the file could not be read (error: errno)
};

struct ReaderOutcome {
  ReaderStatus status = ReaderStatus::Ok;
  int error = 0;
  ScanResult scan;        // the strict scan's result
  SalvageReport salvage;  // Salvaged: what the walk found (a truncated entry's event names it)
  bool archive_header_bad = false;  // Salvaged past a bad archive header
  uint32_t archive_param = 0;       // of the archive header, as stored even when it is damaged
  uint64_t entries = 0;             // handed to the visitor
  uint64_t paths_repaired = 0, paths_failed = 0;  // among them
  bool ok() const { return status == ReaderStatus::Ok; }
  bool salvaged() const { return status == ReaderStatus::Salvaged; }
  // Places the salvage walk skipped or could not read.
  bool lost() const { return salvaged() && !salvage.lossless(); }
};

// Whether the strict scan failed on the archive header (bad magic or version).
bool archive_header_failed(const ScanResult &scan);

struct ReaderVisitor {
  // Each entry once, in file order; false ends the read (the outcome covers what was read).
  std::function<bool(const ReaderEntry &)> entry;
  // When given: the strict scan failed on damage and the salvage walk begins (after the entries
  // in front of the damage, which it does not hand on again).
  std::function<void(const ScanResult &)> salvaging;
};

class ArchiveReader {
 public:
  ArchiveReader() = default;
  ArchiveReader(const ArchiveReader &) = delete;
  ArchiveReader &operator=(const ArchiveReader &) = delete;

  // Opens the archive named `path` (through a link, as users name archives), once: every read
  // goes through this descriptor, so that a file renamed over the path meanwhile is never mixed
  // with this one. 0, or an errno (EISDIR for a directory).
  int open(const std::string &path);
  // The same for `name` in directory `dirfd`, never through a link (O_NOFOLLOW).
  int open_at(int dirfd, const std::string &name);
  // Reads the file open on `fd` from now on (the reader owns it).
  int adopt(int fd);
  int fd() const { return fd_.get(); }
  int64_t size() const { return size_; }

  // The strict scan, then, with `salvage` and when it failed on damage, the salvage walk. Each
  // entry goes to the visitor once, after the scan passed its stored bytes; the last one read
  // before damage is left to the walk (its stored bytes may run into the damage). Nothing is
  // kept per entry: memory stays the same whatever their number. Prints nothing.
  ReaderOutcome read(const ReaderVisitor &visit, bool salvage = true);

 private:
  UniqueFd fd_;
  int64_t size_ = 0;
};
