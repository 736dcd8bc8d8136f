// CRC-16/CCITT-FALSE (MSB first, polynomial 0x1021, initial 0xFFFF): the
// byte-at-a-time table of the format, slicing-by-8, and carry-less-
// multiplication folding (PCLMULQDQ, VPCLMULQDQ) chosen at run time.
//
// Folding works on the message as the polynomial sum chunk_i * x^(128*(n-1-i)).
// This CRC is not reflected, so every 16-byte chunk is byte-swapped on load:
// the register then holds the chunk with bit i as the coefficient of x^i and
// the first message bit at bit 127. A chunk X = H*x^64 + L moves D bits forward
// as H*(x^(64+D) mod P) + L*(x^D mod P), two exact carry-less products of at
// most 80 bits, and is XORed into the chunk D bits later. The last folded chunk,
// swapped back, goes through the table code with a zero register, which gives
// the register state after everything folded; the tail follows by table.
#include "integrity/crc16.h"

#include <immintrin.h>

#include <atomic>
#include <mutex>

#include "common/cpu.h"

namespace {
constexpr uint32_t kPoly = 0x1021;
constexpr uint64_t kPolyFull = 0x11021;

uint16_t g_table[256];     // the format's table
uint16_t g_slice[8][256];  // g_slice[k][b]: byte b followed by k zero bytes
std::atomic<bool> g_table_filled{false};
std::once_flag g_table_once;

// Folding constants: low quadword multiplies the low-degree half.
struct FoldKeys {
  uint64_t k16[2];   // D = 128 bits: one chunk
  uint64_t k128[2];  // D = 1024 bits: eight chunks (PCLMULQDQ loop)
  uint64_t k256[2];  // D = 2048 bits: sixteen chunks (VPCLMULQDQ loop)
  uint64_t k32[2];   // D = 256 bits: two chunks (VPCLMULQDQ lane merge)
};
FoldKeys g_keys;

using CrcFn = uint16_t (*)(uint16_t reg, const uint8_t *p, size_t len);
CrcFn g_update = nullptr;

// x^n mod P, bit i = coefficient of x^i.
uint64_t xpow_mod(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; i++) {
    r <<= 1;
    if (r & 0x10000u) r ^= kPolyFull;
  }
  return r;
}

void fold_keys(uint64_t out[2], unsigned bits) {
  out[0] = xpow_mod(bits);
  out[1] = xpow_mod(64 + bits);
}

uint16_t update_plain(uint16_t reg, const uint8_t *p, size_t len) {
  for (size_t i = 0; i < len; i++)
    reg = static_cast<uint16_t>((reg << 8) ^ g_table[(reg >> 8) ^ p[i]]);
  return reg;
}

inline uint64_t load_be64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

// Eight bytes per step: the register meets the first two, and each byte's
// contribution after the rest of the group is one table lookup.
uint16_t update_slice8(uint16_t reg, const uint8_t *p, size_t len) {
  for (; len >= 8; len -= 8, p += 8) {
    uint64_t w = load_be64(p) ^ (uint64_t{reg} << 48);
    reg = g_slice[7][w >> 56] ^ g_slice[6][(w >> 48) & 0xFF] ^ g_slice[5][(w >> 40) & 0xFF] ^
          g_slice[4][(w >> 32) & 0xFF] ^ g_slice[3][(w >> 24) & 0xFF] ^
          g_slice[2][(w >> 16) & 0xFF] ^ g_slice[1][(w >> 8) & 0xFF] ^ g_slice[0][w & 0xFF];
  }
  return update_plain(reg, p, len);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i swap_mask() {
  return _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load16(const uint8_t *p, __m128i swap) {
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), swap);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load_keys(const uint64_t k[2]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(k));
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold16(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// Folds the remaining whole chunks into `acc` (the chunk just before `p`),
// then finishes by table.
__attribute__((target("pclmul,sse4.1"))) uint16_t finish_fold(__m128i acc, const uint8_t *p,
                                                              size_t len) {
  const __m128i swap = swap_mask();
  const __m128i k16 = load_keys(g_keys.k16);
  for (; len >= 16; len -= 16, p += 16) acc = _mm_xor_si128(fold16(acc, k16), load16(p, swap));
  alignas(16) uint8_t last[16];
  _mm_store_si128(reinterpret_cast<__m128i *>(last), _mm_shuffle_epi8(acc, swap));
  return update_slice8(update_slice8(0, last, 16), p, len);
}

__attribute__((target("pclmul,sse4.1"))) uint16_t update_clmul(uint16_t reg, const uint8_t *p,
                                                               size_t len) {
  if (len < 64) return update_slice8(reg, p, len);
  const __m128i swap = swap_mask();
  // The register meets the first two message bytes, the top of the chunk.
  __m128i acc = _mm_xor_si128(load16(p, swap),
                              _mm_set_epi64x(static_cast<long long>(uint64_t{reg} << 48), 0));
  p += 16;
  len -= 16;
  if (len >= 128 + 112) {
    const __m128i k128 = load_keys(g_keys.k128);
    const __m128i k16 = load_keys(g_keys.k16);
    __m128i x[8];
    x[0] = acc;
    for (int i = 1; i < 8; i++) x[i] = load16(p + 16 * (i - 1), swap);
    p += 112;
    len -= 112;
    for (; len >= 128; len -= 128, p += 128) {
      for (int i = 0; i < 8; i++)
        x[i] = _mm_xor_si128(fold16(x[i], k128), load16(p + 16 * i, swap));
    }
    acc = x[0];
    for (int i = 1; i < 8; i++) acc = _mm_xor_si128(fold16(acc, k16), x[i]);
  }
  return finish_fold(acc, p, len);
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i vfold(__m256i x,
                                                                              __m256i k) {
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                          _mm256_clmulepi64_epi128(x, k, 0x11));
}

__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) inline __m256i vload(const uint8_t *p,
                                                                              __m256i swap) {
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)), swap);
}

// Two chunks per 256-bit register, eight registers: 256 bytes in flight.
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) uint16_t update_vclmul(uint16_t reg,
                                                                                const uint8_t *p,
                                                                                size_t len) {
  if (len < 512) return update_clmul(reg, p, len);
  const __m256i swap = _mm256_broadcastsi128_si256(swap_mask());
  const __m256i k256 = _mm256_broadcastsi128_si256(load_keys(g_keys.k256));
  const __m256i k32 = _mm256_broadcastsi128_si256(load_keys(g_keys.k32));
  __m256i x[8];
  for (int i = 0; i < 8; i++) x[i] = vload(p + 32 * i, swap);
  x[0] = _mm256_xor_si256(
      x[0], _mm256_zextsi128_si256(_mm_set_epi64x(static_cast<long long>(uint64_t{reg} << 48), 0)));
  p += 256;
  len -= 256;
  for (; len >= 256; len -= 256, p += 256) {
    for (int i = 0; i < 8; i++) x[i] = _mm256_xor_si256(vfold(x[i], k256), vload(p + 32 * i, swap));
  }
  // Merge the registers in message order, two chunks apart each time.
  __m256i v = x[0];
  for (int i = 1; i < 8; i++) v = _mm256_xor_si256(vfold(v, k32), x[i]);
  // Then the register's two chunks: the first one folds onto the second.
  __m128i acc = _mm_xor_si128(fold16(_mm256_castsi256_si128(v), load_keys(g_keys.k16)),
                              _mm256_extracti128_si256(v, 1));
  return finish_fold(acc, p, len);
}

void fill_tables() {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t v = i << 8;
    for (int k = 0; k < 8; k++)
      v = (v & 0x8000u) ? ((v << 1) ^ kPoly) & 0xFFFFu : (v << 1) & 0xFFFFu;
    g_table[i] = static_cast<uint16_t>(v);
  }
  for (int i = 0; i < 256; i++) {
    g_slice[0][i] = g_table[i];
    for (int k = 1; k < 8; k++) {
      uint16_t prev = g_slice[k - 1][i];
      g_slice[k][i] = static_cast<uint16_t>((prev << 8) ^ g_table[prev >> 8]);
    }
  }
  fold_keys(g_keys.k16, 128);
  fold_keys(g_keys.k128, 1024);
  fold_keys(g_keys.k256, 2048);
  fold_keys(g_keys.k32, 256);
  if (crc16_have_vclmul())
    g_update = update_vclmul;
  else if (crc16_have_clmul())
    g_update = update_clmul;
  else
    g_update = update_slice8;
  g_table_filled.store(true, std::memory_order_release);
}

// Packing threads may ask for their first checksum at once: the fill runs
// once and every caller sees the finished tables.
inline void ensure_tables() {
  if (!g_table_filled.load(std::memory_order_acquire)) std::call_once(g_table_once, fill_tables);
}
}  // namespace

void crc16_init() { ensure_tables(); }

bool crc16_have_clmul() { return cpu_has_clmul_sse41(); }

bool crc16_have_vclmul() { return cpu_has_vclmul_avx2(); }

uint16_t crc16_buf_plain(const void *data, size_t len) {
  ensure_tables();
  return update_plain(0xFFFF, static_cast<const uint8_t *>(data), len);
}

uint16_t crc16_buf_slice8(const void *data, size_t len) {
  ensure_tables();
  return update_slice8(0xFFFF, static_cast<const uint8_t *>(data), len);
}

uint16_t crc16_buf_clmul(const void *data, size_t len) {
  ensure_tables();
  return update_clmul(0xFFFF, static_cast<const uint8_t *>(data), len);
}

uint16_t crc16_buf_vclmul(const void *data, size_t len) {
  ensure_tables();
  return update_vclmul(0xFFFF, static_cast<const uint8_t *>(data), len);
}

uint16_t crc16_buf(const void *data, size_t len) {
  ensure_tables();
  return g_update(0xFFFF, static_cast<const uint8_t *>(data), len);
}

uint16_t crc16_update(uint16_t crc, const void *data, size_t len) {
  ensure_tables();
  return g_update(crc, static_cast<const uint8_t *>(data), len);
}

uint16_t crc16_update_plain(uint16_t crc, const void *data, size_t len) {
  ensure_tables();
  return update_plain(crc, static_cast<const uint8_t *>(data), len);
}
