// SHA-256 (FIPS 180-4) of entry contents.
#pragma once

#include <cstddef>
#include <cstdint>

// Incremental SHA-256: sha256_init once, sha256_update for each piece in order, then sha256_final;
// sha256 takes a single whole buffer.
struct Sha256Ctx {
  uint32_t state[8];
  uint64_t bit_count;
  uint8_t block[64];
  uint32_t fill;
};

void sha256_init(Sha256Ctx *ctx);
void sha256_update(Sha256Ctx *ctx, const void *data, size_t len);
void sha256_final(Sha256Ctx *ctx, uint8_t out[32]);
void sha256(const void *data, size_t len, uint8_t out[32]);
