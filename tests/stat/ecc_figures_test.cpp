// Error-correction cells of a row: code id, strength, parity bits, overhead, and the
// warning when the stored size disagrees with the code's layout.
#include "stat/ecc_figures.h"

#include <gtest/gtest.h>

#include <string>

#include "common/program.h"
#include "ecc/code_table.h"
#include "stat/report.h"

namespace {

// Builds an entry whose blob is unencoded in size terms (original and blob sizes match) and
// carries the ECC flag. The code id is split into low and high bytes, so 82 becomes 82 and 0.
// `stored` is taken as given, which lets a test make it disagree with the code's layout.
EntryInfo ecc_entry(unsigned code_id, uint64_t blob, uint64_t stored) {
  EntryInfo e;
  e.path = "data/blob.bin";
  e.flags = ENTRY_FLAG_ECC;
  e.code_id_lo = uint8_t(code_id);
  e.code_id_hi = uint8_t(code_id >> 8);
  e.original_size = blob;
  e.blob_size = blob;
  e.stored_size = stored;
  return e;
}

struct Figures {
  std::string poly, t, parity, ecc_pct, warning;
  uint64_t parity_bits;
};

// Captures stderr around the one call, so `warning` holds exactly what ecc_figures printed and is
// empty when it printed nothing.
Figures figures_of(const EntryInfo &e) {
  EccCells cells;
  Figures f;
  testing::internal::CaptureStderr();
  ecc_figures(&e, &cells, &f.parity_bits);
  f.warning = testing::internal::GetCapturedStderr();
  f.poly = cells.poly;
  f.t = cells.t;
  f.parity = cells.parity;
  f.ecc_pct = cells.ecc_pct;
  return f;
}

}  // namespace

TEST(EccFigures, CellsForKnownCodes) {
  struct Case {
    // `poly` is the code id as four hex digits: 82 gives 0052. Overhead is parity bits over blob
    // bits: for 16 bytes under code 1, two codewords of 7 bits give 14 / 128 = 10.938%. One byte
    // past three full codewords of code 77 starts a fourth, hence 88 bits.
    unsigned code;
    uint64_t blob;
    const char *poly, *t, *parity, *ecc_pct;
    uint64_t bits;
  } cases[] = {
      // Code 1 (m 7, t 1, 15 data bytes a codeword): 16 bytes take two codewords.
      {1, 16, "0001", "1", "14", "10.938%", 14},
      {1, 15, "0001", "1", "7", "5.833%", 7},
      // An empty blob still has one codeword, but no overhead figure.
      {1, 0, "0001", "1", "7", "-", 7},
      {7, 59, "0007", "4", "36", "7.627%", 36},
      {7, 60, "0007", "4", "72", "15.000%", 72},
      {82, 1, "0052", "32", "704", "8800.000%", 704},
      {77, 524285 * 3 + 1, "004d", "1", "88", "0.001%", 88},
  };
  for (const Case &c : cases) {
    const BchCode *code = bch_code_by_id(c.code);
    ASSERT_NE(code, nullptr);
    // The stored size comes from the code's own layout, so the warning must stay empty.
    Figures f = figures_of(ecc_entry(c.code, c.blob, bch_stored_size(c.blob, code)));
    EXPECT_EQ(f.poly, c.poly) << c.code << "/" << c.blob;
    EXPECT_EQ(f.t, c.t) << c.code << "/" << c.blob;
    EXPECT_EQ(f.parity, c.parity) << c.code << "/" << c.blob;
    EXPECT_EQ(f.ecc_pct, c.ecc_pct) << c.code << "/" << c.blob;
    EXPECT_EQ(f.parity_bits, c.bits) << c.code << "/" << c.blob;
    EXPECT_EQ(f.warning, "") << c.code << "/" << c.blob;
  }
  // 16 blob bytes plus 14 parity bits, which take 2 bytes.
  EXPECT_EQ(bch_stored_size(16, bch_code_by_id(1)), 18u);
}

TEST(EccFigures, HugeBlobCountsItsCodewordsWithoutOverflow) {
  // ceil(blob / 15) for a blob near 2^64 must not wrap to zero codewords.
  const uint64_t blob = UINT64_MAX - 1;  // 15 x 1229782938247303440 + 14
  Figures f = figures_of(ecc_entry(1, blob, 0));
  // Rounding up as (blob + 14) / 15 would wrap to 12 / 15 = 0. The true count times 7 still fits
  // in 64 bits.
  uint64_t codewords = 1229782938247303441ULL;
  EXPECT_EQ(f.parity_bits, codewords * 7);
  EXPECT_NE(f.parity_bits, 0u);
}

TEST(EccFigures, StoredSizeMismatchWarnsAndKeepsTheFormula) {
  // The expected warning starts with this name, so it is set before the call.
  set_program_name("tavix_stat");
  Figures f = figures_of(ecc_entry(1, 16, 20));
  EXPECT_EQ(f.warning,
            "tavix_stat: warning: data/blob.bin: stored size 20 != 18 expected for BCH poly 0001 "
            "(blob 16); parity figures use the formula\n");
  // Parity follows the blob size: the 4 extra stored bytes do not turn it into 32 bits.
  EXPECT_EQ(f.parity, "14");
  EXPECT_EQ(f.parity_bits, 14u);
}

TEST(EccFigures, ReportAddsParityOfEccRowsOnly) {
  StatTotals totals;
  EntryInfo with = ecc_entry(1, 16, 18);
  EntryInfo plain = ecc_entry(1, 100, 100);
  plain.flags = 0;  // code id bytes without the flag mean nothing
  testing::internal::CaptureStdout();
  report_entry(&with, &totals);
  report_entry(&plain, &totals);
  std::string rows = testing::internal::GetCapturedStdout();
  // Only the flagged row adds its 14 bits.
  EXPECT_EQ(totals.parity_total, 14u);
  EXPECT_NE(rows.find("0001   1       14 10.938%"), std::string::npos) << rows;
  EXPECT_NE(rows.find("    -   -        -       -"), std::string::npos) << rows;
}

TEST(EccFigures, EmptyBlobWithWrongStoredSizeInARow) {
  set_program_name("tavix_stat");
  StatTotals totals;
  // An empty blob still has one codeword of 36 bits, which takes 5 bytes, so 9 is a mismatch.
  EntryInfo e = ecc_entry(7, 0, 9);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  report_entry(&e, &totals);
  std::string row = testing::internal::GetCapturedStdout();
  std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warning,
            "tavix_stat: warning: data/blob.bin: stored size 9 != 5 expected for BCH poly 0007 "
            "(blob 0); parity figures use the formula\n");
  // With no blob bytes to divide by, overhead is a dash, yet the parity still counts in the total.
  EXPECT_NE(row.find("0007   4       36       -"), std::string::npos) << row;
  EXPECT_EQ(totals.parity_total, 36u);
}
