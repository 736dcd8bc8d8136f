// Arithmetic in GF(2^m), m = 7..22: primitive polynomials and the tables built once per field.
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

// The tables of GF(2^m), m = 7..22, built on the first call for that m and never changed or freed
// afterwards: pointers stay valid for the process and any number of threads may read them. Null
// for m outside 7..22 or when memory runs out (a later call tries again). Safe on any thread.
GfTables *gf_field(int m);
// a·b by the tables (m <= 16) or by shift and add (m > 16, tables untouched).
uint32_t gf_mul(uint32_t a, uint32_t b, const GfTables *field);
// a·b in GF(2^m) by shift and add from the polynomial alone.
uint32_t gf_mul_bits(uint32_t a, uint32_t b, uint32_t poly, int m);
// a / b for nonzero a and b, always by the tables.
uint32_t gf_div(uint32_t a, uint32_t b, const GfTables *field);
// x^e for a nonzero x by repeated squaring (x^0 = 1).
uint32_t gf_pow(uint32_t x, uint64_t e, uint32_t poly, int m);
// The first `nbits` bits of `bits`, most significant first, as a polynomial over GF(2) (first
// bit the highest power) evaluated at x; 0 when nbits is 0.
uint32_t gf_poly_eval(const uint8_t *bits, uint64_t nbits, uint32_t x, uint32_t poly, int m);

// How many fields gf_field has built since the process started (at most one per m).
uint64_t gf_field_build_count();
