// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF) of stored blobs.
#pragma once

#include <cstddef>
#include <cstdint>

void crc16_init();
// One-shot CRC-16; 0xFFFF for len 0. Fastest method available; equal to crc16_buf_plain.
uint16_t crc16_buf(const void *data, size_t len);
// Byte-at-a-time table algorithm, the reference for the fast paths.
uint16_t crc16_buf_plain(const void *data, size_t len);
