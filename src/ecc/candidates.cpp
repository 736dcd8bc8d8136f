// Candidate decoding: a locating pass without the decoder's acceptance rules, a trial correction
// checked by a second pass, and re-decodings after single probe flips near the located errors.
#include "ecc/candidates.h"

#include <cstdlib>
#include <cstring>

#include "ecc/context.h"
#include "ecc/decoder.h"
#include "ecc/decoder_internal.h"
#include "ecc/encoder.h"
#include "ecc/encoder_internal.h"
#include "ecc/gf.h"

namespace {

bool all_zero(const uint8_t *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

inline void flip(uint8_t *word, uint64_t p) { word[p / 8] ^= uint8_t(0x80u >> (p % 8)); }

// Is `slot` (len bytes) equal to one of the first `count` slots of `out`?
bool repeats(const uint8_t *out, int count, uint64_t len, const uint8_t *slot) {
  if (len == 0) return count > 0;
  for (int i = 0; i < count; i++)
    if (std::memcmp(out + uint64_t(i) * len, slot, size_t(len)) == 0) return true;
  return false;
}

bool remainder_is_zero(const BchEncoder *enc, const uint8_t *word, uint64_t len) {
  uint8_t R[96];
  bch_remainder(word, len, word + len, enc, R);
  return all_zero(R, enc->parity_bytes);
}

int locate_with(const BchContext *ctx, const uint8_t *word, uint64_t size, uint64_t len,
                uint64_t *positions) {
  const BchEncoder *enc = ctx->enc;
  const BchCode *code = enc->code;
  int L = enc->parity_bytes, r = enc->parity_bits, m = code->m, t = code->t;
  if (size != len + uint64_t(L)) return -1;
  (void)m;
  uint8_t E[96];
  if (!bch_parity_difference(word, len, word + len, enc, E)) return 0;
  uint32_t S[64], lambda[BCH_LOCATOR_MAX];
  bch_syndromes_from_difference(E, t, r, &ctx->fast, ctx->syndrome_tables, S);
  // Degrees above t are searched too: a longer locator still points at likely error bits.
  int L_err = bch_error_locator_fast(S, t, &ctx->fast, lambda);
  if (L_err < 1 || L_err > BCH_POSITIONS_MAX) return -1;
  int found = bch_root_search_fast(lambda, L_err, 8 * len + uint64_t(r), &ctx->fast, positions);
  return found >= 1 ? found : -1;
}

// bch_codeword_candidates after the argument checks, with the code's shared context.
// `A` and `B` have room for 32 positions each.
int codeword_candidates_with(const BchContext *ctx, const uint8_t *word, uint64_t size,
                             uint64_t len, uint8_t *out, int cap, uint64_t *A, uint64_t *B) {
  const BchEncoder *enc = ctx->enc;
  const int t = enc->code->t;
  const uint64_t N = 8 * len + uint64_t(enc->parity_bits);
  int c1 = locate_with(ctx, word, size, len, A);
  if (c1 <= 0) return 0;

  // Trial correction: flip the located positions and locate again in the result.
  int count = 0;
  int c2 = -1;
  uint8_t *W = static_cast<uint8_t *>(std::malloc(size_t(size)));
  if (W) {
    std::memcpy(W, word, size_t(size));
    for (int i = 0; i < c1; i++) flip(W, A[i]);
    c2 = locate_with(ctx, W, size, len, B);
    if (c2 != -1 && c2 <= t) {
      // V = word with A's positions not in B and B's positions not in A flipped, which is W
      // with B flipped: a position in both cancels out.
      for (int i = 0; i < c2; i++) flip(W, B[i]);
      if (remainder_is_zero(enc, W, len)) {
        if (len) std::memcpy(out, W, size_t(len));
        count = 1;
      }
    }
    std::free(W);
  }

  // Probe list: the second pass's positions, else the neighbours of the first pass's.
  const int room = 2 * t + 2;
  uint64_t *probes = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * size_t(room)));
  if (!probes) return count;
  int np = 0;
  if (c2 > 0) {
    for (int i = 0; i < c2 && np < room; i++) probes[np++] = B[i];
  } else {
    for (int i = 0; i < c1 && np < room; i++) {
      uint64_t p = A[i];
      if (p > 0) probes[np++] = p - 1;
      if (np < room && p + 1 < N) probes[np++] = p + 1;
    }
  }
  // Drop repeats: the last entry takes the place of a repeat, first occurrences stay put.
  for (int i = 0; i + 1 < np; i++) {
    int j = i + 1;
    while (j < np) {
      if (probes[j] == probes[i])
        probes[j] = probes[--np];
      else
        j++;
    }
  }
  if (np == 0 || count >= cap) {
    std::free(probes);
    return count;
  }

  uint8_t *X = static_cast<uint8_t *>(std::malloc(size_t(size)));
  uint8_t *dec = static_cast<uint8_t *>(std::malloc(size_t(len ? len : 1)));
  if (X && dec) {
    std::memcpy(X, word, size_t(size));
    for (int i = 0; i < np && count < cap; i++) {
      flip(X, probes[i]);
      int rc = bch_decode_codeword_ctx(ctx, X, size, len, dec, nullptr);
      flip(X, probes[i]);
      if (rc != 0 || repeats(out, count, len, dec)) continue;
      if (len) std::memcpy(out + uint64_t(count) * len, dec, size_t(len));
      count++;
    }
  }
  std::free(X);
  std::free(dec);
  std::free(probes);
  return count;
}

}  // namespace

int bch_locate_errors(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                      uint64_t *positions) {
  if (!word || !code || !positions) return -1;
  if (size != len + uint64_t((code->parity_bits + 7) / 8)) return -1;
  const BchContext *ctx = bch_context(code);
  if (!ctx) return -1;
  return locate_with(ctx, word, size, len, positions);
}

int bch_codeword_candidates(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                            uint8_t *out, int max) {
  if (max <= 0) return 0;
  int cap = max < BCH_CANDIDATES_MAX ? max : BCH_CANDIDATES_MAX;
  if (!word || !code || !out) return -1;
  if (size != len + uint64_t((code->parity_bits + 7) / 8)) return -1;
  uint64_t *A = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * BCH_POSITIONS_MAX));
  uint64_t *B = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * BCH_POSITIONS_MAX));
  if (!A || !B) {
    std::free(A);
    std::free(B);
    return -1;
  }
  int count = 0;
  // Without the code's context the errors cannot be located: no candidates.
  const BchContext *ctx = bch_context(code);
  if (ctx) count = codeword_candidates_with(ctx, word, size, len, out, cap, A, B);
  std::free(A);
  std::free(B);
  return count;
}

int bch_blob_candidates(const uint8_t *stored, uint64_t size, uint64_t len, const BchCode *code,
                        uint8_t *out, int max) {
  if (max <= 0) return 0;
  int cap = max < BCH_CANDIDATES_MAX ? max : BCH_CANDIDATES_MAX;
  if (!stored || !code || !out) return -1;
  const uint64_t L = uint64_t((code->parity_bits + 7) / 8);
  if (len == 0) {
    if (size != L) return -1;
    return bch_codeword_candidates(stored, size, 0, code, out, cap);
  }

  const uint64_t k = bch_data_bytes(code);
  const uint64_t d = len / k + (len % k != 0);
  uint8_t *work = static_cast<uint8_t *>(std::malloc(size_t(len)));
  uint8_t *decoded = static_cast<uint8_t *>(std::malloc(size_t(d)));
  uint8_t *clean = static_cast<uint8_t *>(std::malloc(size_t(d)));
  uint64_t *offset = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * size_t(d)));
  uint64_t *length = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * size_t(d)));
  uint64_t *start = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * size_t(d)));
  uint64_t *A = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * BCH_POSITIONS_MAX));
  uint64_t *B = static_cast<uint64_t *>(std::malloc(sizeof(uint64_t) * BCH_POSITIONS_MAX));
  const BchContext *ctx = bch_context(code);
  auto release = [&] {
    std::free(work);
    std::free(decoded);
    std::free(clean);
    std::free(offset);
    std::free(length);
    std::free(start);
    std::free(A);
    std::free(B);
  };
  if (!work || !decoded || !clean || !offset || !length || !start || !A || !B || !ctx) {
    release();
    return -1;
  }

  // Normal decoding of every chunk that lies wholly within the stored bytes.
  bool some_failed = false;
  uint64_t pos = 0;
  for (uint64_t j = 0; j < d; j++) {
    offset[j] = j * k;
    length[j] = len - offset[j] < k ? len - offset[j] : k;
    start[j] = pos;
    pos += length[j] + L;
    bool inside = start[j] <= size && length[j] + L <= size - start[j];
    const uint8_t *cw = inside ? stored + start[j] : nullptr;
    clean[j] = inside && remainder_is_zero(ctx->enc, cw, length[j]);
    if (clean[j]) {
      std::memcpy(work + offset[j], cw, size_t(length[j]));
      decoded[j] = 1;
    } else {
      decoded[j] = inside && bch_decode_codeword_ctx(ctx, cw, length[j] + L, length[j],
                                                     work + offset[j], nullptr) == 0;
    }
    if (!decoded[j]) {
      // A failed chunk that is not the one being varied keeps its received data bytes (zeros
      // where the stored blob ends first): the best guess at hand, and deterministic.
      uint64_t have = start[j] < size ? size - start[j] : 0;
      if (have > length[j]) have = length[j];
      if (have) std::memcpy(work + offset[j], stored + start[j], size_t(have));
      if (have < length[j]) std::memset(work + offset[j] + have, 0, size_t(length[j] - have));
      some_failed = true;
    }
  }

  // Vary one chunk at a time: only the failed ones when some failed, else every chunk.
  int count = 0;
  for (uint64_t j = 0; j < d && count < cap; j++) {
    if (decoded[j] && some_failed) continue;
    if (!(start[j] <= size && length[j] + L <= size - start[j])) continue;
    if (clean[j]) continue;  // a zero remainder gives no chunk candidates
    uint8_t *room = static_cast<uint8_t *>(std::malloc(size_t(BCH_CANDIDATES_MAX * length[j])));
    if (!room) break;
    int c = codeword_candidates_with(ctx, stored + start[j], length[j] + L, length[j], room,
                                     BCH_CANDIDATES_MAX, A, B);
    for (int i = 0; i < c && count < cap; i++) {
      uint8_t *slot = out + uint64_t(count) * len;
      std::memcpy(slot, work, size_t(len));
      std::memcpy(slot + offset[j], room + uint64_t(i) * length[j], size_t(length[j]));
      if (!repeats(out, count, len, slot)) count++;
    }
    std::free(room);
  }
  release();
  return count;
}
