// What kind of file an entry stands for: the directory flag, and the file-type bits of the
// mode word (a symbolic link keeps its target as content, a FIFO is empty).
#pragma once

#include <cstdint>

#include "archive/header.h"

enum class EntryKind { kFile, kDirectory, kSymlink, kFifo };

// The POSIX file-type bits as stored in the mode word (the values of <sys/stat.h> on Linux).
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeSymlink = 0120000;
inline constexpr uint32_t kModeFifo = 0010000;
inline constexpr uint32_t kModeRegular = 0100000;

// A directory by its flag; a link or FIFO by the type bits of a non-directory entry; any other
// entry (no type bits, a regular file, or a type this system does not keep) is a file.
EntryKind entry_kind(const EntryInfo &info);
// The mode word of a file of `kind` with permission bits `perms` (only 07777 kept). Files and
// directories keep no type bits, as archives always stored them.
uint32_t entry_mode_word(EntryKind kind, uint32_t perms);
// mode_string with the first letter of ls and tar: 'l' for a link, 'p' for a FIFO.
void entry_mode_string(const EntryInfo &info, char out[11]);
