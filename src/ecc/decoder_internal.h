// Decoder helpers that take an encoder built once for many codewords of one code.
#pragma once

#include <cstdint>

#include "ecc/encoder.h"
#include "ecc/gf.h"

// S1..S2t from a nonzero remainder R (r bits, left-aligned) of a received word.
void bch_syndromes_from_remainder(const uint8_t *R, int m, int t, int r, const GfTables *field,
                                  uint32_t *S);
// bch_decode_codeword with the code's encoder state already built.
int bch_decode_codeword_with(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                             uint8_t *out, int *corrected);
// bch_decode_blob without the back-end hand-off, with the encoder state already built.
int bch_decode_blob_with(const BchEncoder *enc, const uint8_t *stored, uint64_t stored_size,
                         uint64_t data_size, uint8_t *out, int *corrected_total);

// The plain steps as first written: bit-by-bit syndromes, Berlekamp–Massey with shift-and-add
// products, and the Chien search over every position. The fast steps must equal them.
void bch_syndromes_plain(const uint8_t *R, int m, int t, int r, const GfTables *field, uint32_t *S);
int bch_error_locator_plain(const uint32_t *S, int t, uint32_t poly, int m, uint32_t *lambda);
int bch_root_search_plain(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *field,
                          uint64_t *positions);
// bch_decode_codeword_with made of the plain steps and the plain remainder.
int bch_decode_codeword_plain(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                              uint8_t *out, int *corrected);
