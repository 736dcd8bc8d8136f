// Deep repair's search over one codeword: every codeword within t + 1 bits of a received word
// (from the line of locators that fit its syndromes), then a flip-and-decode scan of two bits.
//
// Why a scan of its own rather than the 64-result list decoders: flipping a correct bit decodes
// to some other codeword for about one position in t!, so a bounded result list fills with
// wrong decodings long before the scan reaches a wrong bit. Each attempt here yields the error
// positions themselves (Berlekamp-Massey, the splitting test x^(2^m) = x mod the locator, and
// Berlekamp's trace algorithm for its roots), so that the caller can judge a candidate by its
// positions alone (deep repair: the blob's CRC-16 in O(t)), never a pass over the blob.
#include "ecc/deep_search.h"

#include <algorithm>
#include <cstring>
#include <set>

#if defined(__x86_64__)
#include <immintrin.h>
#define TAVIX_DEEP_CLMUL 1
#endif

#include "ecc/decoder.h"
#include "ecc/deep_search_internal.h"
#include "ecc/encoder.h"
#include "ecc/gf_fast_internal.h"

namespace {
constexpr int kDegMax = BCH_LOCATOR_MAX - 1;  // 32, the largest t
}  // namespace

// GF(2^m) products by the decoder's own fast product (log tables while they are small enough
// to stay in cache, m <= 16; carry-less multiplication beyond). `logs` lets the squaring rows
// work in the log domain where the tables are used.
struct DeepField {
  GfFast fast;
  const uint32_t *exp;
  const uint32_t *log;
  uint32_t n;
  int m;
  bool logs;
  explicit DeepField(const GfTables *t)
      : exp(t->exp), log(t->log), n(t->n), m(t->m), logs(t->m <= 16) {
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

namespace {

// The two distinct roots of the monic x^2 + M[1] x + M[0] in closed form: x = M[1] y with
// y^2 + y = M[0] / M[1]^2. False when they are not two distinct nonzero roots in the field (a
// locator has no root 0); the splitting test and the trace algorithm (find_roots) are its
// reference.
bool quadratic_roots(const uint32_t *M, const DeepField &F, uint32_t *roots) {
  if (!M[1] || !M[0]) return false;  // x^2 + b: one double root; x^2 + ax: the root 0
  uint32_t inv = F.inv(M[1]), y = 0;
  if (!F.solve_quadratic(F.mul(M[0], F.mul(inv, inv)), &y)) return false;
  roots[0] = F.mul(M[1], y);
  roots[1] = roots[0] ^ M[1];
  return true;
}

using Poly = uint32_t[kDegMax + 1];

// Rows x^(2i) mod M (monic, degree L), for squaring modulo M in L^2 products; with their logs
// when products go through the tables.
struct SquareRows {
  uint32_t q[kDegMax][kDegMax];
  static constexpr uint32_t kZero = 0xffffffffu;
  // `plain` builds the rows product by product even where the carry-less path exists.
  SquareRows(const uint32_t *M, int L, const DeepField &F, bool plain = false) {
#ifdef TAVIX_DEEP_CLMUL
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
  void square(const uint32_t *X, int L, const DeepField &F, uint32_t *Y) const {
#ifdef TAVIX_DEEP_CLMUL
    if (F.fast.clmul) return square_clmul(X, L, F, Y);
#endif
    square_plain(X, L, F, Y);
  }
  // Product by product: the reference for square_clmul.
  void square_plain(const uint32_t *X, int L, const DeepField &F, uint32_t *Y) const {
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
#ifdef TAVIX_DEEP_CLMUL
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
                                                             const DeepField &F,
                                                             uint32_t *Y) const {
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
                      const DeepField &F, uint32_t *v0, uint32_t *v1) {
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

#ifdef TAVIX_DEEP_CLMUL
__attribute__((target("pclmul,sse4.1"))) void eval_block_clmul(uint32_t *T0, uint32_t *T1,
                                                               const uint32_t *step, int terms,
                                                               size_t count, const DeepField &F,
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
void eval_block_logs(uint32_t *T0, uint32_t *T1, int terms, size_t count, const DeepField &F,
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
                const DeepField &F, uint32_t *v0, uint32_t *v1) {
  if (F.logs && F.n > uint32_t(terms)) {
    bool powers = true;  // step[i] = alpha^i, as the line of locators steps its points
    for (int i = 0; i < terms && powers; i++) powers = step[i] == F.exp[i];
    if (powers) return eval_block_logs(T0, T1, terms, count, F, v0, v1);
  }
#ifdef TAVIX_DEEP_CLMUL
  if (!F.logs && F.fast.clmul) return eval_block_clmul(T0, T1, step, terms, count, F, v0, v1);
#endif
  eval_block_plain(T0, T1, step, terms, count, F, v0, v1);
}

// x^(2^m) = x mod M exactly when M has deg M distinct roots in the field.
bool splits(const SquareRows &Q, int L, const DeepField &F) {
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
int poly_mod(uint32_t *a, int da, const uint32_t *b, int db, const DeepField &F) {
  uint32_t inv = F.inv(b[db]);
  for (int d = da; d >= db; d--) {
    if (!a[d]) continue;
    uint32_t q = F.mul(a[d], inv);
    for (int i = 0; i <= db; i++) a[d - db + i] ^= F.mul(q, b[i]);
  }
  return degree(a, db - 1);
}

// Monic gcd of a (degree da) and b (degree db) into g; its degree.
int poly_gcd(const uint32_t *a, int da, const uint32_t *b, int db, const DeepField &F,
             uint32_t *g) {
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
void poly_div(const uint32_t *a, int da, const uint32_t *b, int db, const DeepField &F,
              uint32_t *q) {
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
int find_roots(const uint32_t *M, int L, const DeepField &F, uint32_t *roots) {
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
int binary_locator(const uint32_t *S, int t, const DeepField &F, uint32_t *lambda) {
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

}  // namespace

DeepSearch::DeepSearch(const BchCode *code, DeepDeadline deadline) : code_(code), dl_(deadline) {
  if (GfTables *tables = code ? gf_field(code->m) : nullptr)
    field_ = std::make_shared<const DeepField>(tables);
}

// One attempt: the error positions (flips and located ones) into errs when the adjusted
// syndromes A of the word with `flips` flipped belong to a word within t of a codeword.
bool DeepSearch::attempt(const SearchWord &w, const uint32_t *A, const uint64_t *flips, int nf,
                         std::vector<uint64_t> *errs) const {
  const DeepField &F = *field_;
  const int t = code_->t;
  uint32_t lambda[BCH_LOCATOR_MAX] = {};
  int L = binary_locator(A, t, F, lambda);
  if (L > t || L > kDegMax) return false;
  errs->assign(flips, flips + nf);
  if (L == 0) return true;  // BM only stops at degree 0 on all-zero syndromes
  if (!lambda[L]) return false;
  Poly M = {};
  uint32_t inv = F.inv(lambda[L]);
  for (int i = 0; i <= L; i++) M[i] = F.mul(lambda[i], inv);
  uint32_t roots[kDegMax];
  if (L == 2) {
    if (!quadratic_roots(M, F, roots)) return false;
  } else {
    if (L >= 2 && !splits(SquareRows(M, L, F), L, F)) return false;
    if (find_roots(M, L, F, roots) != L) return false;
  }
  // The located errors must reproduce every syndrome: then the result is a codeword.
  uint32_t check[2 * kDegMax] = {};
  for (int i = 0; i < L; i++) {
    if (!roots[i]) return false;
    uint64_t e = (F.n - F.log[roots[i]]) % F.n;  // root = alpha^-(N-1-p)
    if (e >= w.N) return false;
    for (int j = 1; j <= 2 * t; j++) check[j - 1] ^= F.alpha_pow(uint64_t(j) * e);
    uint64_t p = w.N - 1 - e;
    auto it = std::find(errs->begin(), errs->end(), p);
    if (it != errs->end())
      errs->erase(it);
    else
      errs->push_back(p);
  }
  return std::equal(check, check + 2 * t, A);
}

// Every codeword within t + 1 of the received word at once, without a flip per position. Its
// locator 1 + l1 x + ... + l(t+1) x^(t+1) satisfies Newton's identities for the odd
// syndromes: t equations in t + 1 unknowns, so (when they have rank t) the locators form a
// line L0 + c D. Each position p is a root of exactly one of them, c = L0(b) / D(b) with
// b = alpha^-(N-1-p); the values c shared by as many positions as the locator's degree are
// the decodings. O(N t) products and a sort, whatever the errors; the one-flip scan is its
// reference. Returns 1 when `offer` stopped it, 0 when it ran out, -1 when the identities
// lack rank t (the caller scans instead) or the deadline passed.
int DeepSearch::family(const SearchWord &w, DecodingOffer offer, int *offered) {
  const DeepField &F = *field_;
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
    const uint32_t inv = F.inv(at(row, c));
    for (int k = 0; k <= u; k++) at(row, k) = F.mul(at(row, k), inv);
    for (int r = 0; r < t; r++) {
      if (r == row || !at(r, c)) continue;
      const uint32_t f = at(r, c);
      for (int k = 0; k <= u; k++) at(r, k) ^= F.mul(f, at(row, k));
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
  const uint64_t e0 = (w.N - 1) % F.n;  // b_0 = alpha^-(N-1), b_(p+1) = b_p alpha
  for (int i = 0; i <= u; i++) {
    const uint32_t bi = F.alpha_pow((F.n - e0) * uint64_t(i) % F.n);
    T0[i] = F.mul(L0[i], bi);
    T1[i] = F.mul(D[i], bi);
    step[i] = F.alpha_pow(uint64_t(i));
  }
  constexpr size_t kBatch = 1024;
  uint32_t num[kBatch], den[kBatch], pre[kBatch];
  uint64_t pos[kBatch];
  size_t nb = 0;
  auto flush = [&] {  // c = num / den for the batch, one inversion (Montgomery's trick)
    if (!nb) return;
    pre[0] = den[0];
    for (size_t k = 1; k < nb; k++) pre[k] = F.mul(pre[k - 1], den[k]);
    uint32_t inv = F.inv(pre[nb - 1]);
    for (size_t k = nb; k-- > 0;) {
      const uint32_t dk = k ? F.mul(inv, pre[k - 1]) : inv;
      if (k) inv = F.mul(inv, den[k]);
      keys.push_back(uint64_t(F.mul(num[k], dk)) << 32 | pos[k]);
    }
    nb = 0;
  };
  uint32_t v0[kBatch], v1[kBatch];
  for (uint64_t p0 = 0; p0 < w.N; p0 += kBatch) {
    const size_t count = size_t(std::min<uint64_t>(kBatch, w.N - p0));
    eval_block(T0, T1, step, u + 1, count, F, v0, v1);
    for (size_t k = 0; k < count; k++) {
      if (v1[k] && F.logs) {  // with log tables a quotient is three lookups, no inversion
        const uint32_t c = v0[k] ? F.exp[(F.log[v0[k]] + F.n - F.log[v1[k]]) % F.n] : 0;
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
  const uint32_t c_top = D[u] ? F.mul(L0[u], F.inv(D[u])) : 0;
  std::vector<uint64_t> errs;
  for (size_t a = 0; a < keys.size();) {
    size_t b = a + 1;
    while (b < keys.size() && keys[b] >> 32 == keys[a] >> 32) b++;
    const uint32_t c = uint32_t(keys[a] >> 32);
    // The locator L0 + c D: its degree must equal its roots among the positions. Its top
    // coefficient vanishes for one c at most (c_top), so the others have degree u.
    int deg = u;
    if (!top_nonzero || (D[u] && c == c_top))
      while (deg > 0 && !(L0[deg] ^ F.mul(c, D[deg]))) deg--;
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
  const uint32_t c = F.mul(L0[top], F.inv(D[top]));
  int deg = u;
  while (deg > 0 && !(L0[deg] ^ F.mul(c, D[deg]))) deg--;
  if (size_t(deg) == always.size()) {
    ++*offered;
    if (offer(always)) return 1;
  }
  return 0;
}

// Brings keys of one value c (the high 32 bits) together. Up to m = 16 by counting over the
// 2^m values (the two-flip search does this once per anchor: a sort was half its time), the
// order within a value then being the keys' own; beyond, by sorting.
void DeepSearch::group_by_value(std::vector<uint64_t> *keys) {
  const DeepField &F = *field_;
  if (F.m > 16) {
    std::sort(keys->begin(), keys->end());
    return;
  }
  start_.assign((size_t(1) << F.m) + 1, 0);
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
int DeepSearch::family_pairs(const SearchWord &w, const uint64_t *suspects, int n_suspects,
                             DecodingOffer offer, int *offered) {
  SearchWord v;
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
int DeepSearch::pairs_at_anchor(const SearchWord &w, const uint64_t *suspects, int n_suspects,
                                uint64_t i, SearchWord *v, std::vector<uint64_t> *errs,
                                DecodingOffer offer, int *offered) {
  const DeepField &F = *field_;
  const int t2 = 2 * code_->t;
  v->N = w.N;
  v->S.resize(size_t(t2));
  const bool suspect = i < uint64_t(n_suspects);
  const uint64_t a = suspect ? suspects[i] : i - uint64_t(n_suspects);
  if (a >= w.N) return 0;
  for (int j = 1; j <= t2; j++)
    v->S[size_t(j - 1)] = w.S[size_t(j - 1)] ^ F.alpha_pow(uint64_t(j) * (w.N - 1 - a));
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

// Runs the one-flip (pairs = false) or two-flip scan over w; `offer` sees every decoding and
// returns true to stop. False when the scan ran out (or the deadline passed).
bool DeepSearch::scan(const SearchWord &w, bool pairs, const uint64_t *suspects, int n_suspects,
                      DecodingOffer offer, int *offered) {
  const DeepField &F = *field_;
  const int t2 = 2 * code_->t;
  std::vector<uint32_t> A(static_cast<size_t>(t2)), anchor_syn(static_cast<size_t>(t2));
  std::vector<uint64_t> errs;
  // E_j(p) = alpha^(j(N-1-p)): stepped from p to p + 1 by the factors alpha^-j, computed
  // afresh after a jump (a suspect, a new anchor).
  std::vector<uint32_t> G(static_cast<size_t>(t2)), H(static_cast<size_t>(t2));
  for (int j = 1; j <= t2; j++) H[j - 1] = F.alpha_pow(F.n - uint64_t(j) % F.n);
  uint64_t at = 0;
  bool stepped = false;
  auto contribution = [&](uint64_t p, uint32_t *out, const uint32_t *from) {
    if (stepped && p == at + 1) {
      for (int j = 0; j < t2; j++) G[j] = F.mul(G[j], H[j]);
    } else if (!stepped || p != at) {
      for (int j = 1; j <= t2; j++) G[j - 1] = F.alpha_pow(uint64_t(j) * (w.N - 1 - p));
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

// The one-flip search by the line of locators where it applies, else the scan.
bool DeepSearch::search(const SearchWord &w, bool pairs, const uint64_t *suspects, int n,
                        DecodingOffer offer, int *offered) {
  if (!plain) {
    int r = pairs ? family_pairs(w, suspects, n, offer, offered) : family(w, offer, offered);
    if (r >= 0 || dl_.timed_out_now()) return r > 0;
  }
  return scan(w, pairs, suspects, n, offer, offered);
}

bool deep_square_paths_agree(int m, int L, uint32_t seed) {
  GfTables *tables = gf_field(m);
  if (!tables || L < 2 || L > kDegMax) return false;
  const DeepField F(tables);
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

bool deep_locator_paths_agree(int m, int t, int weight, uint32_t seed) {
  GfTables *tables = gf_field(m);
  if (!tables || t < 1 || t > kDegMax || weight < 0) return false;
  const DeepField F(tables);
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

bool deep_quadratic_paths_agree(int m, uint32_t seed) {
  GfTables *tables = gf_field(m);
  if (!tables) return false;
  const DeepField F(tables);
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

bool deep_family_paths_agree(uint16_t code_id, uint64_t data_len, int errors, uint32_t seed,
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
  SearchWord w;
  w.N = 8 * data_len + code->parity_bits;
  std::set<uint64_t> at;
  while (at.size() < size_t(errors)) at.insert(next() % w.N);
  for (uint64_t b : at) stored[b / 8] ^= uint8_t(0x80u >> (b % 8));
  w.S.assign(2 * size_t(code->t), 0);
  bool ok = bch_syndromes(stored.data(), data_len + L, data_len, code->m, code->t,
                          code->parity_bits, enc, tables, w.S.data()) == 0;
  bch_encoder_free(enc);
  if (!ok) return false;
  int timed_out = 0, offered = 0;
  DeepSearch search(code, DeepDeadline{monotonic_seconds() + 60, &timed_out});
  if (!search.valid()) return false;
  std::set<std::vector<uint64_t>> by_family, by_scan;
  auto into = [](std::set<std::vector<uint64_t>> *set) {
    return [set](const std::vector<uint64_t> &errs) {
      std::vector<uint64_t> e = errs;
      std::sort(e.begin(), e.end());
      set->insert(e);
      return false;
    };
  };
  int r = pairs ? search.family_pairs(w, nullptr, 0, into(&by_family), &offered)
                : search.family(w, into(&by_family), &offered);
  *used = r >= 0;
  if (r < 0) return !timed_out;  // without rank t the search is the scan itself
  search.scan(w, pairs, nullptr, 0, into(&by_scan), &offered);
  return !timed_out && by_family == by_scan;
}
