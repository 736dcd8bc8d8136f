// Bounded-distance BCH decoding: syndromes, Berlekamp-Massey, root search, codewords, blobs.
#pragma once

#include <cstdint>

#include "ecc/code_table.h"
#include "ecc/encoder.h"
#include "ecc/gf.h"

inline constexpr int BCH_LOCATOR_MAX = 33;

// 0 with S[0..2t-1]; 1 (nothing written) for a codeword; -1 for size != len + L or no memory.
int bch_syndromes(const uint8_t *cw, uint64_t size, uint64_t len, uint8_t m, uint8_t t, uint16_t r,
                  const BchEncoder *enc, const GfTables *field, uint32_t *S);
// Degree of the error locator; lambda receives coefficients 0..min(degree, 32).
int bch_error_locator(const uint32_t *S, int t, uint32_t poly, int m, uint32_t *lambda);
// Ascending root positions among 0..N-1, at most L_err of them; returns their number.
int bch_root_search(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *field,
                    uint64_t *positions);
int bch_decode_codeword(const uint8_t *cw, uint64_t size, uint64_t len, const BchCode *code,
                        uint8_t *out, int *corrected);
int bch_decode_blob(const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                    const BchCode *code, uint8_t *out, int *corrected_total);
int bch_decode_batch(BchJob *jobs, int count);
