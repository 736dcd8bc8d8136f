// Reading an entry's stored bytes from an open archive descriptor, in bounded pieces.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/header.h"

enum class ReadStatus {
  Ok,
  ReadFailed,   // pread failed (error holds errno)
  ShortFile,    // the file ended before the bytes asked for
  BadHeader,    // read_entry_at: no valid entry header at the offset
  SinkStopped,  // the sink returned false
};

struct ReadResult {
  ReadStatus status = ReadStatus::Ok;
  int error = 0;
  bool ok() const { return status == ReadStatus::Ok; }
};

// Piece size of the readers below; memory use stays at one piece whatever the entry size.
inline constexpr size_t kStoredPiece = size_t(1) << 20;

// Hands `n` bytes from `offset` of `fd` to `sink` in pieces of at most `piece` bytes (pread
// only: the descriptor's position is untouched, so threads may share it). The sink returns
// false to stop.
ReadResult read_stored_pieces(int fd, int64_t offset, uint64_t n,
                              const std::function<bool(const uint8_t *, size_t)> &sink,
                              size_t piece = kStoredPiece);
// All `n` bytes from `offset` of `fd` into `out` (resized to n).
ReadResult read_stored(int fd, int64_t offset, uint64_t n, std::vector<uint8_t> *out);
// The same into the caller's `n` bytes at `out`, with no buffer or copy between (pread only).
ReadResult read_stored_into(int fd, int64_t offset, uint64_t n, uint8_t *out);

// The offset of the stored bytes of the entry whose header is at `header_offset`.
inline int64_t stored_offset(int64_t header_offset, const EntryInfo &info) {
  return header_offset + ENTRY_HEADER_SIZE + int64_t(info.path.size());
}
// Decodes the entry header (with its path) at `header_offset` of `fd`, checked as
// read_entry_header checks it; BadHeader for the end marker too.
ReadResult read_entry_at(int fd, int64_t header_offset, EntryInfo *info);
