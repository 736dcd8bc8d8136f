// The block compression methods behind sha256_update, reachable so that each
// can be held equal to the portable one on any machine.
#pragma once

#include <cstddef>
#include <cstdint>

// Compresses `blocks` 64-byte blocks at `data` into `state`.
void sha256_compress_portable(uint32_t state[8], const uint8_t *data, size_t blocks);
// The x86 SHA extensions; only when sha256_have_shani() is true.
void sha256_compress_shani(uint32_t state[8], const uint8_t *data, size_t blocks);
bool sha256_have_shani();
