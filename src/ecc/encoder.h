// Systematic BCH encoder: generator polynomials, the parity register, blob and batch encoding.
#pragma once

#include <cstdint>

#include "ecc/code_table.h"

inline constexpr int BCH_GENERATOR_BYTES = 1613;
// Generator polynomials of all codes in id order, least significant bit first.
extern const uint8_t BchGeneratorBytes[BCH_GENERATOR_BYTES];

struct BchEncoder {
  const BchCode *code;
  int32_t parity_bits;
  int32_t parity_bytes;
  uint8_t gen[96];
  uint8_t *table;  // 256 rows of parity_bytes bytes
  // Word tables of the fast remainder, null until bch_encoder_prepare (encoder_internal.h):
  // slice_count tables of 256 rows of slice_words 64-bit words, the register left-aligned.
  uint64_t *slices;
  int32_t slice_words;
  int32_t slice_count;
  // Carry-less steps (bch_encoder_prepare, when the CPU multiplies carry-less): clock_step is
  // the bytes one step takes (8 or 16; 0 without); W = clmul_words = ceil(r / 64) words of
  // g(x) − x^r left-aligned, first word first, and floor(x^(r+64) / g(x)) without its x^64 term.
  int32_t clock_step;
  int32_t clmul_words;
  uint64_t clmul_mu;
  uint64_t clmul_gen[12];
  // floor(x^(r+128) / g(x)) without its x^128 term, high word first, for sixteen bytes a step.
  uint64_t clmul_mu2[2];
};

struct BchJob {
  const uint8_t *input;
  uint64_t input_size;
  uint64_t data_size;
  const BchCode *code;
  uint8_t *output;
  uint64_t output_capacity;
  uint64_t output_size;
  int32_t corrected_bits;
  int32_t status;
};

// A new encoder state for `code` (the caller frees it with bch_encoder_free), or null when
// memory runs out. Building it reads only the constant generator table.
BchEncoder *bch_encoder_new(const BchCode *code);
// Frees the state and its tables; null is allowed.
void bch_encoder_free(BchEncoder *enc);
// Clocks one bit into an L-byte register (nothing when L <= 0).
void bch_lfsr_bit(uint8_t *reg, int bit, const uint8_t *gen, int L);
// Clocks a byte into the register through the 256-row table.
void bch_lfsr_byte(uint8_t *reg, uint8_t byte, const BchEncoder *enc);
// (C(x)·x^r) mod g(x) of the received word: `len` data bytes, then the first r bits of
// `parity`, into the L bytes of `out`; all zero exactly when the word is a codeword.
void bch_remainder(const uint8_t *data, uint64_t len, const uint8_t *parity, const BchEncoder *enc,
                   uint8_t *out);
// Writes the codeword of `len` data bytes (bch_codeword_size(len, code) bytes) to `out`: 0, or -1
// when memory runs out (nothing written).
int bch_encode_codeword(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out);
// The L parity bytes of the same codeword, a bit at a time: 0, or -1 when memory runs out.
int bch_parity_bitwise(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out);
// Encodes a whole blob into `out` (room for bch_stored_size(len, code) bytes) and returns the
// bytes written, that size; 0 when memory runs out. Shares only read-only state (the code's
// encoder, built once): safe on several threads.
uint64_t bch_encode_blob(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out);
// Encodes every job: -1 for a null array or a negative count, 0 when all succeeded (also for
// count 0), 1 when some job failed (status -1; a job without code, input or output or with too
// small an output fails alone).
int bch_encode_batch(BchJob *jobs, int count);
