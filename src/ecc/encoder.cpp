// Systematic BCH encoder: the parity register (bit step and 256-row byte step), the remainder of
// a received word, codeword, blob and batch encoding, and the word-at-a-time steps (tables or
// carry-less products) that give exactly the bytes of the byte step, much sooner.
#include "ecc/encoder.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ecc/backend.h"
#include "ecc/batch_internal.h"
#include "ecc/context.h"
#include "ecc/encoder_internal.h"

namespace {
int parity_bytes_of(const BchCode *code) { return (code->parity_bits + 7) / 8; }
}  // namespace

BchEncoder *bch_encoder_new(const BchCode *code) {
  BchEncoder *enc = static_cast<BchEncoder *>(std::calloc(1, sizeof(BchEncoder)));
  if (!enc) return nullptr;
  enc->code = code;
  enc->parity_bits = code->parity_bits;
  enc->parity_bytes = parity_bytes_of(code);
  int r = enc->parity_bits, L = enc->parity_bytes;
  enc->table = static_cast<uint8_t *>(std::malloc(size_t(256) * L));
  if (!enc->table) {
    std::free(enc);
    return nullptr;
  }
  const uint8_t *g = BchGeneratorBytes + code->gen_offset;
  for (int i = 0; i < r; i++) {
    if ((g[i / 8] >> (i % 8)) & 1u) {
      int j = r - 1 - i;
      enc->gen[j / 8] |= uint8_t(0x80u >> (j % 8));
    }
  }
  // Row 1 is x^r mod g, the generator's low coefficients, and each further single bit is one
  // more bit step of zero (row 2^(b+1) = x·row 2^b mod g); the register is linear in its input,
  // so every other row is the XOR of the rows of its bits.
  uint8_t *rows = enc->table;
  std::memset(rows, 0, size_t(256) * L);
  std::memcpy(rows + L, enc->gen, size_t(L));
  for (int b = 1; b < 8; b++) {
    uint8_t *row = rows + (size_t(1) << b) * L;
    std::memcpy(row, rows + (size_t(1) << (b - 1)) * L, size_t(L));
    bch_lfsr_bit(row, 0, enc->gen, L);
  }
  for (int v = 3; v < 256; v++) {
    int low = v & -v;
    if (low == v) continue;
    const uint8_t *a = rows + size_t(low) * L;
    const uint8_t *c = rows + size_t(v ^ low) * L;
    uint8_t *row = rows + size_t(v) * L;
    int i = 0;
    for (; i + 8 <= L; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, c + i, 8);
      x ^= y;
      std::memcpy(row + i, &x, 8);
    }
    for (; i < L; i++) row[i] = a[i] ^ c[i];
  }
  return enc;
}

void bch_encoder_free(BchEncoder *enc) {
  if (!enc) return;
  std::free(enc->slices);
  std::free(enc->table);
  std::free(enc);
}

void bch_lfsr_bit(uint8_t *reg, int bit, const uint8_t *gen, int L) {
  if (L <= 0) return;
  int feedback = reg[0] >> 7;
  for (int i = 0; i < L - 1; i++) reg[i] = uint8_t(reg[i] << 1 | reg[i + 1] >> 7);
  reg[L - 1] = uint8_t(reg[L - 1] << 1);
  if (feedback != (bit != 0))
    for (int i = 0; i < L; i++) reg[i] ^= gen[i];
}

void bch_lfsr_byte(uint8_t *reg, uint8_t byte, const BchEncoder *enc) {
  int L = enc->parity_bytes;
  if (L <= 0) return;
  const uint8_t *row = enc->table + size_t(byte ^ reg[0]) * L;
  for (int i = 0; i < L - 1; i++) reg[i] = reg[i + 1] ^ row[i];
  reg[L - 1] = row[L - 1];
}

void bch_remainder_plain(const uint8_t *data, uint64_t len, const uint8_t *parity,
                         const BchEncoder *enc, uint8_t *out) {
  int r = enc->parity_bits, L = enc->parity_bytes;
  std::memset(out, 0, size_t(L));
  for (uint64_t i = 0; i < len; i++) bch_lfsr_byte(out, data[i], enc);
  for (int i = 0; i < r / 8; i++) bch_lfsr_byte(out, parity[i], enc);
  for (int b = 0; b < r % 8; b++) bch_lfsr_bit(out, (parity[r / 8] >> (7 - b)) & 1, enc->gen, L);
}

// Word-at-a-time register. The register is W big-endian 64-bit words, its first bit the top bit
// of word 0; as with the byte step, its content is added to the bits still to come. Eight input
// bytes are XORed onto word 0 and each of the eight resulting bytes selects a row of its own
// table (row v of table b: byte v followed by 7 − b zero bytes, clocked into a zero register),
// the rest of the register moving up by one word. Table 7 alone is the one-byte step.
namespace {
inline uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return v;
#else
  return __builtin_bswap64(v);
#endif
}

// Registers of up to two words stay in scalars. Longer ones use rows padded to whole 256-bit
// vectors (zero words past the register's end), so a row is XORed in with a few vector
// operations; the AVX2 clone is taken when the CPU has it, the same code otherwise runs on SSE2.
template <int W>
void clock_scalar(const uint64_t *slices, int count, uint64_t *reg, const uint8_t *p, uint64_t n) {
  uint64_t R[W];
  for (int i = 0; i < W; i++) R[i] = reg[i];
  const uint64_t *one = slices + size_t(count - 1) * 256 * W;
  if (count == 8) {
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t x = R[0] ^ load_be64(p);
      uint64_t acc[W];
      for (int i = 0; i < W - 1; i++) acc[i] = R[i + 1];
      acc[W - 1] = 0;
#pragma GCC unroll 8
      for (int b = 0; b < 8; b++) {
        const uint64_t *row = slices + (size_t(b) * 256 + ((x >> (56 - 8 * b)) & 0xff)) * W;
        for (int i = 0; i < W; i++) acc[i] ^= row[i];
      }
      for (int i = 0; i < W; i++) R[i] = acc[i];
    }
  }
  for (; n > 0; n--, p++) {
    const uint64_t *row = one + ((R[0] >> 56) ^ *p) * W;
    for (int i = 0; i < W - 1; i++) R[i] = (R[i] << 8 | R[i + 1] >> 56) ^ row[i];
    R[W - 1] = (R[W - 1] << 8) ^ row[W - 1];
  }
  for (int i = 0; i < W; i++) reg[i] = R[i];
}

// The vector helpers pass 256-bit vectors by value; they are always inlined, so the ABI note
// about such arguments without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef uint64_t V4 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline V4 load_v4(const uint64_t *p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The words of a and b moved up by one: {a1, a2, a3, b0}.
__attribute__((always_inline)) inline V4 next_words(V4 a, V4 b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, 1, 2, 3, 4);
#else
  return __builtin_shuffle(a, b, V4{1, 2, 3, 4});
#endif
}

template <int WV>
__attribute__((always_inline)) inline void clock_vectors(const uint64_t *slices, int count,
                                                         uint64_t *reg, const uint8_t *p,
                                                         uint64_t n) {
  constexpr int S = 4 * WV;
  V4 R[WV];
  for (int v = 0; v < WV; v++) R[v] = load_v4(reg + 4 * v);
  const V4 zero = {0, 0, 0, 0};
  const uint64_t *one = slices + size_t(count - 1) * 256 * S;
  if (count == 8) {
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t x = R[0][0] ^ load_be64(p);
      V4 acc[WV];
      for (int v = 0; v < WV; v++) acc[v] = next_words(R[v], v + 1 < WV ? R[v + 1] : zero);
#pragma GCC unroll 8
      for (int b = 0; b < 8; b++) {
        const uint64_t *row = slices + (size_t(b) * 256 + ((x >> (56 - 8 * b)) & 0xff)) * S;
        for (int v = 0; v < WV; v++) acc[v] ^= load_v4(row + 4 * v);
      }
      for (int v = 0; v < WV; v++) R[v] = acc[v];
    }
  }
  for (; n > 0; n--, p++) {
    const uint64_t *row = one + ((R[0][0] >> 56) ^ *p) * S;
    for (int v = 0; v < WV; v++) {
      V4 up = next_words(R[v], v + 1 < WV ? R[v + 1] : zero);
      R[v] = ((R[v] << 8) | (up >> 56)) ^ load_v4(row + 4 * v);
    }
  }
  std::memcpy(reg, R, sizeof R);
}

template <int WV>
void clock_vec(const uint64_t *slices, int count, uint64_t *reg, const uint8_t *p, uint64_t n) {
  clock_vectors<WV>(slices, count, reg, p, n);
}

#if defined(__x86_64__)
template <int WV>
__attribute__((target("avx2"))) void clock_avx2(const uint64_t *slices, int count, uint64_t *reg,
                                                const uint8_t *p, uint64_t n) {
  clock_vectors<WV>(slices, count, reg, p, n);
}
bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#else
template <int WV>
void clock_avx2(const uint64_t *slices, int count, uint64_t *reg, const uint8_t *p, uint64_t n) {
  clock_vectors<WV>(slices, count, reg, p, n);
}
bool cpu_has_avx2() { return false; }
#endif

#if defined(__x86_64__)
// Eight bytes a step by carry-less multiplication. With the register left-aligned in 64·W bits
// (the generator taken as G = g·x^(64W−r)), one step is R ← R·x^64 + D·x^(64W) mod G: the top
// word t = R[0] XOR D has the quotient q = floor(t·x^(64W) / G) = t XOR high(t·μ) (Barrett, exact
// for polynomials), and the new low words are the low 64·W bits of q·(G − x^(64W)).
template <int W>
__attribute__((target("pclmul,sse4.1"))) uint64_t clock_clmul(const BchEncoder *enc, uint64_t *R,
                                                              const uint8_t *p, uint64_t n) {
  // Each word lives in the low half of a vector register; the high halves collect bits that
  // no later step reads (the products take low halves only), so nothing leaves the vector unit.
  __m128i r[W], g[W];
  for (int i = 0; i < W; i++) {
    r[i] = _mm_cvtsi64_si128(int64_t(R[i]));
    g[i] = _mm_cvtsi64_si128(int64_t(enc->clmul_gen[i]));
  }
  const __m128i mu = _mm_cvtsi64_si128(int64_t(enc->clmul_mu));
  uint64_t done = 0;
  for (; n - done >= 8; done += 8) {
    __m128i t = _mm_xor_si128(r[0], _mm_cvtsi64_si128(int64_t(load_be64(p + done))));
    __m128i q = _mm_xor_si128(t, _mm_srli_si128(_mm_clmulepi64_si128(t, mu, 0x00), 8));
    __m128i prod[W];
    for (int i = 0; i < W; i++) prod[i] = _mm_clmulepi64_si128(q, g[i], 0x00);
    for (int i = 0; i < W - 1; i++)
      r[i] = _mm_xor_si128(_mm_xor_si128(r[i + 1], prod[i]), _mm_srli_si128(prod[i + 1], 8));
    r[W - 1] = prod[W - 1];
  }
  for (int i = 0; i < W; i++) R[i] = uint64_t(_mm_cvtsi128_si64(r[i]));
  return done;
}

using ClmulFn = uint64_t (*)(const BchEncoder *, uint64_t *, const uint8_t *, uint64_t);
constexpr ClmulFn kClmul[12] = {nullptr,        clock_clmul<1>, clock_clmul<2>,  clock_clmul<3>,
                                clock_clmul<4>, clock_clmul<5>, clock_clmul<6>,  clock_clmul<7>,
                                clock_clmul<8>, clock_clmul<9>, clock_clmul<10>, clock_clmul<11>};
// Sixteen bytes a step: the top two words t = (th, tl) give a 128-bit quotient q = (qh, ql) =
// t XOR floor(t·μ2 / x^128), three products; then word i of the new register takes
// lo(ql·g_i) ^ hi(ql·g_(i+1)) ^ lo(qh·g_(i+1)) ^ hi(qh·g_(i+2)), the products of ql in the lower
// and those of qh in the upper lane of one 256-bit multiplication per word. The chain from step
// to step is two multiplications per sixteen bytes, half that of the eight-byte step.
// One sixteen-byte step of clock_clmul16 on the register r (W + 2 words, the last two zero).
template <int W>
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"), always_inline)) inline void clmul16_step(
    __m128i *r, const __m256i *gp, __m128i mu_hi, __m128i mu_lo, const uint8_t *p) {
  __m128i th = _mm_xor_si128(r[0], _mm_cvtsi64_si128(int64_t(load_be64(p))));
  __m128i tl = _mm_xor_si128(r[1], _mm_cvtsi64_si128(int64_t(load_be64(p + 8))));
  __m128i a = _mm_clmulepi64_si128(th, mu_hi, 0x00);
  __m128i b =
      _mm_xor_si128(_mm_clmulepi64_si128(th, mu_lo, 0x00), _mm_clmulepi64_si128(tl, mu_hi, 0x00));
  __m128i qh = _mm_xor_si128(th, _mm_srli_si128(a, 8));
  __m128i ql = _mm_xor_si128(_mm_xor_si128(tl, a), _mm_srli_si128(b, 8));
  __m256i q = _mm256_inserti128_si256(_mm256_castsi128_si256(ql), qh, 1);
  __m256i prod[W + 1];
  for (int i = 0; i < W; i++) prod[i] = _mm256_clmulepi64_epi128(q, gp[i], 0x00);
  prod[W] = _mm256_setzero_si256();
  for (int i = 0; i < W; i++) {
    __m256i u = _mm256_xor_si256(prod[i], _mm256_srli_si256(prod[i + 1], 8));
    __m128i w = _mm_xor_si128(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
    r[i] = _mm_xor_si128(r[i + 2], w);
  }
}

template <int W>
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) void clmul16_load(const BchEncoder *enc,
                                                                           const uint64_t *R,
                                                                           __m128i *r,
                                                                           __m256i *gp) {
  for (int i = 0; i < W; i++) {
    r[i] = _mm_cvtsi64_si128(int64_t(R[i]));
    uint64_t next = i + 1 < W ? enc->clmul_gen[i + 1] : 0;
    gp[i] = _mm256_set_epi64x(0, int64_t(next), 0, int64_t(enc->clmul_gen[i]));
  }
  r[W] = r[W + 1] = _mm_setzero_si128();
}

template <int W>
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) uint64_t clock_clmul16(
    const BchEncoder *enc, uint64_t *R, const uint8_t *p, uint64_t n) {
  __m128i r[W + 2];
  __m256i gp[W];
  clmul16_load<W>(enc, R, r, gp);
  const __m128i mu_hi = _mm_cvtsi64_si128(int64_t(enc->clmul_mu2[0]));
  const __m128i mu_lo = _mm_cvtsi64_si128(int64_t(enc->clmul_mu2[1]));
  uint64_t done = 0;
  for (; n - done >= 16; done += 16) clmul16_step<W>(r, gp, mu_hi, mu_lo, p + done);
  for (int i = 0; i < W; i++) R[i] = uint64_t(_mm_cvtsi128_si64(r[i]));
  return done;
}

// clock_clmul16 on two runs of n bytes at once, registers Ra and Rb. Each step waits on the
// products of the one before, so one register leaves the multiplier idle most of the time; a
// second, independent one fills it.
template <int W>
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) uint64_t clock_clmul16_pair(
    const BchEncoder *enc, uint64_t *Ra, uint64_t *Rb, const uint8_t *pa, const uint8_t *pb,
    uint64_t n) {
  __m128i ra[W + 2], rb[W + 2];
  __m256i gp[W];
  clmul16_load<W>(enc, Ra, ra, gp);
  clmul16_load<W>(enc, Rb, rb, gp);
  const __m128i mu_hi = _mm_cvtsi64_si128(int64_t(enc->clmul_mu2[0]));
  const __m128i mu_lo = _mm_cvtsi64_si128(int64_t(enc->clmul_mu2[1]));
  uint64_t done = 0;
  for (; n - done >= 16; done += 16) {
    clmul16_step<W>(ra, gp, mu_hi, mu_lo, pa + done);
    clmul16_step<W>(rb, gp, mu_hi, mu_lo, pb + done);
  }
  for (int i = 0; i < W; i++) {
    Ra[i] = uint64_t(_mm_cvtsi128_si64(ra[i]));
    Rb[i] = uint64_t(_mm_cvtsi128_si64(rb[i]));
  }
  return done;
}

using Clmul16PairFn = uint64_t (*)(const BchEncoder *, uint64_t *, uint64_t *, const uint8_t *,
                                   const uint8_t *, uint64_t);
constexpr Clmul16PairFn kClmul16Pair[12] = {nullptr,
                                            clock_clmul16_pair<1>,
                                            clock_clmul16_pair<2>,
                                            clock_clmul16_pair<3>,
                                            clock_clmul16_pair<4>,
                                            clock_clmul16_pair<5>,
                                            clock_clmul16_pair<6>,
                                            clock_clmul16_pair<7>,
                                            clock_clmul16_pair<8>,
                                            clock_clmul16_pair<9>,
                                            clock_clmul16_pair<10>,
                                            clock_clmul16_pair<11>};

using Clmul16Fn = uint64_t (*)(const BchEncoder *, uint64_t *, const uint8_t *, uint64_t);
constexpr Clmul16Fn kClmul16[12] = {nullptr,          clock_clmul16<1>,  clock_clmul16<2>,
                                    clock_clmul16<3>, clock_clmul16<4>,  clock_clmul16<5>,
                                    clock_clmul16<6>, clock_clmul16<7>,  clock_clmul16<8>,
                                    clock_clmul16<9>, clock_clmul16<10>, clock_clmul16<11>};

bool cpu_has_vclmul() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
  return has;
}

bool cpu_has_clmul() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

#else
bool cpu_has_clmul() { return false; }
bool cpu_has_vclmul() { return false; }
#endif

using ClockFn = void (*)(const uint64_t *, int, uint64_t *, const uint8_t *, uint64_t);

// Row length in words for a register of W words.
int row_stride(int W) { return W <= 2 ? W : (W + 3) / 4 * 4; }

ClockFn clock_for(int stride) {
  bool avx2 = cpu_has_avx2();
  switch (stride) {
    case 1:
      return clock_scalar<1>;
    case 2:
      return clock_scalar<2>;
    case 4:
      return avx2 ? clock_avx2<1> : clock_vec<1>;
    case 8:
      return avx2 ? clock_avx2<2> : clock_vec<2>;
    default:
      return avx2 ? clock_avx2<3> : clock_vec<3>;
  }
}

void words_to_bytes(const uint64_t *R, int L, uint8_t *out) {
  for (int i = 0; i < L; i++) out[i] = uint8_t(R[i / 8] >> (56 - 8 * (i % 8)));
}

// The bytes left after the sixteen-byte steps: eight-byte steps, then the word tables, and the
// register R in byte form into `out`.
void clock_rest(const BchEncoder *enc, uint64_t *R, const uint8_t *p, uint64_t n, uint8_t *out) {
  if (enc->clock_step) {
    uint64_t done = 0;
#if defined(__x86_64__)
    done = kClmul[enc->clmul_words](enc, R, p, n);
#endif
    p += done;
    n -= done;
  }
  clock_for(enc->slice_words)(enc->slices, enc->slice_count, R, p, n);
  words_to_bytes(R, enc->parity_bytes, out);
}

// Runs `n` bytes through the word register of a prepared encoder, from zero, into `out`.
void clock_prepared(const BchEncoder *enc, const uint8_t *p, uint64_t n, uint8_t *out) {
  uint64_t R[12] = {};
#if defined(__x86_64__)
  if (enc->clock_step == 16 && n >= 16) {
    uint64_t done = kClmul16[enc->clmul_words](enc, R, p, n);
    p += done;
    n -= done;
  }
#endif
  clock_rest(enc, R, p, n, out);
}

// Whether clock_prepared_pair runs two registers at once for this encoder.
bool clocks_in_pairs(const BchEncoder *enc) {
#if defined(__x86_64__)
  return enc->slices && enc->clock_step == 16;
#else
  (void)enc;
  return false;
#endif
}

// clock_prepared of two runs of `n` bytes each, with clocks_in_pairs(enc).
void clock_prepared_pair(const BchEncoder *enc, const uint8_t *pa, const uint8_t *pb, uint64_t n,
                         uint8_t *out_a, uint8_t *out_b) {
  uint64_t Ra[12] = {}, Rb[12] = {};
  uint64_t done = 0;
#if defined(__x86_64__)
  if (n >= 16) done = kClmul16Pair[enc->clmul_words](enc, Ra, Rb, pa, pb, n);
#endif
  clock_rest(enc, Ra, pa + done, n - done, out_a);
  clock_rest(enc, Rb, pb + done, n - done, out_b);
}
}  // namespace

namespace {
// The carry-less constants of the encoder's code (see clock_clmul).
// The low k bits (k = 64 or 128; high word first) of floor(x^(r+k) / g) by long division, one
// quotient bit per step. `rem` holds the coefficients x^(i−1) … x^(i−r) of what is left of the
// dividend at step i, left-aligned like the register; the dividend's leading term gives the
// first quotient bit.
void barrett_quotient(const BchEncoder *enc, int W, int k, uint64_t *q) {
  int r = enc->parity_bits;
  uint64_t rem[12] = {};
  q[0] = q[1] = 0;
  for (int i = r + k; i >= r; i--) {
    bool bit = i == r + k || (rem[0] >> 63) != 0;
    if (i != r + k)
      for (int w = 0; w < W; w++) rem[w] = rem[w] << 1 | (w + 1 < W ? rem[w + 1] >> 63 : 0);
    if (!bit) continue;
    int e = i - r;  // quotient bit x^e
    if (e < k) q[(k - 1 - e) / 64] |= uint64_t(1) << (e % 64);
    for (int w = 0; w < W; w++) rem[w] ^= enc->clmul_gen[w];
  }
}

// The carry-less constants of the encoder's code (see clock_clmul and clock_clmul16).
void set_clmul_constants(BchEncoder *enc, int W) {
  for (int i = 0; i < W; i++) {
    uint64_t w = 0;
    for (int j = 0; j < 8; j++) w = w << 8 | enc->gen[8 * i + j];
    enc->clmul_gen[i] = w;
  }
  // floor(x^(r+64) / g) = floor(floor(x^(r+128) / g) / x^64): the high word of the longer one.
  barrett_quotient(enc, W, 128, enc->clmul_mu2);
  enc->clmul_mu = enc->clmul_mu2[0];
  enc->clmul_words = W;
}
}  // namespace

namespace {
// Builds `count` (1 or 8) word tables unless the encoder has them already.
int build_tables(BchEncoder *enc, int W, int count) {
  if (enc->slices && enc->slice_count >= count) return 0;
  int L = enc->parity_bytes;
  int S = row_stride(W);
  uint64_t *slices = static_cast<uint64_t *>(std::malloc(size_t(count) * 256 * S * 8));
  if (!slices) return -1;
  uint64_t *one = slices + size_t(count - 1) * 256 * S;
  // Rows of the single bits from the byte table, every other row as the XOR of its bits' rows.
  for (int i = 0; i < S; i++) one[i] = 0;
  for (int b = 0; b < 8; b++) {
    uint64_t *row = one + (size_t(1) << b) * S;
    for (int i = 0; i < S; i++) row[i] = 0;
    const uint8_t *bytes = enc->table + (size_t(1) << b) * L;
    for (int i = 0; i < L; i++) row[i / 8] |= uint64_t(bytes[i]) << (56 - 8 * (i % 8));
  }
  for (int v = 3; v < 256; v++) {
    int low = v & -v;
    if (low == v) continue;
    const uint64_t *a = one + size_t(low) * S, *c = one + size_t(v ^ low) * S;
    uint64_t *row = one + size_t(v) * S;
    for (int i = 0; i < S; i++) row[i] = a[i] ^ c[i];
  }
  // Table b is table b + 1 followed by one more zero byte.
  for (int b = count - 2; b >= 0; b--) {
    for (int v = 0; v < 256; v++) {
      const uint64_t *src = slices + (size_t(b + 1) * 256 + v) * S;
      uint64_t *dst = slices + (size_t(b) * 256 + v) * S;
      const uint64_t *row = one + (src[0] >> 56) * S;
      for (int i = 0; i < S - 1; i++) dst[i] = (src[i] << 8 | src[i + 1] >> 56) ^ row[i];
      dst[S - 1] = (src[S - 1] << 8) ^ row[S - 1];
    }
  }
  std::free(enc->slices);
  enc->slices = slices;
  enc->slice_words = S;
  enc->slice_count = count;
  return 0;
}
}  // namespace

int bch_clock_best() {
  if (cpu_has_vclmul()) return BCH_CLOCK_CLMUL16;
  if (cpu_has_clmul()) return BCH_CLOCK_CLMUL8;
  return BCH_CLOCK_TABLES8;
}

int bch_encoder_prepare_clock(BchEncoder *enc, int clock) {
  int W = (enc->parity_bits + 63) / 64;
  if (W < 1 || W > 11) return -1;
  switch (clock) {
    case BCH_CLOCK_BYTES:
      return build_tables(enc, W, 1);
    case BCH_CLOCK_TABLES8:
      if (build_tables(enc, W, 8) != 0) return -1;
      enc->clock_step = 0;
      return 0;
    case BCH_CLOCK_CLMUL8:
    case BCH_CLOCK_CLMUL16:
      if (!cpu_has_clmul() || (clock == BCH_CLOCK_CLMUL16 && !cpu_has_vclmul())) return -1;
      // The word table still clocks the last bytes that make no whole step.
      if (build_tables(enc, W, 1) != 0) return -1;
      if (!enc->clmul_words) set_clmul_constants(enc, W);
      enc->clock_step = clock == BCH_CLOCK_CLMUL16 ? 16 : 8;
      return 0;
    default:
      return -1;
  }
}

int bch_encoder_prepare(BchEncoder *enc, int eight) {
  if (!eight) return bch_encoder_prepare_clock(enc, BCH_CLOCK_BYTES);
  if (enc->clock_step || enc->slice_count == 8) return 0;
  return bch_encoder_prepare_clock(enc, bch_clock_best());
}

void bch_encoder_prepare_for(BchEncoder *enc, uint64_t len) {
  if (len >= BCH_SLICE_MIN_BYTES || (len >= 256 && bch_clock_best() != BCH_CLOCK_TABLES8))
    bch_encoder_prepare(enc, 1);
  else if (len >= 256)
    bch_encoder_prepare(enc, 0);
}

void bch_remainder(const uint8_t *data, uint64_t len, const uint8_t *parity, const BchEncoder *enc,
                   uint8_t *out) {
  if (!enc->slices) {
    bch_remainder_plain(data, len, parity, enc, out);
    return;
  }
  // (D·x^r + P)·x^r mod g = (E·x^r) mod g with E = (D·x^r mod g) + P, the data's parity plus the
  // received parity bits: a word is a codeword exactly when E is zero, and otherwise only the
  // r bits of E need clocking, not the parity bytes after the data.
  int r = enc->parity_bits, L = enc->parity_bytes;
  uint8_t E[96];
  if (!bch_parity_difference(data, len, parity, enc, E)) {
    std::memset(out, 0, size_t(L));
    return;
  }
  clock_prepared(enc, E, uint64_t(r / 8), out);
  for (int b = 0; b < r % 8; b++) bch_lfsr_bit(out, (E[r / 8] >> (7 - b)) & 1, enc->gen, L);
}

bool bch_parity_difference(const uint8_t *data, uint64_t len, const uint8_t *parity,
                           const BchEncoder *enc, uint8_t *E) {
  int r = enc->parity_bits, L = enc->parity_bytes;
  bch_parity_with(enc, data, len, E);
  uint8_t any = 0;
  for (int i = 0; i < L; i++) {
    uint8_t mask = i == L - 1 && r % 8 ? uint8_t(0xff << (8 - r % 8)) : 0xff;
    E[i] = (E[i] ^ parity[i]) & mask;
    any |= E[i];
  }
  return any != 0;
}

uint64_t bch_parity_difference_word(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                                    const uint8_t *parity) {
  int r = enc->parity_bits, L = enc->parity_bytes;
  uint64_t R = 0;
  if (r > 64 || !enc->slices) {  // not a one-word register: the byte form, packed
    uint8_t E[96];
    bch_parity_difference(data, len, parity, enc, E);
    for (int i = 0; i < L && i < 8; i++) R |= uint64_t(E[i]) << (56 - 8 * i);
    return R;
  }
  // The register of clock_prepared in a scalar, without its array, its byte form or the
  // dispatch on the register's width.
  const uint8_t *p = data;
  uint64_t n = len;
#if defined(__x86_64__)
  if (enc->clock_step) {
    uint64_t done = 0;
    if (enc->clock_step == 16 && n >= 16) done = clock_clmul16<1>(enc, &R, p, n);
    p += done;
    n -= done;
    done = clock_clmul<1>(enc, &R, p, n);
    p += done;
    n -= done;
  }
#endif
  if (n) clock_scalar<1>(enc->slices, enc->slice_count, &R, p, n);
  uint64_t got = 0;
  for (int i = 0; i < L; i++) got |= uint64_t(parity[i]) << (56 - 8 * i);
  return (R ^ got) & (~uint64_t(0) << (64 - r));
}

void bch_parity_plain(const BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *parity) {
  std::memset(parity, 0, size_t(enc->parity_bytes));
  for (uint64_t i = 0; i < len; i++) bch_lfsr_byte(parity, data[i], enc);
}

void bch_parity_with(const BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *parity) {
  if (!enc->slices) {
    bch_parity_plain(enc, data, len, parity);
    return;
  }
  clock_prepared(enc, data, len, parity);
}

int bch_encode_codeword_with(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                             uint8_t *out) {
  uint8_t reg[96];  // the parity first: `out` may overlap `data`
  bch_parity_with(enc, data, len, reg);
  if (len) std::memmove(out, data, len);
  std::memcpy(out + len, reg, size_t(enc->parity_bytes));
  return 0;
}

int bch_encode_codeword(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  const BchEncoder *enc = bch_shared_encoder(code);
  if (!enc) return -1;
  return bch_encode_codeword_with(enc, data, len, out);
}

int bch_parity_bitwise(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc) return -1;
  int L = enc->parity_bytes;
  uint8_t *reg = static_cast<uint8_t *>(std::calloc(size_t(L), 1));
  if (!reg) {
    bch_encoder_free(enc);
    return -1;
  }
  for (uint64_t i = 0; i < len; i++)
    for (int b = 7; b >= 0; b--) bch_lfsr_bit(reg, (data[i] >> b) & 1, enc->gen, L);
  std::memcpy(out, reg, size_t(L));
  std::free(reg);
  bch_encoder_free(enc);
  return 0;
}

uint64_t bch_encode_blob_with(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                              uint8_t *out) {
  uint64_t k = bch_data_bytes(enc->code);
  uint64_t L = uint64_t(enc->parity_bytes);
  uint64_t written = 0;
  const bool pairs = clocks_in_pairs(enc);
  for (uint64_t done = 0; done < len;) {
    if (pairs && len - done >= 2 * k) {
      // Two whole chunks at once (their registers interleaved).
      uint8_t pa[96], pb[96];
      clock_prepared_pair(enc, data + done, data + done + k, k, pa, pb);
      std::memmove(out + written, data + done, k);
      std::memcpy(out + written + k, pa, L);
      std::memmove(out + written + k + L, data + done + k, k);
      std::memcpy(out + written + 2 * k + L, pb, L);
      written += 2 * (k + L);
      done += 2 * k;
      continue;
    }
    uint64_t chunk = len - done < k ? len - done : k;
    std::memmove(out + written, data + done, chunk);
    bch_parity_with(enc, data + done, chunk, out + written + chunk);
    written += chunk + L;
    done += chunk;
  }
  return written;
}

uint64_t bch_encode_blob_prepared(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                                  uint8_t *out) {
  if (len == 0) {
    std::memset(out, 0, size_t(enc->parity_bytes));  // the parity of no data
    return uint64_t(enc->parity_bytes);
  }
  return bch_encode_blob_with(enc, data, len, out);
}

namespace {
uint64_t encode_blob_builtin(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  const BchEncoder *enc = bch_shared_encoder(code);
  return enc ? bch_encode_blob_prepared(enc, data, len, out) : 0;
}
}  // namespace

uint64_t bch_encode_blob(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  if (len != 0 && bch_backend_use_for_blob(len, code->t)) {
    uint64_t n = bch_backend_entries()->encode_blob(data, len, code, out);
    if (n != 0) return n;
  }
  return encode_blob_builtin(data, len, code, out);
}

namespace {
struct EncodeStep {
  uint64_t bytes(const BchJob &job) const { return job.input_size; }
  bool accepts(const BchJob &job) const {
    return job.code && (job.input || job.input_size == 0) && job.output &&
           job.output_capacity >= bch_stored_size(job.input_size, job.code);
  }
  bool run(BchJob &job) const {
    job.output_size = encode_blob_builtin(job.input, job.input_size, job.code, job.output);
    return job.output_size != 0;
  }
};
}  // namespace

int bch_encode_batch(BchJob *jobs, int count) {
  return bch_run_batch(jobs, count, 0, EncodeStep{});
}
