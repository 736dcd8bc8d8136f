// Mending entry headers by their CRC-32's syndrome: every one- and two-bit error found exactly,
// bursts within a byte or across two, and the syndrome search equal to trying every pattern.
#include "archive/header_mend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "archive/crc32.h"
#include "archive/le.h"
#include "support/archive_builder.h"

namespace {

std::vector<uint8_t> header_of(const std::string &path, uint64_t size) {
  FixtureEntry f = fixture_file(path, std::string(size_t(size), 'x'));
  f.info.mtime = 1700000000;
  for (int i = 0; i < 32; i++) f.info.digest[i] = uint8_t(i * 37 + 11);
  std::vector<uint8_t> h = encode_entry_header(f.info);
  h.resize(ENTRY_HEADER_SIZE);
  return h;
}

void flip(std::vector<uint8_t> &h, int bit) { h[size_t(bit / 8)] ^= uint8_t(1u << (bit % 8)); }

// Flipped back exactly: the mend gives the header as written.
void expect_mended(const std::vector<uint8_t> &good, const std::vector<uint8_t> &bad, int bits) {
  HeaderMend m;
  ASSERT_EQ(mend_entry_header(bad.data(), &m), bits);
  EXPECT_EQ(std::memcmp(m.header, good.data(), ENTRY_HEADER_SIZE), 0);
}

TEST(HeaderMend, EveryOneBitErrorAndSampledTwoBitErrors) {
  const std::vector<uint8_t> good = header_of("some/file.txt", 5000);
  HeaderMend m;
  EXPECT_EQ(mend_entry_header(good.data(), &m), 0);
  for (int j = 0; j < ENTRY_HEADER_SIZE * 8; j++) {
    SCOPED_TRACE(j);
    std::vector<uint8_t> bad = good;
    flip(bad, j);
    expect_mended(good, bad, 1);
  }
  // Pairs: every pair with a bit in the CRC field or next to each other, and random ones.
  std::mt19937 rng(7);
  std::vector<std::pair<int, int>> pairs;
  for (int j = 0; j < 640; j++) {
    pairs.emplace_back(j, 608 + int(rng() % 32));
    if (j + 1 < 640) pairs.emplace_back(j, j + 1);
  }
  for (int n = 0; n < 3000; n++) pairs.emplace_back(int(rng() % 640), int(rng() % 640));
  for (auto [j, k] : pairs) {
    if (j == k) continue;
    SCOPED_TRACE(testing::Message() << j << " " << k);
    std::vector<uint8_t> bad = good;
    flip(bad, j);
    flip(bad, k);
    expect_mended(good, bad, 2);
  }
}

TEST(HeaderMend, BurstsWithinEightBits) {
  const std::vector<uint8_t> good = header_of("b", 12);
  // Every damaged byte (three or more bits of it), and bursts across a byte boundary.
  for (int byte = 0; byte < ENTRY_HEADER_SIZE; byte++)
    for (unsigned mask : {0x07u, 0xffu, 0xb5u, 0x81u | 0x10u}) {
      SCOPED_TRACE(testing::Message() << byte << " " << mask);
      std::vector<uint8_t> bad = good;
      bad[size_t(byte)] ^= uint8_t(mask);
      expect_mended(good, bad, __builtin_popcount(mask));
    }
  for (int start = 4; start + 8 <= 640; start += 53) {
    std::vector<uint8_t> bad = good;
    for (int k : {0, 3, 7}) flip(bad, start + k);
    expect_mended(good, bad, 3);
  }
}

// The search's filter lets every one- and two-bit error through both bitmaps and names its bits;
// a syndrome of three scattered bits it names as nothing.
TEST(HeaderMend, SyndromeFilterKnowsEveryOneAndTwoBitError) {
  const std::vector<uint8_t> good = header_of("dir/name", 300);
  const HeaderSyndromeFilter &f = header_syndrome_filter();
  auto syndrome = [&](std::initializer_list<int> bits) {
    std::vector<uint8_t> b = good;
    for (int j : bits) flip(b, j);
    return crc32_buf(b.data(), 76) ^ load_le32(b.data() + 76);
  };
  int bits[2];
  EXPECT_EQ(f.bits_of(0, bits), 0);
  EXPECT_EQ(f.bits_of(syndrome({10, 300, 500}), bits), 0);
  for (int j = 0; j < 640; j++)
    for (int k = j; k < 640; k += 1 + (j * 7 + k) % 13) {  // every bit, about 1 in 7 pairs
      const uint32_t s = j == k ? syndrome({j}) : syndrome({j, k});
      ASSERT_TRUE(f.maybe(s) && f.probably(s)) << j << " " << k;
      ASSERT_EQ(f.bits_of(s, bits), j == k ? 1 : 2) << j << " " << k;
      EXPECT_EQ(bits[0], j);
      if (j != k) {
        EXPECT_EQ(bits[1], k);
      }
    }
}

// The syndrome search and the brute force agree on what they mend (and when they give up) over
// clean headers, one and two bits, bursts, scattered damage and random bytes.
TEST(HeaderMend, SyndromeSearchEqualsPlain) {
  const std::vector<uint8_t> good = header_of("dir/name", 300);
  std::mt19937 rng(3);
  std::vector<std::vector<uint8_t>> cases = {good};
  auto with = [&](std::initializer_list<int> bits) {
    std::vector<uint8_t> b = good;
    for (int j : bits) flip(b, j);
    cases.push_back(b);
  };
  with({0});
  with({639});
  with({100, 620});
  with({5, 6});
  with({200, 201, 203, 207});  // a burst
  with({10, 300, 500});        // three scattered bits: beyond a unique mend, or mended wrongly
  with({1, 2, 3, 100, 200});
  std::vector<uint8_t> noise(ENTRY_HEADER_SIZE);
  for (auto &b : noise) b = uint8_t(rng());
  cases.push_back(noise);
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(i);
    HeaderMend fast, plain;
    int rf = mend_entry_header(cases[i].data(), &fast);
    ASSERT_EQ(rf, mend_entry_header_plain(cases[i].data(), &plain));
    EXPECT_EQ(fast.burst, plain.burst);
    if (rf > 0) {
      EXPECT_EQ(std::memcmp(fast.header, plain.header, ENTRY_HEADER_SIZE), 0);
      EXPECT_EQ(crc32_buf(fast.header, 76), load_le32(fast.header + 76));
    }
  }
}

}  // namespace
