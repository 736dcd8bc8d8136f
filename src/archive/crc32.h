// CRC-32/ISO-HDLC (reflected 0xEDB88320) that protects every entry header.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the process-wide 256-entry table; later calls change nothing.
void crc32_init();
// CRC-32 of `len` bytes (0 for len 0); fills the table on first use. Uses the
// fastest method the processor offers; always equal to crc32_buf_plain.
uint32_t crc32_buf(const void *data, size_t len);
// The byte-at-a-time table algorithm, kept as the reference for the fast paths.
uint32_t crc32_buf_plain(const void *data, size_t len);
