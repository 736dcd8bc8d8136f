// BCH encoder: generator polynomials, the parity register, codeword, blob and batch encoding.
#include "ecc/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "ecc/ecc_test_util.h"
#include "ecc/gf.h"

namespace {
// Hands the data and parity parts over as two pointers, so cw must hold len data bytes plus the
// encoder's parity_bytes. The result is all zero exactly when cw is a codeword, leaving aside
// spare low bits of the last byte.
Bytes remainder_of(const Bytes &cw, uint64_t len, const BchEncoder *enc) {
  Bytes R(size_t(enc->parity_bytes));
  bch_remainder(cw.data(), len, cw.data() + len, enc, R.data());
  return R;
}

bool is_zero(const Bytes &b) {
  for (uint8_t x : b)
    if (x) return false;
  return true;
}

// GF(2)[x] polynomials as bit vectors, coefficient i at index i.
using Poly2 = std::vector<uint8_t>;

// Addition in GF(2) is XOR, so equal terms cancel instead of carrying: {1,1} times {1,1} gives
// {1,0,1}. Neither operand may be empty, because the result size is computed as the sum of both
// sizes minus one.
Poly2 mul2(const Poly2 &a, const Poly2 &b) {
  Poly2 r(a.size() + b.size() - 1, 0);
  for (size_t i = 0; i < a.size(); i++)
    if (a[i])
      for (size_t j = 0; j < b.size(); j++) r[i + j] ^= b[j];
  return r;
}

// Minimal polynomial of α^j: the product of (x + α^(j·2^i)) over the conjugates, computed in
// GF(2^m) without tables; every coefficient must come out 0 or 1.
Poly2 minimal_poly(int m, uint64_t j) {
  uint32_t poly = gf_primitive_poly[m];
  uint64_t n = (uint64_t(1) << m) - 1;
  std::vector<uint32_t> p{1};
  // The exponent doubles each round until it is back at the start, which must happen because n is
  // odd. For m = 7 and j = 1 it runs 1, 2, 4, ..., 64, and then 128 % 127 = 1 ends the loop after
  // seven roots.
  uint64_t e = j % n;
  do {
    // The element 2 is the polynomial x, which is α itself.
    uint32_t root = gf_pow(2, e, poly, m);
    std::vector<uint32_t> q(p.size() + 1, 0);
    for (size_t i = 0; i < p.size(); i++) {
      // Multiplies p by (x + root): the x part moves each coefficient up one place, the root part
      // scales it in place. The sum goes into a fresh q because p is still being read.
      q[i + 1] ^= p[i];
      q[i] ^= gf_mul_bits(p[i], root, poly, m);
    }
    p = q;
    e = e * 2 % n;
  } while (e != j % n);
  Poly2 out;
  for (uint32_t c : p) {
    EXPECT_LE(c, 1u);
    out.push_back(uint8_t(c));
  }
  return out;
}
}  // namespace

TEST(BchGenerator, EveryPolynomialFollowsFromTheMinimalPolynomials) {
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    Poly2 g{1};
    std::vector<Poly2> seen;
    // Odd j are enough, since α^(2j) is a conjugate of α^j and shares its minimal polynomial. For
    // t = 2, the factors for j = 1 and 3 also cover α^2 and α^4.
    for (int j = 1; j < 2 * c->t; j += 2) {
      Poly2 mp = minimal_poly(c->m, uint64_t(j));
      // With every factor of degree m, the product of t factors has degree m·t, which the size
      // check after the loop compares with parity_bits.
      ASSERT_EQ(mp.size(), size_t(c->m) + 1) << "id " << id << " j " << j;
      // Distinct factors: the decoders take "vanishes at α^j for odd j < 2t" for "codeword".
      for (const Poly2 &other : seen) ASSERT_NE(mp, other) << "id " << id << " j " << j;
      seen.push_back(mp);
      g = mul2(g, mp);
    }
    ASSERT_EQ(g.size(), size_t(c->parity_bits) + 1);
    Bytes packed(c->gen_bytes, 0);
    // Packs the lowest degree first: coefficient i becomes bit i % 8 of byte i / 8, so x^14 lands
    // in bit 6 of byte 1.
    for (size_t i = 0; i < g.size(); i++)
      if (g[i]) packed[i / 8] |= uint8_t(1u << (i % 8));
    Bytes table(BchGeneratorBytes + c->gen_offset,
                BchGeneratorBytes + c->gen_offset + c->gen_bytes);
    EXPECT_EQ(table, packed) << "code " << id;
  }
  const BchCode *last = bch_code_by_id(82);
  EXPECT_EQ(last->gen_offset + last->gen_bytes, BCH_GENERATOR_BYTES);
}

TEST(BchGenerator, CheckValues) {
  // An entry takes degree / 8 + 1 bytes. Degree 7 fits in the single byte 0xef, while 0x2b 0x01
  // reads as 0x012b, whose x^8 term needs a second byte.
  EXPECT_EQ(Bytes(BchGeneratorBytes, BchGeneratorBytes + 1), (Bytes{0xef}));
  EXPECT_EQ(Bytes(BchGeneratorBytes + 1, BchGeneratorBytes + 3), (Bytes{0xed, 0x68}));
  EXPECT_EQ(Bytes(BchGeneratorBytes + 3, BchGeneratorBytes + 5), (Bytes{0x2b, 0x01}));
  EXPECT_EQ(Bytes(BchGeneratorBytes + 5, BchGeneratorBytes + 8), (Bytes{0xe3, 0xcb, 0x01}));
}

TEST(BchEncoder, StateOfCode2) {
  BchEncoder *enc = bch_encoder_new(bch_code_by_id(2));
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->parity_bits, 14);
  EXPECT_EQ(enc->parity_bytes, 2);
  // g = 0x68ed: x^14 dropped, g13..g0 left-aligned.
  EXPECT_EQ(enc->gen[0], 0xa3);
  // Without x^14, 0x68ed leaves 0x28ed. Fourteen bits in two bytes leave two spare low bits, so
  // the register form is 0x28ed << 2 = 0xa3b4.
  EXPECT_EQ(enc->gen[1], 0xb4);
  for (int i = 2; i < 96; i++) EXPECT_EQ(enc->gen[i], 0) << i;
  bch_encoder_free(enc);
}

// The byte table must hold exactly the register after eight bit steps, for every code and row.
TEST(BchEncoder, TableRowsAreEightBitSteps) {
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    BchEncoder *enc = bch_encoder_new(bch_code_by_id(id));
    ASSERT_NE(enc, nullptr);
    int L = enc->parity_bytes;
    for (int v = 0; v < 256; v++) {
      Bytes row(size_t(L), 0);
      // Feeds the bits of v into a zeroed register from the most significant down, the order in
      // which data bytes are clocked.
      for (int b = 7; b >= 0; b--) bch_lfsr_bit(row.data(), (v >> b) & 1, enc->gen, L);
      ASSERT_EQ(0, std::memcmp(row.data(), enc->table + size_t(v) * L, size_t(L)))
          << "code " << id << " row " << v;
    }
    bch_encoder_free(enc);
  }
}

TEST(BchEncoder, KnownCodewords) {
  // The one-byte cases can be checked by hand. For data 0x01 under code 1 the parity is x^7 mod
  // 0xef = 0x6f, shifted left by one to fill the byte: 0xde. Empty data still yields its parity
  // byte, which is zero.
  struct Case {
    int id;
    Bytes data, want;
  } cases[] = {
      {1, {'a', 'b', 'c'}, {0x61, 0x62, 0x63, 0x46}},
      {2, {'a', 'b', 'c'}, {0x61, 0x62, 0x63, 0x5f, 0x24}},
      {3, {'a', 'b', 'c'}, {0x61, 0x62, 0x63, 0x92}},
      {4, {'a', 'b', 'c'}, {0x61, 0x62, 0x63, 0x9e, 0xdf}},
      {1, {0x01}, {0x01, 0xde}},
      {3, {0x01}, {0x01, 0x2b}},
      {4, {0x01}, {0x01, 0xcb, 0xe3}},
      {1, {}, {0x00}},
  };
  for (const Case &c : cases) {
    const BchCode *code = bch_code_by_id(c.id);
    EXPECT_EQ(encode(c.data, code), c.want) << "code " << c.id;
    Bytes blob(bch_stored_size(c.data.size(), code));
    // Data that fits one chunk is stored as a single codeword, so the blob must equal the codeword
    // encoder's output.
    EXPECT_EQ(bch_encode_blob(c.data.data(), c.data.size(), code, blob.data()), blob.size());
    EXPECT_EQ(blob, c.want) << "code " << c.id;
  }
}

TEST(BchEncoder, BlobLayout) {
  Bytes data;
  for (int i = 1; i <= 16; i++) data.push_back(uint8_t(i));
  const BchCode *c1 = bch_code_by_id(1);
  Bytes blob(bch_stored_size(16, c1));
  ASSERT_EQ(blob.size(), 18u);
  EXPECT_EQ(bch_encode_blob(data.data(), 16, c1, blob.data()), 18u);
  // Code 1 takes 15 data bytes per chunk, so 16 bytes split into 15 + 1: 0xf0 is the parity of the
  // first chunk, 0x10 is the sixteenth data byte and 0xac its own parity.
  Bytes want(data.begin(), data.begin() + 15);
  want.push_back(0xf0);
  want.push_back(0x10);
  want.push_back(0xac);
  EXPECT_EQ(blob, want);

  const BchCode *c82 = bch_code_by_id(82);
  // Filled with 0xff so that the zeros compared below must have been written by the encoder.
  Bytes empty(bch_stored_size(0, c82), 0xff);
  EXPECT_EQ(bch_encode_blob(nullptr, 0, c82, empty.data()), 88u);
  EXPECT_EQ(empty, Bytes(88, 0));

  // Several chunks: each is one codeword of the chunk, stored back to back.
  std::mt19937 rng(3);
  const BchCode *c7 = bch_code_by_id(7);  // k = 59
  uint64_t k = bch_data_bytes(c7), L = uint64_t(L_of(c7));
  Bytes big = random_bytes(3 * k + 10, rng);
  Bytes stored(bch_stored_size(big.size(), c7));
  ASSERT_EQ(bch_encode_blob(big.data(), big.size(), c7, stored.data()), stored.size());
  for (uint64_t j = 0; j < 4; j++) {
    uint64_t len = j < 3 ? k : 10;
    Bytes chunk(big.begin() + j * k, big.begin() + j * k + len);
    Bytes cw = encode(chunk, c7);
    // Only the last chunk may be short, so chunk j always starts at j * (k + L).
    EXPECT_EQ(0, std::memcmp(cw.data(), stored.data() + j * (k + L), cw.size())) << j;
  }
}

// For every code: byte step = bit step; encoded words have a zero remainder that ignores the
// unused low bits and reacts to every codeword bit; zero data has zero parity.
TEST(BchEncoder, ParityPropertiesForEveryCode) {
  std::mt19937 rng(11);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *code = bch_code_by_id(id);
    BchEncoder *enc = bch_encoder_new(code);
    ASSERT_NE(enc, nullptr);
    int L = L_of(code), r = code->parity_bits;
    for (uint64_t len : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(33)}) {
      Bytes data = random_bytes(len, rng);
      Bytes cw = encode(data, code);
      ASSERT_EQ(Bytes(cw.begin(), cw.begin() + len), data);
      Bytes bitwise(size_t(L), 0);
      ASSERT_EQ(bch_parity_bitwise(data.data(), len, code, bitwise.data()), 0);
      ASSERT_EQ(Bytes(cw.begin() + len, cw.end()), bitwise) << "code " << id;
      if (r % 8) {
        EXPECT_EQ(cw.back() & ((1u << (8 - r % 8)) - 1), 0u);
      }
      ASSERT_TRUE(is_zero(remainder_of(cw, len, enc))) << "code " << id;

      Bytes spare = cw;
      // The outer % 8 matters when r is a multiple of 8: the mask is then 0, whereas a shift by 8
      // would give 0xff and flip real parity bits. For r = 14 the mask is 3.
      spare.back() ^= uint8_t((1u << ((8 - r % 8) % 8)) - 1);
      EXPECT_TRUE(is_zero(remainder_of(spare, len, enc)));

      if (len == 7) {
        uint64_t N = 8 * len + uint64_t(r);
        // Flipping bit p adds x^(N-1-p) to the word. The generator has a nonzero constant term and
        // so never divides a lone power of x, which makes the remainder nonzero. Spare bits lie at
        // N and beyond.
        for (uint64_t p = 0; p < N; p++) {
          Bytes bad = cw;
          bad[p / 8] ^= uint8_t(0x80u >> (p % 8));
          ASSERT_FALSE(is_zero(remainder_of(bad, len, enc))) << "code " << id << " bit " << p;
        }
      }
      Bytes zero_cw = encode(Bytes(len, 0), code);
      EXPECT_TRUE(is_zero(zero_cw)) << "code " << id;
    }
    bch_encoder_free(enc);
  }
}

TEST(BchEncoder, FullLengthCodewords) {
  std::mt19937 rng(5);
  for (int id : {1, 4, 11, 22, 40, 46, 82}) {
    const BchCode *code = bch_code_by_id(id);
    uint64_t k = bch_data_bytes(code);
    // Chunk size grows with 2^m, so of the listed codes with m above 16 only 82 runs at full
    // length.
    if (code->m > 16 && id != 82) continue;
    Bytes data = random_bytes(k, rng);
    Bytes cw = encode(data, code);
    BchEncoder *enc = bch_encoder_new(code);
    ASSERT_NE(enc, nullptr);
    EXPECT_TRUE(is_zero(remainder_of(cw, k, enc))) << "code " << id;
    bch_encoder_free(enc);
    // One byte beyond k forces a second chunk, and the first must still equal the codeword of the
    // k bytes alone.
    Bytes blob(bch_stored_size(k + 1, code));
    Bytes data1 = data;
    data1.push_back(0x5a);
    ASSERT_EQ(bch_encode_blob(data1.data(), k + 1, code, blob.data()), blob.size());
    EXPECT_EQ(0, std::memcmp(blob.data(), cw.data(), cw.size()));
  }
}

TEST(BchEncodeBatch, JobsSucceedOrFailOnTheirOwn) {
  const BchCode *c1 = bch_code_by_id(1), *c4 = bch_code_by_id(4);
  const uint8_t abc[3] = {'a', 'b', 'c'};
  Bytes out0(1, 0xff), out1(5), out2(4), out3(4), out4(10);
  BchJob jobs[5] = {};
  // The result fields start with stale values (77, 5, 9), so the checks below prove that the batch
  // overwrites them.
  jobs[0] = {nullptr, 0, 0, c1, out0.data(), 1, 77, 5, 9};  // the empty blob
  jobs[1] = {abc, 3, 0, c4, out1.data(), 5, 0, 0, 0};
  jobs[2] = {abc, 3, 0, c1, nullptr, 4, 0, 0, 0};            // no output
  jobs[3] = {abc, 3, 0, c4, out3.data(), 4, 0, 0, 0};        // one byte short
  jobs[4] = {abc, 3, 0, nullptr, out4.data(), 10, 0, 0, 0};  // no code
  // The result is 1 although three jobs fail: it flags failure and does not count. A call refused
  // as a whole, with a null array or a negative count, gives -1 instead.
  EXPECT_EQ(bch_encode_batch(jobs, 5), 1);
  EXPECT_EQ(jobs[0].status, 0);
  EXPECT_EQ(jobs[0].output_size, 1u);
  EXPECT_EQ(jobs[0].corrected_bits, 0);
  EXPECT_EQ(out0[0], 0);
  EXPECT_EQ(jobs[1].status, 0);
  EXPECT_EQ(jobs[1].output_size, 5u);
  EXPECT_EQ(out1, (Bytes{0x61, 0x62, 0x63, 0x9e, 0xdf}));
  for (int i = 2; i < 5; i++) {
    EXPECT_EQ(jobs[i].status, -1) << i;
    EXPECT_EQ(jobs[i].output_size, 0u) << i;
  }
  // Null input is accepted only with size 0, as in jobs[0]; with 3 bytes announced the job fails.
  BchJob null_input = {nullptr, 3, 0, c1, out4.data(), 10, 0, 0, 0};
  EXPECT_EQ(bch_encode_batch(&null_input, 1), 1);
  EXPECT_EQ(null_input.status, -1);

  EXPECT_EQ(bch_encode_batch(jobs, 2), 0);
  EXPECT_EQ(bch_encode_batch(nullptr, 1), -1);
  EXPECT_EQ(bch_encode_batch(jobs, -1), -1);
  EXPECT_EQ(bch_encode_batch(jobs, 0), 0);
}

// Encoding builds no field tables and shares only read-only state, so blobs may be encoded on
// several threads at once; every thread must get the bytes of a lone encoding.
TEST(BchEncoder, ThreadsShareNothing) {
  // Builds the field before the counter is read, so the lookup at the end must find it ready and
  // leave the count unchanged.
  const GfTables *field = gf_field(9);
  ASSERT_NE(field, nullptr);
  uint64_t builds = gf_field_build_count();
  std::mt19937 rng(40);
  const int ids[4] = {2, 26, 40, 82};
  std::vector<Bytes> data, want(4), got(4);
  for (int i = 0; i < 4; i++) {
    data.push_back(random_bytes(20000 + 1000 * i, rng));
    const BchCode *c = bch_code_by_id(ids[i]);
    want[i].resize(bch_stored_size(data[i].size(), c));
    ASSERT_EQ(bch_encode_blob(data[i].data(), data[i].size(), c, want[i].data()), want[i].size());
    // Sized before the threads start, so each thread writes only into its own buffer and no vector
    // is resized meanwhile.
    got[i].resize(want[i].size());
  }
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while threads run; everything else
  // is captured by reference and outlives the joins.
  for (int i = 0; i < 4; i++)
    threads.emplace_back([&, i] {
      const BchCode *c = bch_code_by_id(ids[i]);
      for (int round = 0; round < 3; round++)
        bch_encode_blob(data[i].data(), data[i].size(), c, got[i].data());
    });
  // The joins must come before the comparison, which reads the buffers the threads write.
  for (auto &th : threads) th.join();
  for (int i = 0; i < 4; i++) EXPECT_TRUE(got[i] == want[i]) << "code " << ids[i];
  EXPECT_EQ(gf_field_build_count(), builds);
  EXPECT_EQ(gf_field(9), field);
  EXPECT_EQ(gf_field_build_count(), builds);
}
