// libFuzzer target: deep repair of arbitrary stored bytes under arbitrary header fields with a
// tiny budget; it must fail cleanly or return content whose digest matches.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/repair.h"
#include "integrity/sha256.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 40) return 0;
  const int compressed = data[0] & 1;
  // Small codes only, so that one input stays quick: ids 1 to 22 have m <= 12.
  const uint16_t code_id = uint16_t(1 + data[1] % 22);
  const uint16_t crc = uint16_t(data[2] | (data[3] << 8));
  const uint64_t blob_hint = uint64_t(data[4] | (data[5] << 8));
  uint8_t digest[32];
  std::memcpy(digest, data + 8, 32);
  const uint8_t *stored = data + 40;
  const uint64_t stored_len = size - 40;
  const BchCode *code = bch_code_by_id(code_id);
  // Mostly a blob size that fits the stored length, so the search itself is reached.
  uint64_t blob_size = blob_hint;
  const uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
  if (!(data[0] & 2) && stored_len >= L) {
    uint64_t words = (stored_len + k + L - 1) / (k + L);
    blob_size = stored_len - words * L;
  }
  std::vector<uint8_t> content;
  uint64_t content_len = 0;
  RepairOutcome outcome;
  if (deep_repair_blob(stored, stored_len, compressed, code_id, digest, blob_size, crc, 1u << 20,
                       0.01, &content, &content_len, &outcome) == 0) {
    uint8_t check[32];
    sha256(content.data(), content_len, check);
    if (content_len != content.size() || std::memcmp(check, digest, 32) != 0) std::abort();
  } else if (!content.empty() || content_len != 0) {
    std::abort();
  }
  return 0;
}
