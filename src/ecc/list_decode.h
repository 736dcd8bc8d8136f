// Suspect-position list decoding: flip one or two guessed bits, decode the rest, and collect
// every distinct valid decoding, within an optional time limit; suspect suggestion, syndromes
// and the monotonic clock the time limits are expressed on.
#pragma once

#include <cstdint>

#include "ecc/code_table.h"
#include "ecc/encoder.h"
#include "ecc/gf.h"

inline constexpr int BCH_LIST_RESULTS_MAX = 64;
inline constexpr int BCH_LIST_ANCHORS_MAX = 128;

// Work done by one list-decoder call; every call zeroes it first.
struct ListDecodeStatus {
  int32_t attempts;       // attempts whose Berlekamp-Massey step ran
  int32_t root_searches;  // attempts that went on to the root search
  int32_t verified;       // attempts that produced a valid codeword, repeats included
  int32_t results;        // distinct results stored
  int32_t timed_out;      // 1 when the time limit ended the search
};

// Both decoders: `word` has size = len + L bytes (never modified); `out` has room for
// min(max, 64) slots of len bytes; `suspects` (n_suspects entries, null or n <= 0 for none) are
// tried first, entries at N or above are ignored; `status` may be null; `deadline` is an absolute
// monotonic_seconds() time, negative for no limit. Return the number of distinct results; 0 when
// max < 1, the normal decoder decodes the word, or nothing is found; -1 for a null word, code or
// out, size != len + L, or memory running out before the search starts.
int bch_list_decode_single(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                           uint8_t *out, int32_t max, const uint64_t *suspects, int32_t n_suspects,
                           ListDecodeStatus *status, double deadline);
int bch_list_decode_pairs(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                          uint8_t *out, int32_t max, const uint64_t *suspects, int32_t n_suspects,
                          ListDecodeStatus *status, double deadline);

// Up to max distinct suspect positions for the codeword: the located errors, those of a second
// pass over the trial correction, then the neighbours of the first. 0 when positions, code or
// word is null, max <= 0, the word is clean, its errors cannot be located, or memory runs out.
int bch_suggest_suspects(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                         uint64_t *positions, int max);

// S_1..S_2t into `syndromes` (room for 2t) and 0; 1 for a codeword (nothing written); -1 for a
// null pointer, size != len + L, or no memory.
int bch_compute_syndromes(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                          uint32_t *syndromes);

// Monotonic clock in seconds (whole seconds + nanoseconds / 1e9); its origin has no meaning.
double monotonic_seconds();

// Shared steps of the two list decoders.
struct ListDecodePrep {
  const BchEncoder *enc;  // the code's shared encoder (bch_context), not owned
  const GfTables *field;  // the field's tables, valid for the process
  uint32_t *syndromes;    // owned, 2t entries
};
// 1 with `prep` filled (release it with bch_list_decode_release); 0 when there is nothing to do
// (the normal decoder decodes the word, or its syndromes could not be computed); -1 when
// size != len + L or memory runs out. On 0 and -1 nothing is left to release.
int bch_list_decode_prepare(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                            ListDecodePrep *prep);
void bch_list_decode_release(ListDecodePrep *prep);

// One attempt: the 2t adjusted syndromes of the word with `flips` (1 or 2 positions) flipped go
// through Berlekamp-Massey, the degree and splitting tests and the root search; the corrected
// word must have a zero remainder. 1 with the len data bytes in `result`, else 0 (also, with
// nothing counted, for a null pointer, a size that is not len + L or a flip at N or above).
// Counts into `status`.
int bch_decode_with_flips(const uint32_t *adjusted, const uint8_t *word, uint64_t size,
                          uint64_t len, const BchCode *code, const uint64_t *flips, int n_flips,
                          const GfTables *field, const BchEncoder *enc, uint8_t *result,
                          ListDecodeStatus *status);
