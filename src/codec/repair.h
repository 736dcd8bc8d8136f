// Deep repair of stored blobs with error correction: codewords that the normal decoder cannot
// correct, or corrected into a wrong codeword, are searched for every codeword within t + 1 bits,
// then by flipping two bits and decoding, and a result is kept only when the whole blob then
// passes its CRC-16 and the content its digest.
#pragma once

#include <cstdint>
#include <vector>

#include "ecc/code_table.h"

struct RepairOutcome {
  int codewords = 0;            // codewords of the blob
  int codewords_failed = 0;     // codewords the normal decoder could not decode
  uint64_t corrected_bits = 0;  // on success: bits the stored form differed in
  int single_results = 0;       // decodings the one-bit search offered (repeats included)
  int pair_results = 0;         // decodings the two-bit search offered
  int timed_out = 0;            // 1 when the budget ended a search
  // On success: codewords beyond the normal decoder, those it failed on and those it corrected
  // into a wrong codeword.
  int codewords_beyond = 0;
};

// 0 with `content` (the entry's proven content) set; -1 when the code id or sizes do not fit,
// when every codeword decodes normally and the result passes (nothing to repair), or when no
// decoding (no combination of decodings, with several failing codewords) passes within the
// budget. When every codeword decodes but the blob fails its CRC-16 or digest, the codewords
// are searched one at a time for a miscorrection, those the decoder corrected t bits in first;
// then the failing ones and a few corrected in exactly t bits are matched together.
// The budget is in seconds of the monotonic clock for the whole blob; 0 lets each search make
// its first 256 attempts only. Prints nothing; the field tables are built once per m and never
// change, so entries may be repaired on several threads at once. The two-flip search of one
// failing codeword runs on `threads` threads (0: the machine's cores, at most 8; a thread that
// cannot be started leaves its share to the others); 1 is its plain one-thread twin.
int deep_repair_blob(const uint8_t *stored, uint64_t stored_len, int compressed, uint16_t code_id,
                     const uint8_t digest[32], uint64_t blob_size, uint16_t blob_crc16,
                     uint64_t max_content, double budget_seconds, std::vector<uint8_t> *content,
                     uint64_t *content_len, RepairOutcome *outcome, int threads = 0);
