// Deep repair: codewords with t + 1 wrong bits are recovered through the list decoders and the
// blob's CRC-16 and digest; nothing is claimed for blobs it cannot prove.
#include "codec/repair.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "codec/pack.h"
#include "codec/unpack.h"

namespace {

struct Protected {
  std::vector<uint8_t> content, stored;
  uint64_t blob_len = 0;
  uint16_t code_id = 0, crc = 0;
  int has_ecc = 0, level = 0;
  uint8_t digest[32];
};

Protected protect(size_t n, int level, uint16_t code_id, unsigned seed) {
  Protected p;
  std::mt19937 rng(seed);
  p.content.resize(n);
  for (size_t i = 0; i < n; i++) p.content[i] = uint8_t(level ? 'a' + rng() % 3 : rng());
  EccPolicy policy;
  policy.code = bch_code_by_id(code_id);
  uint64_t stored_len = 0;
  EXPECT_EQ(pack_blob(p.content.data(), n, level, &policy, &p.stored, &stored_len, &p.blob_len,
                      &p.code_id, &p.has_ecc, &p.level, p.digest, &p.crc),
            0);
  return p;
}

// Flips `count` distinct bits of codeword j (data and parity).
int flip(std::vector<uint8_t> *stored, const BchCode *code, uint64_t j, int count,
         std::mt19937 *rng) {
  uint64_t cw = bch_data_bytes(code) + (code->parity_bits + 7) / 8;
  uint64_t size = std::min<uint64_t>(cw, stored->size() - j * cw);
  uint64_t bits = (size - (code->parity_bits + 7) / 8) * 8 + code->parity_bits;
  std::set<uint64_t> at;
  while (int(at.size()) < count) at.insert((*rng)() % bits);
  for (uint64_t b : at) (*stored)[j * cw + b / 8] ^= uint8_t(0x80 >> (b % 8));
  return count;
}

struct Outcome {
  int rc;
  std::vector<uint8_t> content;
  RepairOutcome repair;
};

Outcome repair(const Protected &p, const std::vector<uint8_t> &stored, double budget = 60,
               int threads = 0) {
  Outcome o;
  uint64_t len = 0;
  o.rc =
      deep_repair_blob(stored.data(), stored.size(), p.level != 0, p.code_id, p.digest, p.blob_len,
                       p.crc, p.content.size(), budget, &o.content, &len, &o.repair, threads);
  if (o.rc == 0) {
    EXPECT_EQ(len, o.content.size());
  }
  return o;
}

TEST(DeepRepair, RecoversCodewordsWithOneBitBeyondT) {
  // Strong enough codes that t + 1 wrong bits make the normal decoder fail rather than
  // miscorrect: 11 (m = 10, t = 8, 117 bytes a codeword), 16 (m = 11, t = 16), 20 (m = 12, t = 8).
  struct Case {
    uint16_t code_id;
    size_t size;
    int level;
    std::vector<uint64_t> beyond;  // codewords that get t + 1 wrong bits
  } cases[] = {{11, 1000, 0, {3}},
               {11, 900, 0, {0, 5}},
               {11, 3000, 6, {0}},
               {16, 1000, 0, {1}},
               {20, 1500, 0, {1, 2}}};
  for (const Case &c : cases) {
    Protected p = protect(c.size, c.level, c.code_id, unsigned(c.size));
    const BchCode *code = bch_code_by_id(c.code_id);
    std::vector<uint8_t> damaged = p.stored;
    std::mt19937 rng(c.code_id);
    int flipped = 0;
    uint64_t k = bch_data_bytes(code);
    uint64_t words = (p.blob_len + k - 1) / k;
    for (uint64_t j = 0; j < words; j++) {
      bool beyond = std::find(c.beyond.begin(), c.beyond.end(), j) != c.beyond.end();
      flipped += flip(&damaged, code, j, beyond ? code->t + 1 : int(j % (code->t + 1)), &rng);
    }
    Outcome o = repair(p, damaged);
    ASSERT_EQ(o.rc, 0) << "code " << c.code_id;
    EXPECT_EQ(o.content, p.content);
    EXPECT_EQ(o.repair.codewords_failed, int(c.beyond.size()));
    EXPECT_EQ(o.repair.codewords, int(words));
    EXPECT_EQ(o.repair.corrected_bits, uint64_t(flipped));
    EXPECT_GT(o.repair.single_results, 0);
  }
}

// t + 1 wrong bits in one codeword, for every strength: the normal decoder either fails or
// (for small t, often) "corrects" t bits into a wrong codeword that the CRC-16 rejects; both are
// recovered, also in the last, shorter codeword and with compressed content.
TEST(DeepRepair, RecoversOneBitBeyondTForEveryStrength) {
  struct Case {
    uint16_t code_id;  // m = 7, 7, 9, 10, 11, 12 for t = 1, 2, 4, 8, 16, 32
    size_t size;
    int level;
  } cases[] = {{1, 60, 0}, {2, 200, 0}, {7, 300, 0}, {11, 400, 6}, {16, 500, 0}, {22, 700, 0}};
  for (const Case &c : cases) {
    const BchCode *code = bch_code_by_id(c.code_id);
    Protected p = protect(c.size, c.level, c.code_id, c.code_id);
    uint64_t k = bch_data_bytes(code);
    uint64_t words = (p.blob_len + k - 1) / k;
    std::mt19937 rng(c.code_id * 7u);
    for (int trial = 0; trial < 12; trial++) {
      SCOPED_TRACE(testing::Message() << "code " << c.code_id << " trial " << trial);
      std::vector<uint8_t> damaged = p.stored;
      uint64_t j = trial == 0 ? words - 1 : rng() % words;
      flip(&damaged, code, j, code->t + 1, &rng);
      Outcome o = repair(p, damaged, 30);
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(o.content, p.content);
      EXPECT_EQ(o.repair.corrected_bits, uint64_t(code->t + 1));
      EXPECT_EQ(o.repair.codewords_beyond, 1);  // failed or miscorrected alike
    }
  }
}

// Two codewords with t + 1 wrong bits each at small t, where the normal decoder fails on some
// and miscorrects others: all of them are searched together and matched through the CRC-16.
TEST(DeepRepair, RecoversTwoDamagedCodewordsMiscorrectedOrNot) {
  for (uint16_t id : {1, 2}) {
    const BchCode *code = bch_code_by_id(id);
    Protected p = protect(bch_data_bytes(code) * 5, 0, id, 70u + id);
    std::mt19937 rng(id + 9u);
    for (int trial = 0; trial < 10; trial++) {
      SCOPED_TRACE(testing::Message() << "code " << id << " trial " << trial);
      std::vector<uint8_t> damaged = p.stored;
      flip(&damaged, code, 1, code->t + 1, &rng);
      flip(&damaged, code, 3, code->t + 1, &rng);
      Outcome o = repair(p, damaged, 30);
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(o.content, p.content);
      EXPECT_EQ(o.repair.corrected_bits, uint64_t(2 * (code->t + 1)));
    }
  }
}

// t + 2 wrong bits need the two-bit search; on a short code it is quick.
TEST(DeepRepair, RecoversTwoBitsBeyondTOnShortCodes) {
  for (uint16_t id : {1, 2, 5}) {
    const BchCode *code = bch_code_by_id(id);
    Protected p = protect(150, 0, id, 40u + id);
    std::mt19937 rng(id);
    for (int trial = 0; trial < 4; trial++) {
      SCOPED_TRACE(testing::Message() << "code " << id << " trial " << trial);
      std::vector<uint8_t> damaged = p.stored;
      flip(&damaged, code, uint64_t(trial) % 2, code->t + 2, &rng);
      Outcome o = repair(p, damaged, 30);
      ASSERT_EQ(o.rc, 0);
      EXPECT_EQ(o.content, p.content);
      EXPECT_EQ(o.repair.corrected_bits, uint64_t(code->t + 2));
    }
  }
}

// The two-flip search of one failing codeword on several threads finds what it finds on one
// (its plain twin): the content, the bits corrected; and with no right decoding (a wrong digest)
// every thread runs its share to the end and nothing is claimed.
TEST(DeepRepair, TwoBitsBeyondTOnThreadsAsOnOne) {
  for (uint16_t id : {7, 11}) {  // m = 9, t = 4; m = 10, t = 8
    const BchCode *code = bch_code_by_id(id);
    Protected p = protect(2 * bch_data_bytes(code), 0, id, 60u + id);
    std::mt19937 rng(id);
    for (int trial = 0; trial < 2; trial++) {
      SCOPED_TRACE(testing::Message() << "code " << id << " trial " << trial);
      std::vector<uint8_t> damaged = p.stored;
      flip(&damaged, code, uint64_t(trial), code->t + 2, &rng);
      Outcome one = repair(p, damaged, 60, 1);
      ASSERT_EQ(one.rc, 0);
      EXPECT_EQ(one.content, p.content);
      for (int threads : {2, 4}) {
        Outcome many = repair(p, damaged, 60, threads);
        ASSERT_EQ(many.rc, 0) << threads;
        EXPECT_EQ(many.content, p.content) << threads;
        EXPECT_EQ(many.repair.corrected_bits, one.repair.corrected_bits) << threads;
        EXPECT_EQ(many.repair.corrected_bits, uint64_t(code->t + 2)) << threads;
      }
    }
  }
  Protected p = protect(300, 0, 7, 9);
  std::vector<uint8_t> damaged = p.stored;
  std::mt19937 rng(9);
  flip(&damaged, bch_code_by_id(7), 0, 6, &rng);
  p.digest[0] ^= 1;
  Outcome o = repair(p, damaged, 60, 4);
  EXPECT_EQ(o.rc, -1);
  EXPECT_TRUE(o.content.empty());
  EXPECT_EQ(o.repair.timed_out, 0);
}

// A miscorrection the CRC-16 happens to pass is still refused by the digest, and without any
// right decoding the search ends with -1 and no content.
TEST(DeepRepair, WrongDigestProvesNothing) {
  Protected p = protect(200, 0, 2, 5);
  std::vector<uint8_t> damaged = p.stored;
  std::mt19937 rng(5);
  flip(&damaged, bch_code_by_id(2), 1, 3, &rng);
  Protected wrong = p;
  wrong.digest[0] ^= 1;
  Outcome o = repair(wrong, damaged, 5);
  EXPECT_EQ(o.rc, -1);
  EXPECT_TRUE(o.content.empty());
  EXPECT_EQ(o.repair.timed_out, 0);  // the short code's searches run to their end
  EXPECT_EQ(repair(p, damaged, 5).rc, 0);
}

// A field above 16 bits, where products leave the log tables: one and eight bits beyond t.
TEST(DeepRepair, RecoversInALargeField) {
  for (uint16_t id : {47, 50}) {  // m = 17, t = 1 and 8
    const BchCode *code = bch_code_by_id(id);
    Protected p = protect(3000, 0, id, id);
    std::mt19937 rng(id);
    for (int trial = 0; trial < 3; trial++) {
      std::vector<uint8_t> damaged = p.stored;
      flip(&damaged, code, 0, code->t + 1, &rng);
      Outcome o = repair(p, damaged, 60);
      ASSERT_EQ(o.rc, 0) << id << " " << trial;
      EXPECT_EQ(o.content, p.content);
    }
  }
}

TEST(DeepRepair, NeedsAFailingCodewordAndAProof) {
  Protected p = protect(500, 0, 11, 1);
  EXPECT_EQ(repair(p, p.stored).rc, -1);  // nothing for the list decoders to do

  std::vector<uint8_t> damaged = p.stored;
  std::mt19937 rng(2);
  flip(&damaged, bch_code_by_id(11), 1, 9, &rng);
  Protected wrong = p;
  wrong.digest[5] ^= 0x40;
  Outcome o = repair(wrong, damaged);
  EXPECT_EQ(o.rc, -1);
  EXPECT_TRUE(o.content.empty());
  EXPECT_EQ(repair(p, damaged).rc, 0);

  Protected bad_id = p;
  bad_id.code_id = 83;
  EXPECT_EQ(repair(bad_id, damaged).rc, -1);
  std::vector<uint8_t> shorter(damaged.begin(), damaged.end() - 1);
  EXPECT_EQ(repair(p, shorter).rc, -1);
}

TEST(DeepRepair, EmptyBlobNeedsNoSearch) {
  Protected p = protect(0, 0, 11, 3);
  std::vector<uint8_t> damaged = p.stored;
  for (auto &b : damaged) b ^= 0xFF;  // every parity bit wrong
  Outcome o = repair(p, damaged, 0);
  ASSERT_EQ(o.rc, 0);
  EXPECT_TRUE(o.content.empty());
  EXPECT_EQ(o.repair.corrected_bits, 80u);
}

TEST(StoredBitErrors, CountsAgainstTheReencodedForm) {
  Protected p = protect(400, 0, 11, 4);
  const BchCode *code = bch_code_by_id(11);
  std::vector<uint8_t> damaged = p.stored;
  damaged[0] ^= 0x81;
  damaged.back() ^= 0x10;
  EXPECT_EQ(stored_bit_errors(damaged.data(), damaged.size(), p.content.data(), 400, code), 3u);
  EXPECT_EQ(stored_bit_errors(p.stored.data(), p.stored.size(), p.content.data(), 400, code), 0u);
  EXPECT_EQ(stored_bit_errors(damaged.data(), damaged.size() - 1, p.content.data(), 400, code), 0u);
  std::vector<uint8_t> plain = p.content;
  plain[7] ^= 0x0F;
  EXPECT_EQ(stored_bit_errors(plain.data(), 400, p.content.data(), 400, nullptr), 4u);
}

}  // namespace
