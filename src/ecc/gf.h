// Arithmetic in GF(2^m), m = 7..22: primitive polynomials and the one-field table cache.
#pragma once

#include <cstdint>

// Indexed by m; entries below 7 are 0.
extern const uint32_t gf_primitive_poly[23];

struct GfTables {
  int32_t m;
  uint32_t n;
  uint32_t poly;
  int32_t bitwise;  // 1 when m > 16: products by shift and add
  uint32_t *exp;    // 2^m entries, exp[n] = 1
  uint32_t *log;    // 2^m entries, log[0] meaningless
};

// The process-wide cache filled for GF(2^m), or null when memory runs out (cache empty).
GfTables *gf_field(int m);
uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables *field);
uint32_t gf_mul_bits(uint32_t a, uint32_t b, uint32_t poly, int m);
uint32_t gf_div(uint32_t a, uint32_t b, const GfTables *field);
uint32_t gf_pow(uint32_t x, uint64_t e, uint32_t poly, int m);
uint32_t gf_poly_eval(const uint8_t *bits, uint64_t nbits, uint32_t x, uint32_t poly, int m);

// How many times gf_field has built tables since the process started (the cache's history).
uint64_t gf_field_build_count();
