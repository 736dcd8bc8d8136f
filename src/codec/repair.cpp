// Deep repair: every codeword within t + 1 bits of each suspect codeword (from the line of
// locators that fit its syndromes), then a flip-and-decode scan of two bits, every decoding
// checked as it comes against the blob's CRC-16 and then the digest. With several
// failing codewords their decodings are matched through the CRC's linearity (meet in the middle).
//
// Why a scan of its own rather than the 64-result list decoders: flipping a correct bit decodes
// to some other codeword for about one position in t!, so a bounded result list fills with
// wrong decodings long before the scan reaches a wrong bit. Each attempt here yields the error
// positions themselves (Berlekamp-Massey, the splitting test x^(2^m) = x mod the locator, and
// Berlekamp's trace algorithm for its roots), so the CRC-16 of a candidate costs O(t) through a
// table of x^e mod the CRC polynomial, never a pass over the blob.
#include "codec/repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVIX_REPAIR_CLMUL 1
#endif

#include "codec/repair_internal.h"
#include "codec/unpack.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "ecc/gf_fast_internal.h"
#include "ecc/list_decode.h"
#include "integrity/crc16.h"

namespace {

constexpr int kDegMax = BCH_LOCATOR_MAX - 1;  // 32, the largest t
// Error positions kept over all failing codewords for matching (shared out among them), and
// combinations enumerated per half.
constexpr size_t kMaxCandidatePositions = size_t(1) << 22;
constexpr uint64_t kMaxHalfCombinations = uint64_t(1) << 20;
// Codewords searched together when some of the wrong ones were miscorrected.
constexpr size_t kMaxJointWords = 4;

// GF(2^m) products by the decoder's own fast product (log tables while they are small enough
// to stay in cache, m <= 16; carry-less multiplication beyond). `logs` lets the squaring rows
// work in the log domain where the tables are used.
struct Field {
  GfFast fast;
  const uint32_t *exp;
  const uint32_t *log;
  uint32_t n;
  int m;
  bool logs;
  explicit Field(const GfTables *t) : exp(t->exp), log(t->log), n(t->n), m(t->m), logs(t->m <= 16) {
    // Beyond 16 bits the tables (16 MiB each at m = 22) miss the cache on every lookup, and the
    // scan's products depend on each other, so carry-less products win there.
    if (logs)
      gf_fast_init(&fast, t);
    else
      gf_fast_init_untabled(&fast, t);
  }
  uint32_t mul(uint32_t a, uint32_t b) const { return gf_fast_mul(a, b, &fast); }
  uint32_t inv(uint32_t a) const { return exp[log[a] ? n - log[a] : 0]; }
  uint32_t alpha_pow(uint64_t e) const { return exp[e % n]; }
  // A y with y^2 + y = c, or false when there is none (c of trace 1): elimination against the
  // field's basis of the image of y -> y^2 + y, by leading bit.
  bool solve_quadratic(uint32_t c, uint32_t *y) const {
    uint32_t out = 0;
    for (int b = m - 1; b >= 0; b--) {
      if (!((c >> b) & 1u)) continue;
      if (!fast.quad_image[b]) return false;
      c ^= fast.quad_image[b];
      out ^= fast.quad_preimage[b];
    }
    *y = out;
    return true;
  }
};

// The two distinct roots of the monic x^2 + M[1] x + M[0] in closed form: x = M[1] y with
// y^2 + y = M[0] / M[1]^2. False when they are not two distinct nonzero roots in the field (a
// locator has no root 0); the splitting test and the trace algorithm (find_roots) are its
// reference.
bool quadratic_roots(const uint32_t *M, const Field &F, uint32_t *roots) {
  if (!M[1] || !M[0]) return false;  // x^2 + b: one double root; x^2 + ax: the root 0
  uint32_t inv = F.inv(M[1]), y = 0;
  if (!F.solve_quadratic(F.mul(M[0], F.mul(inv, inv)), &y)) return false;
  roots[0] = F.mul(M[1], y);
  roots[1] = roots[0] ^ M[1];
  return true;
}

// x^e mod the CRC-16 polynomial for e below its period (32767 for 0x1021): the raw CRC register
// that one set bit leaves when e - 16 bits follow it. crc(M ^ E) = crc(M) ^ raw(E) for messages
// of one length, so a candidate's CRC is the stored one with a few of these XORed in.
struct CrcPowers {
  std::vector<uint16_t> pow;
  CrcPowers() {
    uint32_t cur = 1;
    do {
      pow.push_back(uint16_t(cur));
      cur <<= 1;
      if (cur & 0x10000u) cur ^= 0x11021u;
    } while (cur != 1 && pow.size() < 65536);
  }
  uint16_t bit(uint64_t bits_after) const { return pow[(bits_after + 16) % pow.size()]; }
};

const CrcPowers &crc_powers() {
  static const CrcPowers p;
  return p;
}

using Poly = uint32_t[kDegMax + 1];

// Rows x^(2i) mod M (monic, degree L), for squaring modulo M in L^2 products; with their logs
// when products go through the tables.
struct SquareRows {
  uint32_t q[kDegMax][kDegMax];
  static constexpr uint32_t kZero = 0xffffffffu;
  // `plain` builds the rows product by product even where the carry-less path exists.
  SquareRows(const uint32_t *M, int L, const Field &F, bool plain = false) {
#ifdef TAVIX_REPAIR_CLMUL
    if (F.fast.clmul && !plain) {
      build_clmul(M, L, F.fast);
      return;
    }
#endif
    (void)plain;
    uint32_t cur[kDegMax] = {1};
    for (int i = 0; i < L; i++) {
      for (int j = 0; j < L; j++) q[i][j] = F.logs ? (cur[j] ? F.log[cur[j]] : kZero) : cur[j];
      for (int s = 0; s < 2; s++) {  // cur *= x
        uint32_t top = cur[L - 1];
        for (int j = L - 1; j > 0; j--) cur[j] = cur[j - 1];
        cur[0] = 0;
        if (top)
          for (int j = 0; j < L; j++) cur[j] ^= F.mul(top, M[j]);
      }
    }
  }
  // Y = X^2 mod M; squaring is additive in characteristic 2.
  void square(const uint32_t *X, int L, const Field &F, uint32_t *Y) const {
#ifdef TAVIX_REPAIR_CLMUL
    if (F.fast.clmul) return square_clmul(X, L, F, Y);
#endif
    square_plain(X, L, F, Y);
  }
  // Product by product: the reference for square_clmul.
  void square_plain(const uint32_t *X, int L, const Field &F, uint32_t *Y) const {
    uint32_t out[kDegMax] = {};
    for (int i = 0; i < L; i++) {
      if (!X[i]) continue;
      if (F.logs) {
        uint64_t ls = (2 * uint64_t(F.log[X[i]])) % F.n;
        for (int j = 0; j < L; j++)
          if (q[i][j] != kZero) {
            uint64_t e = ls + q[i][j];
            out[j] ^= F.exp[e >= F.n ? e - F.n : e];
          }
      } else {
        uint32_t sq = F.mul(X[i], X[i]);
        for (int j = 0; j < L; j++) out[j] ^= F.mul(sq, q[i][j]);
      }
    }
    std::memcpy(Y, out, sizeof(uint32_t) * size_t(L));
  }
#ifdef TAVIX_REPAIR_CLMUL
  // Large fields: the L products of an output coefficient are summed unreduced (carry-less
  // products of degree below 2m) and reduced once, by the Barrett step of the field's product.
  __attribute__((target("pclmul,sse4.1"))) static uint64_t clmul(uint64_t a, uint64_t b) {
    __m128i p =
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(a)), _mm_cvtsi64_si128(int64_t(b)), 0);
    return uint64_t(_mm_cvtsi128_si64(p));
  }
  __attribute__((target("pclmul,sse4.1"))) static uint32_t reduce(uint64_t v, const GfFast &f) {
    uint64_t qt = clmul(v >> f.m, f.mu) >> f.m;
    return uint32_t((v ^ clmul(qt, f.poly)) & f.mask);
  }
  __attribute__((target("pclmul,sse4.1"))) void build_clmul(const uint32_t *M, int L,
                                                            const GfFast &f) {
    uint32_t cur[kDegMax] = {1};
    for (int i = 0; i < L; i++) {
      std::memcpy(q[i], cur, sizeof(uint32_t) * size_t(L));
      for (int s = 0; s < 2; s++) {  // cur *= x
        uint32_t top = cur[L - 1];
        for (int j = L - 1; j > 0; j--) cur[j] = cur[j - 1];
        cur[0] = 0;
        if (top)
          for (int j = 0; j < L; j++) cur[j] ^= reduce(clmul(top, M[j]), f);
      }
    }
  }
  __attribute__((target("pclmul,sse4.1"))) void square_clmul(const uint32_t *X, int L,
                                                             const Field &F, uint32_t *Y) const {
    const GfFast &f = F.fast;
    uint64_t acc[kDegMax] = {};
    for (int i = 0; i < L; i++) {
      if (!X[i]) continue;
      uint32_t sq = reduce(clmul(X[i], X[i]), f);
      for (int j = 0; j < L; j++) acc[j] ^= clmul(sq, q[i][j]);
    }
    for (int j = 0; j < L; j++) Y[j] = reduce(acc[j], f);
  }
#endif
};

// Values of two polynomials at `count` consecutive points, their terms T[i] (coefficient i
// times the point's i-th power) stepped to the next point by step[i] each time; degree below
// `terms`. Product by product; eval_block_clmul is the same with inline carry-less products.
void eval_block_plain(uint32_t *T0, uint32_t *T1, const uint32_t *step, int terms, size_t count,
                      const Field &F, uint32_t *v0, uint32_t *v1) {
  for (size_t k = 0; k < count; k++) {
    uint32_t a = 0, b = 0;
    for (int i = 0; i < terms; i++) {
      a ^= T0[i];
      b ^= T1[i];
      T0[i] = F.mul(T0[i], step[i]);
      T1[i] = F.mul(T1[i], step[i]);
    }
    v0[k] = a;
    v1[k] = b;
  }
}

#ifdef TAVIX_REPAIR_CLMUL
__attribute__((target("pclmul,sse4.1"))) void eval_block_clmul(uint32_t *T0, uint32_t *T1,
                                                               const uint32_t *step, int terms,
                                                               size_t count, const Field &F,
                                                               uint32_t *v0, uint32_t *v1) {
  const GfFast &f = F.fast;
  for (size_t k = 0; k < count; k++) {
    uint32_t a = 0, b = 0;
    for (int i = 0; i < terms; i++) {
      a ^= T0[i];
      b ^= T1[i];
      T0[i] = SquareRows::reduce(SquareRows::clmul(T0[i], step[i]), f);
      T1[i] = SquareRows::reduce(SquareRows::clmul(T1[i], step[i]), f);
    }
    v0[k] = a;
    v1[k] = b;
  }
}
#endif

// eval_block_plain for steps step[i] = alpha^i with the field's log tables: a term kept as its
// logarithm moves on by adding i, so each term costs one lookup a point, not a product's three.
void eval_block_logs(uint32_t *T0, uint32_t *T1, int terms, size_t count, const Field &F,
                     uint32_t *v0, uint32_t *v1) {
  uint32_t l0[kDegMax + 2], l1[kDegMax + 2], s0[kDegMax + 2], s1[kDegMax + 2];
  int n0 = 0, n1 = 0;  // the nonzero terms, which stay nonzero
  for (int i = 0; i < terms; i++) {
    if (T0[i]) l0[n0] = F.log[T0[i]], s0[n0++] = uint32_t(i);
    if (T1[i]) l1[n1] = F.log[T1[i]], s1[n1++] = uint32_t(i);
  }
  const uint32_t n = F.n;
  for (size_t k = 0; k < count; k++) {
    uint32_t a = 0, b = 0;
    for (int j = 0; j < n0; j++) {
      a ^= F.exp[l0[j]];
      l0[j] += s0[j];
      if (l0[j] >= n) l0[j] -= n;
    }
    for (int j = 0; j < n1; j++) {
      b ^= F.exp[l1[j]];
      l1[j] += s1[j];
      if (l1[j] >= n) l1[j] -= n;
    }
    v0[k] = a;
    v1[k] = b;
  }
  for (int j = 0; j < n0; j++) T0[s0[j]] = F.exp[l0[j]];
  for (int j = 0; j < n1; j++) T1[s1[j]] = F.exp[l1[j]];
}

void eval_block(uint32_t *T0, uint32_t *T1, const uint32_t *step, int terms, size_t count,
                const Field &F, uint32_t *v0, uint32_t *v1) {
  if (F.logs && F.n > uint32_t(terms)) {
    bool powers = true;  // step[i] = alpha^i, as the line of locators steps its points
    for (int i = 0; i < terms && powers; i++) powers = step[i] == F.exp[i];
    if (powers) return eval_block_logs(T0, T1, terms, count, F, v0, v1);
  }
#ifdef TAVIX_REPAIR_CLMUL
  if (!F.logs && F.fast.clmul) return eval_block_clmul(T0, T1, step, terms, count, F, v0, v1);
#endif
  eval_block_plain(T0, T1, step, terms, count, F, v0, v1);
}

// x^(2^m) = x mod M exactly when M has deg M distinct roots in the field.
bool splits(const SquareRows &Q, int L, const Field &F) {
  uint32_t X[kDegMax] = {0, 1};
  for (int i = 0; i < F.m; i++) Q.square(X, L, F, X);
  if (X[0] != 0 || X[1] != 1) return false;
  for (int i = 2; i < L; i++)
    if (X[i]) return false;
  return true;
}

int degree(const uint32_t *p, int max_deg) {
  while (max_deg >= 0 && p[max_deg] == 0) max_deg--;
  return max_deg;
}

// a mod b in place (b of degree db >= 0); returns the degree of the remainder (-1 for zero).
int poly_mod(uint32_t *a, int da, const uint32_t *b, int db, const Field &F) {
  uint32_t inv = F.inv(b[db]);
  for (int d = da; d >= db; d--) {
    if (!a[d]) continue;
    uint32_t q = F.mul(a[d], inv);
    for (int i = 0; i <= db; i++) a[d - db + i] ^= F.mul(q, b[i]);
  }
  return degree(a, db - 1);
}

// Monic gcd of a (degree da) and b (degree db) into g; its degree.
int poly_gcd(const uint32_t *a, int da, const uint32_t *b, int db, const Field &F, uint32_t *g) {
  Poly x = {}, y = {};
  std::memcpy(x, a, sizeof(uint32_t) * size_t(da + 1));
  std::memcpy(y, b, sizeof(uint32_t) * size_t(db + 1));
  while (db >= 0) {
    da = poly_mod(x, da, y, db, F);
    std::swap(x, y);
    std::swap(da, db);
  }
  uint32_t inv = F.inv(x[da]);
  for (int i = 0; i <= da; i++) g[i] = F.mul(x[i], inv);
  return da;
}

// Exact quotient a / b, b monic.
void poly_div(const uint32_t *a, int da, const uint32_t *b, int db, const Field &F, uint32_t *q) {
  Poly r = {};
  std::memcpy(r, a, sizeof(uint32_t) * size_t(da + 1));
  for (int d = da; d >= db; d--) {
    uint32_t c = r[d];
    q[d - db] = c;
    if (c)
      for (int i = 0; i <= db; i++) r[d - db + i] ^= F.mul(c, b[i]);
  }
}

// Roots of the monic M of degree L that splits with distinct roots, by Berlekamp's trace
// algorithm: gcd(M, Tr(beta x)) separates the roots by the trace of beta * root.
int find_roots(const uint32_t *M, int L, const Field &F, uint32_t *roots) {
  if (L == 1) {
    roots[0] = M[0];
    return 1;
  }
  SquareRows Q(M, L, F);
  for (int k = 0; k < F.m; k++) {
    uint32_t y[kDegMax] = {0, F.exp[k]}, T[kDegMax] = {0, F.exp[k]};
    for (int i = 1; i < F.m; i++) {
      Q.square(y, L, F, y);
      for (int j = 0; j < L; j++) T[j] ^= y[j];
    }
    int dt = degree(T, L - 1);
    if (dt < 1) continue;
    Poly g = {}, h = {};
    int dg = poly_gcd(M, L, T, dt, F, g);
    if (dg < 1 || dg >= L) continue;
    poly_div(M, L, g, dg, F, h);
    int a = find_roots(g, dg, F, roots);
    if (a != dg) return a;
    return a + find_roots(h, L - dg, F, roots + a);
  }
  return 0;
}

// Berlekamp's simplified algorithm for binary codes: the discrepancy at every even step of
// Berlekamp-Massey vanishes when S_2j = S_j^2, so only the t odd steps are taken, and the search
// stops as soon as the degree passes t. Inversion-free (elp' = pd elp + d x^k pelp, a nonzero
// multiple of the usual update), since an inverse would be two lookups in tables far larger
// than the cache. Writes a nonzero multiple of the locator (room for BCH_LOCATOR_MAX) and
// returns its degree, or t + 1 when it exceeds t; bch_error_locator gives the same locator up
// to that factor wherever it gives a degree <= t.
int binary_locator(const uint32_t *S, int t, const Field &F, uint32_t *lambda) {
  constexpr int kCap = 2 * kDegMax + 2;
  uint32_t elp[kCap] = {1}, pelp[kCap] = {1}, copy[kCap];
  int deg = 0, pdeg = 0, pp = -1;
  uint32_t pd = 1, d = S[0];
  for (int i = 0; i < t && deg <= t; i++) {
    if (d) {
      const int k = 2 * i - pp;
      std::memcpy(copy, elp, sizeof(uint32_t) * size_t(deg + 1));
      const int copy_deg = deg;
      for (int j = 0; j <= deg; j++) elp[j] = F.mul(pd, elp[j]);
      for (int j = 0; j <= pdeg; j++)
        if (pelp[j]) elp[j + k] ^= F.mul(d, pelp[j]);
      if (pdeg + k > deg) {
        deg = pdeg + k;
        std::memcpy(pelp, copy, sizeof(uint32_t) * size_t(copy_deg + 1));
        std::fill(pelp + copy_deg + 1, pelp + kCap, 0u);
        pdeg = copy_deg;
        pd = d;
        pp = 2 * i;
      }
    }
    if (i < t - 1 && deg <= t) {
      // elp is c times the usual locator (c = elp[0]), so d is c times the usual discrepancy;
      // the factor cancels in the next update (pd carries the factor of its own step).
      d = 0;
      for (int j = 0; j <= deg; j++) d ^= F.mul(elp[j], S[2 * i + 2 - j]);
    }
  }
  if (deg > t) return t + 1;
  std::memcpy(lambda, elp, sizeof(uint32_t) * size_t(deg + 1));
  return deg;
}

struct Deadline {
  double at;
  int *timed_out;  // one thread's: each thread of a search has its own
  uint32_t tick = 0;
  bool passed() {
    if ((++tick & 255) != 0) return false;
    if (monotonic_seconds() <= at) return false;
    *timed_out = 1;
    return true;
  }
  bool timed_out_now() const { return *timed_out != 0; }
};

// One codeword under repair: its received form, syndromes, and what the blob now holds for it.
struct Word {
  const uint8_t *word = nullptr;
  uint64_t len = 0, offset = 0, N = 0;
  int corrected = 0;                  // by the normal decoder; -1 when it failed
  std::vector<uint32_t> S;            // of the received word
  std::vector<uint64_t> base;         // data bits where the blob differs from the received word
  uint64_t bits_after_word = 0;       // blob bits behind this codeword's data
  uint16_t base_delta = 0;            // raw CRC of `base`
  uint16_t delta(uint64_t p) const {  // raw CRC of data bit p (0 for parity bits)
    return p < 8 * len ? crc_powers().bit(bits_after_word + (8 * len - 1 - p)) : 0;
  }
};

class Repairer {
 public:
  Repairer(const BchCode *code, const Field &F, std::vector<uint8_t> &blob, uint64_t blob_size,
           uint16_t blob_crc16, int compressed, const uint8_t *digest, uint64_t max_content,
           Deadline dl, std::vector<uint8_t> *content, uint64_t *content_len)
      : code_(code),
        F_(F),
        blob_(blob),
        blob_size_(blob_size),
        want_crc_(blob_crc16),
        compressed_(compressed),
        digest_(digest),
        max_content_(max_content),
        dl_(dl),
        content_(content),
        content_len_(content_len) {}

  // One attempt: the error positions (flips and located ones) into errs when the adjusted
  // syndromes A of the word with `flips` flipped belong to a word within t of a codeword.
  bool attempt(const Word &w, const uint32_t *A, const uint64_t *flips, int nf,
               std::vector<uint64_t> *errs) const {
    const int t = code_->t;
    uint32_t lambda[BCH_LOCATOR_MAX] = {};
    int L = binary_locator(A, t, F_, lambda);
    if (L > t || L > kDegMax) return false;
    errs->assign(flips, flips + nf);
    if (L == 0) return true;  // BM only stops at degree 0 on all-zero syndromes
    if (!lambda[L]) return false;
    Poly M = {};
    uint32_t inv = F_.inv(lambda[L]);
    for (int i = 0; i <= L; i++) M[i] = F_.mul(lambda[i], inv);
    uint32_t roots[kDegMax];
    if (L == 2) {
      if (!quadratic_roots(M, F_, roots)) return false;
    } else {
      if (L >= 2 && !splits(SquareRows(M, L, F_), L, F_)) return false;
      if (find_roots(M, L, F_, roots) != L) return false;
    }
    // The located errors must reproduce every syndrome: then the result is a codeword.
    uint32_t check[2 * kDegMax] = {};
    for (int i = 0; i < L; i++) {
      if (!roots[i]) return false;
      uint64_t e = (F_.n - F_.log[roots[i]]) % F_.n;  // root = alpha^-(N-1-p)
      if (e >= w.N) return false;
      for (int j = 1; j <= 2 * t; j++) check[j - 1] ^= F_.alpha_pow(uint64_t(j) * e);
      uint64_t p = w.N - 1 - e;
      auto it = std::find(errs->begin(), errs->end(), p);
      if (it != errs->end())
        errs->erase(it);
      else
        errs->push_back(p);
    }
    return std::equal(check, check + 2 * t, A);
  }

  uint16_t candidate_delta(const Word &w, const std::vector<uint64_t> &errs) const {
    uint16_t d = w.base_delta;
    for (uint64_t p : errs) d ^= w.delta(p);
    return d;
  }

  void toggle(const Word &w, const uint64_t *pos, size_t count) {
    for (size_t i = 0; i < count; i++)
      if (pos[i] < 8 * w.len) blob_[w.offset + pos[i] / 8] ^= uint8_t(0x80u >> (pos[i] % 8));
  }

  bool verify() {
    return verify_content(blob_.data(), blob_size_, compressed_, digest_, content_, content_len_,
                          max_content_);
  }

  // Puts the candidate in the blob and keeps it when the digest proves it.
  bool try_candidate(const Word &w, const std::vector<uint64_t> &errs) {
    toggle(w, w.base.data(), w.base.size());
    toggle(w, errs.data(), errs.size());
    if (verify()) return true;
    toggle(w, errs.data(), errs.size());
    toggle(w, w.base.data(), w.base.size());
    return false;
  }

  // Every codeword within t + 1 of the received word at once, without a flip per position. Its
  // locator 1 + l1 x + ... + l(t+1) x^(t+1) satisfies Newton's identities for the odd
  // syndromes: t equations in t + 1 unknowns, so (when they have rank t) the locators form a
  // line L0 + c D. Each position p is a root of exactly one of them, c = L0(b) / D(b) with
  // b = alpha^-(N-1-p); the values c shared by as many positions as the locator's degree are
  // the decodings. O(N t) products and a sort, whatever the errors; the one-flip scan is its
  // reference. Returns 1 when `offer` stopped it, 0 when it ran out, -1 when the identities
  // lack rank t (the caller scans instead) or the deadline passed.
  template <class Offer>
  int family(const Word &w, Offer offer, int *offered) {
    const int t = code_->t, u = t + 1;
    // Rows j = 1, 3, ..., 2t - 1: sum_{i<j} l_i S_(j-i) + l_j = S_j.
    std::vector<uint32_t> A(size_t(t) * size_t(u + 1), 0);
    auto at = [&](int r, int c) -> uint32_t & { return A[size_t(r) * size_t(u + 1) + size_t(c)]; };
    for (int r = 0; r < t; r++) {
      const int j = 2 * r + 1;
      for (int i = 1; i <= u; i++) at(r, i - 1) = i < j ? w.S[size_t(j - i - 1)] : i == j ? 1 : 0;
      at(r, u) = w.S[size_t(j - 1)];
    }
    std::vector<int> pivot_col(size_t(t), -1);
    int free_col = -1, row = 0;
    for (int c = 0; c < u && row < t; c++) {
      int pr = row;
      while (pr < t && !at(pr, c)) pr++;
      if (pr == t) {
        if (free_col >= 0) return -1;
        free_col = c;
        continue;
      }
      for (int k = 0; k <= u; k++) std::swap(at(row, k), at(pr, k));
      const uint32_t inv = F_.inv(at(row, c));
      for (int k = 0; k <= u; k++) at(row, k) = F_.mul(at(row, k), inv);
      for (int r = 0; r < t; r++) {
        if (r == row || !at(r, c)) continue;
        const uint32_t f = at(r, c);
        for (int k = 0; k <= u; k++) at(r, k) ^= F_.mul(f, at(row, k));
      }
      pivot_col[size_t(row++)] = c;
    }
    if (row < t) return -1;
    if (free_col < 0) free_col = u - 1;  // the last column, left over
    // L0: free unknown 0; D: free unknown 1, right side 0. Coefficients of x^0 .. x^u.
    uint32_t L0[kDegMax + 2] = {1}, D[kDegMax + 2] = {};
    D[free_col + 1] = 1;
    for (int r = 0; r < t; r++) {
      const int c = pivot_col[size_t(r)];
      L0[c + 1] = at(r, u);
      D[c + 1] = at(r, free_col);
    }
    // c for every position (positions where both vanish are roots of every locator).
    std::vector<uint64_t> keys;
    keys.reserve(size_t(w.N));
    std::vector<uint64_t> always;
    uint32_t T0[kDegMax + 2], T1[kDegMax + 2], step[kDegMax + 2];
    const uint64_t e0 = (w.N - 1) % F_.n;  // b_0 = alpha^-(N-1), b_(p+1) = b_p alpha
    for (int i = 0; i <= u; i++) {
      const uint32_t bi = F_.alpha_pow((F_.n - e0) * uint64_t(i) % F_.n);
      T0[i] = F_.mul(L0[i], bi);
      T1[i] = F_.mul(D[i], bi);
      step[i] = F_.alpha_pow(uint64_t(i));
    }
    constexpr size_t kBatch = 1024;
    uint32_t num[kBatch], den[kBatch], pre[kBatch];
    uint64_t pos[kBatch];
    size_t nb = 0;
    auto flush = [&] {  // c = num / den for the batch, one inversion (Montgomery's trick)
      if (!nb) return;
      pre[0] = den[0];
      for (size_t k = 1; k < nb; k++) pre[k] = F_.mul(pre[k - 1], den[k]);
      uint32_t inv = F_.inv(pre[nb - 1]);
      for (size_t k = nb; k-- > 0;) {
        const uint32_t dk = k ? F_.mul(inv, pre[k - 1]) : inv;
        if (k) inv = F_.mul(inv, den[k]);
        keys.push_back(uint64_t(F_.mul(num[k], dk)) << 32 | pos[k]);
      }
      nb = 0;
    };
    uint32_t v0[kBatch], v1[kBatch];
    for (uint64_t p0 = 0; p0 < w.N; p0 += kBatch) {
      const size_t count = size_t(std::min<uint64_t>(kBatch, w.N - p0));
      eval_block(T0, T1, step, u + 1, count, F_, v0, v1);
      for (size_t k = 0; k < count; k++) {
        if (v1[k] && F_.logs) {  // with log tables a quotient is three lookups, no inversion
          const uint32_t c = v0[k] ? F_.exp[(F_.log[v0[k]] + F_.n - F_.log[v1[k]]) % F_.n] : 0;
          keys.push_back(uint64_t(c) << 32 | (p0 + k));
        } else if (v1[k]) {
          num[nb] = v0[k];
          den[nb] = v1[k];
          pos[nb++] = p0 + k;
          if (nb == kBatch) flush();
        } else if (!v0[k]) {
          always.push_back(p0 + k);
        }
      }
      if (dl_.passed()) return -1;
    }
    flush();
    group_by_value(&keys);
    const bool top_nonzero = L0[u] || D[u];
    const uint32_t c_top = D[u] ? F_.mul(L0[u], F_.inv(D[u])) : 0;
    std::vector<uint64_t> errs;
    for (size_t a = 0; a < keys.size();) {
      size_t b = a + 1;
      while (b < keys.size() && keys[b] >> 32 == keys[a] >> 32) b++;
      const uint32_t c = uint32_t(keys[a] >> 32);
      // The locator L0 + c D: its degree must equal its roots among the positions. Its top
      // coefficient vanishes for one c at most (c_top), so the others have degree u.
      int deg = u;
      if (!top_nonzero || (D[u] && c == c_top))
        while (deg > 0 && !(L0[deg] ^ F_.mul(c, D[deg]))) deg--;
      if (b - a + always.size() == size_t(deg)) {
        errs.clear();
        for (size_t k = a; k < b; k++) errs.push_back(keys[k] & 0xffffffffu);
        errs.insert(errs.end(), always.begin(), always.end());
        ++*offered;
        if (offer(errs)) return 1;
      }
      if (dl_.passed()) return -1;
      a = b;
    }
    // The one locator whose roots are all among `always` (D has a root at each, but D(0) = 0,
    // so D is of higher degree): its top coefficients cancel.
    int top = u;
    while (top > 0 && !D[top]) top--;
    const uint32_t c = F_.mul(L0[top], F_.inv(D[top]));
    int deg = u;
    while (deg > 0 && !(L0[deg] ^ F_.mul(c, D[deg]))) deg--;
    if (size_t(deg) == always.size()) {
      ++*offered;
      if (offer(always)) return 1;
    }
    return 0;
  }

  // Brings keys of one value c (the high 32 bits) together. Up to m = 16 by counting over the
  // 2^m values (the two-flip search does this once per anchor: a sort was half its time), the
  // order within a value then being the keys' own; beyond, by sorting.
  void group_by_value(std::vector<uint64_t> *keys) {
    if (F_.m > 16) {
      std::sort(keys->begin(), keys->end());
      return;
    }
    start_.assign((size_t(1) << F_.m) + 1, 0);
    for (uint64_t k : *keys) start_[size_t(k >> 32) + 1]++;
    for (size_t c = 1; c < start_.size(); c++) start_[c] += start_[c - 1];
    grouped_.resize(keys->size());
    for (uint64_t k : *keys) grouped_[start_[size_t(k >> 32)]++] = k;
    keys->swap(grouped_);
  }

  // The two-flip search by the line of locators: for each anchor position a (the suspects,
  // then every position), every codeword within t + 1 of the word with a flipped, that is
  // within t + 2 of the word and wrong at a. A codeword is offered from the first anchor it is
  // wrong at (the suspects apart), so each comes once. O(N^2 t) products in all, against the
  // scan's N^2 / 2 decodings; the two-flip scan is its reference. Returns as family().
  template <class Offer>
  int family_pairs(const Word &w, const uint64_t *suspects, int n_suspects, Offer offer,
                   int *offered) {
    Word v;
    std::vector<uint64_t> errs;
    const uint64_t anchors = uint64_t(n_suspects) + w.N;
    for (uint64_t i = 0; i < anchors; i++) {
      int r = pairs_at_anchor(w, suspects, n_suspects, i, &v, &errs, offer, offered);
      if (r != 0) return r;
    }
    return 0;
  }

  // Anchor i of family_pairs (the suspects first): 1 when `offer` stopped it, -1 when the
  // deadline passed, else 0. `v` and `errs` are the caller's scratch.
  template <class Offer>
  int pairs_at_anchor(const Word &w, const uint64_t *suspects, int n_suspects, uint64_t i, Word *v,
                      std::vector<uint64_t> *errs, Offer &offer, int *offered) {
    const int t2 = 2 * code_->t;
    v->N = w.N;
    v->S.resize(size_t(t2));
    const bool suspect = i < uint64_t(n_suspects);
    const uint64_t a = suspect ? suspects[i] : i - uint64_t(n_suspects);
    if (a >= w.N) return 0;
    for (int j = 1; j <= t2; j++)
      v->S[size_t(j - 1)] = w.S[size_t(j - 1)] ^ F_.alpha_pow(uint64_t(j) * (w.N - 1 - a));
    int r = family(
        *v,
        [&](const std::vector<uint64_t> &rel) {
          if (std::find(rel.begin(), rel.end(), a) != rel.end()) return false;  // not wrong at a
          if (!suspect)
            for (uint64_t p : rel)
              if (p < a) return false;  // offered from an earlier anchor
          errs->assign(rel.begin(), rel.end());
          errs->push_back(a);
          return offer(*errs);
        },
        offered);
    if (r == 1) return 1;
    if (r < 0) {
      if (dl_.timed_out_now()) return -1;
      // Without rank t at this anchor: its one-flip scan.
      if (scan(
              *v, false, nullptr, 0,
              [&](const std::vector<uint64_t> &rel) {
                if (std::find(rel.begin(), rel.end(), a) != rel.end()) return false;
                errs->assign(rel.begin(), rel.end());
                errs->push_back(a);
                return offer(*errs);
              },
              offered))
        return 1;
      if (dl_.timed_out_now()) return -1;
    }
    return 0;
  }

  // repair_one's two-flip search by family_pairs on `threads_` threads: the anchors are handed
  // out in order in short runs, so the first ones (where the search of one thread would look
  // first) are taken first; each thread has its own copy of this repairer (its own deadline
  // count and scratch) and filters its decodings by the CRC-16 alone; the few that match are
  // tried on the one blob under a lock. The content is the one the digest proves, whichever
  // thread finds it. Returns as family_pairs.
  int family_pairs_threaded(const Word &w, const uint64_t *suspects, int n_suspects, uint16_t now,
                            int *offered) {
    constexpr uint64_t kRun = 8;
    const uint64_t anchors = uint64_t(n_suspects) + w.N;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false}, found{false};
    std::mutex blob_lock;
    struct Lane {
      int offered = 0;
      int timed_out = 0;
    };
    std::vector<Lane> lanes(static_cast<size_t>(threads_));
    auto work = [&](Lane *lane) {
      Repairer self = *this;
      self.dl_.timed_out = &lane->timed_out;
      Word v;
      std::vector<uint64_t> errs;
      auto offer = [&](const std::vector<uint64_t> &e) {
        if (stop.load(std::memory_order_relaxed)) return true;
        if (uint16_t(now ^ self.candidate_delta(w, e)) != want_crc_) return false;
        std::lock_guard<std::mutex> hold(blob_lock);
        if (stop.load()) return true;
        if (!self.try_candidate(w, e)) return false;
        found = true;
        stop = true;
        return true;
      };
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t from = next.fetch_add(kRun);
        if (from >= anchors) return;
        for (uint64_t i = from; i < std::min(anchors, from + kRun); i++) {
          int r =
              self.pairs_at_anchor(w, suspects, n_suspects, i, &v, &errs, offer, &lane->offered);
          if (r < 0) stop = true;
          if (r != 0) return;
        }
      }
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < threads_; k++) {
      try {
        pool.emplace_back(work, &lanes[size_t(k)]);
      } catch (const std::system_error &) {
        break;  // fewer threads: the others take the anchors
      }
    }
    work(&lanes[0]);
    for (std::thread &th : pool) th.join();
    bool expired = false;
    for (const Lane &lane : lanes) {
      *offered += lane.offered;
      expired = expired || lane.timed_out;
    }
    if (found) return 1;
    if (expired) {
      *dl_.timed_out = 1;
      return -1;
    }
    return 0;
  }

  // Runs the one-flip (pairs = false) or two-flip scan over w; `offer` sees every decoding and
  // returns true to stop. False when the scan ran out (or the deadline passed).
  template <class Offer>
  bool scan(const Word &w, bool pairs, const uint64_t *suspects, int n_suspects, Offer offer,
            int *offered) {
    const int t2 = 2 * code_->t;
    std::vector<uint32_t> A(static_cast<size_t>(t2)), anchor_syn(static_cast<size_t>(t2));
    std::vector<uint64_t> errs;
    // E_j(p) = alpha^(j(N-1-p)): stepped from p to p + 1 by the factors alpha^-j, computed
    // afresh after a jump (a suspect, a new anchor).
    std::vector<uint32_t> G(static_cast<size_t>(t2)), H(static_cast<size_t>(t2));
    for (int j = 1; j <= t2; j++) H[j - 1] = F_.alpha_pow(F_.n - uint64_t(j) % F_.n);
    uint64_t at = 0;
    bool stepped = false;
    auto contribution = [&](uint64_t p, uint32_t *out, const uint32_t *from) {
      if (stepped && p == at + 1) {
        for (int j = 0; j < t2; j++) G[j] = F_.mul(G[j], H[j]);
      } else if (!stepped || p != at) {
        for (int j = 1; j <= t2; j++) G[j - 1] = F_.alpha_pow(uint64_t(j) * (w.N - 1 - p));
      }
      at = p;
      stepped = true;
      for (int j = 0; j < t2; j++) out[j] = from[j] ^ G[j];
    };
    auto run = [&](const uint32_t *from, const uint64_t *flips, int nf) {
      contribution(flips[nf - 1], A.data(), from);
      if (!attempt(w, A.data(), flips, nf, &errs)) return false;
      ++*offered;
      return offer(errs);
    };
    // Anchors: the suspects, then every position (a suspect comes round twice; harmless).
    auto anchor_at = [&](uint64_t i) {
      return i < uint64_t(n_suspects) ? suspects[i] : i - n_suspects;
    };
    const uint64_t anchors = uint64_t(n_suspects) + w.N;
    for (uint64_t i = 0; i < anchors; i++) {
      uint64_t a = anchor_at(i);
      if (a >= w.N) continue;
      if (!pairs) {
        if (run(w.S.data(), &a, 1)) return true;
        if (dl_.passed()) return false;
        continue;
      }
      contribution(a, anchor_syn.data(), w.S.data());
      // Suspect anchors pair with every position; the others with the positions after them.
      uint64_t first = i < uint64_t(n_suspects) ? 0 : a + 1;
      for (uint64_t q = first; q < w.N; q++) {
        if (q == a) continue;
        uint64_t flips[2] = {a, q};
        if (run(anchor_syn.data(), flips, 2)) return true;
        if (dl_.passed()) return false;
      }
    }
    return false;
  }

  // Streams the decodings of one word against the CRC and digest, the other words as they are.
  bool repair_one(const Word &w, bool pairs, const uint64_t *suspects, int n, int *offered) {
    uint16_t now = crc16_buf(blob_.data(), blob_size_);
    if (pairs && !plain_ && threads_ > 1) {
      int r = family_pairs_threaded(w, suspects, n, now, offered);
      if (r >= 0 || dl_.timed_out_now()) return r > 0;
    }
    return search(
        w, pairs, suspects, n,
        [&](const std::vector<uint64_t> &errs) {
          if (uint16_t(now ^ candidate_delta(w, errs)) != want_crc_) return false;
          return try_candidate(w, errs);
        },
        offered);
  }

  // The one-flip search by the line of locators where it applies, else the scan.
  template <class Offer>
  bool search(const Word &w, bool pairs, const uint64_t *suspects, int n, Offer offer,
              int *offered) {
    if (!plain_) {
      int r = pairs ? family_pairs(w, suspects, n, offer, offered) : family(w, offer, offered);
      if (r >= 0 || dl_.timed_out_now()) return r > 0;
    }
    return scan(w, pairs, suspects, n, offer, offered);
  }

  struct Candidates {
    std::vector<uint16_t> delta;
    std::vector<uint32_t> start;  // into pos, one more entry than delta
    std::vector<uint64_t> pos;
    Candidates() : start{0} {}
  };

  void add_candidate(const Word &w, const std::vector<uint64_t> &errs, Candidates *c) const {
    c->delta.push_back(candidate_delta(w, errs));
    c->pos.insert(c->pos.end(), errs.begin(), errs.end());
    c->start.push_back(uint32_t(c->pos.size()));
  }

  // Gathers the decodings of w (bounded) for matching.
  void collect(const Word &w, bool pairs, const uint64_t *suspects, int n, size_t cap,
               Candidates *c, int *offered) {
    search(
        w, pairs, suspects, n,
        [&](const std::vector<uint64_t> &errs) {
          if (c->pos.size() + errs.size() > cap) return true;
          add_candidate(w, errs, c);
          return false;
        },
        offered);
  }

  // Meet in the middle over several failing words: every combination of the first half's
  // decodings by its CRC contribution, then each of the second half's looked up against it.
  bool match(const std::vector<const Word *> &words, const std::vector<Candidates> &cands) {
    for (const auto &c : cands)
      if (c.delta.empty()) return false;
    const size_t k = words.size(), half = k / 2;
    uint16_t need = uint16_t(crc16_buf(blob_.data(), blob_size_) ^ want_crc_);
    auto combos = [&](size_t from, size_t to) {
      uint64_t n = 1;
      for (size_t i = from; i < to; i++)
        n = std::min(kMaxHalfCombinations, n * cands[i].delta.size());
      return n;
    };
    // Combination index -> per-word choice (mixed radix) and its CRC contribution.
    auto pick = [&](uint64_t idx, size_t from, size_t to, std::vector<size_t> *choice) {
      uint16_t d = 0;
      for (size_t i = from; i < to; i++) {
        size_t s = cands[i].delta.size();
        (*choice)[i] = size_t(idx % s);
        idx /= s;
        d ^= cands[i].delta[(*choice)[i]];
      }
      return d;
    };
    std::vector<size_t> choice(k);
    std::vector<std::pair<uint16_t, uint64_t>> left;
    const uint64_t nl = combos(0, half), nr = combos(half, k);
    left.reserve(size_t(nl));
    for (uint64_t i = 0; i < nl; i++) left.emplace_back(pick(i, 0, half, &choice), i);
    std::sort(left.begin(), left.end());
    std::vector<uint64_t> errs;
    // XOR both ways: applying a choice twice restores the blob.
    auto apply = [&](size_t i) {
      const Word &w = *words[i];
      const auto &c = cands[i];
      const uint64_t *p = c.pos.data() + c.start[choice[i]];
      size_t count = c.start[choice[i] + 1] - c.start[choice[i]];
      toggle(w, w.base.data(), w.base.size());
      toggle(w, p, count);
    };
    for (uint64_t r = 0; r < nr; r++) {
      uint16_t want = uint16_t(need ^ pick(r, half, k, &choice));
      auto it = std::lower_bound(left.begin(), left.end(), std::make_pair(want, uint64_t(0)));
      for (; it != left.end() && it->first == want; ++it) {
        pick(it->second, 0, half, &choice);
        for (size_t i = 0; i < k; i++) apply(i);
        if (verify()) return true;
        for (size_t i = 0; i < k; i++) apply(i);
        if (dl_.passed()) return false;
      }
      if (dl_.passed()) return false;
    }
    return false;
  }

 private:
  const BchCode *code_;
  Field F_;
  std::vector<uint8_t> &blob_;
  uint64_t blob_size_;
  uint16_t want_crc_;
  int compressed_;
  const uint8_t *digest_;
  uint64_t max_content_;
  Deadline dl_;
  std::vector<uint32_t> start_;    // group_by_value's scratch
  std::vector<uint64_t> grouped_;  //
  std::vector<uint8_t> *content_;
  uint64_t *content_len_;

 public:
  bool plain_ = false;  // the one-flip scan only (the reference of family())
  int threads_ = 1;     // for the two-flip search of one codeword
};

}  // namespace

int deep_repair_blob(const uint8_t *stored, uint64_t stored_len, int compressed, uint16_t code_id,
                     const uint8_t digest[32], uint64_t blob_size, uint16_t blob_crc16,
                     uint64_t max_content, double budget_seconds, std::vector<uint8_t> *content,
                     uint64_t *content_len, RepairOutcome *outcome, int threads) {
  *outcome = RepairOutcome();
  content->clear();
  *content_len = 0;
  const BchCode *code = bch_code_by_id(code_id);
  if (!code || bch_stored_size(blob_size, code) != stored_len) return -1;
  const uint64_t k = bch_data_bytes(code);
  const uint64_t L = (code->parity_bits + 7) / 8;
  const uint64_t count = blob_size ? (blob_size + k - 1) / k : 1;
  outcome->codewords = int(std::min<uint64_t>(count, INT32_MAX));

  GfTables *tables = gf_field(code->m);
  BchEncoder *enc = bch_encoder_new(code);
  if (!tables || !enc) {
    bch_encoder_free(enc);
    return -1;
  }
  const Field F(tables);

  // Normal decoding of every codeword; the blob starts as the decodings (the received data where
  // decoding failed).
  std::vector<uint8_t> blob(std::max<uint64_t>(blob_size, 1));
  std::vector<Word> words(count);
  std::vector<size_t> failing;
  bool dropped_empty = false;
  for (uint64_t j = 0; j < count; j++) {
    Word &w = words[j];
    w.offset = j * k;
    w.len = std::min(k, blob_size - w.offset);
    w.word = stored + j * (k + L);
    w.N = 8 * w.len + code->parity_bits;
    w.bits_after_word = 8 * (blob_size - w.offset - w.len);
    int corrected = 0;
    uint8_t *out = blob.data() + w.offset;
    if (bch_decode_codeword(w.word, w.len + L, w.len, code, out, &corrected) == 0) {
      w.corrected = corrected;
      for (uint64_t b = 0; b < w.len; b++)
        for (uint8_t x = out[b] ^ w.word[b]; x; x &= uint8_t(x - 1))
          w.base.push_back(8 * b + uint64_t(7 - __builtin_ctz(x)));
    } else {
      w.corrected = -1;
      if (w.len) std::memcpy(out, w.word, w.len);
      // A codeword without data bytes cannot be wrong in the blob.
      if (w.len)
        failing.push_back(j);
      else
        dropped_empty = true;
    }
    for (uint64_t p : w.base) w.base_delta ^= w.delta(p);
  }
  outcome->codewords_failed =
      int(std::min<uint64_t>(failing.size() + (dropped_empty ? 1 : 0), INT32_MAX));

  auto syndromes = [&](Word &w) {
    w.S.assign(2 * size_t(code->t), 0);
    return bch_syndromes(w.word, w.len + L, w.len, code->m, code->t, code->parity_bits, enc, tables,
                         w.S.data()) == 0;
  };
  auto suspects_of = [&](const Word &w, std::vector<uint64_t> *s) {
    s->resize(BCH_LIST_ANCHORS_MAX);
    int n = bch_suggest_suspects(w.word, w.len + L, w.len, code, s->data(), BCH_LIST_ANCHORS_MAX);
    s->resize(size_t(std::max(n, 0)));
  };

  Deadline dl{monotonic_seconds() + std::max(0.0, budget_seconds), &outcome->timed_out};
  Repairer rep(code, F, blob, blob_size, blob_crc16, compressed, digest, max_content, dl, content,
               content_len);
  rep.threads_ =
      threads > 0 ? threads : int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  auto passes = [&] { return crc16_buf(blob.data(), blob_size) == blob_crc16 && rep.verify(); };

  bool ok = false;
  if (failing.empty()) {
    if (passes()) {
      ok = dropped_empty;  // nothing was wrong with the data: nothing for deep repair to do
    } else {
      // Some codeword decoded to a wrong codeword. One miscorrected from t + 1 errors lies
      // exactly t from the received word, so those codewords are searched first.
      std::vector<size_t> order(count);
      for (size_t j = 0; j < count; j++) order[j] = j;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return words[a].corrected > words[b].corrected; });
      std::vector<uint64_t> sus;
      for (int pairs = 0; pairs < 2 && !ok && !outcome->timed_out; pairs++)
        for (size_t j : order) {
          Word &w = words[j];
          if (!w.len || !syndromes(w)) continue;  // a received codeword has nothing to scan
          suspects_of(w, &sus);
          int *offered = pairs ? &outcome->pair_results : &outcome->single_results;
          if ((ok = rep.repair_one(w, pairs, sus.data(), int(sus.size()), offered))) break;
          if (outcome->timed_out) break;
        }
    }
  } else {
    for (size_t j : failing) syndromes(words[j]);
    std::vector<const Word *> ws;
    for (size_t j : failing) ws.push_back(&words[j]);
    std::vector<Repairer::Candidates> cands(failing.size());
    std::vector<uint64_t> sus;
    for (int pairs = 0; pairs < 2 && !ok && !outcome->timed_out; pairs++) {
      int *offered = pairs ? &outcome->pair_results : &outcome->single_results;
      if (ws.size() == 1) {
        ok = rep.repair_one(*ws[0], pairs, nullptr, 0, offered);
        continue;
      }
      for (size_t i = 0; i < ws.size() && !outcome->timed_out; i++) {
        suspects_of(*ws[i], &sus);
        rep.collect(*ws[i], pairs, sus.data(), int(sus.size()),
                    std::max<size_t>(1024, kMaxCandidatePositions / ws.size()), &cands[i], offered);
      }
      ok = rep.match(ws, cands);
    }
  }
  // Several wrong codewords, some of them miscorrected: the failing ones and the few corrected
  // in exactly t bits, each normally decoded one keeping its decoding as one of its choices,
  // matched together.
  if (!ok && !outcome->timed_out) {
    std::vector<Word *> joint;
    for (size_t j : failing) joint.push_back(&words[j]);
    for (Word &w : words)
      if (w.len && w.corrected == code->t) joint.push_back(&w);
    if (joint.size() >= 2 && joint.size() <= kMaxJointWords && joint.size() > failing.size()) {
      std::vector<const Word *> ws;
      std::vector<Repairer::Candidates> cands(joint.size());
      for (size_t i = 0; i < joint.size() && !outcome->timed_out; i++) {
        Word &w = *joint[i];
        ws.push_back(&w);
        if (w.S.empty()) syndromes(w);
        if (w.corrected >= 0) rep.add_candidate(w, w.base, &cands[i]);
        rep.collect(w, false, nullptr, 0, kMaxCandidatePositions / joint.size(), &cands[i],
                    &outcome->single_results);
      }
      if (!outcome->timed_out) ok = rep.match(ws, cands);
    }
  }
  bch_encoder_free(enc);
  if (!ok) {
    content->clear();
    *content_len = 0;
    return -1;
  }
  outcome->corrected_bits = stored_bit_errors(stored, stored_len, blob.data(), blob_size, code);
  // A normally decoded codeword was wrong when the proven data differs from its decoding (the
  // received data with its `base` bits flipped).
  int beyond = outcome->codewords_failed;
  for (const Word &w : words) {
    if (w.corrected < 0 || !w.len) continue;
    size_t next = 0;
    bool differs = false;
    for (uint64_t b = 0; b < w.len && !differs; b++) {
      uint8_t expect = w.word[b];
      for (; next < w.base.size() && w.base[next] / 8 == b; next++)
        expect ^= uint8_t(0x80u >> (w.base[next] % 8));
      differs = blob[w.offset + b] != expect;
    }
    beyond += differs;
  }
  outcome->codewords_beyond = beyond;
  return 0;
}

bool repair_square_paths_agree(int m, int L, uint32_t seed) {
  GfTables *tables = gf_field(m);
  if (!tables || L < 2 || L > kDegMax) return false;
  const Field F(tables);
  uint64_t s = seed * 2654435761u + 1;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33) % F.n + 1;  // nonzero elements
  };
  uint32_t M[kDegMax + 1] = {}, X[kDegMax] = {}, a[kDegMax], b[kDegMax];
  for (int i = 0; i < L; i++) M[i] = next();
  M[L] = 1;
  for (int i = 0; i < L; i++) X[i] = next();
  SquareRows Q(M, L, F), P(M, L, F, true);
  if (!F.logs)
    for (int i = 0; i < L; i++)
      if (!std::equal(Q.q[i], Q.q[i] + L, P.q[i])) return false;
  Q.square(X, L, F, a);
  P.square_plain(X, L, F, b);
  return std::equal(a, a + L, b);
}

bool repair_locator_paths_agree(int m, int t, int weight, uint32_t seed) {
  GfTables *tables = gf_field(m);
  if (!tables || t < 1 || t > kDegMax || weight < 0) return false;
  const Field F(tables);
  uint64_t s = seed * 2654435761u + 7;
  std::vector<uint32_t> S(2 * size_t(t), 0);
  for (int w = 0; w < weight; w++) {  // syndromes of `weight` error positions
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    uint64_t e = (s >> 33) % F.n;
    for (int j = 1; j <= 2 * t; j++) S[size_t(j - 1)] ^= F.alpha_pow(uint64_t(j) * e);
  }
  uint32_t a[BCH_LOCATOR_MAX] = {}, b[BCH_LOCATOR_MAX] = {};
  int la = binary_locator(S.data(), t, F, a);
  int lb = bch_error_locator(S.data(), t, tables->poly, m, b);
  if (lb > t) return la == t + 1;
  if (la != lb || !a[0]) return false;
  const uint32_t inv = F.inv(a[0]);  // b[0] = 1
  for (int i = 0; i <= la; i++)
    if (F.mul(a[i], inv) != b[i]) return false;
  return true;
}

bool repair_quadratic_paths_agree(int m, uint32_t seed) {
  GfTables *tables = gf_field(m);
  if (!tables) return false;
  const Field F(tables);
  uint64_t s = seed * 2654435761u + 3;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return uint32_t(s >> 33) % (F.n + 1);  // zero included
  };
  for (int i = 0; i < 64; i++) {
    uint32_t M[kDegMax + 1] = {next(), next(), 1};
    if (i == 0) M[1] = 0;
    uint32_t a[2], b[kDegMax] = {};
    bool fast = quadratic_roots(M, F, a);
    bool plain = M[0] && splits(SquareRows(M, 2, F), 2, F) && find_roots(M, 2, F, b) == 2;
    if (fast != plain) return false;
    if (fast && !((a[0] == b[0] && a[1] == b[1]) || (a[0] == b[1] && a[1] == b[0]))) return false;
  }
  return true;
}

bool repair_family_paths_agree(uint16_t code_id, uint64_t data_len, int errors, uint32_t seed,
                               bool pairs, bool *used) {
  *used = false;
  const BchCode *code = bch_code_by_id(code_id);
  GfTables *tables = code ? gf_field(code->m) : nullptr;
  if (!tables || data_len == 0 || data_len > bch_data_bytes(code)) return false;
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc) return false;
  const uint64_t L = (code->parity_bits + 7) / 8;
  uint64_t s = seed * 2654435761u + 11;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
  };
  std::vector<uint8_t> data(data_len), stored(bch_stored_size(data_len, code));
  for (auto &b : data) b = uint8_t(next());
  bch_encode_blob(data.data(), data_len, code, stored.data());
  Word w;
  w.word = stored.data();
  w.len = data_len;
  w.N = 8 * data_len + code->parity_bits;
  std::set<uint64_t> at;
  while (at.size() < size_t(errors)) at.insert(next() % w.N);
  for (uint64_t b : at) stored[b / 8] ^= uint8_t(0x80u >> (b % 8));
  w.S.assign(2 * size_t(code->t), 0);
  bool ok = bch_syndromes(w.word, data_len + L, data_len, code->m, code->t, code->parity_bits, enc,
                          tables, w.S.data()) == 0;
  bch_encoder_free(enc);
  if (!ok) return false;
  const Field F(tables);
  int timed_out = 0, offered = 0;
  std::vector<uint8_t> blob(data_len);
  std::vector<uint8_t> content;
  uint64_t content_len = 0;
  Repairer rep(code, F, blob, data_len, 0, 0, nullptr, 0,
               Deadline{monotonic_seconds() + 60, &timed_out}, &content, &content_len);
  std::set<std::vector<uint64_t>> by_family, by_scan;
  auto into = [](std::set<std::vector<uint64_t>> *set) {
    return [set](const std::vector<uint64_t> &errs) {
      std::vector<uint64_t> e = errs;
      std::sort(e.begin(), e.end());
      set->insert(e);
      return false;
    };
  };
  int r = pairs ? rep.family_pairs(w, nullptr, 0, into(&by_family), &offered)
                : rep.family(w, into(&by_family), &offered);
  *used = r >= 0;
  if (r < 0) return !timed_out;  // without rank t the search is the scan itself
  rep.scan(w, pairs, nullptr, 0, into(&by_scan), &offered);
  return !timed_out && by_family == by_scan;
}
