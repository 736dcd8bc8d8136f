// Bounded-distance BCH decoding: syndromes, Berlekamp-Massey, root search, codewords, blobs.
// Safe on several threads at once: the decoders share only read-only state (context.h).
#pragma once

#include <cstdint>

#include "ecc/code_table.h"
#include "ecc/encoder.h"
#include "ecc/gf.h"

inline constexpr int BCH_LOCATOR_MAX = 33;

// Syndromes S1..S2t of a received word (`size` bytes, `len` of them data) with the code's
// encoder and field: 0 with S[0..2t-1] written; 1 (nothing written) for a codeword; -1 for
// size != len + L or no memory.
int bch_syndromes(const uint8_t *cw, uint64_t size, uint64_t len, uint8_t m, uint8_t t, uint16_t r,
                  const BchEncoder *enc, const GfTables *field, uint32_t *S);
// Berlekamp–Massey over the 2t syndromes: returns the locator's degree (0 to 2t) and writes its
// coefficients 0..min(degree, 32) to `lambda` (room for BCH_LOCATOR_MAX). Uses the tables of
// gf_field(m); degree 0 when they cannot be built.
int bch_error_locator(const uint32_t *S, int t, uint32_t poly, int m, uint32_t *lambda);
// The positions p in 0..N-1 whose points α^(−(N−1−p)) are roots of Λ, ascending, at most L_err
// of them (room for L_err in `positions`); returns their number. A degree outside 1..32 gives 0.
int bch_root_search(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *field,
                    uint64_t *positions);
// Decodes one codeword of `size` = len + L bytes: 0 with the `len` corrected data bytes in `out`
// and the bits flipped in `corrected` (when given); -1 when it cannot be corrected within t
// bits, the size is wrong or memory runs out, with `out` untouched.
int bch_decode_codeword(const uint8_t *cw, uint64_t size, uint64_t len, const BchCode *code,
                        uint8_t *out, int *corrected);
// Decodes a stored blob into `out` (room for data_size bytes): 0 with the sum of the corrected
// bits in `corrected_total`; -1 on the first failing codeword or when the stored size does not
// match (then `out` may hold the codewords before the failing one and the total is 0).
int bch_decode_blob(const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                    const BchCode *code, uint8_t *out, int *corrected_total);
// Decodes every job: -1 for a null array or a negative count, 0 when all succeeded (also for
// count 0), 1 when some job failed (status -1, its output possibly partly written).
int bch_decode_batch(BchJob *jobs, int count);
