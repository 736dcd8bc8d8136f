// CRC-32/ISO-HDLC through a process-wide table filled on first use.
#include "archive/crc32.h"

namespace {
uint32_t g_table[256];
bool g_table_filled = false;
}  // namespace

void crc32_init() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i;
    for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
    g_table[i] = v;
  }
  g_table_filled = true;
}

uint32_t crc32_buf_plain(const void *data, size_t len) {
  if (!g_table_filled) crc32_init();
  if (len == 0) return 0;
  const auto *p = static_cast<const uint8_t *>(data);
  uint32_t v = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) v = (v >> 8) ^ g_table[(v ^ p[i]) & 0xFF];
  return ~v;
}

uint32_t crc32_buf(const void *data, size_t len) { return crc32_buf_plain(data, len); }
