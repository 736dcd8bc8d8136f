// Strict whole-archive scan, byte copying between streams and temporary files for rewrites.
#include "archive/scan.h"

int scan_archive(const char *, int *, uint32_t *, int64_t *, EntryIndex *, int64_t *) {
  return -1;
}
void free_entry_index(EntryIndex *index) { std::vector<EntryIndexItem>().swap(index->items); }
int copy_bytes(FILE *, FILE *, uint64_t) { return -1; }
FilePtr open_temp_near(const char *, std::string *) { return nullptr; }
std::string dir_name(const char *) { return "."; }
