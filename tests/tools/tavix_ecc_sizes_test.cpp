// Protection scaled to the blob, end to end: blobs of every size around the strength bounds of a
// level are written by tavix -c on one and several threads, read back by -t, -x and tavix_stat,
// and brought back from as many flipped bits per codeword as their code corrects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <string>

#include "archive/header.h"
#include "archive/scan.h"
#include "ecc/code_table.h"
#include "ecc/levels.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

struct Stored {
  EntryInfo info;
  uint64_t offset = 0;  // of the stored bytes
};

std::vector<Stored> file_entries(const std::string &archive) {
  EntryIndex index;
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EXPECT_EQ(scan_archive(archive.c_str(), &version, &param, &end, &index, &marker), 0);
  std::vector<Stored> out;
  FILE *f = fopen(archive.c_str(), "rb");
  for (const EntryIndexItem &item : index.items) {
    Stored s;
    fseeko(f, item.header_offset, SEEK_SET);
    EXPECT_EQ(read_entry_header(f, &s.info), 0);
    s.offset = uint64_t(ftello(f));
    if (!item.is_dir) out.push_back(std::move(s));
  }
  fclose(f);
  return out;
}

// Flips t distinct bits (data or parity) in every codeword of the entry.
void flip_t_per_codeword(std::vector<uint8_t> *bytes, const Stored &s, std::mt19937 *rng) {
  const BchCode *code = bch_code_by_id(s.info.code_id());
  const uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
  uint64_t done = 0;
  do {
    const uint64_t len = std::min(k, s.info.blob_size - done);
    const uint64_t at = s.offset + done / k * (k + L);
    std::set<uint64_t> bits;
    while (bits.size() < code->t) bits.insert((*rng)() % (len * 8 + code->parity_bits));
    for (uint64_t b : bits) (*bytes)[at + b / 8] ^= uint8_t(0x80 >> (b % 8));
    done += k;
  } while (done < s.info.blob_size);
}

TEST(TavixEccSizes, EverySizeIsWrittenReadAndCorrectedAtItsScaledStrength) {
  ScratchDir dir;
  const std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // The bounds of levels 4 and 6 (and one codeword of m = 16, past which long blobs begin).
  const uint64_t sizes[] = {0,   1,   2,    3,    4,    5,    14,   40,   71,   72,   122,  123,
                            191, 192, 1053, 1054, 1694, 1695, 8175, 8176, 8183, 8184, 20000};
  std::string names;
  for (uint64_t size : sizes) {
    put_file(src + "/f" + std::to_string(size), random_text(size, unsigned(size), true), 0644,
             1700000000);
    names += " f" + std::to_string(size);
  }
  for (const char *level : {"1", "4", "6", "7"}) {
    for (const char *compression : {"-0", "-6"}) {
      SCOPED_TRACE(std::string("-e ") + level + " " + compression);
      const std::string archive = dir.file("a.tavix");
      std::vector<uint8_t> first;
      for (const char *jobs : {"-j 1", "-j 4"}) {
        ProgramResult c = run_shell_in(src, kTavix + " -c --no-attributes " + compression + " -e " +
                                                level + " " + jobs + " " + archive + names);
        ASSERT_EQ(c.status, 0) << c.err;
        std::vector<uint8_t> bytes = read_bytes_file(archive);
        if (first.empty()) first = bytes;
        EXPECT_TRUE(bytes == first) << jobs << ": not the same archive";
      }
      uint64_t parity = 0;
      std::vector<Stored> entries = file_entries(archive);
      ASSERT_EQ(entries.size(), std::size(sizes));
      for (const Stored &s : entries) {
        SCOPED_TRACE(s.info.path);
        ASSERT_NE(s.info.flags & ENTRY_FLAG_ECC, 0);
        const BchCode *code = bch_code_by_id(s.info.code_id());
        ASSERT_EQ(code, ecc_code_for_level(unsigned(std::atoi(level)), s.info.blob_size));
        EXPECT_EQ(s.info.stored_size, bch_stored_size(s.info.blob_size, code));
        uint64_t k = bch_data_bytes(code);
        parity += std::max<uint64_t>(1, (s.info.blob_size + k - 1) / k) * code->parity_bits;
      }
      // tavix_stat reads every code from the table and finds every stored size as laid out.
      ProgramResult st = run_shell_in(dir.path(), std::string(TAVIX_STAT_BIN) + " a.tavix");
      EXPECT_EQ(st.status, 0);
      EXPECT_EQ(st.err, "");
      EXPECT_NE(st.out.find("total parity bits: " + std::to_string(parity) + ","),
                std::string::npos)
          << st.out;
      // As many wrong bits in every codeword as its code corrects: everything comes back,
      // repaired in memory (status 4).
      std::vector<uint8_t> bytes = read_bytes_file(archive);
      std::mt19937 rng(7);
      for (const Stored &s : entries) flip_t_per_codeword(&bytes, s, &rng);
      ASSERT_TRUE(write_bytes_file(archive, bytes));
      ProgramResult t = run_shell_in(dir.path(), kTavix + " -t a.tavix");
      EXPECT_EQ(t.status, 4) << t.err;
      const std::string out = dir.file("out");
      ASSERT_EQ(run_shell_in(dir.path(), "rm -rf out && mkdir out").status, 0);
      ProgramResult x = run_shell_in(dir.path(), kTavix + " -x -C out a.tavix");
      EXPECT_EQ(x.status, 4) << x.err;
      for (uint64_t size : sizes)
        EXPECT_EQ(slurp_file(out + "/f" + std::to_string(size)),
                  random_text(size, unsigned(size), true))
            << size;
    }
  }
}

}  // namespace
