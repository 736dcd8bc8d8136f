// The fast paths of the encoder and decoder against their plain twins: word-table remainders,
// table-driven syndromes, Berlekamp–Massey with table products, and root finding by traces.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "ecc/context.h"
#include "ecc/decoder.h"
#include "ecc/decoder_internal.h"
#include "ecc/ecc_test_util.h"
#include "ecc/encoder_internal.h"
#include "ecc/gf_fast_internal.h"

namespace {
// One encoder per way of clocking: the plain byte step, and every word step this CPU has.
struct Encoders {
  BchEncoder *plain;
  std::vector<BchEncoder *> ways;  // prepared with each clock this CPU offers
  BchEncoder *eight;               // the one the codec picks
  explicit Encoders(const BchCode *c) : plain(bch_encoder_new(c)), eight(bch_encoder_new(c)) {
    EXPECT_EQ(bch_encoder_prepare(eight, 1), 0);
    for (int clock : {BCH_CLOCK_BYTES, BCH_CLOCK_TABLES8, BCH_CLOCK_CLMUL8, BCH_CLOCK_CLMUL16}) {
      BchEncoder *e = bch_encoder_new(c);
      if (bch_encoder_prepare_clock(e, clock) == 0) {
        ways.push_back(e);
      } else {
        EXPECT_GE(clock, BCH_CLOCK_CLMUL8) << "only the carry-less steps depend on the CPU";
        bch_encoder_free(e);
      }
    }
  }
  ~Encoders() {
    bch_encoder_free(plain);
    bch_encoder_free(eight);
    for (BchEncoder *e : ways) bch_encoder_free(e);
  }
};

// Λ(x) = Π (1 + α^(e_i)·x), the locator of errors at exponents e_i.
std::vector<uint32_t> locator_of(const std::vector<uint64_t> &exps, const GfTables *f) {
  std::vector<uint32_t> lam(BCH_LOCATOR_MAX, 0);
  lam[0] = 1;
  int deg = 0;
  for (uint64_t e : exps) {
    uint32_t X = f->exp[e % f->n];
    for (int k = deg + 1; k >= 1; k--) lam[k] ^= gf_mul_bits(lam[k - 1], X, f->poly, f->m);
    deg++;
  }
  return lam;
}

void expect_same_roots(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *f,
                       const char *what) {
  std::vector<uint64_t> a(BCH_LOCATOR_MAX, ~0ull), b(BCH_LOCATOR_MAX, ~0ull);
  int na = bch_root_search_plain(lambda, L_err, N, f, a.data());
  int nb = bch_root_search(lambda, L_err, N, f, b.data());
  ASSERT_EQ(na, nb) << what << " m=" << f->m << " L=" << L_err << " N=" << N;
  for (int i = 0; i < na; i++) ASSERT_EQ(a[i], b[i]) << what << " m=" << f->m << " i=" << i;
}
}  // namespace

TEST(BchFastRemainder, EqualsTheByteStepForEveryCode) {
  std::mt19937 rng(12);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    Encoders e(c);
    ASSERT_TRUE(e.plain && e.eight);
    ASSERT_GE(e.ways.size(), 2u);
    size_t L = size_t(e.plain->parity_bytes);
    for (uint64_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31, 63, 100, 1000}) {
      if (len > bch_data_bytes(c)) continue;
      Bytes word = random_bytes(len + L, rng);
      Bytes want(L), p0(L);
      bch_remainder_plain(word.data(), len, word.data() + len, e.plain, want.data());
      bch_parity_plain(e.plain, word.data(), len, p0.data());
      Bytes parity(word.begin() + long(len), word.end());
      for (size_t w = 0; w < e.ways.size(); w++) {
        Bytes got(L), split(L), par(L);
        bch_remainder(word.data(), len, word.data() + len, e.ways[w], got.data());
        ASSERT_EQ(got, want) << "code " << id << " len " << len << " way " << w;
        // The parity bytes need not follow the data in memory.
        bch_remainder(word.data(), len, parity.data(), e.ways[w], split.data());
        ASSERT_EQ(split, want) << "code " << id << " len " << len << " way " << w;
        bch_parity_with(e.ways[w], word.data(), len, par.data());
        ASSERT_EQ(par, p0) << "code " << id << " len " << len << " way " << w;
      }
    }
  }
}

TEST(BchFastRemainder, BlobsAndBatchesMatchTheCodewordEncoder) {
  std::mt19937 rng(13);
  for (int id : {1, 26, 40, 44, 82}) {
    const BchCode *c = bch_code_by_id(id);
    uint64_t k = bch_data_bytes(c), L = (c->parity_bits + 7) / 8;
    uint64_t len = std::min<uint64_t>(3 * k + 17, 200000);
    Bytes data = random_bytes(len, rng);
    Bytes stored(bch_stored_size(len, c));
    ASSERT_EQ(bch_encode_blob(data.data(), len, c, stored.data()), stored.size());
    uint64_t pos = 0;
    for (uint64_t done = 0; done < len;) {
      uint64_t chunk = std::min(k, len - done);
      Bytes cw(chunk + L);
      ASSERT_EQ(bch_encode_codeword(data.data() + done, chunk, c, cw.data()), 0);
      ASSERT_TRUE(std::equal(cw.begin(), cw.end(), stored.begin() + long(pos))) << id;
      pos += chunk + L;
      done += chunk;
    }
    BchJob job = {data.data(), len, 0, c, nullptr, stored.size(), 0, 0, 0};
    Bytes out(stored.size());
    job.output = out.data();
    ASSERT_EQ(bch_encode_batch(&job, 1), 0);
    EXPECT_EQ(out, stored);
    Bytes back(len);
    BchJob dec = {stored.data(), stored.size(), len, c, back.data(), len, 0, 0, 0};
    ASSERT_EQ(bch_decode_batch(&dec, 1), 0);
    EXPECT_EQ(back, data);
  }
}

// Whole chunks are encoded two at a time with their registers interleaved: every code (so every
// register width), an even and an odd number of chunks and a short last one, against the same
// encoder one codeword at a time.
TEST(BchFastRemainder, PairedChunksEqualOneAtATime) {
  std::mt19937 rng(14);
  std::set<int> widths;
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    BchEncoder *enc = bch_encoder_new(c);
    ASSERT_NE(enc, nullptr);
    if (bch_encoder_prepare_clock(enc, BCH_CLOCK_CLMUL16) != 0) {
      bch_encoder_free(enc);
      GTEST_SKIP() << "no carry-less sixteen-byte step on this CPU";
    }
    widths.insert(enc->clmul_words);
    const uint64_t k = bch_data_bytes(c), L = uint64_t(enc->parity_bytes);
    // The largest codes once per width is enough: they cost megabytes each.
    const bool large = k > 70000;
    for (uint64_t len : {2 * k, 3 * k + 17, 4 * k + 1}) {
      if (large && len != 3 * k + 17) continue;
      Bytes data = random_bytes(len, rng);
      Bytes stored(bch_stored_size(len, c)), want;
      ASSERT_EQ(bch_encode_blob_prepared(enc, data.data(), len, stored.data()), stored.size());
      for (uint64_t done = 0; done < len;) {
        uint64_t chunk = std::min(k, len - done);
        Bytes cw(chunk + L);
        ASSERT_EQ(bch_encode_codeword_with(enc, data.data() + done, chunk, cw.data()), 0);
        want.insert(want.end(), cw.begin(), cw.end());
        done += chunk;
      }
      ASSERT_EQ(stored, want) << "code " << id << " len " << len;
    }
    bch_encoder_free(enc);
  }
  EXPECT_EQ(widths.size(), 11u) << "every register width from one word to eleven";
}

TEST(BchFastSyndromes, EqualThePlainOnes) {
  std::mt19937 rng(14);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    const GfTables *f = gf_field(c->m);
    ASSERT_NE(f, nullptr);
    int L = (c->parity_bits + 7) / 8;
    for (int trial = 0; trial < 3; trial++) {
      Bytes R = random_bytes(size_t(L), rng);
      if (c->parity_bits % 8) R.back() &= uint8_t(0xff << (8 - c->parity_bits % 8));
      std::vector<uint32_t> a(2 * c->t), b(2 * c->t);
      bch_syndromes_plain(R.data(), c->m, c->t, c->parity_bits, f, a.data());
      bch_syndromes_from_remainder(R.data(), c->m, c->t, c->parity_bits, f, b.data());
      ASSERT_EQ(a, b) << "code " << id;
      // From the parity difference of a random word with the context's tables, for every
      // field size: the syndromes of its remainder.
      const BchContext *ctx = bch_context(c);
      ASSERT_NE(ctx, nullptr);
      Bytes word = random_bytes(size_t(40 + L), rng);
      uint64_t len = word.size() - L;
      uint8_t rem[96], E[96];
      bch_remainder_plain(word.data(), len, word.data() + len, ctx->enc, rem);
      ASSERT_TRUE(bch_parity_difference(word.data(), len, word.data() + len, ctx->enc, E));
      std::vector<uint32_t> from_r(2 * c->t), from_e(2 * c->t);
      bch_syndromes_plain(rem, c->m, c->t, c->parity_bits, f, from_r.data());
      bch_syndromes_from_difference(E, c->t, c->parity_bits, &ctx->fast, ctx->syndrome_tables,
                                    from_e.data());
      ASSERT_EQ(from_r, from_e) << "code " << id;
      std::vector<uint32_t> la(BCH_LOCATOR_MAX), lb(BCH_LOCATOR_MAX);
      int da = bch_error_locator_plain(a.data(), c->t, f->poly, c->m, la.data());
      int db = bch_error_locator(a.data(), c->t, f->poly, c->m, lb.data());
      ASSERT_EQ(da, db) << "code " << id;
      ASSERT_EQ(la, lb) << "code " << id;
    }
  }
}

TEST(BchFastRootSearch, SplittingLocators) {
  std::mt19937_64 rng(15);
  for (int m = 7; m <= 22; m++) {
    const GfTables *f = gf_field(m);
    ASSERT_NE(f, nullptr);
    for (int deg : {1, 2, 3, 4, 5, 8, 13, 16, 31, 32}) {
      uint64_t N = std::min<uint64_t>(f->n, 4 * uint64_t(m) * deg + rng() % 3000);
      if (m > 16) N = std::min<uint64_t>(N, 4 * uint64_t(m) * 32 + 200);
      for (int trial = 0; trial < 2; trial++) {
        // Error exponents mostly inside the word, some beyond it (outside the shortened code).
        std::set<uint64_t> exps;
        while (int(exps.size()) < deg) exps.insert(trial == 0 ? rng() % N : rng() % f->n);
        std::vector<uint32_t> lam = locator_of({exps.begin(), exps.end()}, f);
        expect_same_roots(lam.data(), deg, N, f, "split");
      }
    }
  }
}

TEST(BchFastRootSearch, AwkwardLocators) {
  std::mt19937_64 rng(16);
  for (int m : {7, 10, 13, 16, 17, 22}) {
    const GfTables *f = gf_field(m);
    ASSERT_NE(f, nullptr);
    uint64_t N = std::min<uint64_t>(f->n, 3000);
    for (int trial = 0; trial < 40; trial++) {
      int L_err = 1 + int(rng() % 32);
      std::vector<uint32_t> lam(BCH_LOCATOR_MAX, 0);
      switch (trial % 4) {
        case 0:  // random coefficients: usually few roots in the field
          for (int k = 0; k <= L_err; k++) lam[k] = uint32_t(rng() % (f->n + 1));
          break;
        case 1: {  // a repeated root and a root at zero (Λ0 = 0), top coefficients zero
          int half = std::max(1, L_err / 3);
          std::vector<uint64_t> exps;
          for (int i = 0; i < half; i++) exps.push_back(rng() % N);
          std::vector<uint32_t> base = locator_of(exps, f);
          std::vector<uint32_t> sq(BCH_LOCATOR_MAX, 0);
          for (int i = 0; 2 * i + 1 < BCH_LOCATOR_MAX && i <= half; i++)
            sq[2 * i + 1] = gf_mul_bits(base[i], base[i], f->poly, m);
          lam = sq;
          L_err = std::min(32, 2 * half + 1 + int(rng() % 3));
          break;
        }
        case 2: {  // splitting locator times an irreducible-looking random factor
          std::vector<uint64_t> exps;
          for (int i = 0; i < L_err / 2; i++) exps.push_back(rng() % N);
          lam = locator_of(exps, f);
          for (int k = int(exps.size()) + 1; k <= L_err; k++) lam[k] = uint32_t(rng() % f->n + 1);
          break;
        }
        default:  // a nonzero constant and the zero polynomial
          lam[0] = trial % 8 == 3 ? 0 : 5;
          break;
      }
      expect_same_roots(lam.data(), L_err, N, f, "awkward");
    }
  }
}

// Degrees 3 and 4, which the root finder solves as affine polynomials: random ones (mostly with
// few roots in the field), ones with repeated roots, and ones that split; every field point is
// a position here, so every root counts.
TEST(BchFastRootSearch, CubicsAndQuartics) {
  std::mt19937_64 rng(21);
  for (int m : {7, 8, 10, 13, 16}) {
    const GfTables *f = gf_field(m);
    ASSERT_NE(f, nullptr);
    uint64_t N = f->n;
    for (int deg : {3, 4}) {
      for (int trial = 0; trial < (m > 10 ? 40 : 300); trial++) {
        std::vector<uint32_t> lam(BCH_LOCATOR_MAX, 0);
        if (trial % 3 == 0) {
          for (int k = 0; k <= deg; k++) lam[k] = uint32_t(1 + rng() % f->n);
          if (trial % 2) lam[deg - 1] = 0;  // no x³ (or x²) term
        } else {
          std::vector<uint64_t> exps;
          for (int i = 0; i < deg; i++)
            exps.push_back(trial % 3 == 1 && i > 0 ? exps[0] + (rng() % 2) : rng() % N);
          lam = locator_of(exps, f);
        }
        expect_same_roots(lam.data(), deg, N, f, "small");
      }
    }
  }
}

// Whole codewords: the fast decoder and the plain one agree on result, count and data, also
// beyond t errors.
TEST(BchFastDecode, EqualsThePlainDecoder) {
  std::mt19937 rng(17);
  std::mt19937_64 rng64(18);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    Encoders e(c);
    uint64_t len = std::min<uint64_t>(bch_data_bytes(c), c->m > 16 ? 300 : 2000);
    Bytes data = random_bytes(len, rng);
    Bytes cw(len + (c->parity_bits + 7) / 8);
    ASSERT_EQ(bch_encode_codeword(data.data(), len, c, cw.data()), 0);
    uint64_t N = 8 * len + c->parity_bits;
    for (int errors : {int(c->t), int(c->t) + 1, int(c->t) + 3}) {
      Bytes bad = cw;
      std::set<uint64_t> pos;
      while (int(pos.size()) < errors) pos.insert(rng64() % N);
      for (uint64_t p : pos) bad[p / 8] ^= uint8_t(0x80u >> (p % 8));
      Bytes o1(len, 1), o2(len, 1);
      int c1 = -5, c2 = -5;
      int r1 = bch_decode_codeword_plain(e.plain, bad.data(), bad.size(), len, o1.data(), &c1);
      int r2 = bch_decode_codeword_with(e.eight, bad.data(), bad.size(), len, o2.data(), &c2);
      ASSERT_EQ(r1, r2) << "code " << id << " errors " << errors;
      ASSERT_EQ(c1, c2) << "code " << id << " errors " << errors;
      ASSERT_EQ(o1, o2) << "code " << id << " errors " << errors;
      // The shared context's path, behind the per-codeword function, gives the same.
      Bytes o3(len, 1);
      int c3 = -5;
      int r3 = bch_decode_codeword(bad.data(), bad.size(), len, c, o3.data(), &c3);
      ASSERT_EQ(r1, r3) << "code " << id << " errors " << errors;
      ASSERT_EQ(c1, c3) << "code " << id << " errors " << errors;
      ASSERT_EQ(o1, o3) << "code " << id << " errors " << errors;
      if (errors == c->t) {
        ASSERT_EQ(o2, data);
      }
    }
  }
}

// Table products (every field) against the untabled twin and shift and add, and the decoding
// steps built on them: both ways give the same syndromes and the same roots.
TEST(BchFastProducts, TablesEqualTheUntabledTwinForEveryField) {
  std::mt19937_64 rng(19);
  for (int m = 7; m <= 22; m++) {
    const GfTables *f = gf_field(m);
    ASSERT_NE(f, nullptr);
    GfFast tab, un;
    gf_fast_init(&tab, f);
    gf_fast_init_untabled(&un, f);
    ASSERT_TRUE(tab.tables);
    ASSERT_FALSE(un.tables);
    std::vector<uint32_t> vals = {0, 1, 2, f->n, f->n - 1, f->exp[m]};
    for (int i = 0; i < 300; i++) vals.push_back(uint32_t(rng() % (f->n + 1)));
    for (size_t i = 0; i < vals.size(); i++) {
      uint32_t a = vals[i], b = vals[(i * 7 + 3) % vals.size()];
      uint32_t want = gf_mul_bits(a, b, f->poly, m);
      ASSERT_EQ(gf_fast_mul(a, b, &tab), want) << "m=" << m << " a=" << a << " b=" << b;
      ASSERT_EQ(gf_fast_mul(a, b, &un), want) << "m=" << m << " a=" << a << " b=" << b;
      if (a) {
        ASSERT_EQ(gf_mul_bits(a, gf_fast_inv(a, &tab), f->poly, m), 1u) << "m=" << m;
      }
    }
    for (int deg : {2, 3, 9, 32}) {
      std::set<uint64_t> exps;
      while (int(exps.size()) < deg) exps.insert(rng() % f->n);
      std::vector<uint32_t> lam = locator_of({exps.begin(), exps.end()}, f);
      uint32_t r1[BCH_LOCATOR_MAX], r2[BCH_LOCATOR_MAX];
      int n1 = gf_poly_roots(lam.data(), deg, &tab, r1);
      int n2 = gf_poly_roots(lam.data(), deg, &un, r2);
      ASSERT_EQ(n1, deg) << "m=" << m;
      ASSERT_EQ(n2, deg) << "m=" << m;
      std::sort(r1, r1 + n1);
      std::sort(r2, r2 + n2);
      ASSERT_TRUE(std::equal(r1, r1 + n1, r2)) << "m=" << m << " deg=" << deg;
    }
    // A square (x + r)² and a quadratic without roots, solved in the log domain with tables.
    for (uint32_t c1 : {0u, 1u}) {
      uint32_t quad[3] = {f->exp[5], c1, f->exp[2]}, r1[2], r2[2];
      int n1 = gf_poly_roots(quad, 2, &tab, r1), n2 = gf_poly_roots(quad, 2, &un, r2);
      ASSERT_EQ(n1, n2) << "m=" << m;
      ASSERT_TRUE(std::equal(r1, r1 + n1, r2)) << "m=" << m;
    }
    const BchCode *c = nullptr;  // the strongest code of the field
    for (int col = 5; col >= 0 && !c; col--) c = bch_code_by_id(BchCodeGrid[m - 7][col]);
    ASSERT_NE(c, nullptr);
    int L = (c->parity_bits + 7) / 8;
    std::mt19937 brng{uint32_t(m)};
    Bytes R = random_bytes(size_t(L), brng);
    if (c->parity_bits % 8) R.back() &= uint8_t(0xff << (8 - c->parity_bits % 8));
    std::vector<uint32_t> s1(2 * c->t), s2(2 * c->t);
    bch_syndromes_from_remainder_fast(R.data(), c->t, c->parity_bits, &tab, s1.data());
    bch_syndromes_from_remainder_fast(R.data(), c->t, c->parity_bits, &un, s2.data());
    ASSERT_EQ(s1, s2) << "m=" << m;
  }
}

// Berlekamp–Massey with its degree bounds against the one that visits every coefficient, on
// arbitrary syndromes (not those of a binary word): discrepancies vanish at odd places, degrees
// run past t and past the 32 coefficients kept.
TEST(BchFastLocator, EqualsThePlainOneOnArbitrarySyndromes) {
  std::mt19937_64 rng(20);
  for (int m : {7, 11, 13, 16, 17, 22}) {
    const GfTables *f = gf_field(m);
    ASSERT_NE(f, nullptr);
    for (int t : {1, 2, 4, 8, 16, 32}) {
      for (int trial = 0; trial < 40; trial++) {
        std::vector<uint32_t> S(2 * t);
        for (auto &s : S) s = trial % 3 == 0 && rng() % 3 == 0 ? 0 : uint32_t(rng() % (f->n + 1));
        std::vector<uint32_t> la(BCH_LOCATOR_MAX, 7), lb(BCH_LOCATOR_MAX, 7);
        int da = bch_error_locator_plain(S.data(), t, f->poly, m, la.data());
        int db = bch_error_locator(S.data(), t, f->poly, m, lb.data());
        ASSERT_EQ(da, db) << "m=" << m << " t=" << t << " trial " << trial;
        ASSERT_EQ(la, lb) << "m=" << m << " t=" << t << " trial " << trial;
      }
    }
  }
}

// The one-word parity difference of the short codes against the byte form, every way of
// clocking, lengths around the eight- and sixteen-byte steps.
TEST(BchFastRemainder, OneWordDifferenceEqualsTheByteForm) {
  std::mt19937 rng(21);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    if (c->parity_bits > 64) continue;
    Encoders e(c);
    size_t L = size_t(e.plain->parity_bytes);
    for (uint64_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31, 40}) {
      if (len > bch_data_bytes(c)) continue;
      Bytes word = random_bytes(len + L, rng);
      for (bool clean : {false, true}) {
        if (clean) word = encode(Bytes(word.begin(), word.begin() + long(len)), c);
        uint8_t E[96];
        bool any = bch_parity_difference(word.data(), len, word.data() + len, e.plain, E);
        uint64_t want = 0;
        for (size_t i = 0; i < L; i++) want |= uint64_t(E[i]) << (56 - 8 * i);
        ASSERT_EQ(any, want != 0) << "code " << id;
        ASSERT_EQ(clean, want == 0) << "code " << id << " len " << len;
        for (BchEncoder *w : e.ways)
          ASSERT_EQ(bch_parity_difference_word(w, word.data(), len, word.data() + len), want)
              << "code " << id << " len " << len << " clock " << w->clock_step;
        ASSERT_EQ(bch_parity_difference_word(e.plain, word.data(), len, word.data() + len), want);
      }
    }
  }
}

// The short codes' path (one-word difference; closed-form locator and roots for t <= 2) against
// the plain decoder: every pattern size up to t + 3 errors, in data and parity bits, on short,
// one-byte and empty words; results, counts and bytes alike.
TEST(BchFastDecode, ShortCodesEqualThePlainDecoder) {
  std::mt19937 rng(22);
  std::mt19937_64 rng64(23);
  for (int id = 1; id <= BCH_CODE_COUNT; id++) {
    const BchCode *c = bch_code_by_id(id);
    if (c->parity_bits > 64) continue;
    Encoders e(c);
    uint64_t full = bch_data_bytes(c);
    for (uint64_t len : {full, std::min<uint64_t>(full, 5), uint64_t(1), uint64_t(0)}) {
      Bytes cw = encode(random_bytes(len, rng), c);
      uint64_t N = N_of(len, c);
      // The plain Chien search visits every position: fewer trials on the long words.
      int trials = len == full ? 3 * (c->t + 4) : 60;
      for (int trial = 0; trial < trials; trial++) {
        int errors = trial % (c->t + 4);
        if (uint64_t(errors) > N) continue;
        Bytes bad = cw;
        for (uint64_t p : random_positions(errors, N, rng64)) flip(bad, p);
        Bytes o1(len + 1, 1), o2(len + 1, 1);
        int c1 = -5, c2 = -5;
        int r1 = bch_decode_codeword_plain(e.plain, bad.data(), bad.size(), len, o1.data(), &c1);
        int r2 = bch_decode_codeword(bad.data(), bad.size(), len, c, o2.data(), &c2);
        ASSERT_EQ(r1, r2) << "code " << id << " len " << len << " errors " << errors;
        ASSERT_EQ(c1, c2) << "code " << id << " len " << len << " errors " << errors;
        ASSERT_EQ(o1, o2) << "code " << id << " len " << len << " errors " << errors;
        if (errors <= c->t) {
          ASSERT_EQ(r2, 0) << "code " << id << " errors " << errors;
        }
      }
      // Three errors whose points α^(N−1−p) sum to zero leave S1 = 0, which random patterns
      // almost never reach: the locator then has no degree below 3.
      const GfTables *f = gf_field(c->m);
      for (int trial = 0; trial < 20 && N > 2; trial++) {
        std::vector<uint64_t> two = random_positions(2, N, rng64);
        uint32_t X = f->exp[N - 1 - two[0]] ^ f->exp[N - 1 - two[1]];
        uint64_t e3 = f->log[X];
        if (e3 >= N) continue;
        Bytes bad = cw;
        for (uint64_t p : {two[0], two[1], N - 1 - e3}) flip(bad, p);
        Bytes o1(len + 1, 1), o2(len + 1, 1);
        int c1 = -5, c2 = -5;
        int r1 = bch_decode_codeword_plain(e.plain, bad.data(), bad.size(), len, o1.data(), &c1);
        int r2 = bch_decode_codeword(bad.data(), bad.size(), len, c, o2.data(), &c2);
        ASSERT_EQ(r1, r2) << "code " << id << " len " << len << " S1 = 0";
        ASSERT_EQ(c1, c2) << "code " << id << " len " << len << " S1 = 0";
        ASSERT_EQ(o1, o2) << "code " << id << " len " << len << " S1 = 0";
      }
    }
  }
}
