// Entry kinds from the directory flag and the mode word's file-type bits.
#include "archive/entry_kind.h"

#include "archive/select.h"

// Classifies entries with the directory flag outranking the mode's type bits, and the listing
// string relies on that same classification.
EntryKind entry_kind(const EntryInfo &info) {
  if (info.flags & ENTRY_FLAG_DIR) return EntryKind::kDirectory;
  switch (info.mode & kModeTypeMask) {
    case kModeSymlink:
      return EntryKind::kSymlink;
    case kModeFifo:
      return EntryKind::kFifo;
    default:
      return EntryKind::kFile;
  }
}

uint32_t entry_mode_word(EntryKind kind, uint32_t perms) {
  // Type bits in the input would mix with the kind's own: 0100644 for a FIFO becomes 0010644.
  perms &= 07777;
  if (kind == EntryKind::kSymlink) return kModeSymlink | perms;
  if (kind == EntryKind::kFifo) return kModeFifo | perms;
  return perms;
}

void entry_mode_string(const EntryInfo &info, char out[11]) {
  EntryKind kind = entry_kind(info);
  mode_string(kind == EntryKind::kDirectory, info.mode, out);
  // Must follow mode_string, which is told only whether this is a directory.
  if (kind == EntryKind::kSymlink) out[0] = 'l';
  if (kind == EntryKind::kFifo) out[0] = 'p';
}
