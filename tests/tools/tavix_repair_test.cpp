// End to end: random bit flips in the stored bytes of real archives; tavix -t and -x recover
// protected contents byte for byte (t + 1 wrong bits through --deep-repair), while an archive
// without error correction reports the CRC-16 mismatch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "archive/header.h"
#include "archive/scan.h"
#include "ecc/code_table.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

// Where an entry's stored bytes lie in the archive file.
struct StoredSpan {
  std::string path;
  uint64_t offset = 0;
  EntryInfo info;
};

std::vector<StoredSpan> stored_spans(const std::string &archive) {
  EntryIndex index;
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EXPECT_EQ(scan_archive(archive.c_str(), &version, &param, &end, &index, &marker), 0);
  std::vector<StoredSpan> spans;
  FILE *f = fopen(archive.c_str(), "rb");
  for (const EntryIndexItem &item : index.items) {
    StoredSpan s;
    fseeko(f, item.header_offset, SEEK_SET);
    EXPECT_EQ(read_entry_header(f, &s.info), 0);
    s.path = item.path;
    s.offset = uint64_t(ftello(f));
    if (!item.is_dir) spans.push_back(std::move(s));
  }
  fclose(f);
  return spans;
}

// Flips `count` distinct bits among the codeword's bits (its data and its r parity bits).
void flip_codeword(std::vector<uint8_t> *bytes, uint64_t at, uint64_t data_len, const BchCode *code,
                   int count, std::mt19937 *rng) {
  std::set<uint64_t> bits;
  while (int(bits.size()) < count) bits.insert((*rng)() % (data_len * 8 + code->parity_bits));
  for (uint64_t b : bits) (*bytes)[at + b / 8] ^= uint8_t(0x80 >> (b % 8));
}

class TavixRepair : public testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.file("src");
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    files_ = {{"text", random_text(9000, 1, false)},
              {"binary", random_text(2500, 2, true)},
              {"small", random_text(40, 3, false)}};
    for (const auto &[name, content] : files_)
      ASSERT_TRUE(write_bytes_file(src_ + "/" + name,
                                   std::vector<uint8_t>(content.begin(), content.end())));
  }

  void create(const std::string &opts) {
    ProgramResult c = run_shell_in(
        src_, kTavix + " -c " + opts + " " + dir_.file("a.tavix") + " text binary small");
    ASSERT_EQ(c.status, 0) << c.err;
  }

  // Flips bits in every codeword of every entry: `below_t` picks fewer than t per codeword;
  // the codewords listed in `beyond` (counted across the archive) get t + 1. Returns the number
  // of bits flipped per entry.
  std::vector<int> damage(bool below_t, std::set<int> beyond, unsigned seed) {
    std::vector<uint8_t> bytes = read_bytes_file(dir_.file("a.tavix"));
    std::mt19937 rng(seed);
    std::vector<int> flipped;
    int word_no = 0;
    for (const StoredSpan &s : stored_spans(dir_.file("a.tavix"))) {
      const BchCode *code = bch_code_by_id(s.info.code_id());
      EXPECT_NE(code, nullptr);
      EXPECT_NE(s.info.flags & ENTRY_FLAG_ECC, 0);
      uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
      int total = 0;
      for (uint64_t done = 0; done < s.info.blob_size; done += k, word_no++) {
        uint64_t len = std::min(k, s.info.blob_size - done);
        int count = beyond.count(word_no) ? code->t + 1 : below_t ? int(rng() % code->t) : 0;
        flip_codeword(&bytes, s.offset + done / k * (k + L), len, code, count, &rng);
        total += count;
      }
      flipped.push_back(total);
    }
    EXPECT_TRUE(write_bytes_file(dir_.file("a.tavix"), bytes));
    return flipped;
  }

  void expect_extracts_exactly(const std::string &opts) {
    std::string out = dir_.file("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ProgramResult x = run_shell_in(dir_.path(), kTavix + " -x " + opts + " -C out a.tavix");
    EXPECT_EQ(x.status, 4) << x.err;
    for (const auto &[name, content] : files_)
      EXPECT_EQ(slurp_file(out + "/" + name), content) << name;
  }

  ScratchDir dir_;
  std::string src_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(TavixRepair, FewerThanTPerCodewordIsCorrectedAndReported) {
  create("-e 4");  // t = 8, one codeword per entry
  std::vector<int> flipped = damage(true, {}, 11);
  ProgramResult t = run_shell_in(dir_.path(), kTavix + " -t a.tavix");
  EXPECT_EQ(t.status, 4) << t.err;
  std::string expect;
  int repaired = 0;
  for (size_t i = 0; i < files_.size(); i++) {
    if (flipped[i] == 0) continue;
    repaired++;
    expect += files_[i].first + ": repaired, " + std::to_string(flipped[i]) +
              (flipped[i] == 1 ? " bit" : " bits") + " corrected\n";
    // One codeword per entry: its flips are the worst codeword's.
    expect += files_[i].first + ": worst codeword: " + std::to_string(flipped[i]) +
              " of 8 correctable bits wrong; tavix --repair writes the repair back\n";
  }
  expect += "3 entries tested: " + std::to_string(3 - repaired) + " intact, " +
            std::to_string(repaired) + " repaired, 0 damaged\n";
  EXPECT_EQ(t.out, expect);
  for (const char *jobs : {"-j 1", "-j 3"}) {
    ProgramResult again = run_shell_in(dir_.path(), kTavix + " -t " + jobs + " a.tavix");
    EXPECT_EQ(again.out, expect) << jobs;
  }
  expect_extracts_exactly("");
}

TEST_F(TavixRepair, TPlusOneNeedsDeepRepair) {
  create("-1 --poly 11");  // m = 10, t = 8: 117 data bytes a codeword, so many codewords
  damage(true, {2, 9}, 12);
  ProgramResult t = run_shell_in(dir_.path(), kTavix + " -t --deep-repair 60 a.tavix");
  EXPECT_EQ(t.status, 4) << t.err;
  EXPECT_NE(t.out.find("text: recovered by deep repair, "), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("(2 of 37 codewords beyond the normal decoder)"), std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find(" 0 damaged\n"), std::string::npos) << t.out;
  expect_extracts_exactly("--deep-repair 60");
}

// The content deep repair finds replaces what the failed decoding had written, on any number of
// threads, with the same report.
TEST_F(TavixRepair, DeepRepairWritesOverTheFailedAttempt) {
  create("-1 --poly 11");
  damage(true, {2, 9, 20}, 13);
  std::string first;
  for (int jobs : {1, 3}) {
    std::string out = dir_.file("out" + std::to_string(jobs));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    ProgramResult x =
        run_shell_in(dir_.path(), kTavix + " -x --deep-repair 60 -j " + std::to_string(jobs) +
                                      " -C " + out + " a.tavix");
    EXPECT_EQ(x.status, 4) << x.err;
    EXPECT_NE(x.out.find(": recovered by deep repair, "), std::string::npos) << x.out;
    for (const auto &[name, content] : files_) EXPECT_EQ(slurp_file(out + "/" + name), content);
    if (jobs == 1) first = x.out;
    EXPECT_EQ(x.out, first) << jobs;
    std::string listing = run_shell_in(out, "ls -A").out;
    EXPECT_EQ(listing.find(".tavix-"), std::string::npos) << listing;
  }
}

// t = 2 in the longest codewords (m = 22, 4 Mbit each, what -e 2 picks for large files): three
// wrong bits in a full codeword make the normal decoder fail or "correct" two bits into a wrong
// codeword; both are found within the budget by the one-bit scan over the whole codeword.
TEST_F(TavixRepair, ThreeBitsAtTTwoInALongCodeword) {
  std::string big = random_text(600000, 4, true);
  ASSERT_TRUE(write_bytes_file(src_ + "/big", std::vector<uint8_t>(big.begin(), big.end())));
  ProgramResult c =
      run_shell_in(src_, kTavix + " -c -0 -e 2 --poly 78 " + dir_.file("a.tavix") + " big");
  ASSERT_EQ(c.status, 0) << c.err;
  const std::vector<uint8_t> clean = read_bytes_file(dir_.file("a.tavix"));
  StoredSpan s = stored_spans(dir_.file("a.tavix"))[0];
  const BchCode *code = bch_code_by_id(78);
  ASSERT_EQ(s.info.code_id(), 78);
  ASSERT_GT(s.info.blob_size, bch_data_bytes(code));  // codeword 0 is full length
  bool failed = false, miscorrected = false;
  for (unsigned seed = 1; seed <= 6 && !(failed && miscorrected); seed++) {
    SCOPED_TRACE(seed);
    std::vector<uint8_t> bytes = clean;
    std::mt19937 rng(seed);
    flip_codeword(&bytes, s.offset, bch_data_bytes(code), code, 3, &rng);
    ASSERT_TRUE(write_bytes_file(dir_.file("a.tavix"), bytes));
    ProgramResult t = run_shell_in(dir_.path(), kTavix + " -t --deep-repair 10 a.tavix");
    EXPECT_EQ(t.status, 4) << t.err;
    // Miscorrected or not, the codeword was beyond the normal decoder, and -t says so.
    EXPECT_NE(t.out.find("big: recovered by deep repair, 3 bits corrected (1 of 2 codewords "
                         "beyond the normal decoder)\n"
                         "big: worst codeword: more than 2 bits wrong (1 of 2 codewords"),
              std::string::npos)
        << t.out;
    // A miscorrection shows as the CRC-16 mismatch of the decoded blob first.
    (t.err.find("CRC16 mismatch") != std::string::npos ? miscorrected : failed) = true;
    ProgramResult r = run_shell_in(dir_.path(), kTavix + " --repair --deep-repair 10 a.tavix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes_file(dir_.file("a.tavix")) == clean);
  }
  EXPECT_TRUE(failed && miscorrected);
}

TEST_F(TavixRepair, WithoutErrorCorrectionTheCrcMismatchIsReported) {
  create("-6 -e 0");
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("a.tavix"));
  std::vector<StoredSpan> spans = stored_spans(dir_.file("a.tavix"));
  bytes[spans[1].offset + spans[1].info.stored_size / 2] ^= 0x08;
  ASSERT_TRUE(write_bytes_file(dir_.file("a.tavix"), bytes));
  for (const char *mode : {"-t", "-t --deep-repair 1"}) {
    ProgramResult t = run_shell_in(dir_.path(), kTavix + " " + mode + " a.tavix");
    EXPECT_EQ(t.status, 3);
    EXPECT_NE(t.err.find("tavix: entry CRC16 mismatch (stored "), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("tavix: binary: damaged, cannot be recovered\n"), std::string::npos)
        << t.err;
  }
}

}  // namespace
