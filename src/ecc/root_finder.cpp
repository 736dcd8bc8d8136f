// Roots of an error locator by the Berlekamp trace algorithm: with X_i = x^(2^i) mod f, the
// trace polynomial Tr(βx) = Σ β^(2^i)·X_i takes only the values 0 and 1 at the roots of f, so
// gcd(f, Tr(βx) mod f) splits the roots by the trace of β·root; β running over the basis
// α^0 … α^(m−1) separates any two distinct roots. A first gcd with x^(2^m) − x keeps only the
// distinct roots that lie in the field. The work is about m·D² products, against N·D for a
// Chien search over N positions.
#include <cstring>
#include <utility>

#include "ecc/gf_fast_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVIX_HAVE_CLMUL 1
#endif

namespace {
uint64_t barrett_mu(uint32_t poly, int m) {
  // Long division of x^(2m) by poly (degree m): the quotient has degree m.
  uint64_t rem = uint64_t(1) << (2 * m), q = 0;
  for (int d = 2 * m; d >= m; d--) {
    if ((rem >> d) & 1u) {
      q |= uint64_t(1) << (d - m);
      rem ^= uint64_t(poly) << (d - m);
    }
  }
  return q;
}

bool cpu_has_clmul() {
#ifdef TAVIX_HAVE_CLMUL
  return __builtin_cpu_supports("pclmul");
#else
  return false;
#endif
}
}  // namespace

void gf_fast_init(GfFast *f, const GfTables *field) {
  f->m = field->m;
  f->n = field->n;
  f->poly = field->poly;
  f->mask = field->n;
  f->exp = field->exp;
  f->log = field->log;
  f->tables = field->m <= 16;
  f->clmul = !f->tables && cpu_has_clmul();
  f->mu = barrett_mu(field->poly, field->m);
}

#ifdef TAVIX_HAVE_CLMUL
namespace {
__attribute__((target("pclmul,sse4.1"))) inline uint64_t clmul64(uint64_t x, uint64_t y) {
  __m128i p = _mm_clmulepi64_si128(_mm_cvtsi64_si128(int64_t(x)), _mm_cvtsi64_si128(int64_t(y)), 0);
  return uint64_t(_mm_cvtsi128_si64(p));
}
}  // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t gf_fast_mul_clmul(uint32_t a, uint32_t b,
                                                                   const GfFast *f) {
  uint64_t p = clmul64(a, b);  // degree below 2m
  uint64_t q = clmul64(p >> f->m, f->mu) >> f->m;
  return uint32_t((p ^ clmul64(q, f->poly)) & f->mask);
}
#else
uint32_t gf_fast_mul_clmul(uint32_t a, uint32_t b, const GfFast *f) {
  return gf_mul_bits(a, b, f->poly, f->m);
}
#endif

namespace {
constexpr int kMaxDeg = 32;

// A polynomial over GF(2^m); deg −1 for zero.
struct Poly {
  int deg;
  uint32_t c[2 * kMaxDeg + 1];
};

void trim(Poly &a) {
  while (a.deg >= 0 && a.c[a.deg] == 0) a.deg--;
}

void make_monic(Poly &a, const GfFast *f) {
  if (a.deg < 0 || a.c[a.deg] == 1) return;
  uint32_t inv = gf_fast_inv(a.c[a.deg], f);
  for (int i = 0; i < a.deg; i++) a.c[i] = gf_fast_mul(a.c[i], inv, f);
  a.c[a.deg] = 1;
}

// a = a mod h, h monic of degree at least 1.
void reduce(Poly &a, const Poly &h, const GfFast *f) {
  for (int j = a.deg; j >= h.deg; j--) {
    uint32_t c = a.c[j];
    if (c == 0) continue;
    int shift = j - h.deg;
    for (int i = 0; i < h.deg; i++)
      if (h.c[i]) a.c[shift + i] ^= gf_fast_mul(c, h.c[i], f);
    a.c[j] = 0;
  }
  if (a.deg >= h.deg) a.deg = h.deg - 1;
  trim(a);
}

// r = a² mod h.
void square_mod(const Poly &a, const Poly &h, const GfFast *f, Poly &r) {
  r.deg = a.deg < 0 ? -1 : 2 * a.deg;
  for (int i = 0; i <= r.deg; i++) r.c[i] = 0;
  for (int i = 0; i <= a.deg; i++) r.c[2 * i] = gf_fast_mul(a.c[i], a.c[i], f);
  reduce(r, h, f);
}

// The monic gcd of a and b (both nonzero).
Poly gcd(Poly a, Poly b, const GfFast *f) {
  if (a.deg < b.deg) std::swap(a, b);
  while (b.deg >= 0) {
    make_monic(b, f);
    reduce(a, b, f);
    std::swap(a, b);
  }
  make_monic(a, f);
  return a;
}

// q = h / a for a monic a that divides h.
Poly divide(const Poly &h, const Poly &a, const GfFast *f) {
  Poly rem = h, q;
  q.deg = h.deg - a.deg;
  for (int j = h.deg; j >= a.deg; j--) {
    uint32_t c = rem.c[j];
    q.c[j - a.deg] = c;
    if (c == 0) continue;
    for (int i = 0; i < a.deg; i++)
      if (a.c[i]) rem.c[j - a.deg + i] ^= gf_fast_mul(c, a.c[i], f);
  }
  return q;
}
}  // namespace

int gf_poly_roots(const uint32_t *coef, int D, const GfFast *f, uint32_t *roots) {
  Poly g;
  g.deg = D;
  std::memcpy(g.c, coef, sizeof(uint32_t) * size_t(D + 1));
  make_monic(g, f);
  if (D == 1) {
    roots[0] = g.c[0];
    return 1;
  }
  int m = f->m;
  // X[i] = x^(2^i) mod g, i = 0 … m.
  static_assert(sizeof(Poly) < 512);
  Poly X[23];
  X[0].deg = 1;
  X[0].c[0] = 0;
  X[0].c[1] = 1;
  for (int i = 1; i <= m; i++) square_mod(X[i - 1], g, f, X[i]);

  // Keep only the distinct roots that lie in the field: gcd(g, x^(2^m) + x).
  Poly xm = X[m];
  if (xm.deg < 1) {
    if (xm.deg < 0) xm.c[0] = 0;
    xm.c[1] = 0;
    xm.deg = 1;
  }
  xm.c[1] ^= 1;
  trim(xm);
  if (xm.deg >= 0) {
    g = gcd(g, xm, f);
    if (g.deg <= 0) return 0;
    if (g.deg == 1) {
      roots[0] = g.c[0];
      return 1;
    }
    for (int i = 0; i < m; i++) reduce(X[i], g, f);
  }

  Poly factors[kMaxDeg];
  int count = 1, open = 1;  // open: factors of degree 2 or more
  factors[0] = g;
  for (int b = 0; b < m && open > 0; b++) {
    // T = Tr(α^b·x) mod g.
    Poly T;
    T.deg = g.deg - 1;
    for (int i = 0; i <= T.deg; i++) T.c[i] = 0;
    uint32_t beta = f->exp[b];
    for (int i = 0; i < m; i++) {
      for (int j = 0; j <= X[i].deg; j++) T.c[j] ^= gf_fast_mul(beta, X[i].c[j], f);
      beta = gf_fast_mul(beta, beta, f);
    }
    trim(T);
    int current = count;
    for (int k = 0; k < current; k++) {
      Poly &h = factors[k];
      if (h.deg < 2) continue;
      Poly Th = T;
      reduce(Th, h, f);
      if (Th.deg < 1) continue;  // constant on every root of h: no split
      Poly a = gcd(h, Th, f);
      if (a.deg <= 0 || a.deg >= h.deg) continue;
      Poly rest = divide(h, a, f);
      h = a;
      factors[count++] = rest;
      open += (a.deg >= 2) + (rest.deg >= 2) - 1;
    }
  }
  int found = 0;
  for (int k = 0; k < count; k++)
    if (factors[k].deg == 1) roots[found++] = factors[k].c[0];
  return found;
}
