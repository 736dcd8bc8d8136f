// GF(2^16) words against shift-and-add, and every region kernel this CPU runs against the plain
// one, over constants and lengths that reach every nibble table and the chunk boundaries.
#include "ecc/gf16.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

uint16_t mul_bits(uint16_t a, uint16_t b) {
  uint32_t r = 0, x = a;
  for (int i = 0; i < 16; i++) {
    if (b >> i & 1) r ^= x;
    x <<= 1;
    if (x & 0x10000) x ^= kGf16Poly;
  }
  return uint16_t(r);
}

TEST(Gf16, ProductsAndInversesAgreeWithShiftAndAdd) {
  std::mt19937 g(7);
  for (int i = 0; i < 200000; i++) {
    uint16_t a = uint16_t(g()), b = uint16_t(g());
    if (i < 256) a = uint16_t(i), b = uint16_t(0xffff - i);  // 0, 1 and the top values too
    ASSERT_EQ(gf16_mul(a, b), mul_bits(a, b)) << a << " * " << b;
    if (a) {
      ASSERT_EQ(mul_bits(a, gf16_inv(a)), 1) << a;
    }
  }
  EXPECT_EQ(gf16_inv(0), 0);
}

TEST(Gf16, EveryKernelEqualsThePlainOne) {
  std::mt19937 g(11);
  const std::vector<uint16_t> constants = {
      0,      1,      2,      0x000f, 0x00f0,        0x0f00,
      0xf000, 0x8000, 0xffff, 0x1234, uint16_t(g()), uint16_t(g())};
  const std::vector<Gf16Kernel> kernels = {Gf16Kernel::Ssse3, Gf16Kernel::Avx2, Gf16Kernel::Gfni,
                                           Gf16Kernel::Gfni512};
  for (size_t len : {size_t(64), size_t(128), size_t(4096), size_t(64 * 1001)}) {
    std::vector<uint8_t> src(len), dst(len);
    for (auto &c : src) c = uint8_t(g());
    for (auto &c : dst) c = uint8_t(g());
    for (uint16_t c : constants) {
      std::vector<uint8_t> want = dst;
      gf16_mul_add_region_with(Gf16Kernel::Plain, c, src.data(), want.data(), len);
      // The plain kernel is the word-by-word sum it stands for.
      for (size_t w = 0; w < len / 2; w += 97)
        ASSERT_EQ(gf16_region_word(want.data(), w),
                  gf16_region_word(dst.data(), w) ^ mul_bits(c, gf16_region_word(src.data(), w)));
      for (Gf16Kernel k : kernels) {
        if (!gf16_kernel_supported(k)) continue;
        std::vector<uint8_t> got = dst;
        gf16_mul_add_region_with(k, c, src.data(), got.data(), len);
        ASSERT_EQ(got, want) << "kernel " << int(k) << ", c " << c << ", " << len << " bytes";
      }
    }
  }
  // Sums of many sources (batches, and zero constants left out) equal their multiply-adds.
  for (size_t count : {size_t(1), size_t(8), size_t(13), size_t(40)}) {
    const size_t len = 64 * 37;
    std::vector<std::vector<uint8_t>> srcs(count, std::vector<uint8_t>(len));
    std::vector<const uint8_t *> sp;
    std::vector<uint16_t> cs;
    for (auto &v : srcs) {
      for (auto &b : v) b = uint8_t(g());
      sp.push_back(v.data());
      cs.push_back(cs.size() % 5 == 3 ? 0 : uint16_t(g()));
    }
    std::vector<uint8_t> dst(len);
    for (auto &b : dst) b = uint8_t(g());
    std::vector<uint8_t> want = dst;
    for (size_t s = 0; s < count; s++)
      gf16_mul_add_region_with(Gf16Kernel::Plain, cs[s], sp[s], want.data(), len);
    for (Gf16Kernel k : kernels) {
      if (!gf16_kernel_supported(k)) continue;
      std::vector<uint8_t> got = dst;
      gf16_dot_region_with(k, cs.data(), sp.data(), count, got.data(), len);
      ASSERT_EQ(got, want) << "kernel " << int(k) << ", " << count << " sources";
      // As rows of several outputs at once (one pass and a part, the rows' constants apart).
      for (size_t rows : {size_t(1), size_t(3), size_t(6)}) {
        std::vector<uint16_t> rc(rows * count);
        for (size_t r = 0; r < rows; r++)
          for (size_t s = 0; s < count; s++) rc[r * count + s] = uint16_t(cs[s] * (r + 1) ^ r);
        std::vector<std::vector<uint8_t>> outs(rows, dst), wants(rows, dst);
        std::vector<uint8_t *> op;
        for (size_t r = 0; r < rows; r++) {
          for (size_t s = 0; s < count; s++)
            gf16_mul_add_region_with(Gf16Kernel::Plain, rc[r * count + s], sp[s], wants[r].data(),
                                     len);
          op.push_back(outs[r].data());
        }
        gf16_dot_rows_with(k, rows, rc.data(), sp.data(), count, op.data(), len);
        ASSERT_EQ(outs, wants) << "kernel " << int(k) << ", " << rows << " rows";
      }
    }
  }
  // Word stores land where words are read from.
  std::vector<uint8_t> r(128, 0);
  gf16_set_region_word(r.data(), 33, 0xbeef);
  EXPECT_EQ(r[64 + 1], 0xef);
  EXPECT_EQ(r[64 + 33], 0xbe);
  EXPECT_EQ(gf16_region_word(r.data(), 33), 0xbeef);
}

}  // namespace
