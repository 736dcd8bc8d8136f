// Blob unpacking: intact and corrected stored forms, the CRC-16 diagnostics, size checks, the
// content bound, and the count of bits a decoding corrected.
#include "codec/unpack.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "codec/pack.h"
#include "integrity/crc16.h"
#include "support/random_data.h"

namespace {

// Packs content with pack_blob into an Entry, then decodes the stored bytes, or a damaged or
// resized copy of them, and checks the status, content, corrected-bit count and stderr text. The
// entry keeps the metadata of the intact blob (digest, CRC, code id, blob length), so a test can
// spoil either the bytes or one metadata field and leave the rest right. Result carries what one
// decoding returned along with whatever it printed, since several failures differ only in whether
// a diagnostic appears.
struct Entry {
  std::vector<uint8_t> content;
  std::vector<uint8_t> stored;
  uint64_t blob_len = 0;
  uint16_t code_id = 0, crc = 0;
  int has_ecc = 0, level = 0;
  uint8_t digest[32];
};

// The content moves into the entry before packing, so later comparisons use the very bytes that
// were packed. A null code leaves the choice to the strength; the last intact case passes code 11
// with strength 0 instead. A packing failure is recorded by EXPECT_EQ, but the entry is still
// returned.
Entry make(std::vector<uint8_t> content, int level, int strength, const BchCode *code = nullptr) {
  Entry e;
  e.content = std::move(content);
  EccPolicy policy;
  policy.strength = strength;
  policy.code = code;
  uint64_t stored_len = 0;
  EXPECT_EQ(pack_blob(e.content.data(), e.content.size(), level, &policy, &e.stored, &stored_len,
                      &e.blob_len, &e.code_id, &e.has_ecc, &e.level, e.digest, &e.crc),
            0);
  return e;
}

struct Result {
  int rc;
  std::vector<uint8_t> content;
  uint64_t len = 0;
  // Starts at a value no count can have, so a corrected count of 0 in a test shows that
  // unpack_blob wrote it.
  int corrected = -1;
  std::string err;
};

// The stored bytes come separately from the entry so that damaged bytes meet intact metadata. The
// override needs its own flag because 0 is itself a CRC value under test.
Result unpack(const Entry &e, const std::vector<uint8_t> &stored, uint64_t max = UINT64_MAX,
              uint16_t crc_override = 0, bool use_override = false) {
  Result r;
  // GoogleTest allows one stderr capture at a time, so a test that captures by itself must end its
  // capture before calling this helper.
  testing::internal::CaptureStderr();
  // The compression flag follows the level pack_blob wrote back, not the one asked for.
  r.rc = unpack_blob(stored.data(), stored.size(), e.level != 0, e.has_ecc, e.code_id, e.digest,
                     e.blob_len, &r.content, &r.len, &r.corrected,
                     use_override ? crc_override : e.crc, max);
  r.err = testing::internal::GetCapturedStderr();
  return r;
}

// Four equally likely letters carry about 2 bits a byte, so compression has something to gain; the
// fixed seed keeps the bytes the same on each run.
std::vector<uint8_t> compressible(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(7);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t('a' + rng() % 4);
  return v;
}

TEST(UnpackBlob, IntactStoredFormsUnpack) {
  const Entry entries[] = {make(compressible(5000), 6, 0),
                           make(random_bytes(3000, 1), 0, 0),
                           make(compressible(5000), 6, 8),
                           make({}, 6, 8),
                           make({}, 0, 0),
                           make(random_bytes(2000, 2), 0, 0, bch_code_by_id(11))};
  for (const Entry &e : entries) {
    Result r = unpack(e, e.stored);
    ASSERT_EQ(r.rc, 0) << e.content.size();
    EXPECT_EQ(r.content, e.content);
    EXPECT_EQ(r.len, e.content.size());
    EXPECT_EQ(r.corrected, 0);
    EXPECT_EQ(r.err, "");
  }
}

TEST(UnpackBlob, CorrectsUpToTBitsPerCodeword) {
  // Code 11: m = 10, t = 8, 117 data bytes per codeword; 2000 bytes make 18 codewords.
  const BchCode *code = bch_code_by_id(11);
  Entry e = make(random_bytes(2000, 3), 0, 0, code);
  // The 10 parity bytes are full (80 bits), so a stored codeword is 127 bytes with no padding
  // bits, and a flip anywhere in it counts as an error.
  uint64_t k = bch_data_bytes(code), cw = k + 10;
  std::vector<uint8_t> damaged = e.stored;
  std::mt19937 rng(4);
  int flipped = 0;
  // Damages codewords 0, 3, 6, 9, 12 and 15 with 1, 4, 7, 2, 5 and 8 wrong bits, 27 in all;
  // codeword 15 reaches t exactly.
  for (uint64_t j = 0; j * cw < damaged.size(); j += 3) {
    uint64_t size = std::min<uint64_t>(cw, damaged.size() - j * cw);
    // A set keeps the positions distinct: flipping one bit twice would undo it and leave the
    // expected count too high.
    std::set<uint64_t> bits;
    while (bits.size() < 1 + j % 8) bits.insert(rng() % (size * 8 - 0));
    for (uint64_t b : bits) damaged[j * cw + b / 8] ^= uint8_t(0x80 >> (b % 8));
    flipped += int(bits.size());
  }
  Result r = unpack(e, damaged);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.content, e.content);
  EXPECT_EQ(r.corrected, flipped);

  std::vector<uint8_t> content;
  uint64_t len = 0;
  int corrected = 0;
  UnpackTrace trace;
  ASSERT_EQ(unpack_blob_traced(damaged.data(), damaged.size(), 0, 1, e.code_id, e.digest,
                               e.blob_len, &content, &len, &corrected, e.crc, UINT64_MAX, &trace),
            0);
  EXPECT_EQ(trace.source, UNPACK_CORRECTED);
  EXPECT_EQ(trace.bits_fixed, uint64_t(flipped));
  EXPECT_FALSE(trace.crc_report);
  // Counts again by a second route, comparing the damaged bytes with the decoded content encoded
  // anew.
  EXPECT_EQ(stored_bit_errors(damaged.data(), damaged.size(), content.data(), len, code),
            uint64_t(flipped));
}

TEST(UnpackBlob, UnprotectedFlipReportsBothCrcs) {
  Entry e = make(compressible(4000), 6, 0);
  std::vector<uint8_t> damaged = e.stored;
  // A CRC detects every single-bit error, so the mismatch is certain. Without parity the stored
  // bytes are the blob itself, which is why the expected text can take its computed CRC straight
  // from them.
  damaged[damaged.size() / 2] ^= 0x01;
  Result r = unpack(e, damaged);
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.content.empty());
  char expect[128];
  snprintf(expect, sizeof expect,
           "tavix: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", e.crc,
           crc16_buf(damaged.data(), damaged.size()));
  EXPECT_EQ(r.err, expect);
}

TEST(UnpackBlob, TracedFormLeavesTheDiagnosticToTheCaller) {
  Entry e = make(compressible(4000), 6, 4);
  std::vector<uint8_t> damaged = e.stored;
  // 0x5A has four set bits, so this makes 160 wrong bits spread over the first 274 bytes.
  for (size_t i = 0; i < 40; i++) damaged[i * 7] ^= 0x5A;  // far beyond t
  std::vector<uint8_t> content;
  uint64_t len = 0;
  int corrected = 0;
  UnpackTrace trace;
  testing::internal::CaptureStderr();
  int rc = unpack_blob_traced(damaged.data(), damaged.size(), 1, 1, e.code_id, e.digest, e.blob_len,
                              &content, &len, &corrected, e.crc, UINT64_MAX, &trace);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rc, -1);
  Result printed = unpack(e, damaged);
  EXPECT_EQ(printed.rc, -1);
  // Either outcome is accepted: with a CRC report, the printing form must give exactly these two
  // values; without one, it must stay silent.
  if (trace.crc_report) {
    EXPECT_EQ(trace.stored_crc, e.crc);
    EXPECT_NE(trace.computed_crc, e.crc);
    char expect[128];
    snprintf(expect, sizeof expect,
             "tavix: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
             trace.stored_crc, trace.computed_crc);
    EXPECT_EQ(printed.err, expect);
  } else {
    EXPECT_EQ(printed.err, "");
  }
}

TEST(UnpackBlob, ZeroStoredCrcSpeaksOfTheMigration) {
  Entry e = make(random_bytes(100, 5), 0, 0);
  // The bytes are intact and only the CRC handed in is 0, so the computed value in the message is
  // the entry's real CRC.
  Result r = unpack(e, e.stored, UINT64_MAX, 0, true);
  EXPECT_EQ(r.rc, -1);
  char expect[256];
  snprintf(expect, sizeof expect,
           "tavix: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive "
           "predates the CRC16 migration, or the data is corrupt; re-create it\n",
           e.crc);
  EXPECT_EQ(r.err, expect);
}

TEST(UnpackBlob, SizesThatDisagreeFailSilently) {
  // One entry without parity and one with it, each a byte too long and a byte too short. The empty
  // stderr shows that a wrong size is not reported as a CRC mismatch.
  for (const Entry &e : {make(random_bytes(300, 6), 0, 0), make(random_bytes(300, 6), 0, 4)}) {
    std::vector<uint8_t> longer = e.stored, shorter = e.stored;
    longer.push_back(0);
    shorter.pop_back();
    for (const auto *s : {&longer, &shorter}) {
      Result r = unpack(e, *s);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(UnpackBlob, UnknownCodeIdFails) {
  Entry e = make(random_bytes(300, 6), 0, 4);
  for (uint16_t id : {0, 83, 0x100}) {
    e.code_id = id;
    EXPECT_EQ(unpack(e, e.stored).rc, -1);
  }
}

// A right CRC with a wrong digest or an over-long content is no CRC mismatch: nothing printed.
TEST(UnpackBlob, FailureBehindAGoodCrcPrintsNothing) {
  for (int strength : {0, 8}) {
    Entry e = make(compressible(100000), 6, strength);
    // The bound is inclusive: one byte below the content size fails, the exact size passes.
    Result bounded = unpack(e, e.stored, e.content.size() - 1);
    EXPECT_EQ(bounded.rc, -1);
    EXPECT_EQ(bounded.err, "");
    EXPECT_EQ(unpack(e, e.stored, e.content.size()).rc, 0);

    Entry wrong = e;
    wrong.digest[0] ^= 1;
    Result r = unpack(wrong, wrong.stored);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "");
  }
}

TEST(VerifyContent, ChecksDigestAndBound) {
  Entry e = make(random_bytes(64, 8), 0, 0);
  std::vector<uint8_t> content;
  uint64_t len = 0;
  EXPECT_TRUE(verify_content(e.stored.data(), e.stored.size(), 0, e.digest, &content, &len));
  EXPECT_EQ(content, e.content);
  EXPECT_FALSE(verify_content(e.stored.data(), e.stored.size(), 0, e.digest, &content, &len, 63));
  // The same bytes that verified as plain content must fail when declared compressed.
  EXPECT_FALSE(verify_content(e.stored.data(), e.stored.size(), 1, e.digest, &content, &len));
}

}  // namespace
