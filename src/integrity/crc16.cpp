// CRC-16/CCITT-FALSE (MSB-first, polynomial 0x1021, initial 0xFFFF) through a
// process-wide table that is computed on first use.
#include "integrity/crc16.h"

#include <atomic>
#include <mutex>

namespace {
uint16_t g_table[256];
std::atomic<bool> g_table_filled{false};
std::once_flag g_table_once;

void fill_table() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i << 8;
    for (int k = 0; k < 8; k++) v = (v & 0x8000u) ? ((v << 1) ^ 0x1021u) & 0xFFFFu : (v << 1) & 0xFFFFu;
    g_table[i] = static_cast<uint16_t>(v);
  }
  g_table_filled.store(true, std::memory_order_release);
}

// Several packing threads may ask for their first checksum at once: the fill
// runs once and every caller sees the finished table.
inline void ensure_table() {
  if (!g_table_filled.load(std::memory_order_acquire)) std::call_once(g_table_once, fill_table);
}
}  // namespace

void crc16_init() { ensure_table(); }

uint16_t crc16_buf_plain(const void *data, size_t len) {
  ensure_table();
  const auto *p = static_cast<const uint8_t *>(data);
  uint16_t v = 0xFFFF;
  for (size_t i = 0; i < len; i++) v = static_cast<uint16_t>((v << 8) ^ g_table[(v >> 8) ^ p[i]]);
  return v;
}

uint16_t crc16_buf(const void *data, size_t len) { return crc16_buf_plain(data, len); }
