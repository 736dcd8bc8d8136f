// Candidate decoding: error location without acceptance rules, and up to 16 alternative
// decodings of one codeword or of a whole stored blob, for callers whose own checks pick one.
#pragma once

#include <cstdint>

#include "ecc/code_table.h"

inline constexpr int BCH_CANDIDATES_MAX = 16;
inline constexpr int BCH_POSITIONS_MAX = 32;

// Error positions of one codeword into `positions` (room for 32), ascending. 0 for a clean word
// (zero remainder); 1..32 positions written (possibly fewer than the locator's degree, which may
// exceed t); -1 when size != len + L, memory runs out, the locator's degree is outside 1..32, no
// position was found, or a pointer is null. Nothing is flipped or verified.
int bch_locate_errors(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                      uint64_t *positions);

// Up to min(max, 16) distinct len-byte decodings of one codeword into `out` (slot i at i * len).
// Returns their number: 0 when max <= 0, the word is clean or nothing is found; -1 when
// size != len + L, a pointer is null or the position lists cannot be allocated.
int bch_codeword_candidates(const uint8_t *word, uint64_t size, uint64_t len, const BchCode *code,
                            uint8_t *out, int max);

// Up to min(max, 16) distinct len-byte decodings of a stored blob of `size` bytes into `out`,
// each equal to the normal decoding in every chunk but one. Returns their number, 0 when
// max <= 0, -1 when the working buffers cannot be allocated, a pointer is null or, for len 0,
// size != L. Slots past the returned count hold nothing meaningful.
int bch_blob_candidates(const uint8_t *stored, uint64_t size, uint64_t len, const BchCode *code,
                        uint8_t *out, int max);
