// Read-only per-code state built once and shared by every thread: the prepared encoder, the
// field tables and their fast products, and the encoding and decoding entry points that use it.
#pragma once

#include <cstdint>

#include "ecc/code_table.h"
#include "ecc/encoder.h"
#include "ecc/gf.h"
#include "ecc/gf_fast_internal.h"

struct BchContext {
  const BchCode *code;
  const BchEncoder *enc;  // prepared with the fastest clock this CPU has
  const GfTables *field;
  GfFast fast;
  // Horner tables of the odd syndromes S_1, S_3, …, S_(2t−1) from the parity difference
  // (bch_syndrome_difference_table in decoder_internal.h).
  const uint32_t *syndrome_tables;
};

// The context of a code of the table, built on the first call for its id and never changed or
// freed afterwards; null when memory runs out (a later call tries again) or for a code that is
// not one of the table's. Safe on any thread.
const BchContext *bch_context(const BchCode *code);
// The context's encoder alone, without the field tables, which encoding never needs; the same
// rules as bch_context.
const BchEncoder *bch_shared_encoder(const BchCode *code);

// bch_encode_codeword with the context: always 0.
int bch_encode_codeword_ctx(const BchContext *ctx, const uint8_t *data, uint64_t len, uint8_t *out);
// The built-in encoding of bch_encode_blob (no back-end hand-off): bch_stored_size(len, code).
uint64_t bch_encode_blob_ctx(const BchContext *ctx, const uint8_t *data, uint64_t len,
                             uint8_t *out);
// bch_decode_codeword with the context: the same results.
int bch_decode_codeword_ctx(const BchContext *ctx, const uint8_t *cw, uint64_t size, uint64_t len,
                            uint8_t *out, int *corrected);
// The built-in decoding of bch_decode_blob (no back-end hand-off): the same results.
int bch_decode_blob_ctx(const BchContext *ctx, const uint8_t *stored, uint64_t stored_size,
                        uint64_t data_size, uint8_t *out, int *corrected_total);
// bch_compute_syndromes with the context: 0 with S_1..S_2t written, 1 for a codeword, -1 for a
// null pointer or size != len + L.
int bch_syndromes_ctx(const BchContext *ctx, const uint8_t *word, uint64_t size, uint64_t len,
                      uint32_t *S);
