// Protection levels: each level's strength and the largest field its codes use, so that a large
// blob is cut into codewords small enough to survive a bit-error rate, and the code a level
// gives a blob of a given size. Every code comes from the fixed table, so any reader decodes it.
#pragma once

#include <cstdint>

#include "ecc/code_table.h"

struct EccLevel {
  uint8_t level;
  uint8_t t;         // bits corrected per codeword of long blobs (bch_level_to_t)
  uint8_t max_m;     // largest field: blobs longer than one codeword of it span several
  double rated_ber;  // the bit-error rate the level is rated for (ecc_codeword_failure)
};

// Levels 0 (none) to 7. Levels 1 to 6 use codewords of at most m = 16 (8 KiB of data, so the
// parity share doubles with t: 0.024% to 0.79%); level 7 uses m = 13 (1 KiB, 5.4%). The
// bit-error rates each survives are measured by bench/damage_levels.sh (table in README); a
// level is rated for half the rate at which 90% of 64 MiB entries survive (level 4: 1e-5).
inline constexpr int ECC_LEVEL_COUNT = 8;
extern const EccLevel EccLevels[ECC_LEVEL_COUNT];
// The level tavix -c and new files of a mount get when none is asked for.
inline constexpr int ECC_DEFAULT_LEVEL = 4;

// The row of `level`, or null above 7.
const EccLevel *ecc_level(unsigned level);
// The lowest level of strength t (0 for t = 0), or -1 when no level has it.
int ecc_level_for_t(unsigned t);
// The level whose strength and field limit are t and max_m, or -1.
int ecc_level_for(unsigned t, unsigned max_m);
// The code of strength t for a blob of `size` bytes within fields up to `max_m`: the smallest
// field whose single codeword holds the blob, else the `max_m` code (several codewords). With
// max_m 22 this is the plain size rule (bch_code_for_size, then the m = 22 code). Null when t
// has no code up to max_m.
const BchCode *ecc_code_within(uint64_t size, unsigned t, unsigned max_m);
// The code a blob of `size` bytes gets under `level`; null for level 0 or above 7. A blob longer
// than one codeword of the level's widest code gets that code; a shorter one the least strength
// whose single codeword fails no more often at the level's rated bit-error rate than a codeword
// of that widest code (so a 40-byte blob carries 2 or 3 parity bytes, not 10).
const BchCode *ecc_code_for_level(unsigned level, uint64_t size);
// The same choice worked out for this one size (ecc_code_for_level looks it up in bounds worked
// out once): the plain twin that tests hold it equal to.
const BchCode *ecc_code_for_level_direct(unsigned level, uint64_t size);
// ecc_code_for_level for the level of strength t and field limit max_m; ecc_code_within for a
// pair that is no level's.
const BchCode *ecc_code_scaled(uint64_t size, unsigned t, unsigned max_m);
// The widest code of t within max_m (the one long blobs get), or null.
const BchCode *ecc_widest_code(unsigned t, unsigned max_m);
// The levels whose choice for a blob of `size` bytes is `code`, as bits (1 << level): a short
// blob may fit several, a long one at most one; 0 for a code no level gives it (--poly).
unsigned ecc_levels_giving(const BchCode *code, uint64_t size);
// One of them: `prefer` when it is among them, else the highest (the safer guess); -1 for none.
int ecc_level_of(const BchCode *code, uint64_t size, int prefer);
// P(more than t of `bits` bits flipped) at bit-error rate `ber`: the chance that a codeword of
// `bits` bits (data and parity) is beyond what its code corrects.
double ecc_codeword_failure(uint64_t bits, unsigned t, double ber);
