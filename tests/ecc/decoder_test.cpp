// Bounded-distance decoding: syndromes, error locator, root search, codewords, blobs, batches.
#include "ecc/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ecc/ecc_test_util.h"

namespace {
struct Decoded {
  int rc;
  int corrected;
  Bytes data;
};

// Decodes from an exactly sized heap copy, so any read past the word shows under ASan.
Decoded decode(const Bytes &word, uint64_t len, const BchCode *code) {
  Bytes in = word;
  Bytes out(len, 0xee);
  Decoded d{0, -7, {}};
  d.rc = bch_decode_codeword(in.data(), in.size(), len, code, out.data(), &d.corrected);
  d.data = out;
  return d;
}
}  // namespace

TEST(BchDecodeCodeword, KnownWords) {
  const Bytes abc = {'a', 'b', 'c'};
  struct Case {
    int id;
    Bytes word;
    int rc, corrected;
  } cases[] = {
      {2, {0x71, 0x62, 0x63, 0x5d, 0x24}, 0, 2},  // positions 3 and 30
      {1, {0xe1, 0x62, 0x63, 0x46}, 0, 1},
      {1, {0x61, 0x62, 0x63, 0x44}, 0, 1},  // a parity bit
      {1, {0x61, 0x62, 0x63, 0x46}, 0, 0},
      {1, {0x61, 0x62, 0x63, 0x47}, 0, 0},  // the spare low bit is no codeword bit
      {2, {0x61, 0x62, 0x63, 0x5f, 0x27}, 0, 0},
  };
  for (const Case &c : cases) {
    Decoded d = decode(c.word, 3, bch_code_by_id(c.id));
    EXPECT_EQ(d.rc, c.rc) << "code " << c.id;
    EXPECT_EQ(d.corrected, c.corrected) << "code " << c.id;
    EXPECT_EQ(d.data, abc) << "code " << c.id;
  }
  Decoded two = decode({0xe1, 0x22, 0x63, 0x46}, 3, bch_code_by_id(1));
  EXPECT_EQ(two.rc, -1);
  EXPECT_EQ(two.data, Bytes(3, 0xee));  // out untouched on failure
}

TEST(BchDecodeCodeword, SizeMustMatch) {
  const BchCode *c = bch_code_by_id(2);
  Bytes cw = encode({'a', 'b', 'c'}, c);
  uint8_t out[4];
  int corrected = 5;
  EXPECT_EQ(bch_decode_codeword(cw.data(), 4, 3, c, out, &corrected), -1);
  EXPECT_EQ(corrected, 0);
  EXPECT_EQ(bch_decode_codeword(cw.data(), 5, 4, c, out, nullptr), -1);
  EXPECT_EQ(bch_decode_codeword(cw.data(), 5, 3, c, out, nullptr), 0);
  // A codeword with no data is just its parity bytes.
  Bytes empty = encode({}, c);
  EXPECT_EQ(empty, Bytes(2, 0));
  EXPECT_EQ(decode(empty, 0, c).rc, 0);
  Bytes one_err = empty;
  flip(one_err, 9);
  Decoded d = decode(one_err, 0, c);
  EXPECT_EQ(d.rc, 0);
  EXPECT_EQ(d.corrected, 1);
}

TEST(BchSyndromes, SingleErrorOfCode1) {
  const BchCode *c = bch_code_by_id(1);
  Bytes cw = encode({'a', 'b', 'c'}, c);
  BchEncoder *enc = bch_encoder_new(c);
  const GfTables *f = gf_field(7);
  ASSERT_TRUE(enc && f);
  uint32_t S[2] = {0, 0};
  EXPECT_EQ(bch_syndromes(cw.data(), 4, 3, 7, 1, 7, enc, f, S), 1);
  EXPECT_EQ(S[0], 0u);  // nothing written for a codeword
  flip(cw, 5);
  EXPECT_EQ(bch_syndromes(cw.data(), 4, 3, 7, 1, 7, enc, f, S), 0);
  EXPECT_EQ(S[0], f->exp[25]);
  EXPECT_EQ(S[1], f->exp[50]);
  EXPECT_EQ(bch_syndromes(cw.data(), 5, 3, 7, 1, 7, enc, f, S), -1);

  uint32_t lambda[BCH_LOCATOR_MAX];
  ASSERT_EQ(bch_error_locator(S, 1, f->poly, 7, lambda), 1);
  uint64_t pos[1];
  ASSERT_EQ(bch_root_search(lambda, 1, 31, f, pos), 1);
  EXPECT_EQ(pos[0], 5u);
  bch_encoder_free(enc);
}

// Syndromes are the received word evaluated at α^j, whatever the code.
TEST(BchSyndromes, EqualTheWordEvaluatedAtTheRoots) {
  std::mt19937 rng(21);
  for (int id : {2, 7, 16, 22, 40, 52, 82}) {
    const BchCode *c = bch_code_by_id(id);
    Bytes cw = encode(random_bytes(20, rng), c);
    for (int i = 0; i < 3; i++) cw[rng() % cw.size()] ^= uint8_t(1u << (rng() % 8));
    cw.back() &= uint8_t(0xff << ((8 - c->parity_bits % 8) % 8));
    BchEncoder *enc = bch_encoder_new(c);
    const GfTables *f = gf_field(c->m);
    ASSERT_TRUE(enc && f);
    std::vector<uint32_t> S(2 * c->t);
    ASSERT_EQ(bch_syndromes(cw.data(), cw.size(), 20, c->m, c->t, c->parity_bits, enc, f, S.data()),
              0);
    uint64_t N = 8 * 20 + c->parity_bits;
    for (int j = 1; j <= 2 * c->t; j++)
      ASSERT_EQ(S[j - 1], gf_poly_eval(cw.data(), N, f->exp[j], f->poly, c->m)) << id << " " << j;
    bch_encoder_free(enc);
  }
}

// Any set of at most t flipped bits among the N codeword bits is corrected and counted, for every
// code; short words everywhere, full-length words where m is at most 16.
TEST(BchDecodeCodeword, CorrectsUpToTErrorsForEveryCode) {
  std::mt19937 rng(1);
  std::mt19937_64 rng64(2);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    uint64_t k = bch_data_bytes(c);
    std::vector<uint64_t> lens = {1, 17};
    if (c->m <= 16) lens.push_back(k);
    for (uint64_t len : lens) {
      Bytes data = random_bytes(len, rng);
      Bytes cw = encode(data, c);
      uint64_t N = 8 * len + c->parity_bits;
      for (int e : {1, int(c->t) / 2 + 1, int(c->t)}) {
        Bytes bad = cw;
        std::vector<uint64_t> pos = random_positions(e, N, rng64);
        for (uint64_t p : pos) flip(bad, p);
        Decoded d = decode(bad, len, c);
        ASSERT_EQ(d.rc, 0) << "code " << id << " len " << len << " errors " << e;
        ASSERT_EQ(d.corrected, e) << "code " << id;
        ASSERT_EQ(d.data, data) << "code " << id;
      }
    }
  }
}

// Errors bunched at the start, the end and the parity bits of the word.
TEST(BchDecodeCodeword, ErrorsAtTheEdges) {
  for (int id : {1, 2, 6, 16, 28, 46, 52, 82}) {
    const BchCode *c = bch_code_by_id(id);
    uint64_t len = std::min<uint64_t>(40, bch_data_bytes(c));
    Bytes data(len, 0x3c);
    Bytes cw = encode(data, c);
    uint64_t N = 8 * len + c->parity_bits;
    for (int where = 0; where < 2; where++) {
      Bytes bad = cw;
      for (int i = 0; i < c->t; i++) flip(bad, where == 0 ? uint64_t(i) : N - 1 - uint64_t(i));
      Decoded d = decode(bad, len, c);
      EXPECT_EQ(d.rc, 0) << id;
      EXPECT_EQ(d.corrected, c->t) << id;
      EXPECT_EQ(d.data, data) << id;
    }
  }
}

// t + 1 errors: a success must be a real codeword within t bits of the received word.
TEST(BchDecodeCodeword, BeyondTNoFalseSuccess) {
  std::mt19937 rng(4);
  std::mt19937_64 rng64(5);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    uint64_t len = std::min<uint64_t>(bch_data_bytes(c), 24);
    Bytes cw = encode(random_bytes(len, rng), c);
    uint64_t N = 8 * len + c->parity_bits;
    for (int trial = 0; trial < 3; trial++) {
      Bytes bad = cw;
      for (uint64_t p : random_positions(c->t + 1, N, rng64)) flip(bad, p);
      Decoded d = decode(bad, len, c);
      if (d.rc != 0) continue;
      Bytes again = encode(d.data, c);
      int distance = 0;
      for (uint64_t p = 0; p < N; p++) distance += ((again[p / 8] ^ bad[p / 8]) >> (7 - p % 8)) & 1;
      EXPECT_LE(distance, c->t) << id;
      EXPECT_EQ(distance, d.corrected) << id;
    }
  }
}

TEST(BchErrorLocator, DegreeAboveTheArrayIsNotWritten) {
  // Random syndromes of a t = 32 code give locators of degree near 32; leading zero syndromes
  // push the degree above 32. The coefficient array holds 33 entries and must never be overrun.
  std::mt19937 rng(8);
  const GfTables *f = gf_field(13);
  bool above = false;
  for (int trial = 0; trial < 200; trial++) {
    uint32_t S[64];
    int zeros = trial < 40 ? 30 + trial % 34 : 0;
    for (int i = 0; i < 64; i++) S[i] = i < zeros ? 0 : rng() % (f->n + 1);
    std::vector<uint32_t> lambda(BCH_LOCATOR_MAX);
    int deg = bch_error_locator(S, 32, f->poly, 13, lambda.data());
    ASSERT_GE(deg, 0);
    ASSERT_LE(deg, 64);
    EXPECT_EQ(lambda[0], 1u);
    std::vector<uint64_t> pos(BCH_LOCATOR_MAX);
    int found = bch_root_search(lambda.data(), deg, 8191, f, pos.data());
    ASSERT_LE(found, std::min(deg, BCH_LOCATOR_MAX - 1));
    if (deg > 32) above = true;
  }
  EXPECT_TRUE(above);
  uint32_t S0[2] = {0, 0}, lambda[BCH_LOCATOR_MAX];
  EXPECT_EQ(bch_error_locator(S0, 0, f->poly, 13, lambda), 0);
  EXPECT_EQ(lambda[0], 1u);
}

TEST(BchRootSearch, StopsAtTheDegreeAndStaysInsideN) {
  const GfTables *f = gf_field(8);
  // Λ(x) = (1 + α^a x)(1 + α^b x) has roots at the positions p with N − 1 − p = a or b.
  uint64_t N = 100;
  uint32_t a = 10, b = 90;
  uint32_t l1 = f->exp[a] ^ f->exp[b], l2 = f->exp[a + b];
  uint32_t lambda[BCH_LOCATOR_MAX] = {1, l1, l2};
  uint64_t pos[2];
  ASSERT_EQ(bch_root_search(lambda, 2, N, f, pos), 2);
  EXPECT_EQ(pos[0], N - 1 - b);
  EXPECT_EQ(pos[1], N - 1 - a);
  // With a shorter word the root for x^90 lies beyond it.
  ASSERT_EQ(bch_root_search(lambda, 2, 50, f, pos), 1);
  EXPECT_EQ(pos[0], 49 - a);
}

TEST(BchDecodeBlob, SizesAndTotals) {
  std::mt19937 rng(9);
  std::mt19937_64 rng64(10);
  const BchCode *c = bch_code_by_id(7);  // m = 9, t = 4, k = 59, L = 5
  uint64_t k = bch_data_bytes(c), L = uint64_t(L_of(c));
  Bytes data = random_bytes(3 * k + 5, rng);
  Bytes stored(bch_stored_size(data.size(), c));
  ASSERT_EQ(bch_encode_blob(data.data(), data.size(), c, stored.data()), stored.size());
  int total_flips = 0;
  for (uint64_t j = 0; j < 4; j++) {
    uint64_t len = j < 3 ? k : 5;
    for (uint64_t p : random_positions(int(j + 1), 8 * len + c->parity_bits, rng64)) {
      stored[j * (k + L) + p / 8] ^= uint8_t(0x80u >> (p % 8));
      total_flips++;
    }
  }
  Bytes out(data.size());
  int total = -1;
  ASSERT_EQ(bch_decode_blob(stored.data(), stored.size(), data.size(), c, out.data(), &total), 0);
  EXPECT_EQ(out, data);
  EXPECT_EQ(total, total_flips);

  // One stored byte more or less fails; exactly sized copies keep ASan watching.
  Bytes shorter(stored.begin(), stored.end() - 1), longer = stored;
  longer.push_back(0);
  EXPECT_EQ(bch_decode_blob(shorter.data(), shorter.size(), data.size(), c, out.data(), &total),
            -1);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(bch_decode_blob(longer.data(), longer.size(), data.size(), c, out.data(), nullptr), -1);

  // The empty blob is exactly L bytes.
  Bytes empty(L, 0);
  EXPECT_EQ(bch_decode_blob(empty.data(), L, 0, c, out.data(), &total), 0);
  flip(empty, 3);
  EXPECT_EQ(bch_decode_blob(empty.data(), L, 0, c, out.data(), &total), 0);
  EXPECT_EQ(total, 1);
  Bytes empty_long(L + 1, 0), empty_short(L - 1, 0);
  EXPECT_EQ(bch_decode_blob(empty_long.data(), L + 1, 0, c, out.data(), nullptr), -1);
  EXPECT_EQ(bch_decode_blob(empty_short.data(), L - 1, 0, c, out.data(), nullptr), -1);

  // A chunk beyond repair fails the blob.
  Bytes broken = stored;
  for (int i = 0; i < 6; i++) broken[k + L + 2 * uint64_t(i)] ^= 0x81;
  EXPECT_EQ(bch_decode_blob(broken.data(), broken.size(), data.size(), c, out.data(), &total), -1);
  EXPECT_EQ(total, 0);
}

TEST(BchDecodeBatch, JobsSucceedOrFailOnTheirOwn) {
  const BchCode *c1 = bch_code_by_id(1), *c2 = bch_code_by_id(2);
  Bytes good = {0x71, 0x62, 0x63, 0x5d, 0x24};  // code 2, two errors
  Bytes empty = {0x40};                         // code 1, empty blob with one error
  Bytes out0(3), out1(1), out2(3), out3(3), out4(2);
  BchJob jobs[6] = {};
  jobs[0] = {good.data(), 5, 3, c2, out0.data(), 3, 9, 9, 9};
  jobs[1] = {empty.data(), 1, 0, c1, out1.data(), 0, 0, 0, 0};
  jobs[2] = {good.data(), 4, 3, c2, out2.data(), 3, 0, 0, 0};       // input_size one short
  jobs[3] = {nullptr, 5, 3, c2, out3.data(), 3, 0, 0, 0};           // no input
  jobs[4] = {good.data(), 5, 3, c2, out4.data(), 2, 0, 0, 0};       // output too small
  jobs[5] = {good.data(), 5, 3, nullptr, out0.data(), 3, 0, 0, 0};  // no code
  EXPECT_EQ(bch_decode_batch(jobs, 6), 1);
  EXPECT_EQ(jobs[0].status, 0);
  EXPECT_EQ(jobs[0].output_size, 3u);
  EXPECT_EQ(jobs[0].corrected_bits, 2);
  EXPECT_EQ(out0, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(jobs[1].status, 0);
  EXPECT_EQ(jobs[1].output_size, 0u);
  EXPECT_EQ(jobs[1].corrected_bits, 1);
  for (int i = 2; i < 6; i++) {
    EXPECT_EQ(jobs[i].status, -1) << i;
    EXPECT_EQ(jobs[i].output_size, 0u) << i;
    EXPECT_EQ(jobs[i].corrected_bits, 0) << i;
  }
  EXPECT_EQ(bch_decode_batch(jobs, 2), 0);
  EXPECT_EQ(bch_decode_batch(nullptr, 0), -1);
  EXPECT_EQ(bch_decode_batch(jobs, -3), -1);
  EXPECT_EQ(bch_decode_batch(jobs, 0), 0);
}

// One full-length codeword of the largest code (512 KiB) with t errors spread over it.
TEST(BchDecodeCodeword, FullLengthLargestCode) {
  const BchCode *c = bch_code_by_id(82);
  uint64_t k = bch_data_bytes(c);
  std::mt19937 rng(30);
  std::mt19937_64 rng64(31);
  Bytes data = random_bytes(k, rng);
  Bytes cw = encode(data, c);
  for (uint64_t p : random_positions(c->t, 8 * k + c->parity_bits, rng64)) flip(cw, p);
  Decoded d = decode(cw, k, c);
  ASSERT_EQ(d.rc, 0);
  EXPECT_EQ(d.corrected, c->t);
  EXPECT_TRUE(d.data == data);
}
