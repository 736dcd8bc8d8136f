// Protection levels: the code each level gives a blob, within the level's largest field, and
// the strength it scales down to for short blobs.
#include "ecc/levels.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(EccLevels, StrengthsAreTheLevelTableOfTheFormat) {
  for (unsigned level = 0; level < unsigned(ECC_LEVEL_COUNT); ++level) {
    ASSERT_NE(ecc_level(level), nullptr);
    EXPECT_EQ(int(ecc_level(level)->t), bch_level_to_t(level)) << level;
    if (level) {
      EXPECT_NE(ecc_widest_code(ecc_level(level)->t, ecc_level(level)->max_m), nullptr);
      EXPECT_EQ(ecc_level_for(ecc_level(level)->t, ecc_level(level)->max_m), int(level));
    }
  }
  EXPECT_EQ(ecc_level(8), nullptr);
  EXPECT_EQ(ecc_level_for_t(32), 6);  // the lowest of the two levels of t = 32
  EXPECT_EQ(ecc_level_for_t(8), 4);
  EXPECT_EQ(ecc_level_for_t(3), -1);
  EXPECT_EQ(ecc_level_for(32, 13), 7);
  EXPECT_EQ(ecc_level_for(8, 22), -1);  // --poly 80: no level's
}

// The binomial tail against values worked out by hand, and at the tiny rates where 1 - P(at
// most t) would round to nothing: there the first term, C(n, t+1) p^(t+1), dominates.
TEST(EccLevels, CodewordFailureIsTheBinomialTail) {
  EXPECT_NEAR(ecc_codeword_failure(10, 1, 0.1), 1 - std::pow(0.9, 10) - std::pow(0.9, 9), 1e-12);
  EXPECT_NEAR(ecc_codeword_failure(2, 0, 0.5), 0.75, 1e-12);
  EXPECT_EQ(ecc_codeword_failure(8, 8, 0.5), 0);  // cannot have more flips than bits
  EXPECT_EQ(ecc_codeword_failure(100, 1, 0), 0);
  EXPECT_EQ(ecc_codeword_failure(100, 1, 1), 1);
  double first = 100.0 * 99 * 98 / 6 * 1e-27;  // C(100, 3) p^3 at p = 1e-9
  EXPECT_NEAR(ecc_codeword_failure(100, 2, 1e-9) / first, 1, 1e-6);
  // Level 4's widest codeword at its rated rate: 65,528 bits, more than 8 wrong at 1e-5.
  EXPECT_NEAR(ecc_codeword_failure(65528, 8, 1e-5), 3.41e-8, 0.01e-8);
}

// Where each level's short blobs change strength, and the field each gets: the least strength
// that keeps the level's rated failure rate, the smallest field that holds the blob in one
// codeword; past one codeword of the widest code, that code.
TEST(EccLevels, CodeForLevelAndSize) {
  struct Case {
    unsigned level;
    uint64_t size;
    unsigned t, m;  // t 0: no code
  };
  const Case cases[] = {
      {0, 1000, 0, 0},   {8, 1000, 0, 0},                          // no level, no code
      {1, 0, 1, 7},      {1, 15, 1, 7},        {1, 100, 1, 10},    // level 1: t = 1 throughout
      {1, 8189, 1, 16},  {1, 9000, 1, 16},                         //
      {2, 656, 1, 13},   {2, 657, 2, 13},      {2, 8187, 2, 16},   // t = 2 past 656 bytes
      {3, 46, 1, 9},     {3, 47, 2, 9},        {3, 749, 2, 13},    //
      {3, 750, 4, 13},   {3, 1u << 20, 4, 16},                     //
      {4, 0, 1, 7},      {4, 2, 1, 7},         {4, 3, 2, 7},       // the default level
      {4, 14, 2, 7},     {4, 40, 2, 9},        {4, 71, 2, 10},     //
      {4, 72, 4, 10},    {4, 122, 4, 10},      {4, 123, 4, 11},    //
      {4, 1053, 4, 14},  {4, 1054, 8, 14},     {4, 8175, 8, 16},   //
      {4, 8176, 8, 16},  {4, 1u << 30, 8, 16},                     // several codewords
      {5, 3, 2, 7},      {5, 4, 4, 9},         {5, 120, 4, 10},    //
      {5, 121, 8, 11},   {5, 1391, 8, 14},     {5, 1392, 16, 14},  //
      {6, 4, 4, 9},      {6, 5, 8, 10},        {6, 191, 8, 11},    //
      {6, 192, 16, 11},  {6, 1694, 16, 14},    {6, 1695, 32, 14},  //
      {6, 8128, 32, 16}, {7, 12, 8, 10},       {7, 13, 16, 11},    //
      {7, 183, 16, 11},  {7, 184, 32, 12},     {7, 972, 32, 13},   //
  };
  for (const Case &c : cases) {
    const BchCode *code = ecc_code_for_level(c.level, c.size);
    ASSERT_EQ(code != nullptr, c.t != 0) << "level " << c.level << " size " << c.size;
    if (!code) continue;
    EXPECT_EQ(code->t, c.t) << "level " << c.level << " size " << c.size;
    EXPECT_EQ(code->m, c.m) << "level " << c.level << " size " << c.size;
  }
}

// The bounds worked out once give the direct rule's code at every size up to one codeword of
// each level's widest code, and beyond it.
TEST(EccLevels, CodeForLevelEqualsTheDirectRule) {
  for (unsigned level = 0; level <= unsigned(ECC_LEVEL_COUNT); ++level) {
    const EccLevel *l = ecc_level(level);
    const BchCode *widest = l && l->t ? ecc_widest_code(l->t, l->max_m) : nullptr;
    uint64_t last = widest ? bch_data_bytes(widest) + 2 : 2;
    for (uint64_t size = 0; size <= last; ++size)
      ASSERT_EQ(ecc_code_for_level(level, size), ecc_code_for_level_direct(level, size))
          << "level " << level << " size " << size;
  }
}

// What the scaling promises: at the level's rated rate and at every higher one, a short blob's
// codeword is lost no more often than a codeword of the level's widest code; below it, no more
// often than that codeword is at the rated rate. Never more parity than the level's own code.
TEST(EccLevels, ShortBlobsKeepTheLevelsPromise) {
  for (unsigned level = 1; level < unsigned(ECC_LEVEL_COUNT); ++level) {
    const EccLevel *l = ecc_level(level);
    const BchCode *widest = ecc_widest_code(l->t, l->max_m);
    const uint64_t widest_bits = bch_data_bytes(widest) * 8 + widest->parity_bits;
    const double rated = ecc_codeword_failure(widest_bits, l->t, l->rated_ber);
    for (uint64_t size = 0; size <= bch_data_bytes(widest); size += 1 + size / 16) {
      const BchCode *code = ecc_code_for_level(level, size);
      ASSERT_NE(code, nullptr);
      EXPECT_LE(code->t, l->t);
      EXPECT_LE(code->parity_bits, ecc_code_within(size, l->t, l->max_m)->parity_bits);
      ASSERT_LE(size, bch_data_bytes(code));  // one codeword
      const uint64_t bits = size * 8 + code->parity_bits;
      for (double factor : {0.1, 1.0, 2.0, 4.0, 10.0, 30.0}) {
        const double ber = l->rated_ber * factor;
        const double mine = ecc_codeword_failure(bits, code->t, ber);
        const double bound = factor < 1 ? rated : ecc_codeword_failure(widest_bits, l->t, ber);
        EXPECT_LE(mine, bound * (1 + 1e-9))
            << "level " << level << " size " << size << " x" << factor;
      }
    }
  }
}

// Which level a stored code tells: a long blob's code names one level, a short one's may be the
// choice of several; --poly codes are no level's.
TEST(EccLevels, LevelOfAStoredCode) {
  const BchCode *l4_long = ecc_code_for_level(4, 100000);
  EXPECT_EQ(ecc_levels_giving(l4_long, 100000), 1u << 4);
  EXPECT_EQ(ecc_level_of(l4_long, 100000, 2), 4);
  const BchCode *l7_long = ecc_code_for_level(7, 100000);
  EXPECT_EQ(ecc_levels_giving(l7_long, 100000), 1u << 7);
  // 60 bytes: t = 2, m = 9 is what levels 3 and 4 give it; 40 bytes: t = 1 from levels 1 to 3.
  const BchCode *short60 = ecc_code_for_level(4, 60);
  EXPECT_EQ(ecc_levels_giving(short60, 60), (1u << 3) | (1u << 4));
  EXPECT_EQ(ecc_level_of(short60, 60, 3), 3);   // the preferred one when it fits
  EXPECT_EQ(ecc_level_of(short60, 60, 6), 4);   // else the stronger
  EXPECT_EQ(ecc_level_of(short60, 60, -1), 4);  //
  const BchCode *short40 = ecc_code_for_level(1, 40);
  EXPECT_EQ(ecc_levels_giving(short40, 40), (1u << 1) | (1u << 2) | (1u << 3));
  EXPECT_EQ(ecc_level_of(short40, 40, 4), 3);
  EXPECT_EQ(ecc_levels_giving(bch_code_by_id(80), 100000), 0u);
  EXPECT_EQ(ecc_level_of(bch_code_by_id(80), 100000, 4), -1);
  EXPECT_EQ(ecc_level_of(nullptr, 10, 4), -1);
}

// With the whole table as the limit the choice is the plain size rule of the format.
TEST(EccLevels, WithinTheWholeTableIsTheSizeRule) {
  for (unsigned t : {1u, 2u, 4u, 8u, 16u, 32u}) {
    const BchCode *m22 = bch_code_by_id(BchCodeGrid[15][bch_t_column(t)]);
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(500), uint64_t(70000),
                          bch_data_bytes(m22), bch_data_bytes(m22) + 1, uint64_t(1) << 32}) {
      const BchCode *fit = bch_code_for_size(size, t);
      EXPECT_EQ(ecc_code_within(size, t, 22), fit ? fit : m22) << t << " " << size;
      EXPECT_EQ(ecc_code_scaled(size, t, 22), fit ? fit : m22) << t << " " << size;
    }
  }
  EXPECT_EQ(ecc_code_within(100, 3, 22), nullptr);
  EXPECT_EQ(ecc_code_within(100, 32, 11), nullptr);  // t = 32 has no code below m = 12
}
