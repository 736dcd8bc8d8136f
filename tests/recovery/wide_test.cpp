// The wide layout: one Reed-Solomon codeword over GF(2^16) of every block. Its planner bounds the
// blocks, the closed-form inverse equals elimination, and any damage up to the parity left is
// rebuilt byte for byte (in one pass or several over the blocks, on one thread or several),
// while one block more is refused with the file untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recovery/recovery.h"
#include "recovery/recovery_internal.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WidePlan, BlocksGrowOnlyWhereTheCostBoundsThem) {
  struct Case {
    uint64_t length;
    double percent;
    uint32_t block_size;
    uint64_t parity;
  };
  const uint64_t mib = 1 << 20;
  const Case cases[] = {
      {1, 1, 4096, 1},               // one block, one parity block
      {6 * mib, 1, 4096, 16},        // 1536 blocks
      {16 * mib, 5, 4096, 205},      // 4096 blocks: the most of 4 KiB
      {16 * mib + 1, 5, 8192, 103},  // one byte more: 8 KiB blocks
      {1024 * mib, 5, 256 << 10, 205},
      {1024 * mib, 10, 103 * 4096, 255},  // 2546 blocks: the parity kept near 256
      {1024 * mib, 100, 4 << 20, 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes at " + std::to_string(c.percent) + "%");
    RecoveryLayout l;
    ASSERT_TRUE(plan_recovery_wide(9, c.length, c.percent, &l));
    EXPECT_EQ(l.code, RecoveryCode::Wide);
    EXPECT_EQ(l.offset, 9u);
    EXPECT_EQ(l.block_size, c.block_size);
    EXPECT_EQ(l.parity_blocks(), c.parity);
    EXPECT_EQ(l.stripes, 1u);
    EXPECT_LE(l.blocks(), kRecoveryWideMaxData);
    EXPECT_GE(double(l.parity), double(l.blocks()) * c.percent / 100 - 1e-9);
    EXPECT_EQ(l.stripe_parity(0), l.parity);
    // What the refresh of a changed archive takes back from the layout.
    RecoveryLayout again;
    ASSERT_TRUE(plan_recovery_like(l, 9, c.length, c.percent, &again));
    EXPECT_EQ(again.block_size, l.block_size);
    EXPECT_EQ(again.parity, l.parity);
  }
  RecoveryLayout l;
  EXPECT_FALSE(plan_recovery_wide(0, 100, 0, &l));
  EXPECT_FALSE(plan_recovery_wide(0, 100, 101, &l));
}

TEST(WideCode, ClosedFormInverseEqualsElimination) {
  std::mt19937 g(5);
  for (size_t e : {1, 2, 3, 17, 64}) {
    SCOPED_TRACE(e);
    std::vector<uint32_t> rows, cols;
    std::set<uint32_t> r, c;
    while (r.size() < e) r.insert(g() % 300);
    while (c.size() < e) c.insert(g() % 4096);
    rows.assign(r.begin(), r.end());
    cols.assign(c.begin(), c.end());
    std::shuffle(rows.begin(), rows.end(), g);
    std::vector<uint16_t> fast, plain;
    ASSERT_TRUE(wide_cauchy_inverse(rows, cols, &fast));
    ASSERT_TRUE(wide_cauchy_inverse_plain(rows, cols, &plain));
    EXPECT_EQ(fast, plain);
    // And it is the inverse: row c of it times column c' of the matrix is 1 when c == c'.
    for (size_t a = 0; a < e; a++)
      for (size_t b = 0; b < e; b++) {
        uint16_t sum = 0;
        for (size_t k = 0; k < e; k++)
          sum ^= gf16_mul(fast[a * e + k], WideCode::coef(rows[k], cols[b]));
        ASSERT_EQ(sum, a == b ? 1 : 0) << a << ", " << b;
      }
  }
  std::vector<uint16_t> inv;
  EXPECT_FALSE(wide_cauchy_inverse({0, 1}, {5}, &inv));           // not square
  EXPECT_FALSE(wide_cauchy_inverse({0}, {65535}, &inv));          // x_0 = 65535 = y_65535
  EXPECT_FALSE(wide_cauchy_inverse_plain({3, 3}, {1, 2}, &inv));  // a row twice
}

// A range of 700 blocks (the last one short) with a 5% wide set: 35 parity blocks.
class WideSet : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("range");
    original_ = random_bytes(700 * 4096 - 1234, 21);
    ASSERT_TRUE(write_bytes_file(path_, original_));
    ASSERT_TRUE(plan_recovery_wide(0, original_.size(), 5, &layout_));
    ASSERT_EQ(layout_.blocks(), 700u);
    ASSERT_EQ(layout_.parity, 35u);
  }

  Bytes build(int threads, size_t memory) {
    int fd = open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Bytes out(recovery_stream_size(layout_, 2));
    RecoveryBuildResult r = build_recovery_in(
        fd, 0, layout_,
        [&](uint64_t at, const uint8_t *p, size_t n) {
          if (at + n > out.size()) return false;
          std::memcpy(out.data() + at, p, n);
          return true;
        },
        2, threads, memory);
    close(fd);
    EXPECT_TRUE(r.ok()) << recovery_status_name(r.status);
    return out;
  }

  RecoveryRebuildResult rebuild(const Bytes &damaged, const RecoverySet &set, int threads,
                                size_t memory) {
    EXPECT_TRUE(write_bytes_file(dir_.file("damaged"), damaged));
    int fd = open(dir_.file("damaged").c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    RecoveryRebuildResult r = rebuild_recovery_range_in(fd, fd, set, threads, memory);
    close(fd);
    return r;
  }

  ScratchDir dir_;
  std::string path_;
  Bytes original_;
  RecoveryLayout layout_;
};

TEST_F(WideSet, ParityIsTheCauchySumOfTheBlocksInOnePassOrManyOnAnyThreads) {
  const Bytes one = build(1, kRecoveryWideMemory);
  // Slices of 1856 bytes: three passes over each 4 KiB block, on three threads.
  EXPECT_EQ(build(3, 64 << 10), one);
  RecoveryParseResult p = parse_recovery_packets(one.data(), one.size());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.packets_bad, 0u);
  ASSERT_EQ(p.set.parity.size(), 35u);
  EXPECT_EQ(p.set.layout.code, RecoveryCode::Wide);
  // Words of parity j are the sums of coef(j, i) times word w of every block i.
  Bytes padded = original_;
  padded.resize(700 * 4096, 0);
  for (uint32_t j : {0u, 17u, 34u})
    for (size_t w : {size_t(0), size_t(31), size_t(32), size_t(2047)}) {
      uint16_t sum = 0;
      for (uint32_t i = 0; i < 700; i++)
        sum ^= gf16_mul(WideCode::coef(j, i), gf16_region_word(padded.data() + i * 4096, w));
      EXPECT_EQ(gf16_region_word(p.set.parity.at({0, j}).data(), w), sum) << j << ", " << w;
    }
}

TEST_F(WideSet, AnyDamageUpToTheParityLeftIsRebuiltOnThreads) {
  const Bytes stream = build(2, kRecoveryWideMemory);
  const RecoverySet full = parse_recovery_packets(stream.data(), stream.size()).set;
  std::mt19937 g(9);
  auto scattered = [&](size_t n) {
    std::set<uint64_t> s;
    while (s.size() < n) s.insert(g() % 700);
    return std::vector<uint64_t>(s.begin(), s.end());
  };
  auto run = [](uint64_t from, size_t n) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
  };
  struct Case {
    const char *name;
    std::vector<uint64_t> blocks;  // zeroed
    uint32_t parity_lost;          // parity packets dropped (the first ones)
    bool rebuilt;
    size_t memory;
  };
  const Case cases[] = {
      {"the first block", {0}, 0, true, kRecoveryWideMemory},
      {"the short last block", {699}, 0, true, kRecoveryWideMemory},
      {"35 scattered: every parity block", scattered(35), 0, true, kRecoveryWideMemory},
      {"35 scattered in passes of slices", scattered(35), 0, true, 8 << 10},
      {"a run of 35", run(300, 35), 0, true, kRecoveryWideMemory},
      {"30 scattered, 5 parity lost", scattered(30), 5, true, kRecoveryWideMemory},
      {"31 scattered, 5 parity lost", scattered(31), 5, false, kRecoveryWideMemory},
      {"36 scattered", scattered(36), 0, false, kRecoveryWideMemory},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = original_;
    for (uint64_t b : c.blocks) {
      size_t from = b * 4096, to = std::min(damaged.size(), from + 4096);
      std::fill(damaged.begin() + int64_t(from), damaged.begin() + int64_t(to), 0);
    }
    RecoverySet set = full;
    for (uint32_t j = 0; j < c.parity_lost; j++) set.parity.erase({0, j});
    RecoveryRebuildResult r = rebuild(damaged, set, 3, c.memory);
    Bytes after = read_bytes_file(dir_.file("damaged"));
    if (c.rebuilt) {
      ASSERT_TRUE(r.ok()) << recovery_status_name(r.status);
      EXPECT_EQ(r.rebuilt.size(), c.blocks.size());
      EXPECT_TRUE(after == original_);
    } else {
      EXPECT_EQ(r.status, RecoveryStatus::TooDamaged);
      EXPECT_TRUE(after == damaged) << "nothing written";
    }
  }
}

}  // namespace
