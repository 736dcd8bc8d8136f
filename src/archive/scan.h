// Strict whole-archive scan, byte copying between streams and temporary files for rewrites.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// Validates the whole archive at `path` and lists its entries. 0 on success; -1 after
// printing one diagnostic (silent only when the file status query fails).
int scan_archive(const char *path, int *version, uint32_t *archive_param, int64_t *end_offset,
                 EntryIndex *index, int64_t *marker_offset);
void free_entry_index(EntryIndex *index);

// Copies exactly n bytes from `from` to `to`; 0 or -1.
int copy_bytes(FILE *from, FILE *to, uint64_t n);

// Creates "<dir of target>/.tavix-tmp-XXXXXX" opened "w+b"; null after a diagnostic
// (or silently when the stream cannot be made), with nothing left behind.
FilePtr open_temp_near(const char *target, std::string *path_out);

// Directory part of `path`: "." without a '/', "/" when the last '/' is the first byte.
std::string dir_name(const char *path);
