// Little-endian stores and loads at unaligned byte offsets, used by all archive code.
#pragma once

#include <cstdint>

inline void store_le16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store_le32(uint8_t *p, uint32_t v) {
  // The cast keeps the low 8 bits, so 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void store_le64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t load_le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load_le32(const uint8_t *p) {
  // Widened before shifting: a byte of 0x80 or more, promoted to int, would reach the sign bit at
  // 24.
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_le64(const uint8_t *p) {
  uint64_t v = 0;
  // Goes from p[7] down, so p[0] enters last and ends lowest.
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
