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
