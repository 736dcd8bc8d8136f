// Decoder helpers that take an encoder built once for many codewords of one code.
#pragma once

#include <cstdint>

#include "ecc/encoder.h"
#include "ecc/gf.h"
#include "ecc/gf_fast_internal.h"

// S1..S2t from a nonzero remainder R (r bits, left-aligned) of a received word.
void bch_syndromes_from_remainder(const uint8_t *R, int m, int t, int r, const GfTables *field,
                                  uint32_t *S);
// bch_decode_codeword with the code's encoder state already built.
int bch_decode_codeword_with(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                             uint8_t *out, int *corrected);
// bch_decode_blob without the back-end hand-off, with the encoder state already built.
int bch_decode_blob_with(const BchEncoder *enc, const uint8_t *stored, uint64_t stored_size,
                         uint64_t data_size, uint8_t *out, int *corrected_total);

// The fast steps with the field's products given (a shared context's, or set up per call).
// Horner table of a syndrome from the remainder: for β = α^(−j), T[v] = the byte v as the
// polynomial v7·β^8 + … + v0·β^1 (bit 7 the most significant) for v < 256, and T[256] = β^8.
void bch_syndrome_byte_table(uint32_t j, const GfFast *F, uint32_t *T);
// Sums table entries bit by bit for the small fields, Horner with tables built per call above.
void bch_syndromes_from_remainder_fast(const uint8_t *R, int t, int r, const GfFast *F,
                                       uint32_t *S);
// Horner table of S_j from the parity difference E (bch_parity_difference) of a code with r
// parity bits: U[v] = the byte v at α^j (v7·α^(7j) + … + v0), U[256] = α^(8j), and U[257] =
// α^(−j·pad) for the pad = 8·ceil(r / 8) − r bits after E's last bit.
inline constexpr int BCH_DIFFERENCE_TABLE_WORDS = 258;
void bch_syndrome_difference_table(uint32_t j, int r, const GfFast *F, uint32_t *U);
// S_1..S_2t from a nonzero E with the tables of j = 1, 3, …, 2t − 1; the same syndromes as
// from the remainder E·x^r mod g.
void bch_syndromes_from_difference(const uint8_t *E, int t, int r, const GfFast *F,
                                   const uint32_t *tables, uint32_t *S);
// `binary`: the syndromes are those of a binary word (S_2j = S_j²), whose every second
// discrepancy is zero and is not computed; the same locator.
int bch_error_locator_fast(const uint32_t *S, int t, const GfFast *F, uint32_t *lambda,
                           bool binary = false);
int bch_root_search_fast(const uint32_t *lambda, int L_err, uint64_t N, const GfFast *F,
                         uint64_t *positions);
// bch_syndromes with the code's encoder, products and difference tables (null: from the
// remainder).
int bch_syndromes_fast(const BchEncoder *enc, const GfFast *F, const uint32_t *tables,
                       const uint8_t *cw, uint64_t size, uint64_t len, uint32_t *S);
// bch_decode_codeword_with and bch_decode_blob_with with the products and difference tables
// given (both may be null; a null F looks the field up when a word turns out damaged, null
// tables take the syndromes from the remainder).
int bch_decode_codeword_fast(const BchEncoder *enc, const GfFast *F, const uint32_t *tables,
                             const uint8_t *cw, uint64_t size, uint64_t len, uint8_t *out,
                             int *corrected);
int bch_decode_blob_fast(const BchEncoder *enc, const GfFast *F, const uint32_t *tables,
                         const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                         uint8_t *out, int *corrected_total);

// The plain steps as first written: bit-by-bit syndromes, Berlekamp–Massey with shift-and-add
// products, and the Chien search over every position. The fast steps must equal them.
void bch_syndromes_plain(const uint8_t *R, int m, int t, int r, const GfTables *field, uint32_t *S);
int bch_error_locator_plain(const uint32_t *S, int t, uint32_t poly, int m, uint32_t *lambda);
int bch_root_search_plain(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *field,
                          uint64_t *positions);
// bch_decode_codeword_with made of the plain steps and the plain remainder.
int bch_decode_codeword_plain(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                              uint8_t *out, int *corrected);
