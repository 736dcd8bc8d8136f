// Deep repair's search over one codeword: each fast path against its plain twin (squarings,
// closed-form quadratic roots, the binary locator, the line of locators against the scan).
#include "ecc/deep_search.h"

#include <gtest/gtest.h>

#include "ecc/code_table.h"
#include "ecc/deep_search_internal.h"

namespace {

// The squarings of the splitting test: carry-less sums reduced once (large fields, where the CPU
// multiplies carry-less) against product by product.
TEST(DeepSearch, SquaringPathsAgree) {
  for (int m : {12, 17, 22})
    for (int L : {2, 5, 32})
      for (uint32_t seed = 0; seed < 20; seed++)
        EXPECT_TRUE(deep_square_paths_agree(m, L, seed)) << m << " " << L << " " << seed;
}

// Locators of degree 2 are solved in closed form (a linear solve of y^2 + y = c) rather than by
// the splitting test and the trace algorithm: both agree, including on quadratics without roots.
TEST(DeepSearch, QuadraticRootsMatchTheTraceAlgorithm) {
  for (int m : {7, 8, 12, 16, 17, 22})
    for (uint32_t seed = 0; seed < 10; seed++)
      EXPECT_TRUE(deep_quadratic_paths_agree(m, seed)) << m << " " << seed;
}

// The one-flip search solves for the whole line of locators of degree t + 1 at once instead of
// decoding once per flipped position: both find the same decodings, whether the word has fewer
// than t, t, t + 1 or t + 2 errors, in full and short codewords, small and large fields.
TEST(DeepSearch, LineOfLocatorsFindsWhatTheScanFinds) {
  struct Case {
    uint16_t code_id;
    uint64_t data_len;
  } cases[] = {{1, 14}, {2, 13}, {2, 5}, {7, 40}, {11, 117}, {16, 60}, {47, 300}};
  for (const Case &c : cases) {
    const int t = bch_code_by_id(c.code_id)->t;
    int used_beyond = 0;
    for (int errors : {1, t, t + 1, t + 2})
      for (uint32_t seed = 0; seed < 4; seed++) {
        bool used = false;
        EXPECT_TRUE(deep_family_paths_agree(c.code_id, c.data_len, errors, seed, false, &used))
            << c.code_id << " " << c.data_len << " " << errors << " " << seed;
        used_beyond += errors == t + 1 && used;
      }
    EXPECT_EQ(used_beyond, 4) << c.code_id;  // t + 1 errors: the line is always there
  }
  // The two-flip search, anchor by anchor, on codes short enough for the scan's N^2 / 2.
  for (const Case &c : {Case{1, 14}, Case{2, 5}, Case{7, 40}, Case{11, 20}}) {
    const int t = bch_code_by_id(c.code_id)->t;
    for (int errors : {1, t + 1, t + 2})
      for (uint32_t seed = 0; seed < 2; seed++) {
        bool used = false;
        EXPECT_TRUE(deep_family_paths_agree(c.code_id, c.data_len, errors, seed, true, &used))
            << "pairs " << c.code_id << " " << c.data_len << " " << errors << " " << seed;
        EXPECT_TRUE(used);
      }
  }
}

// The binary locator (odd steps only) against the decoder's Berlekamp-Massey, within t errors
// and beyond, where both must agree that the degree passes t or give the same locator.
TEST(DeepSearch, BinaryLocatorMatchesBerlekampMassey) {
  for (int m : {7, 12, 17, 22})
    for (int t : {1, 2, 4, 8, 16, 32})
      for (int weight : {0, 1, t / 2, t, t + 1, t + 2, 2 * t + 3})
        for (uint32_t seed = 0; seed < 6; seed++)
          EXPECT_TRUE(deep_locator_paths_agree(m, t, weight, seed))
              << m << " " << t << " " << weight << " " << seed;
}

}  // namespace
