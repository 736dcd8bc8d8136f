// Helpers shared by the BCH tests: random data and positions, codewords, single-bit damage.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "ecc/code_table.h"
#include "ecc/encoder.h"

using Bytes = std::vector<uint8_t>;

// The code of the grid with field degree m and correction capability t.
inline const BchCode *code_mt(int m, int t) {
  int col = bch_t_column(unsigned(t));
  const BchCode *c = col < 0 ? nullptr : bch_code_by_id(BchCodeGrid[m - 7][col]);
  EXPECT_NE(c, nullptr) << "m " << m << " t " << t;
  return c;
}

// Parity bytes of a codeword, and the bits of a codeword of `len` data bytes.
inline uint64_t L_of(const BchCode *c) { return uint64_t((c->parity_bits + 7) / 8); }
inline uint64_t N_of(uint64_t len, const BchCode *c) { return 8 * len + c->parity_bits; }

inline Bytes random_bytes(size_t n, std::mt19937 &rng) {
  Bytes b(n);
  for (auto &x : b) x = uint8_t(rng());
  return b;
}

// `count` distinct positions below N, ascending.
template <class Rng>
std::vector<uint64_t> random_positions(int count, uint64_t N, Rng &rng) {
  std::set<uint64_t> s;
  while (int(s.size()) < count) s.insert(rng() % N);
  return {s.begin(), s.end()};
}

// The codeword of `data`: the data bytes followed by their parity.
inline Bytes encode(const Bytes &data, const BchCode *code) {
  Bytes out(bch_codeword_size(data.size(), code));
  EXPECT_EQ(bch_encode_codeword(data.data(), data.size(), code, out.data()), 0);
  return out;
}

// Inverts bit p of a word, bit 0 being the most significant bit of byte 0.
inline void flip(Bytes &w, uint64_t p) { w[p / 8] ^= uint8_t(0x80u >> (p % 8)); }
