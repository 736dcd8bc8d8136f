// GF(2^m) arithmetic: the field polynomials, the fields built once and the products.
#include "ecc/gf.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

// Each field is built once and then kept: asking for another m leaves the first one as it was.
TEST(GfField, EachFieldBuiltOnceAndKept) {
  GfTables *a = gf_field(8);
  ASSERT_NE(a, nullptr);
  uint64_t before = gf_field_build_count();
  EXPECT_EQ(gf_field(8), a);
  EXPECT_EQ(gf_field_build_count(), before);

  GfTables *b = gf_field(9);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->m, 9);
  EXPECT_EQ(b->n, 511u);
  EXPECT_EQ(b->poly, 0x3e3u);
  uint64_t after = gf_field_build_count();
  EXPECT_LE(after, before + 1);  // 9 may have been built by an earlier test
  EXPECT_EQ(gf_field(8), a);
  EXPECT_EQ(a->m, 8);
  EXPECT_EQ(a->exp[8], 0x2bu);  // α^8 of GF(256), untouched by building GF(2^9)
  EXPECT_EQ(gf_field(9), b);
  EXPECT_EQ(gf_field_build_count(), after);
  EXPECT_EQ(gf_field(17)->bitwise, 1);
  EXPECT_EQ(gf_field(16)->bitwise, 0);
  EXPECT_EQ(gf_field(6), nullptr);
  EXPECT_EQ(gf_field(23), nullptr);
}

TEST(GfField, Gf256Values) {
  const GfTables *f = gf_field(8);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->exp[1], 2u);
  EXPECT_EQ(f->exp[8], 0x2bu);
  EXPECT_EQ(f->exp[254], 0x95u);
  EXPECT_EQ(f->exp[255], 1u);
  EXPECT_EQ(f->log[1], 0u);
  EXPECT_EQ(f->log[2], 1u);
  EXPECT_EQ(gf_mul(0x80, 2, f), 0x2bu);
  EXPECT_EQ(gf_mul_bits(0x80, 2, f->poly, 8), 0x2bu);
  EXPECT_EQ(gf_mul(0x53, 0xca, f), 0xddu);
  EXPECT_EQ(gf_mul_bits(0x53, 0xca, f->poly, 8), 0xddu);
  EXPECT_EQ(gf_div(1, 2, f), 0x95u);
}

TEST(GfField, AlphaToTheM) {
  struct Case {
    int m;
    uint32_t value;
  } cases[] = {{7, 0x6f}, {16, 0x5fbd}, {22, 0x5df9d}};
  for (const Case &c : cases) {
    const GfTables *f = gf_field(c.m);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->exp[c.m], c.value) << "m=" << c.m;
    EXPECT_EQ(gf_pow(2, uint64_t(c.m), f->poly, c.m), c.value) << "m=" << c.m;
  }
}

// Every field polynomial must be primitive: the n powers of α are distinct, so log inverts exp.
TEST(GfField, EveryPolynomialIsPrimitive) {
  for (int m = 7; m <= 22; m++) {
    const GfTables *f = gf_field(m);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->poly >> m, 1u) << "degree of the polynomial, m=" << m;
    std::vector<bool> seen(size_t(1) << m);
    for (uint32_t i = 0; i < f->n; i++) {
      uint32_t x = f->exp[i];
      ASSERT_TRUE(x != 0 && x <= f->n && !seen[x]) << "m=" << m << " i=" << i;
      seen[x] = true;
      ASSERT_EQ(f->log[x], i);
    }
    EXPECT_EQ(f->exp[f->n], 1u);
    EXPECT_EQ(gf_pow(2, f->n, f->poly, m), 1u) << "m=" << m;
  }
}

TEST(GfArithmetic, TableAndShiftAddProductsAgree) {
  std::mt19937 rng(7);
  for (int m = 7; m <= 22; m++) {
    const GfTables *f = gf_field(m);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(gf_mul(0, 5, f), 0u);
    EXPECT_EQ(gf_mul(5, 0, f), 0u);
    EXPECT_EQ(gf_mul_bits(0, 5, f->poly, m), 0u);
    EXPECT_EQ(gf_mul_bits(5, 0, f->poly, m), 0u);
    for (int i = 0; i < 200; i++) {
      uint32_t a = rng() % f->n + 1, b = rng() % f->n + 1;
      uint32_t p = gf_mul(a, b, f);
      ASSERT_EQ(p, gf_mul_bits(a, b, f->poly, m));
      // The product through logarithms, also for the fields that multiply by shift and add.
      ASSERT_EQ(p, f->exp[(uint64_t(f->log[a]) + f->log[b]) % f->n]);
      ASSERT_EQ(gf_div(p, b, f), a);
      uint64_t e = rng();
      ASSERT_EQ(gf_pow(a, e, f->poly, m), f->exp[(uint64_t(f->log[a]) * (e % f->n)) % f->n]);
    }
    EXPECT_EQ(gf_pow(7, 0, f->poly, m), 1u);
  }
}

TEST(GfArithmetic, PolyEval) {
  const GfTables *f = gf_field(8);
  const uint8_t d0 = 0xd0;
  EXPECT_EQ(gf_poly_eval(&d0, 4, 2, f->poly, 8), 0x0du);  // x^3 + x^2 + 1 at α
  EXPECT_EQ(gf_poly_eval(&d0, 0, 2, f->poly, 8), 0u);
  // Bits past nbits are ignored; a 12-bit string crosses a byte.
  const uint8_t two[2] = {0x80, 0x1f};
  uint32_t x = 0x53;
  uint32_t want = gf_pow(x, 11, f->poly, 8) ^ 1u;  // x^11 + 1 (bit 11 of the 12 set, and the last)
  EXPECT_EQ(gf_poly_eval(two, 12, x, f->poly, 8), want);
}
