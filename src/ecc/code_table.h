// The fixed table of 82 binary BCH codes, the grid by field degree and strength, and sizing.
#pragma once

#include <cstdint>

struct BchCode {
  uint16_t id;
  uint8_t m;
  uint8_t t;
  uint16_t parity_bits;
  uint32_t n;
  uint16_t gen_bytes;
  uint16_t gen_offset;
};

inline constexpr int BCH_CODE_COUNT = 82;
extern const BchCode BchCodeTable[BCH_CODE_COUNT];
extern const uint16_t BchCodeGrid[16][6];  // rows m = 7..22, columns t = 1,2,4,8,16,32
extern const int BCH_LEVEL_T[8];

const BchCode *bch_code_by_id(uint32_t id);
int bch_t_column(unsigned t);
const BchCode *bch_code_for_size(uint64_t size, unsigned t);
uint64_t bch_data_bytes(const BchCode *code);
uint64_t bch_codeword_size(uint64_t len, const BchCode *code);
uint64_t bch_stored_size(uint64_t size, const BchCode *code);
int bch_level_to_t(unsigned level);
