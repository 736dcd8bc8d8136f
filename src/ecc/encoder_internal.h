// Encoder helpers shared by the encoder and the decoders: work with an encoder built once, and
// the word-at-a-time remainder that reproduces the byte step exactly.
#pragma once

#include <cstdint>

#include "ecc/encoder.h"

// Builds the encoder's word tables: with `eight` the eight tables that clock eight bytes a step
// (256·8·W words, W = ceil(r / 64)), else only the one-byte table. 0, or -1 when memory runs out
// (the encoder then keeps working by the byte step). bch_remainder uses the tables once built.
int bch_encoder_prepare(BchEncoder *enc, int eight);
// The ways of clocking a prepared encoder, all giving the bytes of the byte step: the one-byte
// word table; eight bytes a step through eight tables; eight bytes by carry-less products;
// sixteen bytes by 256-bit carry-less products.
inline constexpr int BCH_CLOCK_BYTES = 0;
inline constexpr int BCH_CLOCK_TABLES8 = 1;
inline constexpr int BCH_CLOCK_CLMUL8 = 2;
inline constexpr int BCH_CLOCK_CLMUL16 = 3;
// The fastest way this CPU has (what bch_encoder_prepare(enc, 1) picks).
int bch_clock_best();
// Prepares one given way (tests compare them): 0, or -1 when the CPU lacks it or memory runs out.
int bch_encoder_prepare_clock(BchEncoder *enc, int clock);

// The remainder by the plain byte step and bit step, whatever tables the encoder has.
void bch_remainder_plain(const uint8_t *data, uint64_t len, const uint8_t *parity,
                         const BchEncoder *enc, uint8_t *out);
// E = the parity of the `len` data bytes XOR the first r bits of `parity`, into L bytes (bits
// past r cleared): true when E is nonzero, that is when the word is not a codeword (its
// remainder is E·x^r mod g).
bool bch_parity_difference(const uint8_t *data, uint64_t len, const uint8_t *parity,
                           const BchEncoder *enc, uint8_t *E);
// The same E as one left-aligned word, for codes of at most 64 parity bits (the first 8 bytes of E
// otherwise): short codewords skip the byte form and the width dispatch of the general step.
uint64_t bch_parity_difference_word(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                                    const uint8_t *parity);
// Parity of one codeword (len data bytes) into the L bytes of `parity`.
void bch_parity_with(const BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *parity);
// The same by the plain byte step.
void bch_parity_plain(const BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *parity);
// One codeword with a prepared encoder (bch_encode_codeword's bytes): always 0.
int bch_encode_codeword_with(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                             uint8_t *out);
// A whole blob, the empty one included, with a prepared encoder: bch_stored_size(len, code).
uint64_t bch_encode_blob_prepared(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                                  uint8_t *out);
// Encodes a whole blob (len > 0) chunk by chunk; returns bch_stored_size(len, code).
uint64_t bch_encode_blob_with(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                              uint8_t *out);
// Blobs of at least this many data bytes pay for the eight-byte tables.
inline constexpr uint64_t BCH_SLICE_MIN_BYTES = 4096;
// Prepares what is worth building for `len` bytes of work: nothing for a few bytes, the
// one-byte word table for some, the eight-byte step for many (at once when it is carry-less,
// since it then needs no tables).
void bch_encoder_prepare_for(BchEncoder *enc, uint64_t len);
