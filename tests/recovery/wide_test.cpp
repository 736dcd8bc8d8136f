// The wide layout: Reed-Solomon codewords over GF(2^16), one of every block or several
// interleaved. Its planner bounds each codeword, the closed-form inverse equals elimination, and
// any damage up to a codeword's parity left is rebuilt byte for byte (in one pass or several over
// the blocks, on one thread or several), while one block more is refused with the file untouched.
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

TEST(WidePlan, CodewordsInterleaveWhereTheCostBoundsOne) {
  struct Case {
    uint64_t length;
    double percent;
    uint32_t stripes, data_per_stripe;
    uint64_t parity;
  };
  const uint64_t mib = 1 << 20;
  const Case cases[] = {
      {1, 1, 1, 1, 1},                  // one block, one parity block
      {6 * mib, 1, 1, 1536, 16},        // 1536 blocks
      {16 * mib, 5, 1, 4096, 205},      // 4096 blocks: the most of one codeword
      {16 * mib + 1, 5, 2, 2049, 206},  // one byte more: two codewords of 103 parity
      {1024 * mib, 5, 64, 4096, 64 * 205},
      {1024 * mib, 10, 103, 2546, 103 * 255},  // each codeword's parity kept near 256
      {1024 * mib, 100, 1024, 256, 1024 * 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes at " + std::to_string(c.percent) + "%");
    RecoveryLayout l;
    ASSERT_TRUE(plan_recovery_wide(9, c.length, c.percent, &l));
    EXPECT_EQ(l.code, RecoveryCode::Wide);
    EXPECT_EQ(l.offset, 9u);
    EXPECT_EQ(l.block_size, kRecoveryBlockSize);
    EXPECT_EQ(l.stripes, c.stripes);
    EXPECT_EQ(l.data_per_stripe, c.data_per_stripe);
    EXPECT_EQ(l.parity_blocks(), c.parity);
    EXPECT_LE(l.data_per_stripe, kRecoveryWideMaxData);
    EXPECT_LE(l.parity_per_stripe, kRecoveryWideMaxParity);
    EXPECT_GE(double(l.parity), double(l.blocks()) * c.percent / 100 - 1e-9);
    // Every codeword has the same parity, so a run of the parity's length is always rebuilt.
    EXPECT_EQ(l.stripe_parity(0), l.stripe_parity(l.stripes - 1));
    EXPECT_TRUE(layout_valid(l));
    // What the refresh of a changed archive takes back from the layout.
    RecoveryLayout again;
    ASSERT_TRUE(plan_recovery_like(l, 9, c.length, c.percent, &again));
    EXPECT_EQ(again.stripes, l.stripes);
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

  // Zeroes `blocks` of a copy of the range and cuts `cut` bytes off its end.
  Bytes damage(const std::vector<uint64_t> &blocks, size_t cut = 0) const {
    Bytes damaged = original_;
    for (uint64_t b : blocks) {
      size_t from = b * 4096, to = std::min(damaged.size(), from + 4096);
      std::fill(damaged.begin() + int64_t(from), damaged.begin() + int64_t(to), 0);
    }
    damaged.resize(damaged.size() - cut);
    return damaged;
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
    Bytes damaged = damage(c.blocks);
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

// Four interleaved codewords over 398 blocks (the last one short; codewords 2 and 3 one block
// shorter), 5 parity blocks each: a layout the planner writes for large ranges, small here.
class InterleavedSet : public WideSet {
 protected:
  void SetUp() override {
    path_ = dir_.file("range");
    original_ = random_bytes(398 * 4096 - 999, 22);
    ASSERT_TRUE(write_bytes_file(path_, original_));
    layout_.code = RecoveryCode::Wide;
    layout_.length = original_.size();
    layout_.stripes = 4;
    layout_.data_per_stripe = 100;
    layout_.parity_per_stripe = 5;
    layout_.parity = 20;
    ASSERT_TRUE(layout_valid(layout_));
  }
};

TEST_F(InterleavedSet, CodewordsAreTheCauchySumsOfEveryFourthBlockOnAnyThreads) {
  const Bytes one = build(1, kRecoveryWideMemory);
  EXPECT_EQ(build(2, kRecoveryWideMemory), one);
  EXPECT_EQ(build(8, kRecoveryWideMemory), one);
  RecoveryParseResult p = parse_recovery_packets(one.data(), one.size());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.packets_bad, 0u);
  ASSERT_EQ(p.set.parity.size(), 20u);
  EXPECT_EQ(p.set.layout.stripes, 4u);
  Bytes padded = original_;
  padded.resize(398 * 4096, 0);
  for (uint32_t s : {0u, 3u})
    for (uint32_t j : {0u, 4u})
      for (size_t w : {size_t(0), size_t(33), size_t(2047)}) {
        uint16_t sum = 0;
        for (uint32_t i = 0; s + i * 4 < 398; i++)
          sum ^= gf16_mul(WideCode::coef(j, i),
                          gf16_region_word(padded.data() + (s + i * 4) * 4096, w));
        EXPECT_EQ(gf16_region_word(p.set.parity.at({s, j}).data(), w), sum)
            << s << ", " << j << ", " << w;
      }
  // The set alone writes the same stream.
  Bytes again(one.size());
  ASSERT_EQ(write_recovery_stream(
                p.set,
                [&](uint64_t at, const uint8_t *q, size_t n) {
                  std::memcpy(again.data() + at, q, n);
                  return true;
                },
                2),
            RecoveryStatus::Ok);
  EXPECT_EQ(again, one);
}

TEST_F(InterleavedSet, RunsUpToTheParityAndEachCodewordsShareAreRebuiltOnThreads) {
  const Bytes stream = build(2, kRecoveryWideMemory);
  const RecoverySet full = parse_recovery_packets(stream.data(), stream.size()).set;
  std::mt19937 g(12);
  // `per[s]` scattered blocks of codeword s.
  auto scattered = [&](std::vector<size_t> per) {
    std::set<uint64_t> all;
    for (uint32_t s = 0; s < 4; s++) {
      std::set<uint64_t> one;
      while (one.size() < per[s]) one.insert(s + 4 * (g() % (s < 2 ? 100 : 99)));
      all.insert(one.begin(), one.end());
    }
    return std::vector<uint64_t>(all.begin(), all.end());
  };
  auto run = [](uint64_t from, size_t n) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
  };
  struct Case {
    const char *name;
    std::vector<uint64_t> blocks;  // zeroed
    size_t cut;                    // bytes cut off the end
    std::vector<std::pair<uint32_t, uint32_t>> parity_lost;
    bool rebuilt;
  };
  const Case cases[] = {
      {"the short last block", {397}, 0, {}, true},
      {"one block: one codeword decodes", {201}, 0, {}, true},
      {"a run of 20: the parity", run(151, 20), 0, {}, true},
      {"a cut tail of 20 blocks", {}, 19 * 4096 + 3097, {}, true},
      {"5 scattered in every codeword", scattered({5, 5, 5, 5}), 0, {}, true},
      {"4 in codeword 1 with a parity block lost", scattered({5, 4, 5, 0}), 0, {{1, 0}}, true},
      {"a run of 21", run(151, 21), 0, {}, false},
      {"6 in codeword 2 alone", scattered({0, 0, 6, 0}), 0, {}, false},
      {"5 in codeword 1 with a parity block lost", scattered({5, 5, 5, 5}), 0, {{1, 3}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = damage(c.blocks, c.cut);
    RecoverySet set = full;
    for (auto key : c.parity_lost) set.parity.erase(key);
    RecoveryRebuildResult r = rebuild(damaged, set, 3, kRecoveryWideMemory);
    Bytes after = read_bytes_file(dir_.file("damaged"));
    if (c.rebuilt) {
      ASSERT_TRUE(r.ok()) << recovery_status_name(r.status);
      EXPECT_EQ(r.rebuilt.size(), c.cut ? 20 : c.blocks.size());
      EXPECT_TRUE(after == original_);
    } else {
      EXPECT_EQ(r.status, RecoveryStatus::TooDamaged);
      EXPECT_EQ(r.too_damaged.size(), 1u);
      EXPECT_TRUE(after == damaged) << "nothing written";
    }
  }
}

// A set written before the blocks were interleaved: one codeword over 8 KiB blocks, the grown
// blocks of a range past 4096 blocks of 4 KiB, is still read and rebuilt; its refresh plans the
// interleaved layout.
TEST_F(WideSet, OneCodewordOverGrownBlocksIsStillReadAndRebuiltOnThreads) {
  layout_.block_size = 8192;
  layout_.data_per_stripe = 350;
  layout_.parity = layout_.parity_per_stripe = 18;
  ASSERT_TRUE(layout_valid(layout_));
  ASSERT_EQ(layout_.blocks(), 350u);
  const Bytes stream = build(2, 64 << 10);
  RecoveryParseResult p = parse_recovery_packets(stream.data(), stream.size());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.set.layout.block_size, 8192u);
  EXPECT_EQ(p.set.layout.stripes, 1u);
  ASSERT_EQ(p.set.parity.size(), 18u);
  // 18 scattered 8 KiB blocks, each two 4 KiB blocks of the range.
  std::vector<uint64_t> small;
  for (uint64_t big = 3; big < 3 + 18 * 19; big += 19) {
    small.push_back(2 * big);
    small.push_back(2 * big + 1);
  }
  Bytes damaged = damage(small);
  RecoveryRebuildResult r = rebuild(damaged, p.set, 3, kRecoveryWideMemory);
  ASSERT_TRUE(r.ok()) << recovery_status_name(r.status);
  EXPECT_EQ(r.rebuilt.size(), 18u);
  EXPECT_TRUE(read_bytes_file(dir_.file("damaged")) == original_);
  RecoveryLayout again;
  ASSERT_TRUE(plan_recovery_like(p.set.layout, 0, uint64_t(20) << 20, 5, &again));
  EXPECT_EQ(again.block_size, kRecoveryBlockSize);
  EXPECT_EQ(again.stripes, 2u);
}

}  // namespace
