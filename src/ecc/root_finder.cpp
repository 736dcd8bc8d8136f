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

void gf_fast_init_untabled(GfFast *f, const GfTables *field) {
  f->field = field;
  f->m = field->m;
  f->n = field->n;
  f->poly = field->poly;
  f->mask = field->n;
  f->exp = field->exp;
  f->log = field->log;
  f->tables = 0;
  f->clmul = cpu_has_clmul();
  f->mu = barrett_mu(field->poly, field->m);
  // y ↦ y² + y is GF(2)-linear with kernel {0, 1}: a basis of its image, kept by leading bit
  // with a preimage of each vector, solves y² + y = c by elimination.
  for (int b = 0; b < 32; b++) f->quad_image[b] = f->quad_preimage[b] = 0;
  for (int i = 0; i < f->m; i++) {
    uint32_t y = field->exp[i], v = gf_mul_bits(y, y, field->poly, field->m) ^ y;
    for (int b = f->m - 1; b >= 0 && v; b--) {
      if (!((v >> b) & 1u)) continue;
      if (!f->quad_image[b]) {
        f->quad_image[b] = v;
        f->quad_preimage[b] = y;
        break;
      }
      v ^= f->quad_image[b];
      y ^= f->quad_preimage[b];
    }
  }
}

void gf_fast_init(GfFast *f, const GfTables *field) {
  gf_fast_init_untabled(f, field);
  // Every field has its full tables, and one lookup beats a multiply and a reduction even
  // when the tables of the large fields miss the cache.
  f->tables = 1;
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
constexpr uint32_t kZero = 0xffffffffu;  // prepared form of the element 0

// Products with a "prepared" operand: its logarithm for the table fields, the element itself
// otherwise. Polynomials that serve many products (moduli, the squaring matrix, the X_i) are
// prepared once.
struct TableOps {
  const uint32_t *exp, *log;
  uint32_t n;
  uint32_t add_logs(uint32_t a, uint32_t b) const {
    uint32_t s = a + b;
    return s >= n ? s - n : s;
  }
  uint32_t pre(uint32_t a) const { return a ? log[a] : kZero; }
  uint32_t mul_pre(uint32_t pa, uint32_t pb) const { return exp[add_logs(pa, pb)]; }
  uint32_t sq_pre(uint32_t pa) const { return add_logs(pa, pa); }
  uint32_t mul(uint32_t a, uint32_t b) const { return a && b ? mul_pre(log[a], log[b]) : 0; }
  uint32_t inv(uint32_t a) const { return exp[log[a] ? n - log[a] : 0]; }
  uint32_t pre_alpha(uint32_t e) const { return e; }  // α^e prepared, e < n
};

struct WideOps {
  const GfFast *f;
  uint32_t pre(uint32_t a) const { return a ? a : kZero; }
  uint32_t mul_pre(uint32_t pa, uint32_t pb) const { return gf_fast_mul(pa, pb, f); }
  uint32_t sq_pre(uint32_t pa) const { return gf_fast_mul(pa, pa, f); }
  uint32_t mul(uint32_t a, uint32_t b) const { return gf_fast_mul(a, b, f); }
  uint32_t inv(uint32_t a) const { return gf_fast_inv(a, f); }
  uint32_t pre_alpha(uint32_t e) const { return f->exp[e]; }
};

// A polynomial over GF(2^m); deg −1 for zero.
struct Poly {
  int deg;
  uint32_t c[2 * kMaxDeg + 1];
};

void trim(Poly &a) {
  while (a.deg >= 0 && a.c[a.deg] == 0) a.deg--;
}

template <class Ops>
void make_monic(Poly &a, const Ops &ops) {
  if (a.deg < 0 || a.c[a.deg] == 1) return;
  uint32_t inv = ops.pre(ops.inv(a.c[a.deg]));
  for (int i = 0; i < a.deg; i++)
    if (a.c[i]) a.c[i] = ops.mul_pre(ops.pre(a.c[i]), inv);
  a.c[a.deg] = 1;
}

template <class Ops>
void prepare(const Poly &h, const Ops &ops, uint32_t *hp) {
  for (int i = 0; i < h.deg; i++) hp[i] = ops.pre(h.c[i]);
}

// a = a mod h for a monic h of degree at least 1 whose low coefficients are prepared in hp.
template <class Ops>
void reduce(Poly &a, const Poly &h, const uint32_t *hp, const Ops &ops) {
  for (int j = a.deg; j >= h.deg; j--) {
    uint32_t c = a.c[j];
    if (c == 0) continue;
    uint32_t pc = ops.pre(c);
    uint32_t *row = a.c + (j - h.deg);
    for (int i = 0; i < h.deg; i++)
      if (hp[i] != kZero) row[i] ^= ops.mul_pre(pc, hp[i]);
    a.c[j] = 0;
  }
  if (a.deg >= h.deg) a.deg = h.deg - 1;
  trim(a);
}

template <class Ops>
void reduce(Poly &a, const Poly &h, const Ops &ops) {
  uint32_t hp[2 * kMaxDeg + 1];
  prepare(h, ops, hp);
  reduce(a, h, hp, ops);
}

// dst = src, coefficients above the degree left as they were (nothing reads them).
void copy(Poly &dst, const Poly &src) {
  dst.deg = src.deg;
  for (int i = 0; i <= src.deg; i++) dst.c[i] = src.c[i];
}

// The monic gcd of a and b, both nonzero, into out.
template <class Ops>
void gcd(const Poly &a0, const Poly &b0, const Ops &ops, Poly &out) {
  Poly buf[2];
  copy(buf[0], a0);
  copy(buf[1], b0);
  Poly *a = &buf[0], *b = &buf[1];
  if (a->deg < b->deg) std::swap(a, b);
  while (b->deg >= 0) {
    make_monic(*b, ops);
    reduce(*a, *b, ops);
    std::swap(a, b);
  }
  make_monic(*a, ops);
  copy(out, *a);
}

template <class Ops>
Poly gcd(const Poly &a0, const Poly &b0, const Ops &ops) {
  Poly out;
  gcd(a0, b0, ops, out);
  return out;
}

// q = h / a for a monic a that divides h.
template <class Ops>
void divide(const Poly &h, const Poly &a, const Ops &ops, Poly &q) {
  Poly rem;
  copy(rem, h);
  uint32_t ap[2 * kMaxDeg + 1];
  prepare(a, ops, ap);
  q.deg = h.deg - a.deg;
  for (int j = h.deg; j >= a.deg; j--) {
    uint32_t c = rem.c[j];
    q.c[j - a.deg] = c;
    if (c == 0) continue;
    uint32_t pc = ops.pre(c);
    for (int i = 0; i < a.deg; i++)
      if (ap[i] != kZero) rem.c[j - a.deg + i] ^= ops.mul_pre(pc, ap[i]);
  }
}

// Solutions of y² + y = c by the field's basis of the image of y ↦ y² + y (gf_fast_init).
template <class Ops>
struct QuadSolver {
  const uint32_t *image = nullptr, *preimage = nullptr;
  bool built = false;
  void build(const GfFast *f, const Ops &) {
    image = f->quad_image;
    preimage = f->quad_preimage;
    built = true;
  }
  // A solution, or false when there is none (the trace of c is 1).
  bool solve(uint32_t c, int m, uint32_t *y) const {
    uint32_t acc = 0;
    for (int b = m - 1; b >= 0; b--) {
      if (!((c >> b) & 1u)) continue;
      if (!image[b]) return false;
      c ^= image[b];
      acc ^= preimage[b];
    }
    *y = acc;
    return true;
  }
};

// Distinct roots of the monic x² + a·x + b with b ≠ 0.
template <class Ops>
int quadratic_roots(uint32_t a, uint32_t b, const GfFast *f, const Ops &ops, QuadSolver<Ops> &qs,
                    uint32_t *roots) {
  if (a == 0) {  // (x + √b)²: b^(2^(m−1)) is the square root
    uint32_t r = b;
    for (int i = 1; i < f->m; i++) r = ops.mul(r, r);
    roots[0] = r;
    return 1;
  }
  // x = a·y turns it into y² + y = b / a².
  if (!qs.built) qs.build(f, ops);
  uint32_t inv = ops.inv(a), y;
  if (!qs.solve(ops.mul(b, ops.mul(inv, inv)), f->m, &y)) return 0;
  roots[0] = ops.mul(a, y);
  roots[1] = roots[0] ^ a;
  return 2;
}

// The distinct roots in the field of the affine x⁴ + p·x² + q·x + r (x ↦ x⁴ + p·x² + q·x is
// GF(2)-linear): a solution of the linear system plus its kernel. -1 when the kernel is larger
// than four roots allow (it cannot be, but then the general path decides).
template <class Ops>
int affine_roots(uint32_t p, uint32_t q, uint32_t r, const GfFast *f, const Ops &ops,
                 uint32_t *roots) {
  const int m = f->m;
  uint32_t image[32] = {}, pre[32], kernel[2];
  int nk = 0;
  // The basis y = α^k: y² and y⁴ are α^(2k) and α^(4k) (4k < n), and the products by p and q
  // take their prepared forms once.
  const uint32_t pp = ops.pre(p), pq = ops.pre(q);
  for (int k = 0; k < m; k++) {
    uint32_t y = f->exp[k], v = f->exp[4 * k];
    if (pp != kZero) v ^= ops.mul_pre(pp, ops.pre_alpha(uint32_t(2 * k)));
    if (pq != kZero) v ^= ops.mul_pre(pq, ops.pre_alpha(uint32_t(k)));
    for (int b = m - 1; b >= 0 && v; b--) {
      if (!((v >> b) & 1u)) continue;
      if (!image[b]) {
        image[b] = v;
        pre[b] = y;
        break;
      }
      v ^= image[b];
      y ^= pre[b];
    }
    if (v) continue;
    if (nk == 2) return -1;
    kernel[nk++] = y;
  }
  // The solution by masks, not branches on the bits of r (which no predictor learns).
  uint32_t x = 0, missing = 0;
  for (int b = m - 1; b >= 0; b--) {
    uint32_t take = 0u - ((r >> b) & 1u);
    missing |= take & uint32_t(image[b] == 0);
    r ^= image[b] & take;
    x ^= pre[b] & take;
  }
  if (missing) return 0;
  int count = 0;
  for (int sel = 0; sel < (1 << nk); sel++) {
    uint32_t v = x;
    for (int i = 0; i < nk; i++)
      if ((sel >> i) & 1) v ^= kernel[i];
    roots[count++] = v;
  }
  return count;
}

// The distinct roots in the field of a monic h of degree 3 or 4 with h(0) ≠ 0, made affine:
// a cubic times (x + its x² coefficient); a quartic by x = y + e with e² = c3⁻¹·c1, which
// clears the y term, and y = 1/z. -1 when that quartic has the root e (the general path then
// decides).
template <class Ops>
int small_roots(const Poly &h, const GfFast *f, const Ops &ops, uint32_t *roots) {
  auto sqrt = [&](uint32_t v) {
    for (int i = 1; i < f->m; i++) v = ops.mul(v, v);
    return v;
  };
  if (h.deg == 3) {
    uint32_t a = h.c[2], b = h.c[1], c = h.c[0];
    uint32_t found[4];
    int n = affine_roots(ops.mul(a, a) ^ b, ops.mul(a, b) ^ c, ops.mul(a, c), f, ops, found);
    if (n < 0) return -1;
    // a is a root of the product; of the cubic only when the cubic vanishes there.
    bool keep_a = (ops.mul(b, a) ^ c) == 0;  // a³ + a·a² + b·a + c
    int count = 0;
    for (int i = 0; i < n; i++)
      if (found[i] != a || keep_a) roots[count++] = found[i];
    return count;
  }
  uint32_t a = h.c[3], b = h.c[2], c = h.c[1], d = h.c[0];
  if (a == 0) return affine_roots(b, c, d, f, ops, roots);
  uint32_t e = sqrt(ops.mul(c, ops.inv(a)));
  uint32_t e2 = ops.mul(e, e);
  uint32_t b1 = ops.mul(a, e) ^ b;
  uint32_t d1 = ops.mul(e2, e2) ^ ops.mul(a, ops.mul(e2, e)) ^ ops.mul(b, e2) ^ ops.mul(c, e) ^ d;
  if (d1 == 0) return -1;
  uint32_t inv = ops.inv(d1), z[4];
  int n = affine_roots(ops.mul(b1, inv), ops.mul(a, inv), inv, f, ops, z);
  if (n < 0) return -1;
  for (int i = 0; i < n; i++) roots[i] = ops.inv(z[i]) ^ e;  // z = 0 is no root: r ≠ 0
  return n;
}

template <class Ops>
int roots_of(const uint32_t *coef, int D, const GfFast *f, const Ops &ops, uint32_t *roots) {
  Poly g;
  g.deg = D;
  std::memcpy(g.c, coef, sizeof(uint32_t) * size_t(D + 1));
  make_monic(g, ops);
  if (D == 1) {
    roots[0] = g.c[0];
    return 1;
  }
  QuadSolver<Ops> qs;
  if (D == 2) return quadratic_roots(g.c[1], g.c[0], f, ops, qs, roots);
  if (D <= 4) {
    int n = small_roots(g, f, ops, roots);
    if (n >= 0) return n;
  }
  int m = f->m;

  // Squaring modulo g: a(x)² = Σ a_k²·x^(2k), with x^(2k) mod g read from a matrix for the
  // terms of degree D and above.
  uint32_t gp[kMaxDeg + 1];
  prepare(g, ops, gp);
  uint32_t Q[kMaxDeg][kMaxDeg];  // prepared x^(2k) mod g for D ≤ 2k ≤ 2D − 2, row k − ⌈D/2⌉
  int first = (D + 1) / 2;
  {
    Poly p;
    p.deg = 2 * first;
    for (int i = 0; i <= p.deg; i++) p.c[i] = 0;
    p.c[p.deg] = 1;
    reduce(p, g, gp, ops);
    for (int k = first; k < D; k++) {
      for (int i = 0; i < D; i++) Q[k - first][i] = ops.pre(i <= p.deg ? p.c[i] : 0);
      // times x²
      for (int i = p.deg; i >= 0; i--) p.c[i + 2] = p.c[i];
      p.c[0] = p.c[1] = 0;
      p.deg += 2;
      reduce(p, g, gp, ops);
    }
  }
  // Work arrays cleared only as far as the degree reaches: a whole-array clear is a string
  // store whose start-up costs more than the few words in use.
  auto square = [&](const Poly &a, Poly &r) {
    uint32_t acc[kMaxDeg];
    for (int i = 0; i < D; i++) acc[i] = 0;
    for (int k = 0; k <= a.deg; k++) {
      uint32_t ak = a.c[k];
      if (ak == 0) continue;
      if (2 * k < D) {
        acc[2 * k] ^= ops.mul(ak, ak);
        continue;
      }
      uint32_t p2 = ops.sq_pre(ops.pre(ak));
      const uint32_t *q = Q[k - first];
      for (int i = 0; i < D; i++)
        if (q[i] != kZero) acc[i] ^= ops.mul_pre(p2, q[i]);
    }
    r.deg = D - 1;
    for (int i = 0; i < D; i++) r.c[i] = acc[i];
    trim(r);
  };

  // X[i] = x^(2^i) mod g, i = 0 … m.
  Poly X[23];
  X[0].deg = 1;
  X[0].c[0] = 0;
  X[0].c[1] = 1;
  for (int i = 1; i <= m; i++) square(X[i - 1], X[i]);

  // Keep only the distinct roots that lie in the field: gcd(g, x^(2^m) + x).
  Poly xm;
  copy(xm, X[m]);
  for (int i = xm.deg + 1; i <= 1; i++) xm.c[i] = 0;
  if (xm.deg < 1) xm.deg = 1;
  xm.c[1] ^= 1;
  trim(xm);
  if (xm.deg >= 0) {
    gcd(g, xm, ops, g);  // gcd copies its operands first
    if (g.deg <= 0) return 0;
    if (g.deg == 1) {
      roots[0] = g.c[0];
      return 1;
    }
    if (g.deg == 2) return quadratic_roots(g.c[1], g.c[0], f, ops, qs, roots);
    if (g.deg <= 4) {
      int n = small_roots(g, f, ops, roots);
      if (n >= 0) return n;
    }
    prepare(g, ops, gp);
    for (int i = 0; i < m; i++) reduce(X[i], g, gp, ops);
  }

  // Prepared X_i for the traces.
  uint32_t PX[22][kMaxDeg];
  for (int i = 0; i < m; i++)
    for (int j = 0; j < g.deg; j++) PX[i][j] = ops.pre(j <= X[i].deg ? X[i].c[j] : 0);

  Poly factors[kMaxDeg];
  int count = 1, open = 1, found = 0;  // open: factors of degree 3 or more
  copy(factors[0], g);
  // A factor of degree 3 or 4 takes its roots from its affine form, without further splits
  // (each costs a trace, a reduction and a gcd); deg −1 then marks it done. Only when that
  // form declines does the factor stay open.
  auto settle = [&](Poly &h) {
    if (h.deg < 3 || h.deg > 4) return h.deg >= 3;
    int n = small_roots(h, f, ops, roots + found);
    if (n < 0) return true;
    found += n;
    h.deg = -1;
    return false;
  };
  for (int b = 0; b < m && open > 0; b++) {
    // T = Tr(α^b·x) mod g.
    uint32_t T_acc[kMaxDeg];
    for (int j = 0; j < g.deg; j++) T_acc[j] = 0;
    uint32_t pb = ops.pre(f->exp[b]);
    for (int i = 0; i < m; i++) {
      for (int j = 0; j < g.deg; j++)
        if (PX[i][j] != kZero) T_acc[j] ^= ops.mul_pre(pb, PX[i][j]);
      pb = ops.sq_pre(pb);
    }
    Poly T;
    T.deg = g.deg - 1;
    for (int j = 0; j < g.deg; j++) T.c[j] = T_acc[j];
    trim(T);
    int current = count;
    for (int k = 0; k < current; k++) {
      Poly &h = factors[k];
      if (h.deg < 3) continue;
      Poly Th, a;
      copy(Th, T);
      reduce(Th, h, ops);
      if (Th.deg < 1) continue;  // constant on every root of h: no split
      gcd(h, Th, ops, a);
      if (a.deg <= 0 || a.deg >= h.deg) continue;
      Poly &rest = factors[count++];
      divide(h, a, ops, rest);
      copy(h, a);
      open += int(settle(h)) + int(settle(rest)) - 1;
    }
  }
  for (int k = 0; k < count; k++) {
    const Poly &h = factors[k];
    if (h.deg == 1)
      roots[found++] = h.c[0];
    else if (h.deg == 2)
      found += quadratic_roots(h.c[1], h.c[0], f, ops, qs, roots + found);
  }
  return found;
}
}  // namespace

namespace {
// The distinct roots of c0 + c1·x + c2·x² (c0, c2 ≠ 0) in the log domain, as quadratic_roots
// finds them after making it monic: the same roots in the same order, in a few lookups.
int quadratic_by_logs(const uint32_t *coef, const GfFast *f, uint32_t *roots) {
  const uint32_t n = f->n, *lg = f->log, *ex = f->exp;
  auto mod = [n](uint32_t v) {  // v < 4n, without a division
    if (v >= 2 * n) v -= 2 * n;
    return v >= n ? v - n : v;
  };
  uint32_t l0 = lg[coef[0]], l2 = lg[coef[2]];
  if (coef[1] == 0) {  // (x + √(c0/c2))²; n is odd, so halving a logarithm is exact
    uint32_t l = mod(l0 + n - l2);
    roots[0] = ex[l % 2 ? (l + n) / 2 : l / 2];
    return 1;
  }
  uint32_t l1 = lg[coef[1]];
  uint32_t la = mod(l1 + n - l2);                // a = c1 / c2
  uint32_t c = ex[mod(l0 + l2 + 2 * (n - l1))];  // b / a² = c0·c2 / c1²
  // The elimination of QuadSolver::solve without branches on the bits of c.
  uint32_t y = 0, missing = 0;
  for (int b = f->m - 1; b >= 0; b--) {
    uint32_t take = 0u - ((c >> b) & 1u);
    missing |= take & uint32_t(f->quad_image[b] == 0);
    c ^= f->quad_image[b] & take;
    y ^= f->quad_preimage[b] & take;
  }
  if (missing) return 0;
  roots[0] = y ? ex[mod(la + lg[y])] : 0;
  roots[1] = roots[0] ^ ex[la];
  return 2;
}
}  // namespace

int gf_poly_roots(const uint32_t *coef, int D, const GfFast *f, uint32_t *roots) {
  if (f->tables && D == 2) return quadratic_by_logs(coef, f, roots);
  if (f->tables) return roots_of(coef, D, f, TableOps{f->exp, f->log, f->n}, roots);
  return roots_of(coef, D, f, WideOps{f}, roots);
}
