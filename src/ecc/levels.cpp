// Protection levels and the code each gives a blob of a given size.
#include "ecc/levels.h"

#include <cmath>

const EccLevel EccLevels[ECC_LEVEL_COUNT] = {
    {0, 0, 0, 0},     {1, 1, 16, 5e-8},    {2, 2, 16, 3e-7},  {3, 4, 16, 2e-6},
    {4, 8, 16, 1e-5}, {5, 16, 16, 3.5e-5}, {6, 32, 16, 1e-4}, {7, 32, 13, 7.5e-4},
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

int ecc_level_for(unsigned t, unsigned max_m) {
  for (const EccLevel &l : EccLevels)
    if (l.t && l.t == t && l.max_m == max_m) return l.level;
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

// Binomial tail, summed upwards from its first term: 1 - P(at most t) would cancel to nothing
// at the rates that matter (1e-8 and less).
double ecc_codeword_failure(uint64_t bits, unsigned t, double ber) {
  if (bits <= t || ber <= 0) return 0;
  if (ber >= 1) return 1;
  const double n = double(bits), q = ber / (1 - ber);
  double log_term = double(t + 1) * std::log(ber) + (n - t - 1) * std::log1p(-ber);
  for (unsigned j = 0; j <= t; j++) log_term += std::log(n - j) - std::log(double(j) + 1);
  double term = std::exp(log_term), sum = 0;
  for (double i = t + 1; i <= n && term > 0; i++) {
    sum += term;
    if (i > n * ber && term < sum * 1e-17) break;  // past the mode, the rest is below rounding
    term *= (n - i) / (i + 1) * q;
  }
  return sum;
}

// A short blob is one codeword, and what a level promises is that its codewords come through
// its rated bit-error rate p: a codeword of the widest code (n bits, t corrected) is lost with
// P = P(more than t of n bits flip at p), 3.4e-8 at level 4 (n = 65,528, t = 8, p = 1e-5). A
// blob of s bytes takes the least strength t' whose code (m' the smallest field holding it)
// keeps P(more than t' of 8 s + m' t' bits flip at p) <= P. Below p both stay below P, and above
// it the short codeword's tail, of lower order in p over far fewer bits, stays below the long
// one's. Level 4 gives t = 1 up to 2 bytes, 2 up to 71, 4 up to 1,053 and 8 beyond.
const BchCode *ecc_code_for_level_direct(unsigned level, uint64_t size) {
  const EccLevel *l = ecc_level(level);
  if (!l || !l->t) return nullptr;
  const BchCode *widest = ecc_widest_code(l->t, l->max_m);
  if (!widest || size > bch_data_bytes(widest)) return widest;
  const double target =
      ecc_codeword_failure(bch_data_bytes(widest) * 8 + widest->parity_bits, l->t, l->rated_ber);
  for (unsigned t = 1; t < l->t; t *= 2) {
    const BchCode *code = ecc_code_within(size, t, l->max_m);
    if (code && size <= bch_data_bytes(code) &&
        ecc_codeword_failure(size * 8 + code->parity_bits, t, l->rated_ber) <= target)
      return code;
  }
  return ecc_code_within(size, l->t, l->max_m);
}

namespace {
// For each level and strength below its own, the largest blob that strength serves (-1: none).
// A strength's codeword grows with the blob, and so does its failure rate: one bound a strength
// tells the direct rule's answer for every size.
struct StrengthLimits {
  int64_t largest[ECC_LEVEL_COUNT][6];
};

StrengthLimits build_limits() {
  StrengthLimits out;
  for (unsigned level = 0; level < unsigned(ECC_LEVEL_COUNT); level++) {
    const EccLevel &l = EccLevels[level];
    const BchCode *widest = l.t ? ecc_widest_code(l.t, l.max_m) : nullptr;
    for (unsigned t = 1, column = 0; column < 6; t *= 2, column++) {
      int64_t &largest = out.largest[level][column];
      largest = -1;
      if (!widest || t >= l.t) continue;
      const double target =
          ecc_codeword_failure(bch_data_bytes(widest) * 8 + widest->parity_bits, l.t, l.rated_ber);
      auto serves = [&](uint64_t size) {
        const BchCode *code = ecc_code_within(size, t, l.max_m);
        return code && size <= bch_data_bytes(code) &&
               ecc_codeword_failure(size * 8 + code->parity_bits, t, l.rated_ber) <= target;
      };
      // The largest size in [0, k] it serves, by bisection over the monotone test.
      uint64_t lo = 0, hi = bch_data_bytes(widest) + 1;
      if (!serves(0)) continue;
      while (hi - lo > 1) {
        uint64_t mid = lo + (hi - lo) / 2;
        (serves(mid) ? lo : hi) = mid;
      }
      largest = int64_t(lo);
    }
  }
  return out;
}
}  // namespace

const BchCode *ecc_code_for_level(unsigned level, uint64_t size) {
  static const StrengthLimits limits = build_limits();
  const EccLevel *l = ecc_level(level);
  if (!l || !l->t) return nullptr;
  for (unsigned t = 1, column = 0; t < l->t; t *= 2, column++)
    if (limits.largest[level][column] >= 0 && size <= uint64_t(limits.largest[level][column]))
      return ecc_code_within(size, t, l->max_m);
  return ecc_code_within(size, l->t, l->max_m);
}

const BchCode *ecc_code_scaled(uint64_t size, unsigned t, unsigned max_m) {
  int level = ecc_level_for(t, max_m);
  return level > 0 ? ecc_code_for_level(unsigned(level), size) : ecc_code_within(size, t, max_m);
}

unsigned ecc_levels_giving(const BchCode *code, uint64_t size) {
  unsigned levels = 0;
  for (unsigned level = 1; code && level < unsigned(ECC_LEVEL_COUNT); level++)
    if (ecc_code_for_level(level, size) == code) levels |= 1u << level;
  return levels;
}

int ecc_level_of(const BchCode *code, uint64_t size, int prefer) {
  unsigned levels = ecc_levels_giving(code, size);
  if (prefer > 0 && prefer < ECC_LEVEL_COUNT && (levels >> prefer & 1)) return prefer;
  for (int level = ECC_LEVEL_COUNT - 1; level > 0; level--)
    if (levels >> level & 1) return level;
  return -1;
}
