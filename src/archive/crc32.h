// CRC-32/ISO-HDLC (reflected 0xEDB88320) that protects every entry header.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the process-wide 256-entry table (and the tables of the fast paths);
// later calls change nothing. Safe to call from several threads at once.
void crc32_init();
// CRC-32 of `len` bytes (0 for len 0); fills the table on first use. Uses the
// fastest method the processor offers; always equal to crc32_buf_plain.
uint32_t crc32_buf(const void *data, size_t len);
// The CRC-32 of A followed by `len` more bytes, given crc = the CRC-32 of A (0 for nothing):
// crc32_update(crc32_buf(a, n), b, m) == CRC-32 of a || b.
uint32_t crc32_update(uint32_t crc, const void *data, size_t len);
// The byte-at-a-time table algorithm, kept as the reference for the fast paths.
uint32_t crc32_buf_plain(const void *data, size_t len);

// The individual methods behind crc32_buf, reachable so that each can be held
// equal to crc32_buf_plain on any machine. crc32_buf_clmul and
// crc32_buf_vclmul may only be called when the matching crc32_have_* is true.
uint32_t crc32_buf_slice8(const void *data, size_t len);
uint32_t crc32_buf_clmul(const void *data, size_t len);
uint32_t crc32_buf_vclmul(const void *data, size_t len);
bool crc32_have_clmul();
bool crc32_have_vclmul();
