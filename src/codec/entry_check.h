// Whether an entry of an archive file passes every check of its own, read straight from the
// file: what decides whether anything may stand in for it.
#pragma once

#include <cstdint>

#include "archive/header.h"

// Reads the entry whose header is at `header_offset` of `fd` (pread): its header must check
// (CRC-32), its path pass its check as stored, and its stored bytes decode (error correction
// allowed) to a blob of the right CRC-16 and content of the right SHA-256 and size. `info`
// receives the header when it reads. Memory stays bounded whatever the entry's size; prints
// nothing.
struct EntryCheckResult {
  bool passes = false;     // every check holds (after error correction)
  bool as_stored = false;  // and nothing needed correcting: the stored bytes are as written
};
EntryCheckResult entry_passes_checks(int fd, uint64_t header_offset, EntryInfo *info);
