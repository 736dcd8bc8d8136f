// Error-correction figures of one entry: which BCH code, its strength, the parity bits the
// entry carries and their overhead, all derived from the header and the code table.
#include "stat/ecc_figures.h"

#include <cstdio>
#include <cstring>

#include "common/program.h"
#include "ecc/code_table.h"

void ecc_figures(const EntryInfo *entry, EccCells *cells, uint64_t *parity_bits) {
  std::strcpy(cells->poly, "-");
  std::strcpy(cells->t, "-");
  std::strcpy(cells->parity, "-");
  std::strcpy(cells->ecc_pct, "-");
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

  std::snprintf(cells->poly, sizeof cells->poly, "%04x", id);
  std::snprintf(cells->t, sizeof cells->t, "%u", unsigned(code->t));
  std::snprintf(cells->parity, sizeof cells->parity, "%llu", (unsigned long long)bits);
  if (blob != 0)
    std::snprintf(cells->ecc_pct, sizeof cells->ecc_pct, "%.3f%%",
                  double(bits) / (double(blob) * 8.0) * 100.0);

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
