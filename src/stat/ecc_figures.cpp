// Error-correction figures of one entry: which BCH code, its strength, the parity bits the
// entry carries and their overhead, all derived from the header and the code table.
#include "stat/ecc_figures.h"

#include <cstdio>

#include "common/program.h"
#include "ecc/code_table.h"
#include "stat/cell_format.h"

void ecc_figures(const EntryInfo *entry, EccCells *cells, uint64_t *parity_bits) {
  cell_copy(cells->poly, sizeof cells->poly, "-");
  cell_copy(cells->t, sizeof cells->t, "-");
  cell_copy(cells->parity, sizeof cells->parity, "-");
  cell_copy(cells->ecc_pct, sizeof cells->ecc_pct, "-");
  *parity_bits = 0;

  unsigned id = entry->code_id();
  const BchCode *code = bch_code_by_id(id);
  if (!code) return;  // the header reader refuses such entries; nothing to show

  uint64_t data_bytes = bch_data_bytes(code);
  uint64_t blob = entry->blob_size;
  // ceil(blob / data_bytes) without the overflow of blob + data_bytes - 1; an empty
  // blob still occupies one codeword.
  uint64_t codewords = blob / data_bytes + (blob % data_bytes != 0);
  if (codewords == 0) codewords = 1;
  uint64_t bits = codewords * code->parity_bits;
  uint64_t expected = bch_stored_size(blob, code);

  cell_hex4(cells->poly, sizeof cells->poly, uint16_t(id));
  cell_u64(cells->t, sizeof cells->t, code->t);
  cell_u64(cells->parity, sizeof cells->parity, bits);
  if (blob != 0)
    cell_fixed(cells->ecc_pct, sizeof cells->ecc_pct,
               double(bits) / (double(blob) * 8.0) * 100.0, 3, "%");

  if (expected != entry->stored_size) {
    // The row follows on stdout; flush it first so that the two streams stay in order
    // when they share a file.
    std::fflush(stdout);
    diag("warning: %s: stored size %llu != %llu expected for BCH poly %04x (blob %llu); "
         "parity figures use the formula\n",
         entry->path.c_str(), (unsigned long long)entry->stored_size,
         (unsigned long long)expected, id, (unsigned long long)blob);
  }
  *parity_bits = bits;
}
