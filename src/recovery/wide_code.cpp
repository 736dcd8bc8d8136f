// The wide layout's Cauchy Reed-Solomon code over GF(2^16): region sums shared out over threads,
// and the inverse of a Cauchy submatrix by its closed form (with Gauss-Jordan as its twin).
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "recovery_internal.h"

namespace {

// Work items of a region sum: (output, byte piece) pairs, pieces of about 16 KiB, so that few
// outputs still use every thread and a piece of each input stays in the cache.
constexpr size_t kPiece = size_t(16) << 10;

}  // namespace

void recovery_share_out(int threads, const std::function<bool()> &work) {
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; t++) {
    try {
      pool.emplace_back([&work] {
        while (work()) {
        }
      });
    } catch (const std::system_error &) {
      break;  // fewer threads: the others take the share
    }
  }
  while (work()) {
  }
  for (std::thread &t : pool) t.join();
}

int recovery_threads(int threads) {
  if (threads > 0) return threads;
  unsigned hw = std::thread::hardware_concurrency();
  return int(std::clamp(hw, 1u, 8u));
}

void WideCode::accumulate(const std::vector<uint32_t> &rows, const std::vector<uint32_t> &cols,
                          const uint8_t *const *src, uint8_t *const *dst, size_t len,
                          int threads) const {
  if (rows.empty() || cols.empty() || len == 0) return;
  // Items of kGf16DotRows outputs, so that each source piece is read once for all of them.
  const size_t pieces = (len + kPiece - 1) / kPiece;
  const size_t groups = (rows.size() + kGf16DotRows - 1) / kGf16DotRows;
  const size_t items = groups * pieces;
  std::atomic<size_t> next{0};
  recovery_share_out(int(std::min<size_t>(size_t(std::max(threads, 1)), items)), [&] {
    size_t item = next.fetch_add(1, std::memory_order_relaxed);
    if (item >= items) return false;
    size_t r0 = item / pieces * kGf16DotRows, at = item % pieces * kPiece;
    size_t n = std::min(kPiece, len - at), here = std::min(kGf16DotRows, rows.size() - r0);
    std::vector<uint16_t> coefs(here * cols.size());
    std::vector<const uint8_t *> from(cols.size());
    std::vector<uint8_t *> to(here);
    for (size_t c = 0; c < cols.size(); c++) from[c] = src[c] + at;
    for (size_t r = 0; r < here; r++) {
      to[r] = dst[r0 + r] + at;
      for (size_t c = 0; c < cols.size(); c++)
        coefs[r * cols.size() + c] = coef(rows[r0 + r], cols[c]);
    }
    gf16_dot_rows_with(kernel_, here, coefs.data(), from.data(), cols.size(), to.data(), n);
    return true;
  });
}

void WideCode::combine(const std::vector<uint16_t> &m, size_t e, const uint8_t *const *src,
                       uint8_t *const *out, size_t len, int threads) const {
  if (e == 0 || len == 0) return;
  const size_t pieces = (len + kPiece - 1) / kPiece;
  const size_t items = e * pieces;
  std::atomic<size_t> next{0};
  recovery_share_out(int(std::min<size_t>(size_t(std::max(threads, 1)), items)), [&] {
    size_t item = next.fetch_add(1, std::memory_order_relaxed);
    if (item >= items) return false;
    size_t c = item / pieces, at = item % pieces * kPiece;
    size_t n = std::min(kPiece, len - at);
    std::vector<const uint8_t *> from(e);
    for (size_t r = 0; r < e; r++) from[r] = src[r] + at;
    gf16_dot_region_with(kernel_, m.data() + c * e, from.data(), e, out[c] + at, n);
    return true;
  });
}

namespace {

bool distinct_points(const std::vector<uint32_t> &rows, const std::vector<uint32_t> &cols,
                     std::vector<uint16_t> *a, std::vector<uint16_t> *b) {
  if (rows.size() != cols.size()) return false;
  for (uint32_t j : rows) {
    if (j > 65535) return false;
    a->push_back(uint16_t(65535 - j));
  }
  for (uint32_t i : cols) {
    if (i > 65535) return false;
    b->push_back(uint16_t(i));
  }
  std::vector<uint16_t> all(*a);
  all.insert(all.end(), b->begin(), b->end());
  std::sort(all.begin(), all.end());
  return std::adjacent_find(all.begin(), all.end()) == all.end();
}

}  // namespace

bool wide_cauchy_inverse(const std::vector<uint32_t> &rows, const std::vector<uint32_t> &cols,
                         std::vector<uint16_t> *inv) {
  std::vector<uint16_t> a, b;
  if (!distinct_points(rows, cols, &a, &b)) return false;
  const size_t e = a.size();
  // With Q(z) = prod (z + a_r) and B(z) = prod (z + b_c), the inverse of [1 / (a_r + b_c)] is
  //   inv[c][r] = Q(b_c) B(a_r) / ((a_r + b_c) Q'(a_r) B'(b_c)),
  // Q'(a_r) = prod over r' != r of (a_r + a_r'), B'(b_c) likewise (characteristic 2: no signs).
  std::vector<uint16_t> q_at_b(e, 1), b_at_a(e, 1), dq(e, 1), db(e, 1);
  for (size_t c = 0; c < e; c++)
    for (size_t r = 0; r < e; r++) {
      q_at_b[c] = gf16_mul(q_at_b[c], uint16_t(b[c] ^ a[r]));
      if (r != c) db[c] = gf16_mul(db[c], uint16_t(b[c] ^ b[r]));
    }
  for (size_t r = 0; r < e; r++)
    for (size_t c = 0; c < e; c++) {
      b_at_a[r] = gf16_mul(b_at_a[r], uint16_t(a[r] ^ b[c]));
      if (r != c) dq[r] = gf16_mul(dq[r], uint16_t(a[r] ^ a[c]));
    }
  inv->assign(e * e, 0);
  for (size_t c = 0; c < e; c++) {
    uint16_t left = gf16_mul(q_at_b[c], gf16_inv(db[c]));
    for (size_t r = 0; r < e; r++) {
      uint16_t right = gf16_mul(b_at_a[r], gf16_inv(gf16_mul(dq[r], uint16_t(a[r] ^ b[c]))));
      (*inv)[c * e + r] = gf16_mul(left, right);
    }
  }
  return true;
}

bool wide_cauchy_inverse_plain(const std::vector<uint32_t> &rows, const std::vector<uint32_t> &cols,
                               std::vector<uint16_t> *inv) {
  std::vector<uint16_t> a, b;
  if (!distinct_points(rows, cols, &a, &b)) return false;
  const size_t e = a.size();
  // [M | I] reduced to [I | M^-1], with M[r][c] = coef(rows[r], cols[c]).
  std::vector<uint16_t> m(e * e), x(e * e, 0);
  for (size_t r = 0; r < e; r++) {
    for (size_t c = 0; c < e; c++) m[r * e + c] = gf16_inv(uint16_t(a[r] ^ b[c]));
    x[r * e + r] = 1;
  }
  for (size_t col = 0; col < e; col++) {
    size_t p = col;
    while (p < e && m[p * e + col] == 0) p++;
    if (p == e) return false;
    for (size_t c = 0; c < e; c++) {
      std::swap(m[p * e + c], m[col * e + c]);
      std::swap(x[p * e + c], x[col * e + c]);
    }
    uint16_t f = gf16_inv(m[col * e + col]);
    for (size_t c = 0; c < e; c++) {
      m[col * e + c] = gf16_mul(m[col * e + c], f);
      x[col * e + c] = gf16_mul(x[col * e + c], f);
    }
    for (size_t r = 0; r < e; r++) {
      uint16_t g = m[r * e + col];
      if (r == col || g == 0) continue;
      for (size_t c = 0; c < e; c++) {
        m[r * e + c] ^= gf16_mul(g, m[col * e + c]);
        x[r * e + c] ^= gf16_mul(g, x[col * e + c]);
      }
    }
  }
  // d = M^-1 s: row c of M^-1 is the recipe of erased column c.
  *inv = std::move(x);
  return true;
}
