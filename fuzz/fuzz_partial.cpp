// libFuzzer target: partial recovery of arbitrary stored bytes under arbitrary header fields;
// it must fail cleanly or give content no longer than the entry with its lost ranges inside it.
#include <cstdint>
#include <cstdlib>

#include "codec/partial.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8) return 0;
  uint8_t flags = data[0];
  uint16_t code_id = uint16_t(data[1] | (data[2] << 8));
  uint64_t original = uint64_t(data[3] | (data[4] << 8) | ((data[5] & 0x0f) << 16));  // < 1 MiB
  const uint8_t *stored = data + 8;
  uint64_t stored_len = size - 8;
  uint64_t blob_size = (flags & 4) ? uint64_t(data[6] | (data[7] << 8)) : stored_len;
  PartialContent part;
  if (partial_content(stored, stored_len, flags & 1, (flags & 4) != 0, code_id, blob_size, original,
                      &part) != 0)
    return 0;
  if (part.content.size() > original) std::abort();
  if (!part.shifted && part.content.size() != original) std::abort();
  for (const ContentRange &r : part.lost)
    if (r.offset + r.size > part.content.size()) std::abort();
  return 0;
}
