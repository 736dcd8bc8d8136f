// Suspect-position list decoding. The received word's syndromes are computed once; an attempt
// adds the syndrome contributions of one or two flipped bits (E_j(p) = alpha^(j(N-1-p))), runs
// Berlekamp-Massey, and reaches the root search only when the locator has degree <= 1 or passes
// the splitting test x^(2^m) = x mod the locator, which holds exactly when it has distinct roots
// in GF(2^m). A scan steps the contribution of position q to that of q + 1 by 2t products.
#include "ecc/list_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ecc/candidates.h"
#include "ecc/context.h"
#include "ecc/decoder.h"
#include "ecc/decoder_internal.h"
#include "ecc/encoder_internal.h"
#include "ecc/gf_fast_internal.h"

namespace {

inline void flip(uint8_t *word, uint64_t p) { word[p / 8] ^= uint8_t(0x80u >> (p % 8)); }

uint64_t parity_bytes_of(const BchCode *code) { return uint64_t((code->parity_bits + 7) / 8); }

bool all_zero(const uint8_t *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

uint32_t *alloc_elements(int count) {
  return static_cast<uint32_t *>(std::malloc(sizeof(uint32_t) * size_t(count)));
}

// E_j(p) for j = 1..2t into E[0..2t-1].
void flip_contribution(uint64_t p, uint64_t N, int t, const GfTables *field, uint32_t *E) {
  uint64_t e = N - 1 - p, n = field->n;
  for (int j = 1; j <= 2 * t; j++) E[j - 1] = field->exp[(uint64_t(j) * e) % n];
}

// G = contribution of position 0, H_j = alpha^-j: G_j * H_j steps G from q to q + 1.
void scan_start(uint64_t N, int t, const GfTables *field, uint32_t *G, uint32_t *H) {
  uint64_t n = field->n;
  for (int j = 1; j <= 2 * t; j++) {
    G[j - 1] = field->exp[(uint64_t(j) * (N - 1)) % n];
    if (H) H[j - 1] = field->exp[(n - uint64_t(j) % n) % n];
  }
}

void xor_into(uint32_t *dst, const uint32_t *a, const uint32_t *b, int count) {
  for (int i = 0; i < count; i++) dst[i] = a[i] ^ b[i];
}

void step_scan(uint32_t *G, const uint32_t *H, int count, const GfFast *fast) {
  for (int i = 0; i < count; i++) G[i] = gf_fast_mul(G[i], H[i], fast);
}

bool time_passed(double deadline, ListDecodeStatus *st) {
  if (deadline >= 0 && monotonic_seconds() > deadline) {
    st->timed_out = 1;
    return true;
  }
  return false;
}

// x^(2^m) mod M == x for the monic M of degree L >= 2, by m squarings modulo M. Squaring is
// semi-linear: (sum X_i x^i)^2 = sum X_i^2 (x^2i mod M), so the rows Q_i = x^2i mod M are found
// once and each squaring is L^2 independent products (no chain of reductions). Products go
// through the field's fast paths, equal to gf_mul; with log tables in the log domain.
bool splits(const uint32_t *M, int L, const GfFast *f) {
  uint32_t Q[32][32], cur[32] = {1};
  for (int i = 0; i < L; i++) {
    std::memcpy(Q[i], cur, sizeof(uint32_t) * size_t(L));
    for (int step = 0; step < 2; step++) {  // cur *= x, reduced by x^L = sum M_j x^j
      uint32_t top = cur[L - 1];
      for (int j = L - 1; j > 0; j--) cur[j] = cur[j - 1];
      cur[0] = 0;
      if (top)
        for (int j = 0; j < L; j++) cur[j] ^= gf_fast_mul(top, M[j], f);
    }
  }
  uint32_t X[32] = {0, 1}, Y[32];
  const uint32_t n = f->n;
  if (f->tables) {
    constexpr uint32_t kZero = 0xffffffffu;
    uint32_t logQ[32][32];
    for (int i = 0; i < L; i++)
      for (int j = 0; j < L; j++) logQ[i][j] = Q[i][j] ? f->log[Q[i][j]] : kZero;
    for (int it = 0; it < f->m; it++) {
      std::memset(Y, 0, sizeof(uint32_t) * size_t(L));
      for (int i = 0; i < L; i++) {
        if (!X[i]) continue;
        uint32_t ls = 2 * f->log[X[i]];
        if (ls >= n) ls -= n;
        for (int j = 0; j < L; j++) {
          if (logQ[i][j] == kZero) continue;
          uint32_t e = ls + logQ[i][j];
          Y[j] ^= f->exp[e >= n ? e - n : e];
        }
      }
      std::memcpy(X, Y, sizeof(uint32_t) * size_t(L));
    }
  } else {
    for (int it = 0; it < f->m; it++) {
      std::memset(Y, 0, sizeof(uint32_t) * size_t(L));
      for (int i = 0; i < L; i++) {
        if (!X[i]) continue;
        uint32_t sq = gf_fast_mul(X[i], X[i], f);
        for (int j = 0; j < L; j++)
          if (Q[i][j]) Y[j] ^= gf_fast_mul(sq, Q[i][j], f);
      }
      std::memcpy(X, Y, sizeof(uint32_t) * size_t(L));
    }
  }
  if (X[1] != 1 || X[0] != 0) return false;
  for (int i = 2; i < L; i++)
    if (X[i]) return false;
  return true;
}

// The suspect list, with a sorted copy of its in-range entries for membership tests (a linear
// scan of the list when the copy cannot be allocated).
struct SuspectSet {
  const uint64_t *list = nullptr;
  int count = 0;
  uint64_t *sorted = nullptr;
  int n_sorted = 0;

  SuspectSet(const uint64_t *suspects, int32_t n, uint64_t N) {
    if (!suspects || n <= 0) return;
    list = suspects;
    count = n;
    sorted = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * size_t(n)));
    if (!sorted) return;
    for (int i = 0; i < n; i++)
      if (suspects[i] < N) sorted[n_sorted++] = suspects[i];
    std::sort(sorted, sorted + n_sorted);
  }
  ~SuspectSet() { std::free(sorted); }
  SuspectSet(const SuspectSet &) = delete;
  SuspectSet &operator=(const SuspectSet &) = delete;

  bool has(uint64_t q) const {
    if (sorted) return std::binary_search(sorted, sorted + n_sorted, q);
    for (int i = 0; i < count; i++)
      if (list[i] == q) return true;
    return false;
  }
};

// The result slots filled so far, and the rule that drops repeats.
struct Results {
  uint8_t *out;
  uint64_t len;
  int cap;
  int count = 0;

  void record(const uint8_t *result) {
    for (int i = 0; i < count; i++)
      if (len == 0 || std::memcmp(out + uint64_t(i) * len, result, size_t(len)) == 0) return;
    if (len) std::memcpy(out + uint64_t(count) * len, result, size_t(len));
    count++;
  }
  bool full() const { return count >= cap; }
};

int finish(ListDecodeStatus *st, const Results &res) {
  st->results = res.count;
  return res.count;
}

// Zeroes the status and checks what both decoders check before any work; -2 means go on.
int check_arguments(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                    const uint8_t *out, int32_t max, ListDecodeStatus *st) {
  *st = ListDecodeStatus{0, 0, 0, 0, 0};
  if (!word || !code || !out) return -1;
  if (size != len + parity_bytes_of(code)) return -1;
  if (max < 1) return 0;
  return -2;
}

}  // namespace

double monotonic_seconds() {
  timespec ts;
  // CLOCK_MONOTONIC cannot fail on Linux; should it, 0 keeps every time limit unpassed.
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0.0;
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

int bch_list_decode_prepare(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                            ListDecodePrep *prep) {
  if (!prep) return -1;
  *prep = ListDecodePrep{nullptr, nullptr, nullptr};
  if (!word || !code || size != len + parity_bytes_of(code)) return -1;
  uint8_t *scratch = static_cast<uint8_t *>(std::malloc(size_t(len ? len : 1)));
  if (!scratch) return -1;
  // The code's shared context for the normal decoding and every attempt after it.
  const BchContext *ctx = bch_context(code);
  if (!ctx) {
    std::free(scratch);
    return -1;
  }
  int decoded = bch_decode_codeword_ctx(ctx, word, size, len, scratch, nullptr);
  std::free(scratch);
  if (decoded == 0) return 0;

  uint32_t *S = alloc_elements(2 * code->t);
  if (!S) return -1;
  if (bch_syndromes_ctx(ctx, word, size, len, S) != 0) {
    std::free(S);
    return 0;
  }
  *prep = ListDecodePrep{ctx->enc, ctx->field, S};
  return 1;
}

void bch_list_decode_release(ListDecodePrep *prep) {
  std::free(prep->syndromes);
  *prep = ListDecodePrep{nullptr, nullptr, nullptr};
}

int bch_decode_with_flips(const uint32_t *adjusted, const uint8_t *word, uint64_t size,
                          uint64_t len, const BchCode *code, const uint64_t *flips, int n_flips,
                          const GfTables *field, const BchEncoder *enc, uint8_t *result,
                          ListDecodeStatus *status) {
  if (!adjusted || !word || !code || !field || !enc || !result || !status) return 0;
  if (n_flips < 0 || (n_flips > 0 && !flips)) return 0;
  const uint64_t N = 8 * len + uint64_t(code->parity_bits);
  if (size != len + parity_bytes_of(code)) return 0;
  for (int i = 0; i < n_flips; i++)
    if (flips[i] >= N) return 0;
  const int t = code->t;
  // The shared products of the code's context when the field given is its field (it always is
  // for the tables of gf_field), else products set up for this call.
  const BchContext *ctx = bch_context(code);
  GfFast local;
  const GfFast *fast = &local;
  if (ctx && ctx->field == field)
    fast = &ctx->fast;
  else
    gf_fast_init(&local, field);
  uint32_t lambda[BCH_LOCATOR_MAX];
  int L_err = bch_error_locator_fast(adjusted, t, fast, lambda);
  status->attempts++;
  if (L_err > t) return 0;

  uint32_t M[BCH_LOCATOR_MAX];
  if (L_err >= 1) {
    uint32_t c = lambda[L_err];
    // A vanishing top coefficient means fewer than L_err roots: nothing to make monic.
    if (c == 0) {
      if (L_err == 1) status->root_searches++;
      return 0;
    }
    uint32_t inv = gf_div(1, c, field);
    for (int i = 0; i <= L_err; i++) M[i] = gf_fast_mul(lambda[i], inv, fast);
    if (L_err >= 2 && !splits(M, L_err, fast)) return 0;
  }
  status->root_searches++;

  uint64_t roots[BCH_LOCATOR_MAX];
  int found = 0;
  if (L_err >= 1) {
    found = bch_root_search_fast(M, L_err, N, fast, roots);
    if (found < L_err) return 0;
  }
  uint8_t *cw = static_cast<uint8_t *>(std::malloc(size_t(size)));
  if (!cw) return 0;
  std::memcpy(cw, word, size_t(size));
  for (int i = 0; i < n_flips; i++) flip(cw, flips[i]);
  for (int i = 0; i < found; i++) flip(cw, roots[i]);
  uint8_t R[96];
  bch_remainder(cw, len, cw + len, enc, R);
  int ok = all_zero(R, enc->parity_bytes);
  if (ok) {
    status->verified++;
    if (len) std::memcpy(result, cw, size_t(len));
  }
  std::free(cw);
  return ok;
}

int bch_list_decode_single(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                           uint8_t *out, int32_t max, const uint64_t *suspects, int32_t n_suspects,
                           ListDecodeStatus *status, double deadline) {
  ListDecodeStatus local;
  ListDecodeStatus *st = status ? status : &local;
  int rc = check_arguments(word, size, len, code, out, max, st);
  if (rc != -2) return rc;
  ListDecodePrep prep;
  rc = bch_list_decode_prepare(word, size, len, code, &prep);
  if (rc <= 0) return rc;

  const int t = code->t, n2t = 2 * t;
  const uint64_t N = 8 * len + uint64_t(code->parity_bits);
  const GfTables *field = prep.field;
  const uint32_t *S = prep.syndromes;
  uint32_t *adjusted = alloc_elements(n2t);
  uint32_t *E = alloc_elements(n2t);
  uint8_t *result = static_cast<uint8_t *>(std::malloc(size_t(len ? len : 1)));
  uint32_t *G = nullptr, *H = nullptr;
  auto release = [&] {
    std::free(adjusted);
    std::free(E);
    std::free(result);
    std::free(G);
    std::free(H);
    bch_list_decode_release(&prep);
  };
  if (!adjusted || !E || !result) {
    release();
    return -1;
  }
  Results res{out, len, max < BCH_LIST_RESULTS_MAX ? max : BCH_LIST_RESULTS_MAX};
  if (!suspects || n_suspects < 0) n_suspects = 0;

  // Suspect phase.
  for (int i = 0; i < n_suspects && !res.full(); i++) {
    uint64_t s = suspects[i];
    if (s >= N) continue;
    flip_contribution(s, N, t, field, E);
    xor_into(adjusted, S, E, n2t);
    if (bch_decode_with_flips(adjusted, word, size, len, code, &s, 1, field, prep.enc, result, st))
      res.record(result);
    if (time_passed(deadline, st)) {
      release();
      return finish(st, res);
    }
  }
  if (res.full()) {
    release();
    return finish(st, res);
  }

  // Scan phase over every position not already tried as a suspect.
  G = alloc_elements(n2t);
  H = alloc_elements(n2t);
  if (!G || !H) {
    release();
    return -1;
  }
  SuspectSet set(suspects, n_suspects, N);
  GfFast fast;
  gf_fast_init(&fast, field);
  scan_start(N, t, field, G, H);
  for (uint64_t q = 0; q < N; q++) {
    if (!set.has(q)) {
      xor_into(adjusted, S, G, n2t);
      if (bch_decode_with_flips(adjusted, word, size, len, code, &q, 1, field, prep.enc, result,
                                st))
        res.record(result);
    }
    step_scan(G, H, n2t, &fast);
    if (q % 256 == 0 && time_passed(deadline, st)) break;
    if (res.full()) break;
  }
  release();
  return finish(st, res);
}

int bch_list_decode_pairs(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                          uint8_t *out, int32_t max, const uint64_t *suspects, int32_t n_suspects,
                          ListDecodeStatus *status, double deadline) {
  ListDecodeStatus local;
  ListDecodeStatus *st = status ? status : &local;
  int rc = check_arguments(word, size, len, code, out, max, st);
  if (rc != -2) return rc;
  ListDecodePrep prep;
  rc = bch_list_decode_prepare(word, size, len, code, &prep);
  if (rc <= 0) return rc;

  const int t = code->t, n2t = 2 * t;
  const uint64_t N = 8 * len + uint64_t(code->parity_bits);
  const GfTables *field = prep.field;
  const uint32_t *S = prep.syndromes;
  uint32_t *adjusted = alloc_elements(n2t);
  uint32_t *Ei = alloc_elements(n2t);
  uint32_t *Ej = alloc_elements(n2t);
  uint8_t *result = static_cast<uint8_t *>(std::malloc(size_t(len ? len : 1)));
  uint32_t *F = nullptr, *G = nullptr, *H = nullptr;
  auto release = [&] {
    std::free(adjusted);
    std::free(Ei);
    std::free(Ej);
    std::free(result);
    std::free(F);
    std::free(G);
    std::free(H);
    bch_list_decode_release(&prep);
  };
  if (!adjusted || !Ei || !Ej || !result) {
    release();
    return -1;
  }
  Results res{out, len, max < BCH_LIST_RESULTS_MAX ? max : BCH_LIST_RESULTS_MAX};
  if (!suspects || n_suspects < 0) n_suspects = 0;

  // Suspect-pair phase: every pair of two list entries, in list order.
  for (int i = 0; i + 1 < n_suspects && !res.full(); i++) {
    if (suspects[i] >= N) continue;
    flip_contribution(suspects[i], N, t, field, Ei);
    for (int j = i + 1; j < n_suspects && !res.full(); j++) {
      if (suspects[j] >= N) continue;
      flip_contribution(suspects[j], N, t, field, Ej);
      for (int x = 0; x < n2t; x++) adjusted[x] = S[x] ^ Ei[x] ^ Ej[x];
      uint64_t flips[2] = {suspects[i], suspects[j]};
      if (bch_decode_with_flips(adjusted, word, size, len, code, flips, 2, field, prep.enc, result,
                                st))
        res.record(result);
      if (time_passed(deadline, st)) {
        release();
        return finish(st, res);
      }
    }
  }

  F = alloc_elements(n2t);
  G = alloc_elements(n2t);
  H = alloc_elements(n2t);
  if (!F || !G || !H) {
    release();
    return finish(st, res);
  }

  // Anchors: the in-range suspects (repeats kept), then the lowest positions not yet in the list.
  uint64_t anchors[BCH_LIST_ANCHORS_MAX];
  int n_anchors = 0;
  for (int i = 0; i < n_suspects && n_anchors < BCH_LIST_ANCHORS_MAX; i++)
    if (suspects[i] < N) anchors[n_anchors++] = suspects[i];
  uint64_t fill_limit = 0;
  if (n_anchors < BCH_LIST_ANCHORS_MAX) {
    uint64_t p = 0;
    for (; p < N && n_anchors < BCH_LIST_ANCHORS_MAX; p++) {
      bool present = false;
      for (int i = 0; i < n_anchors && !present; i++) present = anchors[i] == p;
      if (!present) anchors[n_anchors++] = p;
    }
    fill_limit = p;
  }

  SuspectSet set(suspects, n_suspects, N);
  GfFast fast;
  gf_fast_init(&fast, field);
  scan_start(N, t, field, G, H);
  for (int ai = 0; ai < n_anchors && !res.full(); ai++) {
    const uint64_t a = anchors[ai];
    flip_contribution(a, N, t, field, F);
    for (int x = 0; x < n2t; x++) F[x] ^= S[x];
    scan_start(N, t, field, G, nullptr);
    for (uint64_t q = 0; q < N && !res.full(); q++) {
      // A pair of two anchors is tried from the lower one's pass only.
      bool skip = q == a || (q < a && (q < fill_limit || set.has(q)));
      if (!skip) {
        xor_into(adjusted, F, G, n2t);
        uint64_t flips[2] = {a, q};
        if (bch_decode_with_flips(adjusted, word, size, len, code, flips, 2, field, prep.enc,
                                  result, st))
          res.record(result);
      }
      step_scan(G, H, n2t, &fast);
      if (q % 256 == 0 && time_passed(deadline, st)) {
        release();
        return finish(st, res);
      }
    }
  }
  release();
  return finish(st, res);
}

int bch_suggest_suspects(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                         uint64_t *positions, int max) {
  if (!positions || !code || !word || max <= 0) return 0;
  uint64_t *A = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * BCH_POSITIONS_MAX));
  uint64_t *B = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * BCH_POSITIONS_MAX));
  if (!A || !B) {
    std::free(A);
    std::free(B);
    return 0;
  }
  int c1 = bch_locate_errors(word, size, len, code, A);
  if (c1 <= 0) {
    std::free(A);
    std::free(B);
    return 0;
  }
  int c2 = -1;
  uint8_t *W = static_cast<uint8_t *>(std::malloc(size_t(size)));
  if (W) {
    std::memcpy(W, word, size_t(size));
    for (int i = 0; i < c1; i++) flip(W, A[i]);
    c2 = bch_locate_errors(W, size, len, code, B);
    std::free(W);
  }

  const uint64_t N = 8 * len + uint64_t(code->parity_bits);
  int count = 0;
  auto add = [&](uint64_t p) {
    if (count >= max) return;
    for (int i = 0; i < count; i++)
      if (positions[i] == p) return;
    positions[count++] = p;
  };
  for (int i = 0; i < c1; i++) add(A[i]);
  for (int i = 0; i < c2; i++) add(B[i]);
  for (int i = 0; i < c1; i++) {
    if (A[i] > 0) add(A[i] - 1);
    if (A[i] + 1 < N) add(A[i] + 1);
  }
  std::free(A);
  std::free(B);
  return count;
}

int bch_compute_syndromes(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                          uint32_t *syndromes) {
  if (!word || !code || !syndromes) return -1;
  if (size != len + parity_bytes_of(code)) return -1;
  const BchContext *ctx = bch_context(code);
  if (!ctx) return -1;
  return bch_syndromes_ctx(ctx, word, size, len, syndromes);
}
