// An archive read front to back from standard input ("-") or a pipe, terminal or device:
// headers checked as the strict scan checks them, each entry's stored bytes spooled to an
// unnamed file so that the blob reader (and deep repair) can read them more than once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/header.h"
#include "common/fd.h"

class StreamArchive {
 public:
  StreamArchive() = default;
  ~StreamArchive();
  StreamArchive(const StreamArchive &) = delete;
  StreamArchive &operator=(const StreamArchive &) = delete;

  // Opens the stream and reads the archive header. 0, or the exit status after a diagnostic.
  int open(const std::string &name);
  // The next entry's header and path: 1 an entry, 0 the end marker (and nothing behind it),
  // -1 damage or a read error, reported; nothing can be read after it.
  int next(EntryInfo *info);
  // The stored bytes of the entry next() gave: into the spool file, whose descriptor holds
  // them from offset 0; after a diagnostic -1 (the stream ends early or cannot be read) or
  // kSpoolFailed (the spool file in $TMPDIR cannot be made or written). Or read past.
  int spool(const EntryInfo &info);
  static constexpr int kSpoolFailed = -2;
  bool skip(const EntryInfo &info);
  const std::string &name() const { return shown_; }
  // Where the header next() gave began in the stream.
  int64_t header_offset() const { return header_at_; }
  // The bits of that header its CRC-32 mended (0: it checked as read).
  int header_bits() const { return header_bits_; }
  // The archive header was damaged and read past (the entries after it checked).
  bool archive_header_bad() const { return archive_header_bad_; }

 private:
  bool read_exact(uint8_t *p, size_t n);
  // After a bad archive header: whether an entry header (one that checks, or that its CRC-32
  // mends as read_path does) and its path follow, read ahead into peek_.
  bool entry_follows();
  // Reads the path after the 80 header bytes in `bytes`. A header that fails its CRC-32 is
  // mended by it first when one or two bits are off and the path meets its check (what follows
  // the entry cannot be looked at before it is read). False on a short read.
  bool read_path(std::vector<uint8_t> *bytes);
  void truncated(const char *what);

  // Stored bytes move in pieces of at most kPiece through one buffer kept from entry to entry.
  static constexpr size_t kPiece = size_t(1) << 20;
  std::vector<uint8_t> piece_;
  std::vector<uint8_t> peek_;  // read ahead, handed out by read_exact from peek_at_
  size_t peek_at_ = 0;
  FILE *in_ = nullptr;
  bool own_ = false;
  UniqueFd spool_fd_;
  int64_t offset_ = 0;  // bytes read so far
  int64_t header_at_ = -1;
  int header_bits_ = 0;
  std::string shown_;
  bool archive_header_bad_ = false;
};
