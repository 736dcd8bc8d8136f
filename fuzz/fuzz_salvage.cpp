// libFuzzer target: salvage reading of arbitrary bytes as an archive. Every entry and event it
// reports must lie inside the file, in order, and the event list must stay within its cap; a
// mended header checks and differs from the bytes read in as many bits as it says.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "archive/crc32.h"
#include "archive/header_mend.h"
#include "archive/le.h"
#include "archive/salvage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= 16 + ENTRY_HEADER_SIZE) {
    HeaderMend m;
    int bits = mend_entry_header(data + 16, &m);
    if (bits > 0) {
      int diff = 0;
      for (int i = 0; i < ENTRY_HEADER_SIZE; i++)
        diff += __builtin_popcount(m.header[i] ^ data[16 + i]);
      if (diff != bits || crc32_buf(m.header, 76) != load_le32(m.header + 76)) std::abort();
    }
  }
  int fd = memfd_create("salvage", 0);
  if (fd < 0) return 0;
  if (size && write(fd, data, size) != ssize_t(size)) {
    close(fd);
    return 0;
  }
  const int64_t n = int64_t(size);
  int64_t last = -1;
  SalvageReport report;
  int rc = salvage_archive(
      fd,
      [&](const SalvageEntry &e) {
        if (e.header_offset <= last || e.blob_offset > n) std::abort();
        if (int64_t(e.blob_available) > n - e.blob_offset) std::abort();
        if (e.truncated != (e.blob_available < e.info.stored_size)) std::abort();
        if (e.info.path.empty() || e.info.path[0] == '/' || e.info.level > 9) std::abort();
        if (e.header_bits && !(e.info.flags & ENTRY_FLAG_ECC) &&
            e.info.stored_size != e.info.blob_size)
          std::abort();
        last = e.header_offset;
        return true;
      },
      &report);
  close(fd);
  if (rc != 0 || report.file_size != n) std::abort();
  if (report.events.size() > SALVAGE_EVENTS_MAX) std::abort();
  for (const SalvageEvent &e : report.events)
    if (e.offset < 0 || e.offset > n || int64_t(e.length) > n - e.offset) std::abort();
  return 0;
}
