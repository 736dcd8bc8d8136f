// CRC-32 of entry headers: check values, first-use fill, and every fast method
// held equal to the byte-at-a-time table on all lengths and alignments.
#include "archive/crc32.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "support/crc_checks.h"

namespace {

// Built when a test asks: the processor's features are looked up then, not at start-up.
CrcUnderTest<uint32_t> crc32_under_test() {
  return {crc32_buf_plain,
          crc32_buf,
          crc32_init,
          {{"crc32_buf", crc32_buf, true},
           {"slice8", crc32_buf_slice8, true},
           {"clmul", crc32_buf_clmul, crc32_have_clmul()},
           {"vclmul", crc32_buf_vclmul, crc32_have_vclmul()}},
          0xCBF43926u};
}

TEST(Crc32, CheckValuesOfEveryMethod) {
  const auto crc = crc32_under_test();
  for (const CrcMethod<uint32_t> &m : crc.methods) {
    if (!m.available) continue;
    EXPECT_EQ(m.fn("123456789", 9), 0xCBF43926u) << m.name;
    EXPECT_EQ(m.fn("", 0), 0u) << m.name;
  }
  EXPECT_EQ(crc32_buf_plain("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_buf_plain("", 0), 0u);
  // One zero byte, worked out bit by bit.
  const uint8_t zero = 0;
  EXPECT_EQ(crc32_buf(&zero, 1), 0xD202EF8Du);
}

TEST(Crc32, FastMethodsEqualPlainOnEveryShortLengthAndAlignment) {
  expect_equal_on_every_short_length_and_alignment(crc32_under_test());
}

TEST(Crc32, FastMethodsEqualPlainOnRandomAndLargeLengths) {
  expect_equal_on_random_and_large_lengths(crc32_under_test());
}

TEST(Crc32, FastMethodsEqualPlainOnConstantBytes) {
  expect_equal_on_constant_bytes(crc32_under_test());
}

TEST(Crc32, InitIsIdempotent) { expect_init_idempotent(crc32_under_test()); }

// The death-test child re-runs this test alone in a fresh process, so the
// tables really are empty when its threads start.
TEST(Crc32, FirstUseWithoutInitAndFromManyThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(first_use_from_threads(crc32_under_test())), ::testing::ExitedWithCode(0),
              "");
}

}  // namespace

// The running form over every split of a message gives the CRC of the whole.
TEST(Crc32, UpdateOverASplitGivesTheWhole) {
  std::vector<uint8_t> msg(3000);
  for (size_t i = 0; i < msg.size(); i++) msg[i] = uint8_t(i * 131 + (i >> 7));
  const uint32_t whole = crc32_buf_plain(msg.data(), msg.size());
  for (size_t cut : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(1500), msg.size()}) {
    uint32_t crc = crc32_update(0, msg.data(), cut);
    EXPECT_EQ(crc32_update(crc, msg.data() + cut, msg.size() - cut), whole) << cut;
  }
}
