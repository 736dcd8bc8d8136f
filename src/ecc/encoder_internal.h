// Encoder helpers shared by the encoder and the decoders: work with an encoder built once.
#pragma once

#include <cstdint>

#include "ecc/encoder.h"

// Parity of one codeword (len data bytes) into the L bytes of `parity`, by the byte step.
void bch_parity_with(const BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *parity);
// Encodes a whole blob (len > 0) chunk by chunk; returns bch_stored_size(len, code).
uint64_t bch_encode_blob_with(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                              uint8_t *out);
