// CRC-32 of entry headers: check values, first-use fill, and every fast method
// held equal to the byte-at-a-time table on all lengths and alignments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "archive/crc32.h"

namespace {

struct Method {
  const char *name;
  uint32_t (*fn)(const void *, size_t);
  bool available;
};

std::vector<Method> methods() {
  return {{"crc32_buf", crc32_buf, true},
          {"slice8", crc32_buf_slice8, true},
          {"clmul", crc32_buf_clmul, crc32_have_clmul()},
          {"vclmul", crc32_buf_vclmul, crc32_have_vclmul()}};
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// Every method on an exactly sized copy at the given misalignment, so that a
// read past the end shows under AddressSanitizer.
void expect_all_equal(const uint8_t *src, size_t len, size_t offset) {
  std::vector<uint8_t> copy(offset + len);
  if (len > 0) std::memcpy(copy.data() + offset, src, len);
  const uint8_t *p = copy.data() + offset;
  uint32_t want = crc32_buf_plain(p, len);
  for (const Method &m : methods()) {
    if (!m.available) continue;
    ASSERT_EQ(m.fn(p, len), want) << m.name << " len " << len << " offset " << offset;
  }
}

TEST(Crc32, CheckValuesOfEveryMethod) {
  for (const Method &m : methods()) {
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
  auto data = random_bytes(1100, 1);
  for (size_t offset = 0; offset < 16; offset++)
    for (size_t len = 0; len <= 1100; len++) expect_all_equal(data.data(), len, offset);
  // A lesser processor leaves fast paths out; say so rather than pass quietly.
  for (const Method &m : methods())
    if (!m.available) std::printf("note: %s is not available on this processor\n", m.name);
}

TEST(Crc32, FastMethodsEqualPlainOnRandomAndLargeLengths) {
  std::mt19937 gen(7);
  auto data = random_bytes((4 << 20) + 64, 2);
  for (int i = 0; i < 200; i++) {
    size_t len = gen() % 5000;
    expect_all_equal(data.data() + gen() % 64, len, gen() % 16);
  }
  for (size_t len : {size_t{65536}, size_t{1 << 20} + 13, size_t{4 << 20} + 5})
    for (size_t offset : {0, 3, 15}) expect_all_equal(data.data(), len, offset);
}

// Runs of zeros and of ones put the initial register and the folding to work
// without help from random data.
TEST(Crc32, FastMethodsEqualPlainOnConstantBytes) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    std::vector<uint8_t> data(70000, fill);
    for (size_t len : {1, 15, 16, 17, 63, 64, 255, 256, 511, 512, 513, 4096, 70000})
      expect_all_equal(data.data(), len, 1);
  }
}

TEST(Crc32, InitIsIdempotent) {
  auto data = random_bytes(3000, 3);
  uint32_t before = crc32_buf(data.data(), data.size());
  crc32_init();
  crc32_init();
  EXPECT_EQ(crc32_buf(data.data(), data.size()), before);
  EXPECT_EQ(crc32_buf_plain(data.data(), data.size()), before);
}

// Asks for first checksums from several threads at once, before any init;
// 0 when all of them are right.
int first_use_from_threads() {
  auto data = random_bytes(1 << 16, 4);
  bool ok = crc32_buf("123456789", 9) == 0xCBF43926u;
  std::vector<uint32_t> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; t++)
    threads.emplace_back([&data, &got, t] { got[t] = crc32_buf(data.data() + t, data.size() - t); });
  for (auto &th : threads) th.join();
  for (size_t t = 0; t < 8; t++) ok = ok && got[t] == crc32_buf_plain(data.data() + t, data.size() - t);
  return ok ? 0 : 1;
}

// The death-test child re-runs this test alone in a fresh process, so the
// tables really are empty when its threads start.
TEST(Crc32, FirstUseWithoutInitAndFromManyThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(first_use_from_threads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
