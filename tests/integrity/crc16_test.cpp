// CRC-16 of blobs: check values, first-use fill, and every fast method
// held equal to the byte-at-a-time table on all lengths and alignments.
#include "integrity/crc16.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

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

// Any split of a buffer into pieces gives the one-shot CRC, fast and plain alike.
TEST(Crc16, IncrementalEqualsOneShotForEverySplit) {
  std::vector<uint8_t> data(5000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 131 + (i >> 7));
  const uint16_t whole = crc16_buf(data.data(), data.size());
  for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(1000), size_t(4999)}) {
    uint16_t fast = CRC16_INIT, plain = CRC16_INIT;
    for (size_t pos = 0; pos < data.size(); pos += piece) {
      size_t n = std::min(piece, data.size() - pos);
      fast = crc16_update(fast, data.data() + pos, n);
      plain = crc16_update_plain(plain, data.data() + pos, n);
    }
    EXPECT_EQ(fast, whole) << piece;
    EXPECT_EQ(plain, whole) << piece;
  }
  EXPECT_EQ(crc16_update(CRC16_INIT, nullptr, 0), 0xFFFFu);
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
