// CRC-16 of blobs: check values, first-use fill, and every fast method
// held equal to the byte-at-a-time table on all lengths and alignments.
#include "integrity/crc16.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/crc_checks.h"

namespace {

// Built when a test asks: the processor's features are looked up then, not at start-up.
CrcUnderTest<uint16_t> crc16_under_test() {
  return {crc16_buf_plain,
          crc16_buf,
          crc16_init,
          {{"crc16_buf", crc16_buf, true},
           {"slice8", crc16_buf_slice8, true},
           {"clmul", crc16_buf_clmul, crc16_have_clmul()},
           {"vclmul", crc16_buf_vclmul, crc16_have_vclmul()}},
          0x29B1u};
}

TEST(Crc16, CheckValuesOfEveryMethod) {
  const auto crc = crc16_under_test();
  for (const CrcMethod<uint16_t> &m : crc.methods) {
    if (!m.available) continue;
    EXPECT_EQ(m.fn("123456789", 9), 0x29B1u) << m.name;
    EXPECT_EQ(m.fn("", 0), 0xFFFFu) << m.name;
  }
  EXPECT_EQ(crc16_buf_plain("123456789", 9), 0x29B1u);
  EXPECT_EQ(crc16_buf_plain("", 0), 0xFFFFu);
  // One zero byte, worked out bit by bit.
  const uint8_t zero = 0;
  EXPECT_EQ(crc16_buf(&zero, 1), 0xE1F0u);
}

TEST(Crc16, FastMethodsEqualPlainOnEveryShortLengthAndAlignment) {
  expect_equal_on_every_short_length_and_alignment(crc16_under_test());
}

TEST(Crc16, FastMethodsEqualPlainOnRandomAndLargeLengths) {
  expect_equal_on_random_and_large_lengths(crc16_under_test());
}

TEST(Crc16, FastMethodsEqualPlainOnConstantBytes) {
  expect_equal_on_constant_bytes(crc16_under_test());
}

TEST(Crc16, InitIsIdempotent) { expect_init_idempotent(crc16_under_test()); }

// The death-test child re-runs this test alone in a fresh process, so the
// tables really are empty when its threads start.
TEST(Crc16, FirstUseWithoutInitAndFromManyThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(first_use_from_threads(crc16_under_test())), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace
