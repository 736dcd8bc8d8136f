// Protection levels and the code each gives a blob of a given size.
#include "ecc/levels.h"

// Maps a level or a strength t to a BCH code: the level's row gives t and a field cap, and the
// blob's size then picks a code within that cap.
const EccLevel EccLevels[ECC_LEVEL_COUNT] = {
    {0, 0, 0},  {1, 1, 16},  {2, 2, 16},  {3, 4, 16},
    {4, 8, 16}, {5, 16, 16}, {6, 32, 16}, {7, 32, 13},
};

const EccLevel *ecc_level(unsigned level) {
  return level < unsigned(ECC_LEVEL_COUNT) ? &EccLevels[level] : nullptr;
}

int ecc_level_for_t(unsigned t) {
  // The first match wins, so t = 32, shared by levels 6 and 7, gives 6.
  for (const EccLevel &l : EccLevels)
    if (l.t == t) return l.level;
  return -1;
}

const BchCode *ecc_widest_code(unsigned t, unsigned max_m) {
  int column = t >= 1 && t <= 32 ? bch_t_column(t) : -1;
  if (column < 0 || max_m < 7) return nullptr;
  // Grid rows start at m = 7, so the cap keeps the row index at 15 or below.
  if (max_m > 22) max_m = 22;
  return bch_code_by_id(BchCodeGrid[max_m - 7][column]);
}

const BchCode *ecc_code_within(uint64_t size, unsigned t, unsigned max_m) {
  const BchCode *widest = ecc_widest_code(t, max_m);
  if (!widest) return nullptr;
  const BchCode *fit = bch_code_for_size(size, t);
  // A null fit or one beyond the cap falls back to the widest code.
  return fit && fit->m <= widest->m ? fit : widest;
}

const BchCode *ecc_code_for_level(unsigned level, uint64_t size) {
  const EccLevel *l = ecc_level(level);
  return l && l->t ? ecc_code_within(size, l->t, l->max_m) : nullptr;
}
