// GF(2^16) products by log tables, and region multiply-add by nibble tables: the product of c
// and a word is the XOR of c times each of its four nibbles, so sixteen-entry tables of those
// products (low and high bytes apart) turn a region into byte shuffles.
#include "ecc/gf16.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace {

// Discrete logs to base x: a product becomes exp[log a + log b]. Zero has no log, and its entry
// stays 0, the same as log[1], so callers must test for zero operands before looking anything up.
struct Gf16Tables {
  std::vector<uint16_t> exp, log;  // exp has 2 * 65535 entries, so log a + log b needs no mod
  Gf16Tables() : exp(2 * 65535), log(65536, 0) {
    uint32_t x = 1;
    for (uint32_t i = 0; i < 65535; i++) {
      // The powers repeat after 65535 steps, so the second copy serves sums that pass the end. The
      // largest sum is 65534 + 65534 = 131068, still inside the 131070 entries.
      exp[i] = exp[i + 65535] = uint16_t(x);
      log[x] = uint16_t(i);
      x <<= 1;
      // Clears bit 16 and folds in the rest of the polynomial: 0x8000 doubles to 0x10000, which
      // becomes 0x100B.
      if (x & 0x10000) x ^= kGf16Poly;
    }
  }
};

// Built on the first call and shared from then on; C++ makes the initialization of a local static
// happen once even when threads race to it.
const Gf16Tables &tables() {
  static const Gf16Tables t;
  return t;
}

// c * x^n for n = 0..15 by doubling.
void powers_times(uint16_t c, uint16_t out[16]) {
  uint32_t v = c;
  for (int n = 0; n < 16; n++) {
    out[n] = uint16_t(v);
    v <<= 1;
    if (v & 0x10000) v ^= kGf16Poly;
  }
}

// lo[k][x], hi[k][x]: low and high byte of c * (x << 4k).
struct NibbleTables {
  // The 16-byte alignment is required: the vector kernels read these rows with the aligned load,
  // which faults on other addresses.
  alignas(16) uint8_t lo[4][16];
  alignas(16) uint8_t hi[4][16];
  explicit NibbleTables(uint16_t c) {
    uint16_t p[16];
    powers_times(c, p);
    for (int k = 0; k < 4; k++)
      for (int x = 0; x < 16; x++) {
        uint16_t v = 0;
        for (int b = 0; b < 4; b++)
          if (x >> b & 1) v ^= p[4 * k + b];
        lo[k][x] = uint8_t(v);
        hi[k][x] = uint8_t(v >> 8);
      }
  }
};

// Goes word by word through the log tables. n must be a multiple of the chunk size, here and in
// the vector kernels, because the loop handles whole chunks and would run past the end on a
// partial one.
void mul_add_plain(uint16_t c, const uint8_t *src, uint8_t *dst, size_t n) {
  // Needed for correctness, not just speed: log[0] reads as 0, so a zero c would act as 1 and XOR
  // the source in unchanged.
  if (c == 0) return;
  const Gf16Tables &t = tables();
  const uint32_t lc = t.log[c];
  for (size_t at = 0; at < n; at += kGf16Chunk)
    for (size_t w = 0; w < 32; w++) {
      // Low byte from the first half of the chunk, high byte 32 further on: word 5 of the first
      // chunk is bytes 5 and 37.
      uint16_t a = uint16_t(src[at + w] | src[at + 32 + w] << 8);
      if (a == 0) continue;
      uint16_t v = t.exp[lc + t.log[a]];
      dst[at + w] ^= uint8_t(v);
      dst[at + 32 + w] ^= uint8_t(v >> 8);
    }
}

__attribute__((target("ssse3"))) void mul_add_ssse3(uint16_t c, const uint8_t *src, uint8_t *dst,
                                                    size_t n) {
  if (c == 0) return;
  NibbleTables nt(c);
  __m128i tl[4], th[4];
  for (int k = 0; k < 4; k++) {
    tl[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(nt.lo[k]));
    th[k] = _mm_load_si128(reinterpret_cast<const __m128i *>(nt.hi[k]));
  }
  const __m128i mask = _mm_set1_epi8(0x0f);
  for (size_t at = 0; at < n; at += kGf16Chunk)
    for (size_t h = 0; h < 32; h += 16) {
      const uint8_t *s = src + at + h;
      uint8_t *d = dst + at + h;
      __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
      __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + 32));
      // There is no byte-wise shift, so the 16-bit shift drags bits of the neighbouring byte into
      // the upper nibble. The mask removes them; left in, a set top bit would make the shuffle
      // return 0 instead of a table entry.
      __m128i n0 = _mm_and_si128(lo, mask), n1 = _mm_and_si128(_mm_srli_epi16(lo, 4), mask);
      __m128i n2 = _mm_and_si128(hi, mask), n3 = _mm_and_si128(_mm_srli_epi16(hi, 4), mask);
      // n0 to n3 are the word's nibbles from lowest to highest. Each picks its partial product
      // from its own table, and the XOR of the four is the low byte of the product; the th tables
      // give the high byte likewise.
      __m128i ol =
          _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(tl[0], n0), _mm_shuffle_epi8(tl[1], n1)),
                        _mm_xor_si128(_mm_shuffle_epi8(tl[2], n2), _mm_shuffle_epi8(tl[3], n3)));
      __m128i oh =
          _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(th[0], n0), _mm_shuffle_epi8(th[1], n1)),
                        _mm_xor_si128(_mm_shuffle_epi8(th[2], n2), _mm_shuffle_epi8(th[3], n3)));
      __m128i *dl = reinterpret_cast<__m128i *>(d), *dh = reinterpret_cast<__m128i *>(d + 32);
      _mm_storeu_si128(dl, _mm_xor_si128(_mm_loadu_si128(dl), ol));
      _mm_storeu_si128(dh, _mm_xor_si128(_mm_loadu_si128(dh), oh));
    }
}

// The same nibble method as the SSSE3 kernel, with one 32-byte load taking all the low bytes of a
// chunk and a second all the high bytes.
__attribute__((target("avx2"))) void mul_add_avx2(uint16_t c, const uint8_t *src, uint8_t *dst,
                                                  size_t n) {
  if (c == 0) return;
  NibbleTables nt(c);
  __m256i tl[4], th[4];
  for (int k = 0; k < 4; k++) {
    tl[k] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(nt.lo[k])));
    th[k] =
        _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(nt.hi[k])));
  }
  const __m256i mask = _mm256_set1_epi8(0x0f);
  for (size_t at = 0; at < n; at += kGf16Chunk) {
    const uint8_t *s = src + at;
    uint8_t *d = dst + at;
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 32));
    __m256i n0 = _mm256_and_si256(lo, mask), n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
    __m256i n2 = _mm256_and_si256(hi, mask), n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
    __m256i ol = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(tl[0], n0), _mm256_shuffle_epi8(tl[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(tl[2], n2), _mm256_shuffle_epi8(tl[3], n3)));
    __m256i oh = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(th[0], n0), _mm256_shuffle_epi8(th[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(th[2], n2), _mm256_shuffle_epi8(th[3], n3)));
    __m256i *dl = reinterpret_cast<__m256i *>(d), *dh = reinterpret_cast<__m256i *>(d + 32);
    _mm256_storeu_si256(dl, _mm256_xor_si256(_mm256_loadu_si256(dl), ol));
    _mm256_storeu_si256(dh, _mm256_xor_si256(_mm256_loadu_si256(dh), oh));
  }
}

// The product by c as a linear map of the word's bits, in four 8 x 8 blocks for GFNI's affine
// step (out bit i of a byte is the parity of matrix byte 7 - i AND the input byte): low out of
// low, low out of high, high out of low, high out of high.
void affine_blocks(uint16_t c, uint64_t out[4]) {
  uint16_t p[16];
  powers_times(c, p);
  for (int q = 0; q < 4; q++) out[q] = 0;
  for (int k = 0; k < 8; k++)
    for (int i = 0; i < 8; i++) {
      // The affine step takes output bit i from matrix byte 7 - i, so the rows are stored in
      // reverse: the row for bit 0 starts at bit 56.
      uint64_t row_byte = uint64_t(7 - i) * 8;
      out[0] |= uint64_t(p[k] >> i & 1) << (row_byte + k);
      out[1] |= uint64_t(p[8 + k] >> i & 1) << (row_byte + k);
      out[2] |= uint64_t(p[k] >> (8 + i) & 1) << (row_byte + k);
      out[3] |= uint64_t(p[8 + k] >> (8 + i) & 1) << (row_byte + k);
    }
}

__attribute__((target("gfni,avx2"))) void mul_add_gfni(uint16_t c, const uint8_t *src, uint8_t *dst,
                                                       size_t n) {
  if (c == 0) return;
  uint64_t m[4];
  affine_blocks(c, m);
  const __m256i ll = _mm256_set1_epi64x(int64_t(m[0])), lh = _mm256_set1_epi64x(int64_t(m[1]));
  const __m256i hl = _mm256_set1_epi64x(int64_t(m[2])), hh = _mm256_set1_epi64x(int64_t(m[3]));
  for (size_t at = 0; at < n; at += kGf16Chunk) {
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + at));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(src + at + 32));
    // Each output half depends on both input halves: low = ll·lo ^ lh·hi, and high = hl·lo ^ hh·hi
    // below. The last argument is a constant XORed into the result, 0 for a purely linear map.
    __m256i ol = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, ll, 0),
                                  _mm256_gf2p8affine_epi64_epi8(hi, lh, 0));
    __m256i oh = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, hl, 0),
                                  _mm256_gf2p8affine_epi64_epi8(hi, hh, 0));
    __m256i *dl = reinterpret_cast<__m256i *>(dst + at);
    __m256i *dh = reinterpret_cast<__m256i *>(dst + at + 32);
    _mm256_storeu_si256(dl, _mm256_xor_si256(_mm256_loadu_si256(dl), ol));
    _mm256_storeu_si256(dh, _mm256_xor_si256(_mm256_loadu_si256(dh), oh));
  }
}

// GCC's _mm512_shuffle_i64x2 passes an undefined vector it then warns about.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// One 64-byte chunk [low bytes | high bytes] in a 512-bit register: with M1 = [ll | hh] and
// M2 = [lh | hl], affine(x, M1) ^ affine(x with its halves swapped, M2) is the product.
__attribute__((target("gfni,avx512f,avx512bw"))) void dot_gfni512(const uint16_t *c,
                                                                  const uint8_t *const *src,
                                                                  size_t count, uint8_t *dst,
                                                                  size_t n) {
  constexpr size_t kBatch = 8;
  __m512i m1[kBatch], m2[kBatch];
  for (size_t s0 = 0; s0 < count; s0 += kBatch) {
    size_t b = 0;
    const uint8_t *p[kBatch];
    for (size_t i = s0; i < count && i < s0 + kBatch; i++) {
      // A zero coefficient adds nothing, so its source is dropped. b then counts the sources kept,
      // and p, m1 and m2 are packed to match, which is why the inner loop indexes p and not src.
      if (c[i] == 0) continue;
      uint64_t m[4];
      affine_blocks(c[i], m);
      const int64_t ll = int64_t(m[0]), lh = int64_t(m[1]), hl = int64_t(m[2]), hh = int64_t(m[3]);
      m1[b] = _mm512_set_epi64(hh, hh, hh, hh, ll, ll, ll, ll);  // high lanes first
      m2[b] = _mm512_set_epi64(hl, hl, hl, hl, lh, lh, lh, lh);
      p[b++] = src[i];
    }
    for (size_t at = 0; at < n; at += kGf16Chunk) {
      __m512i acc = _mm512_loadu_si512(dst + at);
      for (size_t i = 0; i < b; i++) {
        __m512i x = _mm512_loadu_si512(p[i] + at);
        // 0x4E picks the 128-bit lanes 2, 3, 0, 1, which swaps the 256-bit halves: the high bytes
        // now lie where low output is formed, and the other way round.
        __m512i swapped = _mm512_shuffle_i64x2(x, x, 0x4E);
        // 0x96 is the truth table of a three-way XOR, so both partial products join acc in one
        // instruction.
        acc = _mm512_ternarylogic_epi64(acc, _mm512_gf2p8affine_epi64_epi8(x, m1[i], 0),
                                        _mm512_gf2p8affine_epi64_epi8(swapped, m2[i], 0), 0x96);
      }
      _mm512_storeu_si512(dst + at, acc);
    }
  }
}
// Up to kGf16DotRows outputs from the same sources: the sources' loads and swaps shared.
__attribute__((target("gfni,avx512f,avx512bw"))) void dot_rows_gfni512(
    size_t rows, const uint16_t *c, const uint8_t *const *src, size_t count, uint8_t *const *dst,
    size_t n) {
  constexpr size_t kBatch = 8, R = kGf16DotRows;
  __m512i m1[kBatch][R], m2[kBatch][R];
  for (size_t s0 = 0; s0 < count; s0 += kBatch) {
    const size_t b = std::min(kBatch, count - s0);
    for (size_t i = 0; i < b; i++)
      for (size_t r = 0; r < R; r++) {
        // Rows past `rows` keep zero matrices, so the inner loop can run a fixed R times without
        // reading coefficients that are not there.
        uint64_t m[4] = {0, 0, 0, 0};
        if (r < rows) affine_blocks(c[r * count + s0 + i], m);
        const int64_t ll = int64_t(m[0]), lh = int64_t(m[1]), hl = int64_t(m[2]),
                      hh = int64_t(m[3]);
        m1[i][r] = _mm512_set_epi64(hh, hh, hh, hh, ll, ll, ll, ll);
        m2[i][r] = _mm512_set_epi64(hl, hl, hl, hl, lh, lh, lh, lh);
      }
    for (size_t at = 0; at < n; at += kGf16Chunk) {
      __m512i acc[R];
      // The unused rows start from zero for the same reason: dst has no pointer for them, and the
      // store below leaves them out.
      for (size_t r = 0; r < R; r++)
        acc[r] = r < rows ? _mm512_loadu_si512(dst[r] + at) : _mm512_setzero_si512();
      for (size_t i = 0; i < b; i++) {
        __m512i x = _mm512_loadu_si512(src[s0 + i] + at);
        __m512i swapped = _mm512_shuffle_i64x2(x, x, 0x4E);
        for (size_t r = 0; r < R; r++)
          acc[r] =
              _mm512_ternarylogic_epi64(acc[r], _mm512_gf2p8affine_epi64_epi8(x, m1[i][r], 0),
                                        _mm512_gf2p8affine_epi64_epi8(swapped, m2[i][r], 0), 0x96);
      }
      for (size_t r = 0; r < rows; r++) _mm512_storeu_si512(dst[r] + at, acc[r]);
    }
  }
}
#pragma GCC diagnostic pop

}  // namespace

uint16_t gf16_mul(uint16_t a, uint16_t b) {
  if (a == 0 || b == 0) return 0;
  const Gf16Tables &t = tables();
  // Both logs are at most 65534, so the sum indexes the doubled table directly; the addition is
  // done in 32 bits, as it can exceed 16.
  return t.exp[uint32_t(t.log[a]) + t.log[b]];
}

uint16_t gf16_inv(uint16_t a) {
  if (a == 0) return 0;
  const Gf16Tables &t = tables();
  // The inverse of x^l is x^(65535 - l). For a = 1 the log is 0, and the remainder brings 65535
  // back to exponent 0, giving 1.
  return t.exp[(65535 - t.log[a]) % 65535];
}

uint16_t gf16_region_word(const uint8_t *region, size_t w) {
  // Word 40 lies in chunk 1 at position 8, so its bytes are at offsets 64 + 8 = 72 and 64 + 32 + 8
  // = 104.
  const uint8_t *chunk = region + w / 32 * kGf16Chunk;
  return uint16_t(chunk[w % 32] | chunk[32 + w % 32] << 8);
}

void gf16_set_region_word(uint8_t *region, size_t w, uint16_t v) {
  uint8_t *chunk = region + w / 32 * kGf16Chunk;
  chunk[w % 32] = uint8_t(v);
  chunk[32 + w % 32] = uint8_t(v >> 8);
}

// Each case must cover the instruction sets named in its kernel's target attribute, so a change to
// one calls for a change to the other.
bool gf16_kernel_supported(Gf16Kernel k) {
  switch (k) {
    case Gf16Kernel::Plain:
      return true;
    case Gf16Kernel::Ssse3:
      return __builtin_cpu_supports("ssse3");
    case Gf16Kernel::Avx2:
      return __builtin_cpu_supports("avx2");
    case Gf16Kernel::Gfni:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni");
    case Gf16Kernel::Gfni512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("gfni");
  }
  return false;
}

Gf16Kernel gf16_best_kernel() {
  // Tries the kernels from the widest down and keeps the answer in a static, so the CPU is queried
  // on the first call alone.
  static const Gf16Kernel best = gf16_kernel_supported(Gf16Kernel::Gfni512) ? Gf16Kernel::Gfni512
                                 : gf16_kernel_supported(Gf16Kernel::Gfni)  ? Gf16Kernel::Gfni
                                 : gf16_kernel_supported(Gf16Kernel::Avx2)  ? Gf16Kernel::Avx2
                                 : gf16_kernel_supported(Gf16Kernel::Ssse3) ? Gf16Kernel::Ssse3
                                                                            : Gf16Kernel::Plain;
  return best;
}

// k is not checked against the CPU: a kernel it lacks would stop the process with an illegal
// instruction.
void gf16_mul_add_region_with(Gf16Kernel k, uint16_t c, const uint8_t *src, uint8_t *dst,
                              size_t n) {
  switch (k) {
    case Gf16Kernel::Gfni512:  // one source: the 256-bit step is as good
    case Gf16Kernel::Gfni:
      return mul_add_gfni(c, src, dst, n);
    case Gf16Kernel::Avx2:
      return mul_add_avx2(c, src, dst, n);
    case Gf16Kernel::Ssse3:
      return mul_add_ssse3(c, src, dst, n);
    case Gf16Kernel::Plain:
      return mul_add_plain(c, src, dst, n);
  }
}

void gf16_mul_add_region(uint16_t c, const uint8_t *src, uint8_t *dst, size_t n) {
  gf16_mul_add_region_with(gf16_best_kernel(), c, src, dst, n);
}

void gf16_dot_rows_with(Gf16Kernel k, size_t rows, const uint16_t *c, const uint8_t *const *src,
                        size_t count, uint8_t *const *dst, size_t n) {
  // Six rows, for example, go as a pass of 4 and one of 2. c moves on by r0 whole rows of count
  // coefficients and dst by r0 pointers, so the kernel counts its rows from 0.
  for (size_t r0 = 0; r0 < rows; r0 += kGf16DotRows) {
    const size_t here = std::min(kGf16DotRows, rows - r0);
    if (k == Gf16Kernel::Gfni512) {
      dot_rows_gfni512(here, c + r0 * count, src, count, dst + r0, n);
      continue;
    }
    for (size_t r = r0; r < r0 + here; r++)
      gf16_dot_region_with(k, c + r * count, src, count, dst[r], n);
  }
}

void gf16_dot_region_with(Gf16Kernel k, const uint16_t *c, const uint8_t *const *src, size_t count,
                          uint8_t *dst, size_t n) {
  if (k == Gf16Kernel::Gfni512) return dot_gfni512(c, src, count, dst, n);
  // Here each source makes its own pass over dst, loading and storing it again; the result is the
  // same because XOR does not depend on order. With count 0, dst stays as it was.
  for (size_t s = 0; s < count; s++) gf16_mul_add_region_with(k, c[s], src[s], dst, n);
}
