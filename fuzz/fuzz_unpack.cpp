// libFuzzer target: unpacks arbitrary stored bytes under arbitrary header fields; the
// unpacker must fail cleanly or return content whose digest matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/unpack.h"
#include "integrity/sha256.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 8 + 32) return 0;
  uint8_t flags = data[0];
  uint16_t code_id = uint16_t(data[1] | (data[2] << 8));
  uint16_t crc = uint16_t(data[3] | (data[4] << 8));
  uint32_t blob_size_hint = uint32_t(data[5] | (data[6] << 8));
  uint8_t digest[32];
  std::memcpy(digest, data + 8, 32);
  const uint8_t *stored = data + 40;
  size_t stored_len = size - 40;
  uint64_t blob_size = (flags & 4) ? blob_size_hint : stored_len;
  std::vector<uint8_t> content;
  uint64_t content_len = 0;
  int corrected = 0;
  if (unpack_blob(stored, stored_len, flags & 1, (flags & 4) != 0, code_id, digest, blob_size,
                  &content, &content_len, &corrected, crc, 1u << 20) == 0) {
    uint8_t check[32];
    sha256(content.data(), content_len, check);
    if (std::memcmp(check, digest, 32) != 0) std::abort();
  }
  return 0;
}
