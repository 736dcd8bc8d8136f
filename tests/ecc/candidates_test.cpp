// Candidate decoding: error location, codeword candidates and blob candidates on real damage,
// including words the normal decoder turns into the wrong codeword.
#include "ecc/candidates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "ecc/ecc_test_util.h"

namespace {
Bytes encode_blob(const Bytes &data, const BchCode *code) {
  Bytes out(bch_stored_size(data.size(), code));
  EXPECT_EQ(bch_encode_blob(data.data(), data.size(), code, out.data()), out.size());
  return out;
}

int syndromes_of(const Bytes &w, uint64_t len, const BchCode *code,
                                   uint32_t *S) {
  GfTables *field = gf_field(code->m);
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc || !field) {
    bch_encoder_free(enc);
    return -1;
  }
  int rc = bch_syndromes(w.data(), w.size(), len, code->m, code->t, code->parity_bits, enc, field,
                         S);
  bch_encoder_free(enc);
  return rc;
}

int distance(const Bytes &a, const Bytes &b, uint64_t N) {
  int d = 0;
  for (uint64_t p = 0; p < N; p++) d += ((a[p / 8] ^ b[p / 8]) >> (7 - p % 8)) & 1;
  return d;
}

Bytes slot(const Bytes &out, int i, uint64_t len) {
  return Bytes(out.begin() + long(i * len), out.begin() + long((i + 1) * len));
}

bool has_slot(const Bytes &out, int count, uint64_t len, const Bytes &want) {
  for (int i = 0; i < count; i++)
    if (slot(out, i, len) == want) return true;
  return false;
}

void expect_distinct(const Bytes &out, int count, uint64_t len) {
  for (int i = 0; i < count; i++)
    for (int j = i + 1; j < count; j++)
      EXPECT_NE(slot(out, i, len), slot(out, j, len)) << "slots " << i << " and " << j;
}

// A received word, t+1..2t bits away from the codeword of `data`, that the normal decoder turns
// into another codeword and whose candidates include `data`. Found by a seeded search.
bool make_wrong_decoding(const Bytes &data, const BchCode *code, std::mt19937 &rng,
                         Bytes *received, Bytes *wrong) {
  const Bytes cw = encode(data, code);
  const uint64_t len = data.size(), N = N_of(len, code);
  Bytes dec(len), cand(16 * len);
  for (int trial = 0; trial < 20000; trial++) {
    int weight = code->t + 1 + int(rng() % code->t);
    Bytes r = cw;
    for (uint64_t p : random_positions(weight, N, rng)) flip(r, p);
    if (bch_decode_codeword(r.data(), r.size(), len, code, dec.data(), nullptr) != 0) continue;
    if (dec == data) continue;
    int c = bch_codeword_candidates(r.data(), r.size(), len, code, cand.data(), 16);
    if (!has_slot(cand, c, len, data)) continue;
    *received = r;
    *wrong = dec;
    return true;
  }
  return false;
}

TEST(LocateErrors, FindsUpToTErrorsExactly) {
  std::mt19937 rng(11);
  const int codes[][3] = {{7, 1, 15}, {7, 2, 14}, {8, 2, 20}, {10, 4, 40}, {13, 8, 64}};
  for (auto [m, t, len] : codes) {
    const BchCode *code = code_mt(m, t);
    Bytes cw = encode(random_bytes(size_t(len), rng), code);
    uint64_t pos[BCH_POSITIONS_MAX];
    EXPECT_EQ(bch_locate_errors(cw.data(), cw.size(), uint64_t(len), code, pos), 0);
    for (int e = 1; e <= t; e++) {
      Bytes r = cw;
      auto errs = random_positions(e, N_of(uint64_t(len), code), rng);
      for (uint64_t p : errs) flip(r, p);
      int c = bch_locate_errors(r.data(), r.size(), uint64_t(len), code, pos);
      ASSERT_EQ(c, e) << "m " << m << " t " << t;
      EXPECT_EQ(std::vector<uint64_t>(pos, pos + c), errs);
    }
  }
}

// Degrees above t are searched too. An error pattern that is the generator of the code (m, t/2)
// leaves S_1..S_t zero and S_t+1 not, so Berlekamp-Massey ends at degree t + 1. The result must
// be that locator's roots (taken from the building blocks independently), or -1 without roots.
TEST(LocateErrors, AcceptsDegreesAboveT) {
  std::mt19937 rng(12);
  int with_positions = 0;
  for (auto [m, t, len] : {std::tuple{9, 2, 20}, std::tuple{10, 4, 30}, std::tuple{11, 8, 40},
                           std::tuple{12, 16, 60}}) {
    const BchCode *code = code_mt(m, t);
    const BchCode *half = code_mt(m, t / 2);
    const uint64_t N = N_of(uint64_t(len), code);
    Bytes cw = encode(random_bytes(size_t(len), rng), code);
    GfTables *field = gf_field(m);
    ASSERT_NE(field, nullptr);
    for (uint64_t shift : {0u, 7u, 100u}) {
      Bytes r = cw;
      for (int i = 0; i <= half->parity_bits; i++)  // coefficient i of g goes to x^(i + shift)
        if ((BchGeneratorBytes[half->gen_offset + i / 8] >> (i % 8)) & 1)
          flip(r, N - 1 - uint64_t(i) - shift);
      uint32_t S[64], lambda[BCH_LOCATOR_MAX];
      ASSERT_EQ(syndromes_of(r, uint64_t(len), code, S), 0);
      int degree = bch_error_locator(S, t, field->poly, m, lambda);
      ASSERT_EQ(degree, t + 1) << "m " << m << " t " << t;
      uint64_t pos[BCH_POSITIONS_MAX], expect[BCH_LOCATOR_MAX];
      int found = bch_root_search(lambda, degree, N, field, expect);
      int c = bch_locate_errors(r.data(), r.size(), uint64_t(len), code, pos);
      ASSERT_EQ(c, found >= 1 ? found : -1);
      for (int i = 0; i < c; i++) EXPECT_EQ(pos[i], expect[i]);
      with_positions += c > 0;
    }
  }
  EXPECT_GT(with_positions, 0) << "no locator above t had a root";
}

TEST(LocateErrors, BadInput) {
  const BchCode *code = code_mt(8, 2);
  Bytes cw(10 + L_of(code), 0);
  uint64_t pos[BCH_POSITIONS_MAX];
  EXPECT_EQ(bch_locate_errors(cw.data(), cw.size() - 1, 10, code, pos), -1);
  EXPECT_EQ(bch_locate_errors(cw.data(), cw.size() + 1, 10, code, pos), -1);
  EXPECT_EQ(bch_locate_errors(nullptr, cw.size(), 10, code, pos), -1);
  EXPECT_EQ(bch_locate_errors(cw.data(), cw.size(), 10, nullptr, pos), -1);
  EXPECT_EQ(bch_locate_errors(cw.data(), cw.size(), 10, code, nullptr), -1);
}

TEST(CodewordCandidates, CorrectableWordGivesTheNormalDecodingFirst) {
  std::mt19937 rng(21);
  const int codes[][3] = {{7, 1, 10}, {7, 2, 14}, {9, 4, 24}, {11, 8, 32}, {13, 8, 100}};
  for (auto [m, t, len] : codes) {
    const BchCode *code = code_mt(m, t);
    const uint64_t N = N_of(uint64_t(len), code);
    Bytes data = random_bytes(size_t(len), rng);
    Bytes cw = encode(data, code);
    Bytes out(16 * size_t(len));
    EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size(), uint64_t(len), code, out.data(), 16),
              0);
    for (int e = 1; e <= t; e++) {
      Bytes r = cw;
      for (uint64_t p : random_positions(e, N, rng)) flip(r, p);
      int c = bch_codeword_candidates(r.data(), r.size(), uint64_t(len), code, out.data(), 16);
      ASSERT_GE(c, 1) << "m " << m << " t " << t << " errors " << e;
      EXPECT_EQ(slot(out, 0, uint64_t(len)), data);
      expect_distinct(out, c, uint64_t(len));
      // Probe decodings are codewords within t + 1 of the received word.
      for (int i = 1; i < c; i++)
        EXPECT_LE(distance(encode(slot(out, i, uint64_t(len)), code), r, N), t + 1);
    }
  }
}

TEST(CodewordCandidates, RecoverWhatTheNormalDecoderGotWrong) {
  std::mt19937 rng(22);
  const int codes[][3] = {{7, 1, 15}, {7, 2, 14}, {8, 2, 30}};
  for (auto [m, t, len] : codes) {
    const BchCode *code = code_mt(m, t);
    Bytes data = random_bytes(size_t(len), rng), r, wrong;
    ASSERT_TRUE(make_wrong_decoding(data, code, rng, &r, &wrong)) << "m " << m << " t " << t;
    Bytes out(16 * size_t(len));
    int c = bch_codeword_candidates(r.data(), r.size(), uint64_t(len), code, out.data(), 16);
    ASSERT_GE(c, 2);
    // The trial correction repeats the normal decoder's answer; a probe finds the original.
    EXPECT_EQ(slot(out, 0, uint64_t(len)), wrong);
    EXPECT_TRUE(has_slot(out, c, uint64_t(len), data));
    expect_distinct(out, c, uint64_t(len));
  }
}

TEST(CodewordCandidates, SlotCountFollowsMax) {
  std::mt19937 rng(23);
  const BchCode *code = code_mt(7, 2);
  const uint64_t len = 14;
  Bytes data = random_bytes(len, rng), r, wrong;
  ASSERT_TRUE(make_wrong_decoding(data, code, rng, &r, &wrong));
  Bytes all(16 * len);
  int full = bch_codeword_candidates(r.data(), r.size(), len, code, all.data(), 16);
  ASSERT_GE(full, 2);
  // Buffers exactly as large as the slots the call may use.
  Bytes one(len);
  EXPECT_EQ(bch_codeword_candidates(r.data(), r.size(), len, code, one.data(), 1), 1);
  EXPECT_EQ(one, wrong);
  Bytes sixteen(16 * len);
  EXPECT_EQ(bch_codeword_candidates(r.data(), r.size(), len, code, sixteen.data(), 40), full);
  EXPECT_EQ(sixteen, all);
  EXPECT_EQ(bch_codeword_candidates(r.data(), r.size(), len, code, one.data(), 0), 0);
  EXPECT_EQ(bch_codeword_candidates(r.data(), r.size(), len, code, one.data(), -3), 0);
}

TEST(CodewordCandidates, BadInput) {
  const BchCode *code = code_mt(9, 4);
  const uint64_t len = 12;
  Bytes cw(len + L_of(code), 0x5a), out(16 * len);
  EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size() - 1, len, code, out.data(), 16), -1);
  EXPECT_EQ(bch_codeword_candidates(nullptr, cw.size(), len, code, out.data(), 16), -1);
  EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size(), len, nullptr, out.data(), 16), -1);
  EXPECT_EQ(bch_codeword_candidates(cw.data(), cw.size(), len, code, nullptr, 16), -1);
  // No data bytes: every candidate is empty, so there is at most one.
  Bytes empty(L_of(code), 0);
  empty[0] ^= 0x81;
  uint8_t room[1];
  int c = bch_codeword_candidates(empty.data(), empty.size(), 0, code, room, 16);
  EXPECT_GE(c, 0);
  EXPECT_LE(c, 1);
}

struct Blob {
  const BchCode *code;
  Bytes data;
  Bytes stored;
  uint64_t k;
  uint64_t chunk_start(uint64_t j) const { return j * (k + L_of(code)); }
  // Flips position p of chunk j's codeword.
  void damage(uint64_t j, uint64_t p) {
    stored[chunk_start(j) + p / 8] ^= uint8_t(0x80u >> (p % 8));
  }
};

Blob make_blob(const BchCode *code, uint64_t len, std::mt19937 &rng) {
  Blob b{code, random_bytes(len, rng), {}, bch_data_bytes(code)};
  b.stored = encode_blob(b.data, code);
  return b;
}

// Gives chunk j t + 1 random errors that the normal decoder rejects and from which codeword
// candidates come (or none, as asked). Found by a seeded search.
bool reject_chunk(Blob &b, uint64_t j, bool want_candidates, std::mt19937 &rng) {
  const uint64_t k = b.k, L = L_of(b.code), N = N_of(k, b.code);
  Bytes dec(k), cand(16 * k);
  for (int trial = 0; trial < 5000; trial++) {
    Bytes r(b.stored.begin() + long(b.chunk_start(j)),
            b.stored.begin() + long(b.chunk_start(j) + k + L));
    for (uint64_t p : random_positions(b.code->t + 1, N, rng)) flip(r, p);
    if (bch_decode_codeword(r.data(), r.size(), k, b.code, dec.data(), nullptr) == 0) continue;
    int c = bch_codeword_candidates(r.data(), r.size(), k, b.code, cand.data(), 16);
    if ((c > 0) != want_candidates) continue;
    std::copy(r.begin(), r.end(), b.stored.begin() + long(b.chunk_start(j)));
    return true;
  }
  return false;
}

TEST(BlobCandidates, RecoverABlobWhoseDecodingPassedButWasWrong) {
  std::mt19937 rng(31);
  for (auto [m, t] : {std::pair{7, 1}, std::pair{7, 2}}) {
    const BchCode *code = code_mt(m, t);
    Blob b = make_blob(code, 5 * bch_data_bytes(code) + 3, rng);
    const uint64_t k = b.k, L = L_of(code);
    // Chunk 2 gets t+1..2t errors that the normal decoder "corrects" into another codeword;
    // chunk 4 gets a correctable error.
    Bytes chunk(b.data.begin() + long(2 * k), b.data.begin() + long(3 * k)), r, wrong;
    ASSERT_TRUE(make_wrong_decoding(chunk, code, rng, &r, &wrong));
    std::copy(r.begin(), r.end(), b.stored.begin() + long(b.chunk_start(2)));
    b.damage(4, 3);
    ASSERT_EQ(r.size(), k + L);

    Bytes decoded(b.data.size());
    ASSERT_EQ(bch_decode_blob(b.stored.data(), b.stored.size(), b.data.size(), code,
                              decoded.data(), nullptr),
              0);
    ASSERT_NE(decoded, b.data);
    Bytes out(16 * b.data.size());
    int c = bch_blob_candidates(b.stored.data(), b.stored.size(), b.data.size(), code, out.data(),
                                16);
    ASSERT_GE(c, 2);
    // Every chunk decoded, so every chunk is varied; the first corrected chunk's trial
    // correction reproduces the rejected blob.
    EXPECT_EQ(slot(out, 0, b.data.size()), decoded);
    EXPECT_TRUE(has_slot(out, c, b.data.size(), b.data)) << "m " << m << " t " << t;
    expect_distinct(out, c, b.data.size());
  }
}

TEST(BlobCandidates, OnlyFailedChunksAreVaried) {
  std::mt19937 rng(32);
  const BchCode *code = code_mt(8, 2);
  Blob b = make_blob(code, 4 * bch_data_bytes(code), rng);
  const uint64_t k = b.k, len = b.data.size();
  b.damage(0, 17);  // correctable
  // Chunks 1 and 3 get damage the decoder rejects.
  ASSERT_TRUE(reject_chunk(b, 1, true, rng));
  ASSERT_TRUE(reject_chunk(b, 3, false, rng));

  Bytes out(16 * len);
  int c = bch_blob_candidates(b.stored.data(), b.stored.size(), len, code, out.data(), 16);
  ASSERT_GE(c, 1);
  expect_distinct(out, c, len);
  for (int i = 0; i < c; i++) {
    Bytes s = slot(out, i, len);
    // Chunks 0 and 2 hold their normal decodings; chunk 3 (failed, not varied) its received
    // data bytes; only chunk 1 differs between candidates.
    EXPECT_TRUE(std::equal(s.begin(), s.begin() + long(k), b.data.begin()));
    EXPECT_TRUE(std::equal(s.begin() + long(2 * k), s.begin() + long(3 * k),
                           b.data.begin() + long(2 * k)));
    EXPECT_TRUE(std::equal(s.begin() + long(3 * k), s.end(),
                           b.stored.begin() + long(b.chunk_start(3))));
  }
}

TEST(BlobCandidates, RecoverAChunkTheDecoderRejected) {
  std::mt19937 rng(33);
  const BchCode *code = code_mt(7, 2);
  const uint64_t L = L_of(code);
  Blob b = make_blob(code, 3 * bch_data_bytes(code), rng);
  const uint64_t k = b.k, len = b.data.size(), N = N_of(k, code);
  Bytes original(b.stored.begin() + long(b.chunk_start(1)),
                 b.stored.begin() + long(b.chunk_start(1) + k + L));
  Bytes want(b.data.begin() + long(k), b.data.begin() + long(2 * k));
  bool found = false;
  Bytes dec(k), cand(16 * k);
  for (int trial = 0; trial < 20000 && !found; trial++) {
    Bytes r = original;
    for (uint64_t p : random_positions(code->t + 1, N, rng)) flip(r, p);
    if (bch_decode_codeword(r.data(), r.size(), k, code, dec.data(), nullptr) == 0) continue;
    int c = bch_codeword_candidates(r.data(), r.size(), k, code, cand.data(), 16);
    if (!has_slot(cand, c, k, want)) continue;
    std::copy(r.begin(), r.end(), b.stored.begin() + long(b.chunk_start(1)));
    found = true;
  }
  ASSERT_TRUE(found);
  Bytes decoded(len);
  ASSERT_EQ(bch_decode_blob(b.stored.data(), b.stored.size(), len, code, decoded.data(), nullptr),
            -1);
  Bytes out(16 * len);
  int c = bch_blob_candidates(b.stored.data(), b.stored.size(), len, code, out.data(), 16);
  EXPECT_TRUE(has_slot(out, c, len, b.data));
}

// Code 1 is a perfect code: a chunk with one error gives the normal decoding as its trial
// correction and two distinct wrong codewords from the probes beside the error.
TEST(BlobCandidates, AtMostSixteenSlots) {
  std::mt19937 rng(34);
  const BchCode *code = code_mt(7, 1);
  Blob b = make_blob(code, 12 * bch_data_bytes(code), rng);
  const uint64_t len = b.data.size();
  for (uint64_t j = 0; j < 12; j++) b.damage(j, 20 + j);
  Bytes out(16 * len);  // exactly 16 slots
  EXPECT_EQ(bch_blob_candidates(b.stored.data(), b.stored.size(), len, code, out.data(), 40), 16);
  EXPECT_EQ(slot(out, 0, len), b.data);
  expect_distinct(out, 16, len);
  Bytes one(len);
  EXPECT_EQ(bch_blob_candidates(b.stored.data(), b.stored.size(), len, code, one.data(), 1), 1);
  EXPECT_EQ(one, b.data);
  EXPECT_EQ(bch_blob_candidates(b.stored.data(), b.stored.size(), len, code, one.data(), 0), 0);
}

TEST(BlobCandidates, CleanBlobHasNoCandidates) {
  std::mt19937 rng(35);
  const BchCode *code = code_mt(9, 4);
  Blob b = make_blob(code, 3 * bch_data_bytes(code) + 7, rng);
  Bytes out(16 * b.data.size());
  EXPECT_EQ(bch_blob_candidates(b.stored.data(), b.stored.size(), b.data.size(), code,
                                out.data(), 16),
            0);
}

TEST(BlobCandidates, ShortStoredBlobLeavesMissingChunksAlone) {
  std::mt19937 rng(36);
  const BchCode *code = code_mt(8, 2);
  Blob b = make_blob(code, 3 * bch_data_bytes(code), rng);
  const uint64_t len = b.data.size(), k = b.k;
  ASSERT_TRUE(reject_chunk(b, 0, true, rng));
  b.damage(1, 30);
  b.damage(2, 4);
  // The stored bytes end halfway through chunk 2's data; the copy holds exactly the bytes
  // passed, so reading past them would be caught.
  const uint64_t half = k / 2;
  Bytes cut(b.stored.begin(), b.stored.begin() + long(b.chunk_start(2) + half));
  Bytes out(16 * len);
  int c = bch_blob_candidates(cut.data(), cut.size(), len, code, out.data(), 16);
  ASSERT_GE(c, 1);
  expect_distinct(out, c, len);
  for (int i = 0; i < c; i++) {
    Bytes s = slot(out, i, len);
    // Chunk 1 decoded; chunk 2 keeps the received bytes there are, zeros after them.
    EXPECT_TRUE(std::equal(s.begin() + long(k), s.begin() + long(2 * k), b.data.begin() + long(k)));
    EXPECT_TRUE(std::equal(s.begin() + long(2 * k), s.begin() + long(2 * k + half),
                           cut.begin() + long(b.chunk_start(2))));
    EXPECT_EQ(std::count(s.begin() + long(2 * k + half), s.end(), 0), long(k - half));
  }
  // With the only failed chunk out of reach nothing is varied: no candidates.
  Blob clean_front = make_blob(code, 3 * bch_data_bytes(code), rng);
  clean_front.damage(1, 30);
  Bytes cut2(clean_front.stored.begin(), clean_front.stored.end() - 1);
  EXPECT_EQ(bch_blob_candidates(cut2.data(), cut2.size(), len, code, out.data(), 16), 0);
  // A stored blob shorter than its first chunk yields nothing.
  EXPECT_EQ(bch_blob_candidates(cut.data(), 3, len, code, out.data(), 16), 0);
}

TEST(BlobCandidates, EmptyBlobAndBadInput) {
  const BchCode *code = code_mt(8, 2);
  const uint64_t L = L_of(code);
  Bytes empty(L, 0);
  uint8_t room[16];
  EXPECT_EQ(bch_blob_candidates(empty.data(), L, 0, code, room, 16), 0);
  empty[1] ^= 0x10;
  int c = bch_blob_candidates(empty.data(), L, 0, code, room, 16);
  EXPECT_GE(c, 0);
  EXPECT_LE(c, 1);
  EXPECT_EQ(bch_blob_candidates(empty.data(), L - 1, 0, code, room, 16), -1);
  EXPECT_EQ(bch_blob_candidates(empty.data(), L + 1, 0, code, room, 16), -1);
  EXPECT_EQ(bch_blob_candidates(nullptr, L, 0, code, room, 16), -1);
  EXPECT_EQ(bch_blob_candidates(empty.data(), L, 0, nullptr, room, 16), -1);
  EXPECT_EQ(bch_blob_candidates(empty.data(), L, 0, code, nullptr, 16), -1);
  EXPECT_EQ(bch_blob_candidates(nullptr, L, 0, code, room, 0), 0);
}

}  // namespace
