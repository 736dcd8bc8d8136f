// libFuzzer target: walks arbitrary bytes as an archive, header by header, as the
// statistics command does, and checks the reader's promises about what it accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "archive/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
  if (!f) return 0;
  uint32_t param = 0;
  if (read_archive_header(f, &param) == 0) {
    EntryInfo e;
    for (int i = 0; i < 10000; i++) {
      int r = read_entry_header(f, &e);
      if (r != 0) break;
      // An accepted entry always has a safe, non-empty path and a known level.
      if (e.path.empty() || e.path[0] == '/' || e.level > 9) std::abort();
      if (e.stored_size > INT64_MAX || fseeko(f, off_t(e.stored_size), SEEK_CUR) != 0) break;
    }
  }
  std::fclose(f);
  return 0;
}
