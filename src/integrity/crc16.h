// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF) of stored blobs.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills the process-wide table (and the tables of the fast paths); later calls
// change nothing. Safe to call from several threads at once.
void crc16_init();
// One-shot CRC-16; 0xFFFF for len 0. Fastest method available; equal to crc16_buf_plain.
uint16_t crc16_buf(const void *data, size_t len);
// Byte-at-a-time table algorithm, the reference for the fast paths.
uint16_t crc16_buf_plain(const void *data, size_t len);

// Incremental form for blobs that arrive in pieces: start from CRC16_INIT and feed every piece
// in order; crc16_update(CRC16_INIT, p, n) == crc16_buf(p, n), and splitting never changes the
// result. crc16_update_plain is its byte-table twin.
inline constexpr uint16_t CRC16_INIT = 0xFFFF;
uint16_t crc16_update(uint16_t crc, const void *data, size_t len);
uint16_t crc16_update_plain(uint16_t crc, const void *data, size_t len);

// The individual methods behind crc16_buf, reachable so that each can be held
// equal to crc16_buf_plain on any machine. crc16_buf_clmul and
// crc16_buf_vclmul may only be called when the matching crc16_have_* is true.
uint16_t crc16_buf_slice8(const void *data, size_t len);
uint16_t crc16_buf_clmul(const void *data, size_t len);
uint16_t crc16_buf_vclmul(const void *data, size_t len);
bool crc16_have_clmul();
bool crc16_have_vclmul();
