// The member size an archive's entries were written with, found as the range reader finds it:
// from their lzip member trailers.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/scan.h"
#include "codec/blob_range.h"
#include "support/archive_builder.h"

namespace entry_members {

// path -> content bytes of every member but the last (0: one member or stored content); the
// last entry of a path wins, the archive's own records (".tavix-...") left out. Empty when the
// archive cannot be scanned.
inline std::map<std::string, uint64_t> member_sizes(const std::string &archive) {
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EntryIndex index;
  std::map<std::string, uint64_t> out;
  if (scan_archive(archive.c_str(), &version, &param, &end, &index, &marker) != 0) return out;
  const std::vector<uint8_t> all = read_bytes_file(archive);
  FILE *f = std::fopen(archive.c_str(), "rb");
  if (!f) return out;
  for (const EntryIndexItem &item : index.items) {
    EntryInfo info;
    if (item.is_dir || item.path.rfind(".tavix-", 0) == 0 ||
        fseeko(f, item.header_offset, SEEK_SET) != 0 || read_entry_header(f, &info) != 0)
      continue;
    const uint8_t *stored = all.data() + stored_offset(item.header_offset, info);
    StoredSource source = [stored, &info](uint64_t at, uint8_t *p, size_t n) {
      if (at > info.stored_size || n > info.stored_size - at) return false;
      std::memcpy(p, stored + at, n);
      return true;
    };
    out[info.path] = blob_member_size(stored_blob_of(info), source, info.original_size);
  }
  std::fclose(f);
  return out;
}

}  // namespace entry_members
