// Protection levels: the code each level gives a blob, within the level's largest field.
#include "ecc/levels.h"

#include <gtest/gtest.h>

TEST(EccLevels, StrengthsAreTheLevelTableOfTheFormat) {
  for (unsigned level = 0; level < unsigned(ECC_LEVEL_COUNT); ++level) {
    ASSERT_NE(ecc_level(level), nullptr);
    EXPECT_EQ(int(ecc_level(level)->t), bch_level_to_t(level)) << level;
    if (level) {
      EXPECT_NE(ecc_widest_code(ecc_level(level)->t, ecc_level(level)->max_m), nullptr);
    }
  }
  EXPECT_EQ(ecc_level(8), nullptr);
  EXPECT_EQ(ecc_level_for_t(32), 6);  // the lowest of the two levels of t = 32
  EXPECT_EQ(ecc_level_for_t(8), 4);
  EXPECT_EQ(ecc_level_for_t(3), -1);
}

TEST(EccLevels, CodeForLevelAndSize) {
  struct Case {
    unsigned level;
    uint64_t size;
    uint16_t id;  // 0: none
  };
  const Case cases[] = {
      {0, 1000, 0},  {8, 1000, 0},                      // no level, no code
      {4, 0, 11},    {4, 117, 11},  {4, 118, 15},       // smallest field that holds it
      {4, 8175, 44}, {4, 8176, 44}, {4, 1u << 30, 44},  // then m = 16, several codewords
      {1, 100, 8},   {1, 8189, 41}, {1, 9000, 41},     {3, 50, 7},
      {6, 8127, 46}, {6, 8128, 46}, {7, 463, 22},      {7, 464, 28},
      {7, 971, 28},  {7, 972, 28},  {7, 1u << 26, 28},
  };
  for (const Case &c : cases) {
    const BchCode *code = ecc_code_for_level(c.level, c.size);
    EXPECT_EQ(code ? code->id : 0, c.id) << "level " << c.level << " size " << c.size;
  }
}

// With the whole table as the limit the choice is the plain size rule of the format.
TEST(EccLevels, WithinTheWholeTableIsTheSizeRule) {
  for (unsigned t : {1u, 2u, 4u, 8u, 16u, 32u}) {
    const BchCode *m22 = bch_code_by_id(BchCodeGrid[15][bch_t_column(t)]);
    for (uint64_t size : {uint64_t(0), uint64_t(1), uint64_t(500), uint64_t(70000),
                          bch_data_bytes(m22), bch_data_bytes(m22) + 1, uint64_t(1) << 32}) {
      const BchCode *fit = bch_code_for_size(size, t);
      EXPECT_EQ(ecc_code_within(size, t, 22), fit ? fit : m22) << t << " " << size;
    }
  }
  EXPECT_EQ(ecc_code_within(100, 3, 22), nullptr);
  EXPECT_EQ(ecc_code_within(100, 32, 11), nullptr);  // t = 32 has no code below m = 12
}
