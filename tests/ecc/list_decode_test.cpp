// Suspect-position list decoding: single and pair searches on words beyond the normal decoder,
// their counters and time limits, suspect suggestion, syndromes and the forced-flip attempt.
#include "ecc/list_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ecc/candidates.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "ecc/ecc_test_util.h"

namespace {
Bytes slot(const Bytes &out, int i, uint64_t len) {
  return Bytes(out.begin() + long(i * len), out.begin() + long((i + 1) * len));
}

int count_slot(const Bytes &out, int count, uint64_t len, const Bytes &want) {
  int c = 0;
  for (int i = 0; i < count; i++) c += slot(out, i, len) == want;
  return c;
}

void expect_distinct(const Bytes &out, int count, uint64_t len) {
  for (int i = 0; i < count; i++)
    for (int j = i + 1; j < count; j++) EXPECT_NE(slot(out, i, len), slot(out, j, len));
}

bool decodes(const Bytes &w, uint64_t len, const BchCode *code) {
  Bytes dec(len ? len : 1);
  return bch_decode_codeword(w.data(), w.size(), len, code, dec.data(), nullptr) == 0;
}

// A codeword of random data with `errors` random wrong bits that the normal decoder rejects.
struct Damaged {
  Bytes data, word;
  std::vector<uint64_t> errors;
};
Damaged make_damaged(const BchCode *code, uint64_t len, int errors, std::mt19937 &rng) {
  for (;;) {
    Damaged d{random_bytes(len, rng), {}, random_positions(errors, N_of(len, code), rng)};
    d.word = encode(d.data, code);
    for (uint64_t p : d.errors) flip(d.word, p);
    if (!decodes(d.word, len, code)) return d;
  }
}

bool status_zero(const ListDecodeStatus &s) {
  return s.attempts == 0 && s.root_searches == 0 && s.verified == 0 && s.results == 0 &&
         s.timed_out == 0;
}

void expect_consistent(const ListDecodeStatus &s, int rc) {
  EXPECT_EQ(s.results, rc);
  EXPECT_LE(s.root_searches, s.attempts);
  EXPECT_LE(s.verified, s.root_searches);
  EXPECT_LE(s.results, s.verified);
}

struct Case {
  int m, t;
  uint64_t len;
};
const Case kCases[] = {{7, 2, 6}, {9, 4, 10}, {11, 8, 12}, {13, 8, 16}, {17, 4, 4}, {20, 2, 3}};

TEST(ListDecodeSingle, RecoversTPlusOneErrors) {
  std::mt19937 rng(41);
  for (const Case &c : kCases) {
    const BchCode *code = code_mt(c.m, c.t);
    const uint64_t N = N_of(c.len, code);
    Damaged d = make_damaged(code, c.len, c.t + 1, rng);
    Bytes out(64 * c.len);
    ListDecodeStatus st;
    int rc = bch_list_decode_single(d.word.data(), d.word.size(), c.len, code, out.data(), 64,
                                    nullptr, 0, &st, -1.0);
    SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t);
    expect_consistent(st, rc);
    expect_distinct(out, rc, c.len);
    EXPECT_EQ(st.timed_out, 0);
    if (rc == 64) continue;  // cap reached before the scan ended
    EXPECT_EQ(count_slot(out, rc, c.len, d.data), 1);
    EXPECT_EQ(st.attempts, int(N));
    // Each of the t + 1 wrong bits leads to the transmitted data.
    EXPECT_GE(st.verified, c.t + 1);
  }
}

TEST(ListDecodePairs, RecoversTPlusTwoErrorsWithOneSuspectRight) {
  std::mt19937 rng(42);
  for (const Case &c : kCases) {
    const BchCode *code = code_mt(c.m, c.t);
    const uint64_t N = N_of(c.len, code);
    Damaged d = make_damaged(code, c.len, c.t + 2, rng);
    // Two decoys around the one right suspect, and one out of range.
    uint64_t right = d.errors[1];
    std::vector<uint64_t> suspects = {(right + 3) % N, N + 7, right, (right + 11) % N};
    if (std::count(d.errors.begin(), d.errors.end(), suspects[0]) ||
        std::count(d.errors.begin(), d.errors.end(), suspects[3]))
      suspects = {N + 7, right};
    Bytes out(64 * c.len);
    ListDecodeStatus st;
    int rc = bch_list_decode_pairs(d.word.data(), d.word.size(), c.len, code, out.data(), 64,
                                   suspects.data(), int32_t(suspects.size()), &st, -1.0);
    SCOPED_TRACE(testing::Message() << "m " << c.m << " t " << c.t);
    expect_consistent(st, rc);
    expect_distinct(out, rc, c.len);
    if (rc == 64) continue;
    EXPECT_EQ(count_slot(out, rc, c.len, d.data), 1);
  }
}

// Without suspects the anchors are 0..127 and each pair of two of them is tried once.
TEST(ListDecodePairs, TriesEveryPairOfLowPositionsOnce) {
  std::mt19937 rng(43);
  for (const Case &c : {Case{9, 4, 8}, Case{10, 8, 8}}) {
    const BchCode *code = code_mt(c.m, c.t);
    const int64_t N = int64_t(N_of(c.len, code));
    Damaged d = make_damaged(code, c.len, c.t + 3, rng);
    Bytes out(64 * c.len);
    ListDecodeStatus st;
    int rc = bch_list_decode_pairs(d.word.data(), d.word.size(), c.len, code, out.data(), 64,
                                   nullptr, 0, &st, -1.0);
    expect_consistent(st, rc);
    ASSERT_LT(rc, 64);
    const int64_t A = std::min<int64_t>(N, 128);
    // Anchor a pairs with every q except itself and the anchors below it.
    EXPECT_EQ(st.attempts, A * (N - 1) - A * (A - 1) / 2) << "N " << N;
  }
}

// With 128 or more in-range suspects nothing is filled in: the anchors are the first 128
// suspects, and only suspects below an anchor are skipped in its pass.
TEST(ListDecodePairs, ManySuspectsLeaveNoFill) {
  std::mt19937 rng(52);
  const BchCode *code = code_mt(9, 4);
  const uint64_t len = 16, N = N_of(len, code);
  Damaged d = make_damaged(code, len, 7, rng);
  std::vector<uint64_t> suspects;
  for (uint64_t p = N - 1; suspects.size() < 130; p -= 1) suspects.push_back(p);  // high first
  suspects.insert(suspects.begin() + 3, N + 1);
  std::set<uint64_t> in_list(suspects.begin(), suspects.end());
  int64_t expect = 130 * 129 / 2;
  for (int i = 0, anchors = 0; anchors < 128; i++) {
    uint64_t a = suspects[size_t(i)];
    if (a >= N) continue;
    anchors++;
    for (uint64_t q = 0; q < N; q++) expect += q != a && !(q < a && in_list.count(q));
  }
  Bytes out(64 * len);
  ListDecodeStatus st;
  int rc = bch_list_decode_pairs(d.word.data(), d.word.size(), len, code, out.data(), 64,
                                 suspects.data(), int32_t(suspects.size()), &st, -1.0);
  expect_consistent(st, rc);
  ASSERT_LT(rc, 64);
  EXPECT_EQ(st.attempts, expect);
}

TEST(ListDecode, CountersWithSuspects) {
  std::mt19937 rng(44);
  const BchCode *code = code_mt(9, 4);
  const uint64_t len = 10, N = N_of(len, code);
  Damaged d = make_damaged(code, len, 5, rng);
  const uint64_t s = d.errors[2];
  // Out of range entries are ignored, the repeat is tried twice and its second success dropped.
  std::vector<uint64_t> suspects = {N, s, UINT64_MAX, s};
  Bytes out(64 * len);
  ListDecodeStatus st;
  int rc = bch_list_decode_single(d.word.data(), d.word.size(), len, code, out.data(), 64,
                                  suspects.data(), 4, &st, -1.0);
  expect_consistent(st, rc);
  ASSERT_LT(rc, 64);
  EXPECT_EQ(st.attempts, int(2 + N - 1));
  EXPECT_EQ(slot(out, 0, len), d.data);
  EXPECT_EQ(count_slot(out, rc, len, d.data), 1);
  EXPECT_GE(st.verified, 5);

  // A pair of a suspect with itself cancels out: that attempt is the normal decoding, which
  // fails. With the limit already passed, that pair is all the search does.
  std::vector<uint64_t> twice = {s, s};
  rc = bch_list_decode_pairs(d.word.data(), d.word.size(), len, code, out.data(), 64,
                             twice.data(), 2, &st, 0.0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(st.attempts, 1);
  EXPECT_EQ(st.verified, 0);
  EXPECT_EQ(st.timed_out, 1);
}

// root_searches counts exactly the attempts whose locator has degree <= t and, from degree 2,
// distinct roots in the whole field; checked by brute force over GF(2^m).
TEST(ListDecode, SplittingTestAdmitsExactlyLocatorsWithDistinctRoots) {
  std::mt19937 rng(45);
  for (const Case &c : {Case{7, 2, 10}, Case{9, 4, 8}}) {
    const BchCode *code = code_mt(c.m, c.t);
    const uint64_t N = N_of(c.len, code);
    Damaged d = make_damaged(code, c.len, c.t + 1, rng);
    GfTables *field = gf_field(c.m);
    ASSERT_NE(field, nullptr);
    int expect = 0;
    for (uint64_t q = 0; q < N; q++) {
      Bytes w = d.word;
      flip(w, q);
      uint32_t S[64], lambda[BCH_LOCATOR_MAX];
      int rc = bch_compute_syndromes(w.data(), w.size(), c.len, code, S);
      ASSERT_GE(rc, 0);
      if (rc == 1) std::fill(S, S + 2 * c.t, 0u);
      int L = bch_error_locator(S, c.t, field->poly, c.m, lambda);
      if (L > c.t) continue;
      if (L <= 1) {
        expect++;
        continue;
      }
      int roots = 0;
      for (uint32_t x = 1; x <= field->n; x++) {
        uint32_t v = 0, xp = 1;
        for (int i = 0; i <= L; i++) {
          v ^= gf_mul(lambda[i], xp, field);
          xp = gf_mul(xp, x, field);
        }
        roots += v == 0;
      }
      expect += roots == L;
    }
    Bytes out(64 * c.len);
    ListDecodeStatus st;
    int rc = bch_list_decode_single(d.word.data(), d.word.size(), c.len, code, out.data(), 64,
                                    nullptr, 0, &st, -1.0);
    ASSERT_LT(rc, 64);
    EXPECT_EQ(st.attempts, int(N));
    EXPECT_EQ(st.root_searches, expect) << "m " << c.m;
    EXPECT_LT(st.root_searches, st.attempts);
  }
}

TEST(ListDecode, TimeLimit) {
  std::mt19937 rng(46);
  const BchCode *code = code_mt(9, 4);
  const uint64_t len = 24, N = N_of(len, code);
  Damaged d = make_damaged(code, len, 6, rng);
  Bytes out(64 * len);
  ListDecodeStatus st;
  const double past = 0.0;  // every reading of the monotonic clock is later
  auto single = [&](const std::vector<uint64_t> &s, double deadline) {
    return bch_list_decode_single(d.word.data(), d.word.size(), len, code, out.data(), 64,
                                  s.data(), int32_t(s.size()), &st, deadline);
  };
  auto pairs = [&](const std::vector<uint64_t> &s, double deadline) {
    return bch_list_decode_pairs(d.word.data(), d.word.size(), len, code, out.data(), 64,
                                 s.data(), int32_t(s.size()), &st, deadline);
  };
  struct Step {
    bool pair;
    std::vector<uint64_t> suspects;
    int attempts;
  };
  const Step steps[] = {
      {false, {}, 1},             // position 0, then the test at q = 0
      {false, {N + 1, 77, 5}, 1}, // the first in-range suspect
      {true, {N + 1, 77, 5}, 1},  // the first suspect pair
      {true, {77}, 0},            // anchor 77 meets anchored position 0 first
      {true, {}, 0},              // anchor 0 meets itself first
  };
  for (const Step &s : steps) {
    int rc = s.pair ? pairs(s.suspects, past) : single(s.suspects, past);
    EXPECT_EQ(st.attempts, s.attempts) << (s.pair ? "pairs " : "single ") << s.suspects.size();
    EXPECT_EQ(st.timed_out, 1);
    expect_consistent(st, rc);
  }
  // No limit, or one far ahead: everything is tried and nothing times out.
  for (double deadline : {-1.0, -1e300, monotonic_seconds() + 3600}) {
    int rc = single({}, deadline);
    EXPECT_EQ(st.timed_out, 0);
    if (rc < 64) {
      EXPECT_EQ(st.attempts, int(N));
    }
  }
}

// Code (8, 1) is shortened by 7 positions: a word with two errors is usually beyond the decoder,
// and nearly every single flip gives some other codeword, so the searches fill their slots.
TEST(ListDecode, ResultCap) {
  std::mt19937 rng(47);
  const BchCode *code = code_mt(8, 1);
  const uint64_t len = bch_data_bytes(code);
  Damaged d = make_damaged(code, len, 2, rng);
  for (bool pair : {false, true}) {
    auto run = [&](Bytes &out, int32_t max, ListDecodeStatus *st) {
      return pair ? bch_list_decode_pairs(d.word.data(), d.word.size(), len, code, out.data(),
                                          max, nullptr, 0, st, -1.0)
                  : bch_list_decode_single(d.word.data(), d.word.size(), len, code, out.data(),
                                           max, nullptr, 0, st, -1.0);
    };
    ListDecodeStatus st;
    Bytes out64(64 * len);  // exactly the 64 slots a call may use
    int rc = run(out64, 100, &st);
    EXPECT_EQ(rc, 64);
    EXPECT_EQ(st.results, 64);
    expect_distinct(out64, 64, len);
    Bytes out1(len);
    EXPECT_EQ(run(out1, 1, &st), 1);
    EXPECT_EQ(out1, slot(out64, 0, len));
    EXPECT_EQ(st.results, 1);
    st.attempts = 99;
    EXPECT_EQ(run(out1, 0, &st), 0);
    EXPECT_TRUE(status_zero(st));
    EXPECT_EQ(run(out1, -5, nullptr), 0);
  }
}

TEST(ListDecode, NothingToDoAndBadInput) {
  std::mt19937 rng(48);
  const BchCode *code = code_mt(10, 4);
  const uint64_t len = 12;
  Bytes data = random_bytes(len, rng);
  Bytes clean = encode(data, code), fixable = clean;
  for (uint64_t p : {3u, 50u, 100u, 120u}) flip(fixable, p);
  Bytes damaged = make_damaged(code, len, 5, rng).word;
  uint64_t suspects[] = {1, 2};
  for (bool pair : {false, true}) {
    auto run = [&](const uint8_t *w, uint64_t size, uint64_t n, const BchCode *c, uint8_t *out,
                   ListDecodeStatus *st) {
      return pair ? bch_list_decode_pairs(w, size, n, c, out, 64, suspects, 2, st, -1.0)
                  : bch_list_decode_single(w, size, n, c, out, 64, suspects, 2, st, -1.0);
    };
    Bytes out(64 * len, 0xee);
    ListDecodeStatus st;
    for (const Bytes *w : {&clean, &fixable}) {
      st = ListDecodeStatus{5, 5, 5, 5, 5};
      EXPECT_EQ(run(w->data(), w->size(), len, code, out.data(), &st), 0);
      EXPECT_TRUE(status_zero(st));
      EXPECT_EQ(out, Bytes(64 * len, 0xee));
    }
    st = ListDecodeStatus{5, 5, 5, 5, 5};
    EXPECT_EQ(run(nullptr, damaged.size(), len, code, out.data(), &st), -1);
    EXPECT_TRUE(status_zero(st));
    st = ListDecodeStatus{5, 5, 5, 5, 5};
    EXPECT_EQ(run(damaged.data(), damaged.size(), len, nullptr, out.data(), &st), -1);
    EXPECT_TRUE(status_zero(st));
    EXPECT_EQ(run(damaged.data(), damaged.size(), len, code, nullptr, &st), -1);
    EXPECT_EQ(run(damaged.data(), damaged.size() - 1, len, code, out.data(), &st), -1);
    EXPECT_EQ(run(damaged.data(), damaged.size() + 1, len, code, out.data(), nullptr), -1);
    Bytes before = damaged;
    run(damaged.data(), damaged.size(), len, code, out.data(), &st);
    EXPECT_EQ(damaged, before);  // the received word is never modified
  }
}

// No data bytes: a word of parity only; every result is empty, so there is at most one.
TEST(ListDecode, EmptyData) {
  const BchCode *code = code_mt(8, 2);
  Bytes zero(2 + 0, 0);
  ASSERT_EQ(zero.size(), bch_codeword_size(0, code));
  std::mt19937 rng(49);
  int tried = 0;
  for (int rep = 0; rep < 20; rep++) {
    Bytes w = zero;
    for (uint64_t p : random_positions(3 + int(rng() % 4), N_of(0, code), rng)) flip(w, p);
    if (decodes(w, 0, code)) continue;
    tried++;
    uint8_t room[1];
    ListDecodeStatus st;
    int rc = bch_list_decode_single(w.data(), w.size(), 0, code, room, 64, nullptr, 0, &st, -1.0);
    EXPECT_GE(rc, 0);
    EXPECT_LE(rc, 1);
    rc = bch_list_decode_pairs(w.data(), w.size(), 0, code, room, 64, nullptr, 0, &st, -1.0);
    EXPECT_GE(rc, 0);
    EXPECT_LE(rc, 1);
  }
  EXPECT_GT(tried, 0);
}

TEST(DecodeWithFlips, ForcedFlipsAndRoots) {
  std::mt19937 rng(50);
  const BchCode *code = code_mt(9, 4);
  const uint64_t len = 10;
  Bytes data = random_bytes(len, rng);
  Bytes cw = encode(data, code);
  BchEncoder *enc = bch_encoder_new(code);
  ASSERT_NE(enc, nullptr);
  GfTables *field = gf_field(code->m);
  ASSERT_NE(field, nullptr);
  Bytes result(len);
  auto attempt = [&](const Bytes &w, std::vector<uint64_t> flips, ListDecodeStatus *st) {
    Bytes flipped = w;
    for (uint64_t p : flips) flip(flipped, p);
    uint32_t S[64] = {0};
    EXPECT_GE(bch_compute_syndromes(flipped.data(), flipped.size(), len, code, S), 0);
    return bch_decode_with_flips(S, w.data(), w.size(), len, code, flips.data(),
                                 int(flips.size()), field, enc, result.data(), st);
  };
  // Flipping the only wrong bit leaves a locator of degree 0, which still counts as searched.
  Bytes one = cw;
  flip(one, 33);
  ListDecodeStatus st{};
  EXPECT_EQ(attempt(one, {33}, &st), 1);
  EXPECT_EQ(result, data);
  EXPECT_EQ(st.attempts, 1);
  EXPECT_EQ(st.root_searches, 1);
  EXPECT_EQ(st.verified, 1);
  // A forced flip of a right bit is found again as a root and so flipped back.
  st = {};
  EXPECT_EQ(attempt(one, {70}, &st), 1);
  EXPECT_EQ(result, data);
  st = {};
  EXPECT_EQ(attempt(one, {70, 2}, &st), 1);
  EXPECT_EQ(result, data);
  // Two forced flips of wrong bits of a word with t + 2 errors.
  Bytes six = cw;
  for (uint64_t p : {1u, 9u, 40u, 41u, 77u, 100u}) flip(six, p);
  st = {};
  EXPECT_EQ(attempt(six, {41, 100}, &st), 1);
  EXPECT_EQ(result, data);
  EXPECT_EQ(st.verified, 1);
  // A flip outside the word is refused before any work.
  st = {};
  uint32_t S[64] = {0};
  uint64_t outside[] = {N_of(len, code)};
  EXPECT_EQ(bch_decode_with_flips(S, one.data(), one.size(), len, code, outside, 1, field, enc,
                                  result.data(), &st),
            0);
  EXPECT_EQ(st.attempts, 0);
  bch_encoder_free(enc);
}

TEST(SuggestSuspects, LocatedPositionsThenNeighbours) {
  std::mt19937 rng(51);
  const BchCode *code = code_mt(10, 4);
  const uint64_t len = 16, N = N_of(len, code);
  Bytes cw = encode(random_bytes(len, rng), code);
  Bytes w = cw;
  // Correctable errors: the trial correction is clean, so the suggestion is the errors, then
  // their neighbours without repeats or positions outside the word.
  for (uint64_t p : std::vector<uint64_t>{0, 40, 41, N - 1}) flip(w, p);
  uint64_t pos[64];
  int c = bch_suggest_suspects(w.data(), w.size(), len, code, pos, 64);
  std::vector<uint64_t> want = {0, 40, 41, N - 1, 1, 39, 42, N - 2};
  EXPECT_EQ(std::vector<uint64_t>(pos, pos + c), want);
  EXPECT_EQ(bch_suggest_suspects(w.data(), w.size(), len, code, pos, 5), 5);
  EXPECT_EQ(pos[4], 1u);
  EXPECT_EQ(bch_suggest_suspects(w.data(), w.size(), len, code, pos, 1), 1);
  EXPECT_EQ(pos[0], 0u);

  // Beyond the decoder: distinct, in range, the first located position first.
  Damaged d = make_damaged(code, len, 7, rng);
  uint64_t located[BCH_POSITIONS_MAX];
  int c1 = bch_locate_errors(d.word.data(), d.word.size(), len, code, located);
  c = bch_suggest_suspects(d.word.data(), d.word.size(), len, code, pos, 64);
  if (c1 > 0) {
    ASSERT_GE(c, 1);
    EXPECT_EQ(pos[0], located[0]);
  } else {
    EXPECT_EQ(c, 0);
  }
  std::set<uint64_t> seen(pos, pos + c);
  EXPECT_EQ(int(seen.size()), c);
  for (int i = 0; i < c; i++) EXPECT_LT(pos[i], N);

  EXPECT_EQ(bch_suggest_suspects(cw.data(), cw.size(), len, code, pos, 64), 0);
  EXPECT_EQ(bch_suggest_suspects(w.data(), w.size(), len, code, pos, 0), 0);
  EXPECT_EQ(bch_suggest_suspects(w.data(), w.size(), len, code, nullptr, 64), 0);
  EXPECT_EQ(bch_suggest_suspects(w.data(), w.size(), len, nullptr, pos, 64), 0);
  EXPECT_EQ(bch_suggest_suspects(nullptr, w.size(), len, code, pos, 64), 0);
  EXPECT_EQ(bch_suggest_suspects(w.data(), w.size() + 1, len, code, pos, 64), 0);
}

TEST(ComputeSyndromes, SingleErrorCleanWordAndBadInput) {
  const BchCode *code = bch_code_by_id(1);  // m 7, t 1
  Bytes abc = {'a', 'b', 'c'};
  Bytes cw = encode(abc, code);
  uint32_t S[2] = {7, 7};
  EXPECT_EQ(bch_compute_syndromes(cw.data(), cw.size(), 3, code, S), 1);
  EXPECT_EQ(S[0], 7u);
  EXPECT_EQ(S[1], 7u);
  flip(cw, 5);
  ASSERT_EQ(bch_compute_syndromes(cw.data(), cw.size(), 3, code, S), 0);
  GfTables *field = gf_field(7);
  EXPECT_EQ(S[0], field->exp[25]);
  EXPECT_EQ(S[1], field->exp[50]);
  EXPECT_EQ(bch_compute_syndromes(cw.data(), cw.size() - 1, 3, code, S), -1);
  EXPECT_EQ(bch_compute_syndromes(nullptr, cw.size(), 3, code, S), -1);
  EXPECT_EQ(bch_compute_syndromes(cw.data(), cw.size(), 3, nullptr, S), -1);
  EXPECT_EQ(bch_compute_syndromes(cw.data(), cw.size(), 3, code, nullptr), -1);
}

TEST(MonotonicSeconds, AdvancesAndNeverGoesBack) {
  double a = monotonic_seconds();
  EXPECT_GT(a, 0.0);
  double b = a;
  for (int i = 0; i < 1000; i++) {
    double c = monotonic_seconds();
    EXPECT_GE(c, b);
    b = c;
  }
  while (b == a) b = monotonic_seconds();
  EXPECT_GT(b, a);
}

}  // namespace
