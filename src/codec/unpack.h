// Unpacking a stored blob back into content, with BCH decoding, candidates and checks.
#pragma once

#include <cstdint>
#include <vector>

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

void report_crc16_mismatch(uint16_t stored_crc, uint16_t computed_crc);
