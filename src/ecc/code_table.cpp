// The 82 BCH codes, generated at compile time from the (m, t) grid, and their size arithmetic.
#include "ecc/code_table.h"

#include <array>

namespace {
// Lays out the codes at compile time and answers lookups by id, by data size and strength, and by
// level. Rows are generated in ascending m, then t, and a row's id is its index plus one. The grid
// maps an (m, t) pair back to that id, so generation order, ids and grid must stay in step. Sizes
// are whole bytes derived from a row's n and parity_bits.
constexpr unsigned kStrengths[6] = {1, 2, 4, 8, 16, 32};

// A pair (m, t) has a code when its parity is at most one eighth of the full length.
constexpr bool has_code(unsigned m, unsigned t) { return 8ull * m * t <= (1ull << m) - 1; }

constexpr std::array<BchCode, BCH_CODE_COUNT> make_table() {
  std::array<BchCode, BCH_CODE_COUNT> rows{};
  int i = 0;
  unsigned offset = 0;
  for (unsigned m = 7; m <= 22; m++) {
    for (unsigned t : kStrengths) {
      if (!has_code(m, t)) continue;
      BchCode c{};
      c.id = uint16_t(i + 1);
      c.m = uint8_t(m);
      c.t = uint8_t(t);
      c.parity_bits = uint16_t(m * t);
      c.n = (1u << m) - 1;
      // Room for m*t + 1 bits: m = 8, t = 1 needs 9 bits, so 2 bytes.
      c.gen_bytes = uint16_t(m * t / 8 + 1);
      c.gen_offset = uint16_t(offset);
      offset += c.gen_bytes;
      rows[i++] = c;
    }
  }
  return rows;
}

constexpr std::array<BchCode, BCH_CODE_COUNT> kTable = make_table();
// A change to has_code or kStrengths that yields fewer rows leaves row 81 zeroed and fails here;
// more rows would overrun the array, which constant evaluation rejects.
static_assert(kTable[81].id == 82 && kTable[81].m == 22 && kTable[81].t == 32);
static_assert(kTable[81].gen_offset + kTable[81].gen_bytes == 1613);
}  // namespace

const BchCode BchCodeTable[BCH_CODE_COUNT] = {
#define ROW(i) kTable[i]
    ROW(0),  ROW(1),  ROW(2),  ROW(3),  ROW(4),  ROW(5),  ROW(6),  ROW(7),  ROW(8),  ROW(9),
    ROW(10), ROW(11), ROW(12), ROW(13), ROW(14), ROW(15), ROW(16), ROW(17), ROW(18), ROW(19),
    ROW(20), ROW(21), ROW(22), ROW(23), ROW(24), ROW(25), ROW(26), ROW(27), ROW(28), ROW(29),
    ROW(30), ROW(31), ROW(32), ROW(33), ROW(34), ROW(35), ROW(36), ROW(37), ROW(38), ROW(39),
    ROW(40), ROW(41), ROW(42), ROW(43), ROW(44), ROW(45), ROW(46), ROW(47), ROW(48), ROW(49),
    ROW(50), ROW(51), ROW(52), ROW(53), ROW(54), ROW(55), ROW(56), ROW(57), ROW(58), ROW(59),
    ROW(60), ROW(61), ROW(62), ROW(63), ROW(64), ROW(65), ROW(66), ROW(67), ROW(68), ROW(69),
    ROW(70), ROW(71), ROW(72), ROW(73), ROW(74), ROW(75), ROW(76), ROW(77), ROW(78), ROW(79),
    ROW(80), ROW(81),
#undef ROW
};

// Zero marks a pair without a code; m = 9, t = 4 is row 2, column 2, id 7.
const uint16_t BchCodeGrid[16][6] = {
    {1, 2, 0, 0, 0, 0},       {3, 4, 0, 0, 0, 0},       {5, 6, 7, 0, 0, 0},
    {8, 9, 10, 11, 0, 0},     {12, 13, 14, 15, 16, 0},  {17, 18, 19, 20, 21, 22},
    {23, 24, 25, 26, 27, 28}, {29, 30, 31, 32, 33, 34}, {35, 36, 37, 38, 39, 40},
    {41, 42, 43, 44, 45, 46}, {47, 48, 49, 50, 51, 52}, {53, 54, 55, 56, 57, 58},
    {59, 60, 61, 62, 63, 64}, {65, 66, 67, 68, 69, 70}, {71, 72, 73, 74, 75, 76},
    {77, 78, 79, 80, 81, 82},
};

const int BCH_LEVEL_T[8] = {0, 1, 2, 4, 8, 16, 32, 32};

const BchCode *bch_code_by_id(uint32_t id) {
  uint32_t v = id & 0xFFFFu;
  if (v < 1 || v > BCH_CODE_COUNT) return nullptr;
  return &BchCodeTable[v - 1];
}

int bch_t_column(unsigned t) {
  for (int c = 0; c < 6; c++)
    if (kStrengths[c] == t) return c;
  return -1;
}

// Takes the smallest m whose single codeword holds the data: with t = 1, 15 bytes fit m = 7, as
// (127 - 7) / 8 = 15, but 16 bytes need m = 8. Null for an unlisted strength or a size beyond m =
// 22.
const BchCode *bch_code_for_size(uint64_t size, unsigned t) {
  if (t < 1 || t > 32) return nullptr;
  int col = bch_t_column(t);
  if (col < 0) return nullptr;
  for (unsigned m = 7; m <= 22; m++) {
    uint16_t id = BchCodeGrid[m - 7][col];
    if (id == 0) continue;
    const BchCode *c = bch_code_by_id(id);
    // n >= 8*size + m*t, written so that a huge size cannot wrap around.
    uint64_t parity = uint64_t(m) * t;
    if (c->n >= parity && (c->n - parity) / 8 >= size) return c;
  }
  return nullptr;
}

uint64_t bch_data_bytes(const BchCode *code) { return (code->n - code->parity_bits) / 8; }

uint64_t bch_codeword_size(uint64_t len, const BchCode *code) {
  return len + (code->parity_bits + 7u) / 8u;
}

// Empty data still costs one parity-only codeword. Otherwise a short last chunk carries full
// parity too: 31 bytes at m = 7, t = 1 make three chunks of at most 15, so 34 bytes.
uint64_t bch_stored_size(uint64_t size, const BchCode *code) {
  uint64_t L = (code->parity_bits + 7u) / 8u;
  if (size == 0) return L;
  uint64_t k = bch_data_bytes(code);
  uint64_t c = size / k + (size % k != 0);  // ceil without overflow
  return size + L * c;
}

int bch_level_to_t(unsigned level) { return level <= 7 ? BCH_LEVEL_T[level] : -1; }
