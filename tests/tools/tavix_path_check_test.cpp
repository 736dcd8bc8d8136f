// The path check end to end: tavix -c writes it, -t and -x repair a flipped path bit or refuse a
// path beyond repair, --repair writes the repaired path back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/path_check.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;
const std::string kName = "docs/readme.txt";

class TavixPathCheck : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_shell_in(dir_.path(), "mkdir -p src/docs").status, 0);
    put_file(dir_.file("src/docs/readme.txt"), "read me\n", 0644, 1700000000);
    put_file(dir_.file("src/other.txt"), random_text(5000, 2, false), 0600, 1700000001);
    ProgramResult c = run_shell_in(dir_.file("src"), kTavix + " -c ../a.tavix docs other.txt");
    ASSERT_EQ(c.status, 0) << c.err;
    bytes_ = read_bytes_file(dir_.file("a.tavix"));
    auto it = std::search(bytes_.begin(), bytes_.end(), kName.begin(), kName.end());
    ASSERT_NE(it, bytes_.end());
    at_ = size_t(it - bytes_.begin());
  }
  // The archive with the given bits of the stored path flipped (bit 0: top bit of byte 0).
  void flip_path_bits(const std::vector<size_t> &bits) {
    std::vector<uint8_t> b = bytes_;
    for (size_t bit : bits) b[at_ + bit / 8] ^= uint8_t(0x80 >> (bit % 8));
    ASSERT_TRUE(write_bytes_file(dir_.file("a.tavix"), b));
  }
  std::string damaged_path(const std::vector<size_t> &bits) {
    std::string p = kName;
    for (size_t bit : bits) p[bit / 8] = char(p[bit / 8] ^ (0x80 >> (bit % 8)));
    return p;
  }
  ScratchDir dir_;
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

}  // namespace

TEST_F(TavixPathCheck, OneFlippedBitIsRepairedByTestExtractAndRepair) {
  const std::vector<size_t> bits = {5 * 8 + 7};  // 'r' -> 's': "docs/seadme.txt"
  ASSERT_EQ(damaged_path(bits), "docs/seadme.txt");
  flip_path_bits(bits);
  ProgramResult t = run_shell_in(dir_.path(), kTavix + " -t a.tavix");
  EXPECT_EQ(t.status, 4) << t.err;
  EXPECT_NE(t.err.find("path 'docs/seadme.txt' repaired to 'docs/readme.txt' by its check (1 bit)"),
            std::string::npos)
      << t.err;
  EXPECT_NE(t.out.find("3 entries tested: 2 intact, 1 repaired, 0 damaged"), std::string::npos)
      << t.out;
  ProgramResult x = run_shell_in(dir_.path(), "mkdir out && " + kTavix + " -x -C out a.tavix");
  EXPECT_EQ(x.status, 4) << x.err;
  EXPECT_EQ(slurp_file(dir_.file("out/docs/readme.txt")), "read me\n");
  EXPECT_FALSE(path_exists(dir_.file("out/docs/seadme.txt")));
  ProgramResult r = run_shell_in(dir_.path(), kTavix + " --repair a.tavix");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("docs/readme.txt: path restored"), std::string::npos) << r.out;
  EXPECT_EQ(read_bytes_file(dir_.file("a.tavix")), bytes_);  // the archive as it was written
}

TEST_F(TavixPathCheck, APathBeyondRepairIsReportedAndNotExtracted) {
  // Three flips (each letter stays a letter) that no one or two flips explain.
  const std::vector<size_t> bits = {0 * 8 + 7, 6 * 8 + 6, 10 * 8 + 7};
  std::string damaged = damaged_path(bits);
  ASSERT_EQ(verify_entry_path(damaged, mode_with_path_check(0644, kName)).status,
            PathCheckStatus::Failed)
      << damaged;
  flip_path_bits(bits);
  ProgramResult x = run_shell_in(dir_.path(), "mkdir out && " + kTavix + " -x -C out a.tavix");
  EXPECT_EQ(x.status, 3);
  EXPECT_NE(x.err.find(damaged + ": path fails its check; not extracted"), std::string::npos)
      << x.err;
  EXPECT_FALSE(path_exists(dir_.file("out/" + damaged)));
  EXPECT_EQ(slurp_file(dir_.file("out/other.txt")), random_text(5000, 2, false));
  ProgramResult l = run_shell_in(dir_.path(), kTavix + " -l a.tavix");
  EXPECT_EQ(l.status, 3);
  EXPECT_NE(l.err.find("fails its check and cannot be repaired"), std::string::npos) << l.err;
}

// A flip that makes the path unsafe ("other.txt" -> "/ther.txt") fails the strict scan; the
// salvage reader gives the entry back under its repaired path.
TEST_F(TavixPathCheck, APathMadeUnsafeIsRepairedByTheSalvageReader) {
  const std::string name = "other.txt";
  auto it = std::search(bytes_.begin(), bytes_.end(), name.begin(), name.end());
  ASSERT_NE(it, bytes_.end());
  std::vector<uint8_t> b = bytes_;
  b[size_t(it - bytes_.begin())] ^= 0x40;
  ASSERT_TRUE(write_bytes_file(dir_.file("a.tavix"), b));
  ProgramResult x = run_shell_in(dir_.path(), "mkdir out && " + kTavix + " -x -C out a.tavix");
  EXPECT_EQ(x.status, 4) << x.err;  // nothing lost: the strict scan failed, the check mended it
  EXPECT_NE(x.err.find("path '/ther.txt' repaired to 'other.txt' by its check (1 bit)"),
            std::string::npos)
      << x.err;
  EXPECT_EQ(x.err.find("unsafe path"), std::string::npos) << x.err;
  EXPECT_EQ(slurp_file(dir_.file("out/other.txt")), random_text(5000, 2, false));
  EXPECT_EQ(slurp_file(dir_.file("out/docs/readme.txt")), "read me\n");
  ProgramResult r = run_shell_in(dir_.path(), kTavix + " --repair a.tavix");
  EXPECT_NE(r.out.find("other.txt: path restored"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(read_bytes_file(dir_.file("a.tavix")), bytes_);
}

// Selectors meet the paths as their checks repair them: the true name (or its directory, or a
// pattern) selects an entry stored with a flipped path bit, the damaged name selects nothing;
// in the strict scan and in the salvage reader's.
TEST_F(TavixPathCheck, SelectorsMatchTheRepairedPath) {
  struct Case {
    const char *args;
    int status;
    const char *out;  // in stdout, or nullptr
    const char *err;  // in stderr, or nullptr
    bool extracted;   // out/docs/readme.txt made
  } cases[] = {
      {"-x -C out a.tavix docs/readme.txt", 4, nullptr, nullptr, true},
      {"-x -C out a.tavix docs", 4, nullptr, nullptr, true},
      {"-x -C out --wildcards a.tavix 'docs/r*'", 4, nullptr, nullptr, true},
      {"-t a.tavix docs/readme.txt", 4, "1 entries tested: 0 intact, 1 repaired, 0 damaged",
       nullptr, false},
      {"-l a.tavix docs/readme.txt", 0, " docs/readme.txt\n", nullptr, false},
      {"-x -C out a.tavix docs/seadme.txt", 2, nullptr, "docs/seadme.txt: not found in archive",
       false},
  };
  const std::vector<size_t> bits = {5 * 8 + 7};  // "docs/seadme.txt"
  for (bool salvaged : {false, true}) {
    flip_path_bits(bits);
    if (salvaged) {
      // Trailing bytes fail the strict scan: the salvage reader reads the entries instead.
      std::vector<uint8_t> b = read_bytes_file(dir_.file("a.tavix"));
      b.push_back(0);
      ASSERT_TRUE(write_bytes_file(dir_.file("a.tavix"), b));
    }
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.args) + (salvaged ? " (salvaged)" : ""));
      ASSERT_EQ(run_shell_in(dir_.path(), "rm -rf out && mkdir out").status, 0);
      ProgramResult r = run_shell_in(dir_.path(), kTavix + " " + c.args);
      EXPECT_EQ(r.status, salvaged ? 3 : c.status) << r.err;  // damage beyond repair ranks first
      std::string want_out = c.out ? c.out : "", want_err = c.err ? c.err : "";
      EXPECT_NE(r.out.find(want_out), std::string::npos) << r.out;
      EXPECT_NE(r.err.find(want_err), std::string::npos) << r.err;
      EXPECT_EQ(!c.err && r.err.find("not found") != std::string::npos, false) << r.err;
      EXPECT_EQ(path_exists(dir_.file("out/docs/readme.txt")), c.extracted);
      EXPECT_FALSE(path_exists(dir_.file("out/docs/seadme.txt")));
    }
  }
}
