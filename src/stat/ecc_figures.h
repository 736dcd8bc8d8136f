// Error-correction cells of a statistics row, computed from the entry header and the
// BCH code table alone.
#pragma once

#include <cstdint>

#include "archive/header.h"

struct EccCells {
  char poly[8];      // code id, "%04x"
  char t[8];         // correctable bits per codeword
  char parity[24];   // parity bits of the entry
  char ecc_pct[16];  // parity bits against the blob's bits, "%.3f%%", or "-"
};

// For an entry with ENTRY_FLAG_ECC: fills the four cells, stores the entry's parity bits
// (codewords x parity bits per codeword) in *parity_bits, and warns on stderr when the
// header's stored_size differs from the size the code's layout gives. An entry whose code
// id the table lacks leaves the cells "-" and the parity bits 0.
void ecc_figures(const EntryInfo *entry, EccCells *cells, uint64_t *parity_bits);
