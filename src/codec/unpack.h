// Unpacking a stored blob back into content, with BCH decoding, candidates and checks.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "ecc/code_table.h"

// 0 with `content` set and proven by CRC-16 and SHA-256; -1 otherwise (may print one
// CRC-16 diagnostic). Decompression never produces more than `max_content` bytes: callers
// pass the entry's original_size, since a content with the right digest is exactly that long.
int unpack_blob(const uint8_t *stored, uint64_t stored_len, int compressed, int has_ecc,
                uint16_t code_id, const uint8_t digest[32], uint64_t blob_size,
                std::vector<uint8_t> *content, uint64_t *content_len, int *corrected_bits,
                uint16_t blob_crc16, uint64_t max_content = UINT64_MAX);

// Decompresses (when `compressed`) or copies the blob and checks its digest; true on success.
bool verify_content(const uint8_t *blob, uint64_t len, int compressed, const uint8_t digest[32],
                    std::vector<uint8_t> *content, uint64_t *content_len,
                    uint64_t max_content = UINT64_MAX);

// Where unpack_blob found the content.
enum UnpackSource {
  UNPACK_INTACT = 0,     // the stored form (or its first decoding) as it was
  UNPACK_CORRECTED = 1,  // the first decoding, with `corrected_bits` bits corrected
  UNPACK_CANDIDATE = 2,  // one of the candidate decodings
};
// What unpack_blob_traced found besides the content.
struct UnpackTrace {
  UnpackSource source = UNPACK_INTACT;
  uint64_t bits_fixed = 0;  // bits of the stored form that were wrong (candidates included)
  bool crc_report = false;  // unpack_blob would print the CRC-16 diagnostic with:
  uint16_t stored_crc = 0;
  uint16_t computed_crc = 0;
};
// unpack_blob that prints nothing: the CRC-16 diagnostic it would print is left in `trace`
// for the caller (so that callers on several threads can keep their output in order). It may
// run on several threads at once: the BCH decoders share only read-only state.
int unpack_blob_traced(const uint8_t *stored, uint64_t stored_len, int compressed, int has_ecc,
                       uint16_t code_id, const uint8_t digest[32], uint64_t blob_size,
                       std::vector<uint8_t> *content, uint64_t *content_len, int *corrected_bits,
                       uint16_t blob_crc16, uint64_t max_content, UnpackTrace *trace);

// Kept for callers that still take it; the codec no longer does, since the BCH decoders share
// only read-only state (tables and per-code contexts built once) and need no lock.
std::mutex &bch_decoder_mutex();

// The number of bits in which `stored` differs from the stored form of `blob` under `code`
// (or from `blob` itself without a code): what a decoding of `stored` into `blob` corrected.
// 0 when the sizes disagree or the encoder fails.
uint64_t stored_bit_errors(const uint8_t *stored, uint64_t stored_len, const uint8_t *blob,
                           uint64_t blob_size, const BchCode *code);

void report_crc16_mismatch(uint16_t stored_crc, uint16_t computed_crc);
