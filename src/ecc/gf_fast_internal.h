// Products in GF(2^m) for the decoder's inner loops: the log tables of every field, or (the twin
// the tests compare them with) carry-less multiplication with a Barrett reduction when the CPU
// has it, shift and add otherwise. Every product equals gf_mul_bits; only the speed differs.
#pragma once

#include <cstdint>

#include "ecc/gf.h"

struct GfFast {
  const GfTables *field;
  int m;
  uint32_t n;
  uint32_t poly;
  uint32_t mask;
  const uint32_t *exp;
  const uint32_t *log;
  int tables;   // products through the log tables (gf_fast_init always sets it)
  int clmul;    // the CPU has carry-less multiplication (products by it when without tables)
  uint64_t mu;  // floor(x^(2m) / poly), for the Barrett reduction
  // A basis of the image of y ↦ y² + y by leading bit, and a preimage of each basis vector.
  uint32_t quad_image[32], quad_preimage[32];
};

// Fills `fast` for the field of `field` (whose tables stay in use), products by the tables.
void gf_fast_init(GfFast *fast, const GfTables *field);
// The same with products by carry-less multiplication (or shift and add without it) instead of
// the tables, for every m: the twin the table products are tested against.
void gf_fast_init_untabled(GfFast *fast, const GfTables *field);
uint32_t gf_fast_mul_clmul(uint32_t a, uint32_t b, const GfFast *f);

inline uint32_t gf_fast_mul(uint32_t a, uint32_t b, const GfFast *f) {
  if (a == 0 || b == 0) return 0;
  if (f->tables) {
    uint32_t s = f->log[a] + f->log[b];
    if (s >= f->n) s -= f->n;
    return f->exp[s];
  }
  if (f->clmul) return gf_fast_mul_clmul(a, b, f);
  return gf_mul_bits(a, b, f->poly, f->m);
}

// 1 / a for a nonzero a.
inline uint32_t gf_fast_inv(uint32_t a, const GfFast *f) {
  uint32_t l = f->log[a];
  return f->exp[l ? f->n - l : 0];
}

// The distinct nonzero roots of coef[0] + coef[1]·x + … + coef[D]·x^D (coef[0] and coef[D]
// nonzero, 1 <= D <= 32) in GF(2^m), in no particular order; returns their number.
int gf_poly_roots(const uint32_t *coef, int D, const GfFast *f, uint32_t *roots);
