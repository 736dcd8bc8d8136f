// GF(2^m) arithmetic for m = 7..22: the field polynomials, the log/antilog tables built once per
// field, and shift-and-add products, powers and bit-string evaluation that need no tables.
#include "ecc/gf.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

const uint32_t gf_primitive_poly[23] = {
    0,       0,       0,       0,       0,        0,        0,        0xef,
    0x12b,   0x3e3,   0x74d,   0xe27,   0x1745,   0x294b,   0x4627,   0xb3d7,
    0x15fbd, 0x311ad, 0x4f0cf, 0xa4dd5, 0x170a57, 0x3d4fd9, 0x45df9d,
};

namespace {
inline uint32_t mul_alpha(uint32_t x, uint32_t poly, int m) {
  uint32_t hi = (x >> (m - 1)) & 1u;
  x <<= 1;
  if (hi) x ^= poly;
  return x & ((1u << m) - 1u);
}

// One field's tables and the storage they point into.
struct OwnedField {
  GfTables view;
  std::unique_ptr<uint32_t[]> exp, log;
};

// Slots by m: filled once under the build lock, read without it once published.
struct FieldSlots {
  std::mutex build;
  std::unique_ptr<OwnedField> owned[23];
  std::atomic<GfTables *> published[23] = {};
  std::atomic<uint64_t> builds{0};
};

// Constant-initialized: no guard to check on each call, and ready before any other code runs.
constinit FieldSlots g_slots;
FieldSlots &slots() { return g_slots; }

std::unique_ptr<OwnedField> build_field(int m) {
  size_t entries = size_t(1) << m;
  std::unique_ptr<OwnedField> f(new (std::nothrow) OwnedField{});
  if (!f) return nullptr;
  f->exp.reset(new (std::nothrow) uint32_t[entries]);
  f->log.reset(new (std::nothrow) uint32_t[entries]);
  if (!f->exp || !f->log) return nullptr;
  uint32_t *exp = f->exp.get(), *log = f->log.get();
  uint32_t n = uint32_t(entries - 1);
  uint32_t poly = gf_primitive_poly[m];
  uint32_t x = 1;
  for (uint32_t i = 0; i < n; i++) {
    exp[i] = x;
    log[x] = i;
    x = mul_alpha(x, poly, m);
  }
  exp[n] = 1;
  log[0] = 0;
  f->view = GfTables{m, n, poly, m > 16 ? 1 : 0, exp, log};
  return f;
}
}  // namespace

GfTables *gf_field(int m) {
  if (m < 7 || m > 22) return nullptr;
  FieldSlots &s = slots();
  if (GfTables *f = s.published[m].load(std::memory_order_acquire)) return f;
  std::lock_guard<std::mutex> lock(s.build);
  if (GfTables *f = s.published[m].load(std::memory_order_relaxed)) return f;
  std::unique_ptr<OwnedField> built = build_field(m);
  if (!built) return nullptr;  // nothing kept: a later call tries again
  s.owned[m] = std::move(built);
  s.builds.fetch_add(1, std::memory_order_relaxed);
  s.published[m].store(&s.owned[m]->view, std::memory_order_release);
  return &s.owned[m]->view;
}

uint64_t gf_field_build_count() { return slots().builds.load(std::memory_order_relaxed); }

uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables *field) {
  if (a == 0 || b == 0) return 0;
  if (field->bitwise) return gf_mul_bits(a, b, field->poly, field->m);
  uint32_t s = field->log[a] + field->log[b];
  if (s >= field->n) s -= field->n;
  return field->exp[s];
}

uint32_t gf_mul_bits(uint32_t a, uint32_t b, uint32_t poly, int m) {
  uint32_t r = 0;
  while (b) {
    if (b & 1u) r ^= a;
    b >>= 1;
    if (b) a = mul_alpha(a, poly, m);
  }
  return r;
}

uint32_t gf_div(uint32_t a, uint32_t b, const GfTables *field) {
  int64_t i = int64_t(field->log[a]) - int64_t(field->log[b]);
  if (i < 0) i += field->n;
  return field->exp[i];
}

uint32_t gf_pow(uint32_t x, uint64_t e, uint32_t poly, int m) {
  uint32_t result = 1, base = x;
  while (e) {
    if (e & 1u) result = gf_mul_bits(result, base, poly, m);
    base = gf_mul_bits(base, base, poly, m);
    e >>= 1;
  }
  return result;
}

uint32_t gf_poly_eval(const uint8_t *bits, uint64_t nbits, uint32_t x, uint32_t poly, int m) {
  uint32_t v = 0;
  for (uint64_t i = 0; i < nbits; i++) {
    uint32_t bit = (bits[i / 8] >> (7 - i % 8)) & 1u;
    v = gf_mul_bits(v, x, poly, m) ^ bit;
  }
  return v;
}
