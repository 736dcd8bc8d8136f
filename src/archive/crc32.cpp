// CRC-32/ISO-HDLC: the byte-at-a-time table of the format, slicing-by-8, and
// carry-less-multiplication folding (PCLMULQDQ, VPCLMULQDQ) chosen at run time.
//
// Folding: the message is the polynomial M(x) = sum chunk_i * x^(128*(n-1-i)),
// and the CRC only depends on M mod P. A 128-bit chunk X = L*x^64 + H (in the
// reflected bit order the low quadword carries the high-degree half) is moved
// D bits forward by X*x^D = L*(x^(64+D) mod P) + H*(x^D mod P), two carry-less
// products of at most 96 bits, and XORed into the chunk D bits later. Several
// chunks are kept in flight to hide the multiplier's latency. The last folded
// chunk is handed to the table code with a zero register, which yields the
// register state after everything folded so far; the tail follows by table.
// A reflected carry-less product comes out one bit low (it is A*K*x), so the
// constants are x^(63+D) and x^(D-1) mod P. They are derived at start-up.
#include "archive/crc32.h"

#include <immintrin.h>

#include <atomic>
#include <mutex>

#include "common/cpu.h"

namespace {
constexpr uint32_t kPoly = 0xEDB88320u;   // reflected 0x04C11DB7
constexpr uint64_t kPolyNatural = 0x104C11DB7ull;

uint32_t g_table[256];                     // the format's table
uint32_t g_slice[8][256];                  // g_slice[k][b]: byte b followed by k zero bytes
std::atomic<bool> g_table_filled{false};
std::once_flag g_table_once;

// Folding constants, low quadword for the high-degree half, as described above.
struct FoldKeys {
  uint64_t k16[2];    // D = 128 bits: one chunk
  uint64_t k128[2];   // D = 1024 bits: eight chunks (PCLMULQDQ loop)
  uint64_t k256[2];   // D = 2048 bits: sixteen chunks (VPCLMULQDQ loop)
  uint64_t k32[2];    // D = 256 bits: two chunks (VPCLMULQDQ lane merge)
};
FoldKeys g_keys;

using CrcFn = uint32_t (*)(uint32_t reg, const uint8_t *p, size_t len);
CrcFn g_update = nullptr;

// x^n mod P with P = x^32 + ..., as a natural (bit i = x^i) value.
uint64_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; i++) {
    r <<= 1;
    if (r & (uint64_t{1} << 32)) r ^= kPolyNatural;
  }
  return r;
}

uint64_t bit_reverse64(uint64_t v) {
  uint64_t r = 0;
  for (int i = 0; i < 64; i++, v >>= 1) r = (r << 1) | (v & 1);
  return r;
}

// Constants that move a reflected chunk forward by `bits`.
void fold_keys(uint64_t out[2], unsigned bits) {
  out[0] = bit_reverse64(xpow_mod(63 + bits));
  out[1] = bit_reverse64(xpow_mod(bits - 1));
}

uint32_t update_plain(uint32_t reg, const uint8_t *p, size_t len) {
  for (size_t i = 0; i < len; i++) reg = (reg >> 8) ^ g_table[(reg ^ p[i]) & 0xFF];
  return reg;
}

inline uint32_t load_le32(const uint8_t *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Eight bytes per step: the register meets the first four, and each byte's
// contribution after the rest of the group is one table lookup.
uint32_t update_slice8(uint32_t reg, const uint8_t *p, size_t len) {
  for (; len >= 8; len -= 8, p += 8) {
    uint32_t a = load_le32(p) ^ reg;
    uint32_t b = load_le32(p + 4);
    reg = g_slice[7][a & 0xFF] ^ g_slice[6][(a >> 8) & 0xFF] ^ g_slice[5][(a >> 16) & 0xFF] ^
          g_slice[4][a >> 24] ^ g_slice[3][b & 0xFF] ^ g_slice[2][(b >> 8) & 0xFF] ^
          g_slice[1][(b >> 16) & 0xFF] ^ g_slice[0][b >> 24];
  }
  return update_plain(reg, p, len);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const uint8_t *p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

// Folds the remaining whole chunks into `acc` (the chunk just before `p`),
// then finishes by table.
__attribute__((target("pclmul,sse4.1"))) uint32_t finish_fold(__m128i acc, const uint8_t *p, size_t len) {
  const __m128i k16 = load16(reinterpret_cast<const uint8_t *>(g_keys.k16));
  for (; len >= 16; len -= 16, p += 16) acc = _mm_xor_si128(fold16(acc, k16), load16(p));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(last), acc);
  return update_slice8(update_slice8(0, last, 16), p, len);
}

__attribute__((target("pclmul,sse4.1"))) uint32_t update_clmul(uint32_t reg, const uint8_t *p, size_t len) {
  if (len < 64) return update_slice8(reg, p, len);
  // The register meets the first four message bytes.
  __m128i acc = _mm_xor_si128(load16(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
  p += 16;
  len -= 16;
  if (len >= 128 + 112) {
    const __m128i k128 = load16(reinterpret_cast<const uint8_t *>(g_keys.k128));
    const __m128i k16 = load16(reinterpret_cast<const uint8_t *>(g_keys.k16));
    __m128i x[8];
    x[0] = acc;
    for (int i = 1; i < 8; i++) x[i] = load16(p + 16 * (i - 1));
    p += 112;
    len -= 112;
    for (; len >= 128; len -= 128, p += 128) {
      for (int i = 0; i < 8; i++) x[i] = _mm_xor_si128(fold16(x[i], k128), load16(p + 16 * i));
    }
    acc = x[0];
    for (int i = 1; i < 8; i++) acc = _mm_xor_si128(fold16(acc, k16), x[i]);
  }
  return finish_fold(acc, p, len);
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i vfold(__m256i x, __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00), _mm256_clmulepi64_epi128(x, k, 0x11));
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i vload(const uint8_t *p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// Two chunks per 256-bit register, eight registers: 256 bytes in flight.
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) uint32_t update_vclmul(uint32_t reg, const uint8_t *p,
                                                                                  size_t len) {
  if (len < 512) return update_clmul(reg, p, len);
  const __m256i k256 = _mm256_broadcastsi128_si256(load16(reinterpret_cast<const uint8_t *>(g_keys.k256)));
  const __m256i k32 = _mm256_broadcastsi128_si256(load16(reinterpret_cast<const uint8_t *>(g_keys.k32)));
  __m256i x[8];
  for (int i = 0; i < 8; i++) x[i] = vload(p + 32 * i);
  x[0] = _mm256_xor_si256(x[0], _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(reg))));
  p += 256;
  len -= 256;
  for (; len >= 256; len -= 256, p += 256) {
    for (int i = 0; i < 8; i++) x[i] = _mm256_xor_si256(vfold(x[i], k256), vload(p + 32 * i));
  }
  // Merge the registers in message order, two chunks apart each time.
  __m256i v = x[0];
  for (int i = 1; i < 8; i++) v = _mm256_xor_si256(vfold(v, k32), x[i]);
  // Then the register's two chunks: the first one folds onto the second.
  const __m128i k16 = load16(reinterpret_cast<const uint8_t *>(g_keys.k16));
  __m128i acc = _mm_xor_si128(fold16(_mm256_castsi256_si128(v), k16), _mm256_extracti128_si256(v, 1));
  return finish_fold(acc, p, len);
}

void fill_tables() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i;
    for (int k = 0; k < 8; k++) v = (v & 1) ? (v >> 1) ^ kPoly : v >> 1;
    g_table[i] = v;
  }
  for (int i = 0; i < 256; i++) {
    g_slice[0][i] = g_table[i];
    for (int k = 1; k < 8; k++) g_slice[k][i] = (g_slice[k - 1][i] >> 8) ^ g_table[g_slice[k - 1][i] & 0xFF];
  }
  fold_keys(g_keys.k16, 128);
  fold_keys(g_keys.k128, 1024);
  fold_keys(g_keys.k256, 2048);
  fold_keys(g_keys.k32, 256);
  if (crc32_have_vclmul())
    g_update = update_vclmul;
  else if (crc32_have_clmul())
    g_update = update_clmul;
  else
    g_update = update_slice8;
  g_table_filled.store(true, std::memory_order_release);
}

// Worker threads may ask for their first checksum at once: the fill runs once
// and every caller sees the finished tables.
inline void ensure_tables() {
  if (!g_table_filled.load(std::memory_order_acquire)) std::call_once(g_table_once, fill_tables);
}
}  // namespace

void crc32_init() { ensure_tables(); }

bool crc32_have_clmul() { return cpu_has_clmul_sse41(); }

bool crc32_have_vclmul() { return cpu_has_vclmul_avx2(); }

uint32_t crc32_buf_plain(const void *data, size_t len) {
  ensure_tables();
  if (len == 0) return 0;
  return ~update_plain(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

uint32_t crc32_buf_slice8(const void *data, size_t len) {
  ensure_tables();
  if (len == 0) return 0;
  return ~update_slice8(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

uint32_t crc32_buf_clmul(const void *data, size_t len) {
  ensure_tables();
  if (len == 0) return 0;
  return ~update_clmul(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

uint32_t crc32_buf_vclmul(const void *data, size_t len) {
  ensure_tables();
  if (len == 0) return 0;
  return ~update_vclmul(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

uint32_t crc32_buf(const void *data, size_t len) {
  ensure_tables();
  if (len == 0) return 0;
  return ~g_update(0xFFFFFFFFu, static_cast<const uint8_t *>(data), len);
}

uint32_t crc32_update(uint32_t crc, const void *data, size_t len) {
  ensure_tables();
  if (len == 0) return crc;
  return ~g_update(~crc, static_cast<const uint8_t *>(data), len);
}
