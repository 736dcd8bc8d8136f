// Deep repair of stored blobs with error correction: codewords that the normal decoder cannot
// correct are searched with the suspect-position list decoders, and a result is kept only when
// the whole blob then passes its CRC-16 and the content its digest.
#pragma once

#include <cstdint>
#include <vector>

#include "ecc/code_table.h"

struct RepairOutcome {
  int codewords = 0;            // codewords of the blob
  int codewords_failed = 0;     // codewords the normal decoder could not decode
  uint64_t corrected_bits = 0;  // on success: bits the stored form differed in
  int single_results = 0;       // distinct decodings offered by the single search
  int pair_results = 0;         // further ones offered by the pair search
  int timed_out = 0;            // 1 when the budget ended a search
};

// 0 with `content` (the entry's proven content) set; -1 when the code id or sizes do not fit,
// when every codeword decodes normally (list decoding has nothing to work on), or when no
// combination of decodings passes within the budget. The budget is in seconds of the monotonic
// clock for the whole blob; 0 lets each search make its first attempt only. Prints nothing.
// Safe on several threads at once.
int deep_repair_blob(const uint8_t *stored, uint64_t stored_len, int compressed, uint16_t code_id,
                     const uint8_t digest[32], uint64_t blob_size, uint16_t blob_crc16,
                     uint64_t max_content, double budget_seconds, std::vector<uint8_t> *content,
                     uint64_t *content_len, RepairOutcome *outcome);
