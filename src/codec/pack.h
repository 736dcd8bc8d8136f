// Packing an entry's content into its stored blob: digest, compression, code choice, parity.
#pragma once

#include <cstdint>
#include <vector>

#include "ecc/code_table.h"
#include "ecc/levels.h"

struct EccPolicy {
  int strength = 0;               // t wanted; 0 or less: no error correction
  const BchCode *code = nullptr;  // explicit code; wins over strength
  int max_m = 22;                 // largest field for strength's codes (ecc_code_within)
  // Strength and max_m are a protection level's, whose promise short blobs keep with less
  // (ecc_code_scaled); false: every blob gets `strength` itself.
  bool scaled = false;
};

// The policy of protection level `level` (ecc/levels.h): its strength, largest field and scaled
// choice, with `code` (--poly) winning when set. Level 0 without a code: no error correction.
EccPolicy ecc_policy_for_level(int level, const BchCode *code = nullptr);
// The policy of the lowest level with strength t (the plain m = 22 rule for a strength no level
// has).
EccPolicy ecc_policy_for_strength(int t);
// The code a blob of `blob_len` bytes gets under `policy`: the explicit code, else the scaled or
// the fixed strength's choice; null without error correction or for a strength without codes.
// pack_blob and the blob writer both choose through it.
const BchCode *ecc_policy_code(const EccPolicy &policy, uint64_t blob_len);

// 0 on success: `blob` holds the blob (content or its lzip stream), `code` the chosen
// code or null, `level_used` the level that produced the blob. -1 on failure.
int prepare_blob(const uint8_t *content, uint64_t len, int level, const EccPolicy *policy,
                 std::vector<uint8_t> *blob, uint64_t *blob_len, const BchCode **code,
                 int *level_used, uint8_t digest_out[32], uint16_t *crc16_out);

// 0 on success: `stored` holds the bytes stored after the entry's path.
int pack_blob(const uint8_t *content, uint64_t len, int level, const EccPolicy *policy,
              std::vector<uint8_t> *stored, uint64_t *stored_len, uint64_t *blob_len,
              uint16_t *code_id, int *has_ecc, int *level_used, uint8_t digest_out[32],
              uint16_t *crc16_out);

// The code of `strength` for a blob of `blob_len` bytes: the smallest field whose single codeword
// holds it, else the m = 22 code (several codewords); null for a strength without codes.
const BchCode *pack_choose_code(uint64_t blob_len, int strength);
