// Blob packing: the compression decision, the code choice, the results that fill the header.
#include "codec/pack.h"

#include <gtest/gtest.h>

#include <random>

#include "codec/compress.h"
#include "ecc/decoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/random_data.h"

namespace {

// The phrase is 27 bytes long and repeats, so anything beyond a short input compresses well.
std::vector<uint8_t> text_bytes(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t("lorem ipsum dolor sit amet "[i % 27]);
  return v;
}

// The odd starting values, such as 0xABCD, 7 and -1, are ones the tests never expect, so a field
// that pack_blob leaves unset shows up as a mismatch.
struct Packed {
  int rc = 0;
  std::vector<uint8_t> stored;
  uint64_t stored_len = 0, blob_len = 0;
  uint16_t code_id = 0xABCD, crc = 0;
  int has_ecc = 7, level_used = -1;
  uint8_t digest[32] = {};
};

// Returns rc instead of asserting it, so tests of failing calls can use it too. With a null code
// the strength alone decides about parity.
Packed pack(const std::vector<uint8_t> &content, int level, int strength,
            const BchCode *code = nullptr) {
  Packed p;
  EccPolicy policy;
  policy.strength = strength;
  policy.code = code;
  p.rc = pack_blob(content.data(), content.size(), level, &policy, &p.stored, &p.stored_len,
                   &p.blob_len, &p.code_id, &p.has_ecc, &p.level_used, p.digest, &p.crc);
  return p;
}

TEST(PackBlob, EmptyContentIsStoredUncompressed) {
  for (int strength : {0, 8}) {
    Packed p = pack({}, 6, strength);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.level_used, 0);
    EXPECT_EQ(p.blob_len, 0u);
    // A CRC over no bytes is just its starting value, 0xFFFF.
    EXPECT_EQ(p.crc, 0xFFFF);
    uint8_t empty_digest[32];
    sha256(nullptr, 0, empty_digest);
    EXPECT_EQ(0, memcmp(p.digest, empty_digest, 32));
    if (strength) {
      const BchCode *code = bch_code_by_id(p.code_id);
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(p.has_ecc, 1);
      // Even an empty blob gets one codeword, made of parity alone, with the parity bits rounded
      // up to whole bytes.
      EXPECT_EQ(p.stored_len, (code->parity_bits + 7u) / 8u);
      // The code is linear, so a message without any set bit has all-zero parity.
      EXPECT_EQ(p.stored, std::vector<uint8_t>(p.stored_len, 0));
    } else {
      EXPECT_EQ(p.has_ecc, 0);
      EXPECT_EQ(p.code_id, 0);
      EXPECT_EQ(p.stored_len, 0u);
    }
  }
}

TEST(PackBlob, StoresContentAsIsWhenCompressionDoesNotShrinkIt) {
  std::vector<uint8_t> content = random_bytes(5000, 1);
  Packed p = pack(content, 9, 0);
  ASSERT_EQ(p.rc, 0);
  // Level 9 was asked for, but level_used reports what was done: 0 tells a reader not to
  // decompress.
  EXPECT_EQ(p.level_used, 0);
  EXPECT_EQ(p.stored, content);
  EXPECT_EQ(p.blob_len, content.size());
  EXPECT_EQ(p.crc, crc16_buf(content.data(), content.size()));
}

TEST(PackBlob, CompressesWhenItHelps) {
  std::vector<uint8_t> content = text_bytes(20000);
  uint8_t expect_digest[32];
  sha256(content.data(), content.size(), expect_digest);
  for (int level = 1; level <= 9; level += 4) {
    Packed p = pack(content, level, 0);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.level_used, level);
    EXPECT_LT(p.blob_len, content.size());
    EXPECT_EQ(p.stored_len, p.blob_len);
    // The digest covers the original content, while the CRC covers the blob after compression;
    // swapping the two would break the checks made when reading.
    EXPECT_EQ(0, memcmp(p.digest, expect_digest, 32));
    EXPECT_EQ(p.crc, crc16_buf(p.stored.data(), p.blob_len));
    std::vector<uint8_t> back;
    uint64_t back_len = 0;
    ASSERT_EQ(decompress_blob(p.stored.data(), p.blob_len, &back, &back_len), 0);
    EXPECT_EQ(back, content);
  }
}

TEST(PackBlob, ChoosesTheSmallestCodeOrSpreadsOverTheLargest) {
  // A blob of 15 bytes fits code 1, and one byte more moves to code 3. The 600000-byte blobs are
  // too big for one codeword and are split over many of the largest code for their strength.
  struct Case {
    size_t size;
    int strength;
    uint16_t code_id;
  } cases[] = {{15, 1, 1}, {16, 1, 3}, {0, 4, 7}, {100, 16, 16}, {600000, 1, 77}, {600000, 32, 82}};
  for (const Case &c : cases) {
    std::vector<uint8_t> content = random_bytes(c.size, unsigned(c.size));
    // Level 0 keeps the blob as long as the content, so c.size is the size the code is chosen by.
    Packed p = pack(content, 0, c.strength);
    ASSERT_EQ(p.rc, 0) << c.size;
    EXPECT_EQ(p.code_id, c.code_id) << c.size << " t=" << c.strength;
    EXPECT_EQ(p.has_ecc, 1);
    const BchCode *code = bch_code_by_id(c.code_id);
    EXPECT_EQ(p.stored_len, bch_stored_size(c.size, code));
    EXPECT_EQ(p.stored.size(), p.stored_len);
    // At least one byte is allocated so that the decoder gets a real pointer for the empty case
    // too; the resize below drops it again.
    std::vector<uint8_t> back(std::max<size_t>(c.size, 1));
    int corrected = -1;
    ASSERT_EQ(bch_decode_blob(p.stored.data(), p.stored_len, c.size, code, back.data(), &corrected),
              0);
    back.resize(c.size);
    EXPECT_EQ(back, content);
    EXPECT_EQ(corrected, 0);
  }
}

TEST(PackBlob, StrengthWithoutCodesFailsAndLeavesOutputsAlone) {
  std::vector<uint8_t> content = text_bytes(100);
  // No code exists for these strengths, and the call fails instead of picking a neighbouring one.
  // The code id and the ECC flag are still reset to 0 from their starting values, while the stored
  // bytes and length stay untouched.
  for (int strength : {3, 33, 64}) {
    Packed p = pack(content, 6, strength);
    EXPECT_EQ(p.rc, -1) << strength;
    EXPECT_EQ(p.code_id, 0);
    EXPECT_EQ(p.has_ecc, 0);
    EXPECT_TRUE(p.stored.empty());
    EXPECT_EQ(p.stored_len, 0u);
  }
  // Zero and negative strengths are no error: they turn parity off, so the stored length is the
  // blob's.
  for (int strength : {0, -1}) {
    Packed p = pack(content, 6, strength);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.has_ecc, 0);
    EXPECT_EQ(p.stored_len, p.blob_len);
  }
}

TEST(PackBlob, ExplicitCodeWinsOverStrength) {
  std::vector<uint8_t> content = random_bytes(1000, 9);
  // Strength 0 would turn parity off by itself, and 4 would choose by size; the given code
  // overrides both. At 117 data bytes a codeword, 1000 bytes take nine codewords.
  for (int strength : {0, 4}) {
    Packed p = pack(content, 0, strength, bch_code_by_id(11));
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.code_id, 11);
    EXPECT_EQ(p.stored_len, bch_stored_size(1000, bch_code_by_id(11)));
  }
}

TEST(PrepareBlob, CrcIsOptional) {
  std::vector<uint8_t> content = text_bytes(3000);
  EccPolicy policy;
  policy.strength = 2;
  std::vector<uint8_t> blob1, blob2;
  uint64_t len1 = 0, len2 = 0;
  const BchCode *code1 = nullptr, *code2 = nullptr;
  int level1 = 0, level2 = 0;
  uint8_t d1[32], d2[32];
  uint16_t crc = 0;
  ASSERT_EQ(prepare_blob(content.data(), content.size(), 5, &policy, &blob1, &len1, &code1, &level1,
                         d1, &crc),
            0);
  // A null CRC pointer skips that result only; blob, code and digest must come out the same.
  ASSERT_EQ(prepare_blob(content.data(), content.size(), 5, &policy, &blob2, &len2, &code2, &level2,
                         d2, nullptr),
            0);
  EXPECT_EQ(blob1, blob2);
  EXPECT_EQ(code1, code2);
  // The code is chosen by the length after compression, len1, not by the 3000 bytes of content.
  EXPECT_EQ(code1, bch_code_for_size(len1, 2));
  EXPECT_EQ(crc, crc16_buf(blob1.data(), len1));
  EXPECT_EQ(0, memcmp(d1, d2, 32));
}

}  // namespace
