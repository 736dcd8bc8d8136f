// Bounded-distance BCH decoding: syndromes from the remainder, Berlekamp–Massey for the error
// locator, the root search over the positions of the shortened codeword, blob and batch decoding.
// Each step has a plain form, written as the method reads, and the fast form the decoder uses;
// the fast forms give exactly the same results (tests hold them equal).
#include "ecc/decoder.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "ecc/backend.h"
#include "ecc/batch_internal.h"
#include "ecc/context.h"
#include "ecc/decoder_internal.h"
#include "ecc/encoder_internal.h"
#include "ecc/gf_fast_internal.h"

namespace {
int parity_bytes_of(const BchCode *code) { return (code->parity_bits + 7) / 8; }

bool all_zero(const uint8_t *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// α^(-e) in the field.
uint32_t alpha_neg(uint64_t e, const GfTables *field) {
  uint64_t n = field->n;
  return field->exp[(n - e % n) % n];
}
}  // namespace

void bch_syndromes_plain(const uint8_t *R, int m, int t, int r, const GfTables *field,
                         uint32_t *S) {
  uint32_t poly = field->poly;
  for (int j = 1; j <= 2 * t; j++) {
    uint32_t x = field->exp[uint64_t(j) % field->n];
    uint32_t v = gf_poly_eval(R, uint64_t(r), x, poly, m);
    S[j - 1] = gf_mul(v, alpha_neg(uint64_t(r) * j, field), field);
  }
}

void bch_syndrome_byte_table(uint32_t j, const GfFast *f, uint32_t *T) {
  uint32_t beta = f->exp[f->n - j % f->n], pw[9];
  pw[0] = 1;
  for (int u = 1; u <= 8; u++) pw[u] = gf_fast_mul(pw[u - 1], beta, f);
  T[0] = 0;
  for (int v = 1; v < 256; v++) {
    int low = __builtin_ctz(unsigned(v));
    T[v] = T[v & (v - 1)] ^ pw[8 - low];
  }
  T[256] = pw[8];
}

// S_j = R(α^j)·α^(−rj) = Σ over the set bits i of R (bit i the coefficient of x^(r−1−i)) of
// α^(−j(i+1)). Only odd j are summed; S_2j = S_j² since the word is binary.
void bch_syndromes_from_remainder_fast(const uint8_t *R, int t, int r, const GfFast *f,
                                       uint32_t *S) {
  const GfFast &F = *f;
  uint32_t n = F.n;
  int L = (r + 7) / 8;
  for (int j = 1; j <= 2 * t; j += 2) S[j - 1] = 0;
  if (F.m > 16) {
    // Large fields: no random walks through the big tables (they miss the cache). Horner over
    // the bytes of R with β = α^(−j) and a 256-entry table of the byte values.
    uint32_t T[257];
    for (int j = 1; j <= 2 * t; j += 2) {
      bch_syndrome_byte_table(uint32_t(j), f, T);
      uint32_t acc = 0, step = T[256];
      for (int q = L - 1; q >= 0; q--) acc = gf_fast_mul(acc, step, f) ^ T[R[q]];
      S[j - 1] = acc;
    }
  } else {
    for (int i = 0; i < r; i++) {
      if (!((R[i / 8] >> (7 - i % 8)) & 1u)) continue;
      uint32_t base = n - uint32_t(i + 1);  // r < n
      uint32_t step = base >= n - base ? 2 * base - n : 2 * base;
      uint32_t e = base;
      for (int j = 1; j <= 2 * t; j += 2) {
        S[j - 1] ^= F.exp[e];
        e += step;
        if (e >= n) e -= n;
      }
    }
  }
  for (int k = 2; k <= 2 * t; k += 2) S[k - 1] = gf_fast_mul(S[k / 2 - 1], S[k / 2 - 1], f);
}

void bch_syndromes_from_remainder(const uint8_t *R, int m, int t, int r, const GfTables *field,
                                  uint32_t *S) {
  (void)m;
  GfFast F;
  gf_fast_init(&F, field);
  bch_syndromes_from_remainder_fast(R, t, r, &F, S);
}

void bch_syndrome_difference_table(uint32_t j, int r, const GfFast *f, uint32_t *U) {
  uint32_t n = f->n, a = f->exp[j % n], pw[8];
  pw[0] = 1;
  for (int u = 1; u < 8; u++) pw[u] = gf_fast_mul(pw[u - 1], a, f);
  U[0] = 0;
  for (int v = 1; v < 256; v++) {
    int low = __builtin_ctz(unsigned(v));
    U[v] = U[v & (v - 1)] ^ pw[low];
  }
  U[256] = gf_fast_mul(pw[7], a, f);
  uint64_t pad = uint64_t(8 * ((r + 7) / 8) - r);
  U[257] = f->exp[(n - (uint64_t(j) * pad) % n) % n];
}

namespace {
#if defined(__x86_64__)
__attribute__((target("pclmul,sse4.1"))) inline uint64_t clmul64(uint64_t x, uint64_t y) {
  __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(x)), _mm_cvtsi64_si128(int64_t(y)), 0);
  return uint64_t(_mm_cvtsi128_si64(p));
}

// The odd syndromes by Horner with carry-less products (a multiply and a Barrett reduction):
// in the large fields a table product misses the cache twice, while the t chains of products
// here run side by side in registers.
__attribute__((target("pclmul,sse4.1"))) void horner_clmul(const uint8_t *E, int L, int t,
                                                           const GfFast *f, const uint32_t *tables,
                                                           uint32_t *S) {
  const int m = f->m;
  const uint64_t mu = f->mu, poly = f->poly, mask = f->mask;
  auto mul = [&](uint64_t a, uint64_t b) {
    uint64_t p = clmul64(a, b);
    uint64_t q = clmul64(p >> m, mu) >> m;
    return (p ^ clmul64(q, poly)) & mask;
  };
  uint64_t acc[32], step[32];
  for (int j = 0; j < t; j++) {
    acc[j] = 0;
    step[j] = tables[size_t(j) * BCH_DIFFERENCE_TABLE_WORDS + 256];
  }
  for (int q = 0; q < L; q++) {
    const uint32_t *U = tables + E[q];
    for (int j = 0; j < t; j++, U += BCH_DIFFERENCE_TABLE_WORDS) acc[j] = mul(acc[j], step[j]) ^ *U;
  }
  for (int j = 0; j < t; j++)
    S[2 * j] = uint32_t(mul(acc[j], tables[size_t(j) * BCH_DIFFERENCE_TABLE_WORDS + 257]));
}
#else
void horner_clmul(const uint8_t *, int, int, const GfFast *, const uint32_t *, uint32_t *) {}
#endif
}  // namespace

// E is r bits, bit i the coefficient of x^(r−1−i); the remainder is E·x^r mod g, so
// S_j = R(α^j)·α^(−rj) = E(α^j). Horner over E's bytes gives E(α^j)·α^(j·pad) for the pad bits
// that fill its last byte, which the last table entry takes off.
void bch_syndromes_from_difference(const uint8_t *E, int t, int r, const GfFast *f,
                                   const uint32_t *tables, uint32_t *S) {
  int L = (r + 7) / 8;
  if (f->m > 16 && f->clmul && t <= 32) {
    horner_clmul(E, L, t, f, tables, S);
  } else if (f->tables && t <= 32) {
    // The t chains side by side, each product an addition of logarithms.
    const uint32_t n = f->n, *lg = f->log, *ex = f->exp;
    uint32_t acc[32], ls[32];
    for (int j = 0; j < t; j++) {
      acc[j] = 0;
      ls[j] = lg[tables[size_t(j) * BCH_DIFFERENCE_TABLE_WORDS + 256]];
    }
    for (int q = 0; q < L; q++) {
      const uint32_t *U = tables + E[q];
      for (int j = 0; j < t; j++, U += BCH_DIFFERENCE_TABLE_WORDS) {
        uint32_t v = *U, a = acc[j];
        if (a) {
          uint32_t e = lg[a] + ls[j];
          v ^= ex[e >= n ? e - n : e];
        }
        acc[j] = v;
      }
    }
    for (int j = 0; j < t; j++)
      S[2 * j] = gf_fast_mul(acc[j], tables[size_t(j) * BCH_DIFFERENCE_TABLE_WORDS + 257], f);
  } else {
    for (int j = 1; j <= 2 * t; j += 2) {
      const uint32_t *U = tables + size_t(j / 2) * BCH_DIFFERENCE_TABLE_WORDS;
      uint32_t acc = 0, step = U[256];
      for (int q = 0; q < L; q++) acc = gf_fast_mul(acc, step, f) ^ U[E[q]];
      S[j - 1] = gf_fast_mul(acc, U[257], f);
    }
  }
  for (int k = 2; k <= 2 * t; k += 2) S[k - 1] = gf_fast_mul(S[k / 2 - 1], S[k / 2 - 1], f);
}

int bch_syndromes(const uint8_t *cw, uint64_t size, uint64_t len, uint8_t m, uint8_t t, uint16_t r,
                  const BchEncoder *enc, const GfTables *field, uint32_t *S) {
  int L = (r + 7) / 8;
  if (size != len + uint64_t(L)) return -1;
  uint8_t R[96];
  bch_remainder(cw, len, cw + len, enc, R);
  if (all_zero(R, L)) return 1;
  bch_syndromes_from_remainder(R, m, t, r, field, S);
  return 0;
}

int bch_syndromes_fast(const BchEncoder *enc, const GfFast *F, const uint32_t *tables,
                       const uint8_t *cw, uint64_t size, uint64_t len, uint32_t *S) {
  int L = enc->parity_bytes;
  if (size != len + uint64_t(L)) return -1;
  uint8_t R[96];
  if (tables) {
    if (!bch_parity_difference(cw, len, cw + len, enc, R)) return 1;
    bch_syndromes_from_difference(R, enc->code->t, enc->parity_bits, F, tables, S);
    return 0;
  }
  bch_remainder(cw, len, cw + len, enc, R);
  if (all_zero(R, L)) return 1;
  bch_syndromes_from_remainder_fast(R, enc->code->t, enc->parity_bits, F, S);
  return 0;
}

namespace {
// Berlekamp–Massey over all 2t syndromes as first written, every coefficient visited; `mul`
// multiplies, `div` divides by the previous discrepancy. Coefficients above degree 32 are never
// kept.
template <class Mul, class Div>
int berlekamp_massey_plain(const uint32_t *S, int t, Mul mul, Div div, uint32_t *lambda) {
  uint32_t C[BCH_LOCATOR_MAX] = {1}, B[BCH_LOCATOR_MAX] = {1}, T[BCH_LOCATOR_MAX];
  int L_err = 0, s = 1;
  uint32_t b = 1;
  for (int k = 0; k < 2 * t; k++) {
    uint32_t d = S[k];
    for (int i = 1; i <= L_err && i < BCH_LOCATOR_MAX; i++)
      if (C[i] && k - i >= 0 && S[k - i]) d ^= mul(C[i], S[k - i]);
    if (d == 0) {
      s++;
      continue;
    }
    std::memcpy(T, C, sizeof C);
    uint32_t q = div(d, b);
    for (int j = s; j < BCH_LOCATOR_MAX; j++)
      if (B[j - s]) C[j] ^= mul(q, B[j - s]);
    if (2 * L_err > k) {
      s++;
    } else {
      L_err = k + 1 - L_err;
      std::memcpy(B, T, sizeof B);
      b = d;
      s = 1;
    }
  }
  int top = L_err < BCH_LOCATOR_MAX - 1 ? L_err : BCH_LOCATOR_MAX - 1;
  for (int i = 0; i <= top; i++) lambda[i] = C[i];
  return L_err;
}

// The same, visiting only the coefficients below the degree bounds of C and B (those above are
// zero and are neither stored nor read); with log tables, the syndromes' logarithms are taken
// once and every product is one addition of logarithms.
template <class Mul, class Div>
int berlekamp_massey(const uint32_t *S, int t, Mul mul, Div div, uint32_t *lambda, const GfFast *F,
                     bool binary) {
  constexpr uint32_t kZero = 0xffffffffu;
  uint32_t C[BCH_LOCATOR_MAX], B[BCH_LOCATOR_MAX], T[BCH_LOCATOR_MAX], logS[64];
  const bool logs = F && F->tables;
  if (logs)
    for (int k = 0; k < 2 * t; k++) logS[k] = S[k] ? F->log[S[k]] : kZero;
  C[0] = B[0] = 1;
  int L_err = 0, s = 1, degC = 0, degB = 0;
  uint32_t b = 1;
  for (int k = 0; k < 2 * t; k++) {
    // The syndromes of a binary word (S_2j = S_j²) leave every second discrepancy zero.
    if (binary && (k & 1)) {
      s++;
      continue;
    }
    uint32_t d = S[k];
    int lim = L_err < degC ? L_err : degC;
    if (lim > k) lim = k;
    if (logs) {
      const uint32_t n = F->n;
      for (int i = 1; i <= lim; i++) {
        uint32_t ls = logS[k - i];
        if (C[i] && ls != kZero) {
          uint32_t e = F->log[C[i]] + ls;
          d ^= F->exp[e >= n ? e - n : e];
        }
      }
    } else {
      for (int i = 1; i <= lim; i++)
        if (C[i] && S[k - i]) d ^= mul(C[i], S[k - i]);
    }
    if (d == 0) {
      s++;
      continue;
    }
    int keep = degC;
    for (int j = 0; j <= degC; j++) T[j] = C[j];  // a few words: no call to memcpy
    int top = degB + s < BCH_LOCATOR_MAX - 1 ? degB + s : BCH_LOCATOR_MAX - 1;
    for (int j = degC + 1; j <= top; j++) C[j] = 0;
    if (top > degC) degC = top;
    if (logs) {  // q = d / b as a logarithm (d and b are nonzero), then one addition a product
      const uint32_t n = F->n;
      uint32_t lq = F->log[d] + n - F->log[b];
      if (lq >= n) lq -= n;
      for (int j = s; j <= top; j++) {
        uint32_t x = B[j - s];
        if (!x) continue;
        uint32_t e = lq + F->log[x];
        C[j] ^= F->exp[e >= n ? e - n : e];
      }
    } else {
      uint32_t q = div(d, b);
      for (int j = s; j <= top; j++)
        if (B[j - s]) C[j] ^= mul(q, B[j - s]);
    }
    if (2 * L_err > k) {
      s++;
    } else {
      L_err = k + 1 - L_err;
      for (int j = 0; j <= keep; j++) B[j] = T[j];
      degB = keep;
      b = d;
      s = 1;
    }
  }
  int top = L_err < BCH_LOCATOR_MAX - 1 ? L_err : BCH_LOCATOR_MAX - 1;
  for (int i = 0; i <= top; i++) lambda[i] = i <= degC ? C[i] : 0;
  return L_err;
}
}  // namespace

int bch_error_locator_fast(const uint32_t *S, int t, const GfFast *F, uint32_t *lambda,
                           bool binary) {
  return berlekamp_massey(
      S, t, [F](uint32_t a, uint32_t b) { return gf_fast_mul(a, b, F); },
      [F](uint32_t a, uint32_t b) { return gf_fast_mul(a, gf_fast_inv(b, F), F); }, lambda, F,
      binary);
}

int bch_error_locator_plain(const uint32_t *S, int t, uint32_t poly, int m, uint32_t *lambda) {
  const GfTables *field = gf_field(m);
  if (!field) {  // no tables, no locator: degree 0 makes every caller give up
    lambda[0] = 1;
    return 0;
  }
  return berlekamp_massey_plain(
      S, t, [poly, m](uint32_t a, uint32_t b) { return gf_mul_bits(a, b, poly, m); },
      [field](uint32_t a, uint32_t b) { return gf_div(a, b, field); }, lambda);
}

int bch_error_locator(const uint32_t *S, int t, uint32_t poly, int m, uint32_t *lambda) {
  (void)poly;
  const GfTables *field = gf_field(m);
  if (!field) {  // no tables, no locator: degree 0 makes every caller give up
    lambda[0] = 1;
    return 0;
  }
  GfFast F;
  gf_fast_init(&F, field);
  return bch_error_locator_fast(S, t, &F, lambda);
}

int bch_root_search_plain(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *field,
                          uint64_t *positions) {
  // A locator longer than the coefficient array cannot be searched.
  if (L_err <= 0 || L_err >= BCH_LOCATOR_MAX || N == 0) return 0;
  uint32_t poly = field->poly;
  int m = field->m;
  uint32_t start = alpha_neg(N - 1, field);
  uint32_t term[BCH_LOCATOR_MAX], step[BCH_LOCATOR_MAX];
  term[0] = lambda[0];
  for (int k = 1; k <= L_err; k++)
    term[k] = lambda[k] ? gf_mul(lambda[k], gf_pow(start, uint64_t(k), poly, m), field) : 0;
  for (int k = 0; k <= L_err; k++) step[k] = field->exp[uint64_t(k) % field->n];
  int found = 0;
  for (uint64_t p = 0; p < N && found < L_err; p++) {
    uint32_t sum = 0;
    for (int k = 0; k <= L_err; k++) sum ^= term[k];
    if (sum == 0) positions[found++] = p;
    for (int k = 1; k <= L_err; k++)
      if (term[k]) term[k] = gf_mul(term[k], step[k], field);
  }
  return found;
}

// The positions whose points are roots of Λ, found from the roots themselves (root_finder.cpp)
// instead of visiting every position: root x stands for position p = N − 1 − e with x = α^(−e),
// kept when e < N. For short words, or when positions would repeat field points (N > n), the
// plain search is used; both report the same positions in the same ascending order.
int bch_root_search_fast(const uint32_t *lambda, int L_err, uint64_t N, const GfFast *F,
                         uint64_t *positions) {
  const GfTables *field = F->field;
  if (L_err <= 0 || L_err >= BCH_LOCATOR_MAX || N == 0) return 0;
  int hi = L_err;
  while (hi >= 0 && lambda[hi] == 0) hi--;
  if (hi < 0 || N > field->n) return bch_root_search_plain(lambda, L_err, N, field, positions);
  int lo = 0;
  while (lambda[lo] == 0) lo++;
  int D = hi - lo;  // the factor x^lo has only the root 0, which is no position
  if (D == 0) return 0;
  if (N < uint64_t(4) * uint64_t(field->m) * uint64_t(D))
    return bch_root_search_plain(lambda, L_err, N, field, positions);
  uint32_t roots[BCH_LOCATOR_MAX];
  int count = gf_poly_roots(lambda + lo, D, F, roots);
  int found = 0;
  for (int i = 0; i < count; i++) {
    uint32_t l = field->log[roots[i]];
    uint64_t e = l ? field->n - l : 0;
    if (e >= N) continue;
    uint64_t p = N - 1 - e;
    int k = found++;
    while (k > 0 && positions[k - 1] > p) {
      positions[k] = positions[k - 1];
      k--;
    }
    positions[k] = p;
  }
  return found;
}

int bch_root_search(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *field,
                    uint64_t *positions) {
  GfFast F;
  gf_fast_init(&F, field);
  return bch_root_search_fast(lambda, L_err, N, &F, positions);
}

namespace {
// Whether the received word with the given positions flipped is a codeword: g(x) is the product
// of the distinct minimal polynomials of α, α^3, …, α^(2t−1), so a word is a codeword exactly
// when it vanishes at those points; flipping position p adds α^(j(N−1−p)) to S_j. This is the
// same test as a zero remainder of the corrected word, without clocking the word again.
bool corrects_to_codeword(const uint32_t *S, int t, const uint64_t *positions, int count,
                          uint64_t N, const GfFast *F) {
  uint32_t acc[32];
  for (int j = 1; j <= 2 * t; j += 2) acc[j / 2] = S[j - 1];
  uint32_t n = F->n;
  for (int i = 0; i < count; i++) {
    uint64_t back = N - 1 - positions[i];
    uint32_t e = back < n ? uint32_t(back) : uint32_t(back % n);  // no division when N <= n
    if (F->tables) {
      uint32_t step = e >= n - e ? 2 * e - n : 2 * e, k = e;
      for (int j = 0; j < t; j++) {
        acc[j] ^= F->exp[k];
        k += step;
        if (k >= n) k -= n;
      }
    } else {
      uint32_t x = F->exp[e], x2 = gf_fast_mul(x, x, F), v = x;
      for (int j = 0; j < t; j++) {
        acc[j] ^= v;
        v = gf_fast_mul(v, x2, F);
      }
    }
  }
  for (int j = 0; j < t; j++)
    if (acc[j]) return false;
  return true;
}

// The data bytes of `cw` into `out` with the found positions flipped, once they make a codeword
// (0); -1 when they do not.
int apply_found_errors(const uint32_t *S, int t, const uint64_t *positions, int found, uint64_t N,
                       const GfFast *F, const uint8_t *cw, uint64_t len, uint8_t *out) {
  if (!corrects_to_codeword(S, t, positions, found, N, F)) return -1;
  if (len) std::memmove(out, cw, size_t(len));
  for (int i = 0; i < found; i++)
    if (positions[i] < 8 * len) out[positions[i] / 8] ^= uint8_t(0x80u >> (positions[i] % 8));
  return 0;
}

// E(α^j) from the byte table U of S_j (bch_syndrome_difference_table): Horner over E's L bytes,
// each product an addition of logarithms.
inline uint32_t horner_by_logs(const uint8_t *E, int L, const uint32_t *U, const GfFast *F) {
  const uint32_t n = F->n, *lg = F->log, *ex = F->exp, ls = lg[U[256]];
  uint32_t acc = 0;
  for (int q = 0; q < L; q++) {
    uint32_t v = U[E[q]];
    if (acc) {
      uint32_t e = lg[acc] + ls;
      v ^= ex[e >= n ? e - n : e];
    }
    acc = v;
  }
  return gf_fast_mul(acc, U[257], F);
}

// Codes of t <= 2 with log tables, from a nonzero parity difference E: the steps of the general
// path without its loops over t. The locator is what Berlekamp–Massey gives for the syndromes of
// a binary word: S1 = 0 leaves degree 0 or 3, else Λ = 1 + S1·x, plus (S3 + S1³)/S1·x² when t = 2
// and that discrepancy is nonzero. Same results, count and bytes as the general path.
int decode_small_t(const uint8_t *E, int L, int t, int r, const GfFast *F, const uint32_t *tables,
                   const uint8_t *cw, uint64_t len, uint8_t *out, int *corrected) {
  const uint32_t n = F->n;
  uint32_t S[4];
  S[0] = horner_by_logs(E, L, tables, F);
  if (S[0] == 0) return -1;
  uint32_t lambda[3] = {1, S[0], 0};
  int L_err = 1;
  if (t == 2) {
    S[2] = horner_by_logs(E, L, tables + BCH_DIFFERENCE_TABLE_WORDS, F);
    uint32_t l1 = F->log[S[0]], l3 = 3 * l1;  // below 3n: no division
    if (l3 >= n) l3 -= n;
    if (l3 >= n) l3 -= n;
    uint32_t d = S[2] ^ F->exp[l3];
    if (d) {
      uint32_t lq = F->log[d] + n - l1;
      lambda[2] = F->exp[lq >= n ? lq - n : lq];
      L_err = 2;
    }
  }
  uint64_t N = 8 * len + uint64_t(r);
  if (N > n) return -2;  // positions repeat field points: the general path's search
  uint64_t positions[2];
  int found = 0;
  uint32_t roots[2];
  int count = 1;
  if (L_err == 1)
    roots[0] = gf_fast_inv(S[0], F);
  else
    count = gf_poly_roots(lambda, 2, F, roots);
  for (int i = 0; i < count; i++) {
    uint32_t l = F->log[roots[i]];
    uint64_t e = l ? n - l : 0;
    if (e < N) positions[found++] = N - 1 - e;
  }
  // (Unsorted: the positions are only flipped and checked, in any order.)
  if (found < L_err) return -1;
  if (corrected) *corrected = L_err;
  return apply_found_errors(S, t, positions, found, N, F, cw, len, out);
}
}  // namespace

// With F null the field is looked up only for a damaged word.
int bch_decode_codeword_fast(const BchEncoder *enc, const GfFast *F, const uint32_t *tables,
                             const uint8_t *cw, uint64_t size, uint64_t len, uint8_t *out,
                             int *corrected) {
  const BchCode *code = enc->code;
  int L = enc->parity_bytes, r = enc->parity_bits, t = code->t, m = code->m;
  if (corrected) *corrected = 0;
  if (size != len + uint64_t(L)) return -1;
  // With the context's tables, the syndromes come from the parity difference E, without
  // clocking E into the remainder.
  uint8_t R[96];
  bool damaged;
  if (tables && r <= 64) {
    // Short codes: E in one register word, and for t <= 2 the steps without loops over t.
    uint64_t w = bch_parity_difference_word(enc, cw, len, cw + len);
    damaged = w != 0;
    if (damaged) {
      for (int i = 0; i < L; i++) R[i] = uint8_t(w >> (56 - 8 * i));
      if (t <= 2 && F && F->tables) {
        int rc = decode_small_t(R, L, t, r, F, tables, cw, len, out, corrected);
        if (rc != -2) return rc;
      }
    }
  } else {
    damaged = tables ? bch_parity_difference(cw, len, cw + len, enc, R)
                     : (bch_remainder(cw, len, cw + len, enc, R), !all_zero(R, L));
  }
  if (!damaged) {
    if (len) std::memmove(out, cw, size_t(len));
    return 0;
  }
  GfFast local;
  if (!F) {
    const GfTables *field = gf_field(m);
    if (!field) return -1;
    gf_fast_init(&local, field);
    F = &local;
  }
  uint32_t S[64], lambda[BCH_LOCATOR_MAX];
  if (tables)
    bch_syndromes_from_difference(R, t, r, F, tables, S);
  else
    bch_syndromes_from_remainder_fast(R, t, r, F, S);
  int L_err = bch_error_locator_fast(S, t, F, lambda, true);
  if (L_err <= 0 || L_err > t) return -1;
  uint64_t positions[BCH_LOCATOR_MAX];
  uint64_t N = 8 * len + uint64_t(r);
  int found = bch_root_search_fast(lambda, L_err, N, F, positions);
  if (found < L_err) return -1;
  if (corrected) *corrected = L_err;
  return apply_found_errors(S, t, positions, found, N, F, cw, len, out);
}

namespace {
// The decoding steps exactly as first written, with the plain remainder, syndromes, locator and
// Chien search, a work buffer and a second remainder to accept the correction.
int decode_codeword_plain(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                          uint8_t *out, int *corrected) {
  const BchCode *code = enc->code;
  int L = enc->parity_bytes, r = enc->parity_bits, t = code->t, m = code->m;
  if (corrected) *corrected = 0;
  if (size != len + uint64_t(L)) return -1;
  uint8_t R[96];
  bch_remainder_plain(cw, len, cw + len, enc, R);
  if (all_zero(R, L)) {
    if (len) std::memmove(out, cw, size_t(len));
    return 0;
  }
  uint8_t *work = static_cast<uint8_t *>(std::malloc(size_t(size)));
  if (!work) return -1;
  int rc = -1;
  const GfTables *field = gf_field(m);
  if (field) {
    std::memcpy(work, cw, size_t(size));
    uint32_t S[64], lambda[BCH_LOCATOR_MAX];
    bch_syndromes_plain(R, m, t, r, field, S);
    int L_err = bch_error_locator_plain(S, t, field->poly, m, lambda);
    if (L_err > 0 && L_err <= t) {
      uint64_t positions[BCH_LOCATOR_MAX];
      uint64_t N = 8 * len + uint64_t(r);
      int found = bch_root_search_plain(lambda, L_err, N, field, positions);
      for (int i = 0; i < found; i++)
        work[positions[i] / 8] ^= uint8_t(0x80u >> (positions[i] % 8));
      if (found == L_err) {
        if (corrected) *corrected = L_err;
        bch_remainder_plain(work, len, work + len, enc, R);
        if (all_zero(R, L)) {
          if (len) std::memcpy(out, work, size_t(len));
          rc = 0;
        }
      }
    }
  }
  std::free(work);
  return rc;
}
}  // namespace

int bch_decode_codeword_with(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                             uint8_t *out, int *corrected) {
  return bch_decode_codeword_fast(enc, nullptr, nullptr, cw, size, len, out, corrected);
}

int bch_decode_codeword_plain(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                              uint8_t *out, int *corrected) {
  return decode_codeword_plain(enc, cw, size, len, out, corrected);
}

int bch_decode_codeword(const uint8_t *cw, uint64_t size, uint64_t len, const BchCode *code,
                        uint8_t *out, int *corrected) {
  if (corrected) *corrected = 0;
  if (size != len + uint64_t(parity_bytes_of(code))) return -1;
  const BchContext *ctx = bch_context(code);
  if (!ctx) return -1;
  return bch_decode_codeword_ctx(ctx, cw, size, len, out, corrected);
}

int bch_decode_blob_fast(const BchEncoder *enc, const GfFast *F, const uint32_t *tables,
                         const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                         uint8_t *out, int *corrected_total) {
  if (corrected_total) *corrected_total = 0;
  const BchCode *code = enc->code;
  uint64_t L = uint64_t(enc->parity_bytes);
  if (data_size == 0) {
    if (stored_size != L) return -1;
    int c = 0;
    if (bch_decode_codeword_fast(enc, F, tables, stored, L, 0, out, &c) != 0) return -1;
    if (corrected_total) *corrected_total = c;
    return 0;
  }
  uint64_t k = bch_data_bytes(code);
  uint64_t pos = 0, done = 0;
  int64_t sum = 0;
  while (done < data_size) {
    uint64_t chunk = data_size - done < k ? data_size - done : k;
    uint64_t need = chunk + L;
    if (stored_size - pos < need) return -1;
    int c = 0;
    if (bch_decode_codeword_fast(enc, F, tables, stored + pos, need, chunk, out + done, &c) != 0)
      return -1;
    sum += c;
    pos += need;
    done += chunk;
  }
  if (pos != stored_size) return -1;
  if (corrected_total) *corrected_total = int(sum);
  return 0;
}

int bch_decode_blob_with(const BchEncoder *enc, const uint8_t *stored, uint64_t stored_size,
                         uint64_t data_size, uint8_t *out, int *corrected_total) {
  return bch_decode_blob_fast(enc, nullptr, nullptr, stored, stored_size, data_size, out,
                              corrected_total);
}

int bch_decode_blob(const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                    const BchCode *code, uint8_t *out, int *corrected_total) {
  if (corrected_total) *corrected_total = 0;
  if (data_size != 0 && bch_backend_use_for_blob(data_size, code->t)) {
    if (bch_backend_entries()->decode_blob(stored, stored_size, data_size, code, out,
                                           corrected_total) == 0)
      return 0;
    if (corrected_total) *corrected_total = 0;
  }
  if (data_size == 0 && stored_size != uint64_t(parity_bytes_of(code))) return -1;
  const BchContext *ctx = bch_context(code);
  if (!ctx) return -1;
  return bch_decode_blob_ctx(ctx, stored, stored_size, data_size, out, corrected_total);
}

namespace {
struct DecodeStep {
  uint64_t bytes(const BchJob &job) const { return job.data_size; }
  bool accepts(const BchJob &job) const {
    return job.code && job.input && job.output && job.output_capacity >= job.data_size &&
           job.input_size == bch_stored_size(job.data_size, job.code);
  }
  bool run(BchJob &job) const {
    const BchContext *ctx = bch_context(job.code);
    int c = 0;
    if (!ctx ||
        bch_decode_blob_ctx(ctx, job.input, job.input_size, job.data_size, job.output, &c) != 0)
      return false;
    job.corrected_bits = c;
    job.output_size = job.data_size;
    return true;
  }
};
}  // namespace

int bch_decode_batch(BchJob *jobs, int count) {
  return bch_run_batch(jobs, count, 1, DecodeStep{});
}
