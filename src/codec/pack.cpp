// Packing: SHA-256 of the content, lzip when it shrinks the content, code choice, CRC-16 and
// BCH parity.
#include "codec/pack.h"

#include "codec/compress.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"

const BchCode *pack_choose_code(uint64_t blob_len, int strength) {
  const BchCode *code = bch_code_for_size(blob_len, unsigned(strength));
  if (code) return code;
  // Reached when bch_code_for_size() finds nothing; strengths above 32 are turned away before the
  // column lookup.
  int column = strength <= 32 ? bch_t_column(unsigned(strength)) : -1;
  if (column < 0) return nullptr;
  return bch_code_by_id(BchCodeGrid[15][column]);
}

EccPolicy ecc_policy_for_level(int level, const BchCode *code) {
  EccPolicy policy;
  policy.code = code;
  // At level 0, or one without a table entry, strength stays 0 and only an explicit code can bring
  // parity.
  if (const EccLevel *l = level > 0 ? ecc_level(unsigned(level)) : nullptr) {
    policy.strength = l->t;
    policy.max_m = l->max_m;
    policy.scaled = true;
  }
  return policy;
}

EccPolicy ecc_policy_for_strength(int t) {
  EccPolicy policy;
  policy.strength = t;
  int level = t > 0 ? ecc_level_for_t(unsigned(t)) : -1;
  // A strength without a level keeps max_m 22 and scaled false, which leads ecc_policy_code() to
  // pack_choose_code().
  return level > 0 ? ecc_policy_for_level(level) : policy;
}

const BchCode *ecc_policy_code(const EccPolicy &policy, uint64_t blob_len) {
  if (policy.code) return policy.code;
  if (policy.strength <= 0) return nullptr;
  const unsigned t = unsigned(policy.strength), max_m = unsigned(policy.max_m);
  if (policy.scaled) return ecc_code_scaled(blob_len, t, max_m);
  return max_m >= 22 ? pack_choose_code(blob_len, policy.strength)
                     : ecc_code_within(blob_len, t, max_m);
}

int prepare_blob(const uint8_t *content, uint64_t len, int level, const EccPolicy *policy,
                 std::vector<uint8_t> *blob, uint64_t *blob_len, const BchCode **code,
                 int *level_used, uint8_t digest_out[32], uint16_t *crc16_out) {
  *code = nullptr;
  *level_used = level;
  // Taken over the content before compression, so the digest is the same whatever level ends up
  // being used; the CRC-16 below covers the blob instead.
  sha256(content, len, digest_out);

  std::vector<uint8_t> out;
  uint64_t out_len = 0;
  bool compressed = false;
  if (level != 0) {
    if (compress_blob(content, len, level, &out, &out_len) != 0) return -1;
    // Only a strictly smaller result counts: 100 bytes that compress to 100 are stored as they
    // are, with level_used 0.
    compressed = out_len < len;
    // Swapping with an empty vector releases the memory, which clear() would keep, before the
    // content is copied.
    if (!compressed) std::vector<uint8_t>().swap(out);
  }
  if (!compressed) {
    out.assign(content, content + len);
    out_len = len;
    *level_used = 0;
  }

  const BchCode *chosen = ecc_policy_code(*policy, out_len);
  // A null code is an error only when a strength was asked for; with strength 0 or less it means
  // no parity.
  if (!chosen && !policy->code && policy->strength > 0) return -1;
  if (crc16_out) *crc16_out = crc16_buf(out.data(), out_len);
  // The blob is handed over only after every check has passed, though digest_out and level_used
  // may already be written when -1 is returned.
  blob->swap(out);
  *blob_len = out_len;
  *code = chosen;
  return 0;
}

int pack_blob(const uint8_t *content, uint64_t len, int level, const EccPolicy *policy,
              std::vector<uint8_t> *stored, uint64_t *stored_len, uint64_t *blob_len,
              uint16_t *code_id, int *has_ecc, int *level_used, uint8_t digest_out[32],
              uint16_t *crc16_out) {
  *code_id = 0;
  *has_ecc = 0;
  std::vector<uint8_t> blob;
  uint64_t size = 0;
  const BchCode *code = nullptr;
  if (prepare_blob(content, len, level, policy, &blob, &size, &code, level_used, digest_out,
                   crc16_out) != 0)
    return -1;
  if (code) {
    uint64_t want = bch_stored_size(size, code);
    // At least one byte, so that data() points to real storage even if the stored size is 0; the
    // resize below restores the exact size.
    std::vector<uint8_t> encoded(want ? want : 1);
    uint64_t got = bch_encode_blob(blob.data(), size, code, encoded.data());
    // The encoded copy now holds all that is needed, so the blob's memory goes back early.
    std::vector<uint8_t>().swap(blob);
    if (got != want) return -1;
    encoded.resize(want);
    stored->swap(encoded);
    *stored_len = want;
    *code_id = code->id;
    *has_ecc = 1;
  } else {
    // Without a code the blob itself becomes the stored bytes, moved by swap rather than copied,
    // and both lengths are equal.
    stored->swap(blob);
    *stored_len = size;
  }
  *blob_len = size;
  return 0;
}
