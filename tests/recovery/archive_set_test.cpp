// The archive-level rules of recovery sets: the windowed search finds what the in-memory parser
// finds wherever packets fall against its window and pieces, layouts a file cannot hold are
// refused, and a refresh keeps the share a set was planned with.
#include "recovery/archive_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive/le.h"
#include "integrity/sha256.h"
#include "recovery/recovery_internal.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A main packet with a right checksum and set id for `l`: what a forger would write. The wide
// layout's body ends in its code number `code` and a reserved word.
Bytes main_packet(const RecoveryLayout &l, uint32_t code = 0, uint32_t reserved = 0) {
  const size_t body = l.code == RecoveryCode::Wide ? 80 : 72;
  Bytes p(kRecoveryPacketHeader + body, 0);
  uint8_t *b = p.data() + kRecoveryPacketHeader;
  store_le32(b, l.block_size);
  store_le32(b + 4, l.stripes);
  store_le32(b + 8, l.data_per_stripe);
  store_le32(b + 12, l.parity_per_stripe);
  store_le64(b + 16, l.offset);
  store_le64(b + 24, l.length);
  store_le64(b + 32, l.parity);
  if (body == 80) {
    store_le32(b + 72, code ? code : uint32_t(RecoveryCode::Wide));
    store_le32(b + 76, reserved);
  }
  uint8_t id[32];
  sha256(b, body, id);
  std::memcpy(p.data(), "TVXRECV\n", 8);
  store_le32(p.data() + 12, uint32_t(RecoveryPacketType::Main));
  store_le64(p.data() + 16, p.size());
  std::memcpy(p.data() + 24, id, 16);
  store_le32(p.data() + 8, crc32_buf(p.data() + 12, p.size() - 12));
  return p;
}

class ArchiveSet : public testing::Test {
 protected:
  void SetUp() override {
    // A range of 6 MiB, so that the stream of a 25% set spans several search windows.
    range_ = random_bytes(6 << 20, 7);
    std::string range_path = dir_.file("range");
    ASSERT_TRUE(write_bytes_file(range_path, range_));
    ASSERT_TRUE(plan_recovery(0, range_.size(), 25, kRecoveryBlockSize, &layout_));
    int fd = open(range_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(build_recovery_bytes(fd, 0, layout_, &stream_, 3).ok());
    close(fd);
    ASSERT_GT(stream_.size(), 1u << 20);
  }

  // `stream` cut into pieces at `cuts` (stream offsets, increasing) with junk between them in
  // a file; the pieces' places in it.
  ByteRanges scatter(const Bytes &stream, const std::vector<size_t> &cuts, std::mt19937 *rng,
                     int *fd) {
    Bytes file;
    ByteRanges pieces;
    size_t at = 0;
    for (size_t i = 0; i <= cuts.size(); i++) {
      size_t end = i < cuts.size() ? cuts[i] : stream.size();
      Bytes junk = random_bytes((*rng)() % 5000, (*rng)());
      file.insert(file.end(), junk.begin(), junk.end());
      pieces.emplace_back(file.size(), end - at);
      file.insert(file.end(), stream.begin() + int64_t(at), stream.begin() + int64_t(end));
      at = end;
    }
    std::string path = dir_.file("scattered");
    EXPECT_TRUE(write_bytes_file(path, file));
    *fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(*fd, 0);
    return pieces;
  }

  ScratchDir dir_;
  Bytes range_, stream_;
  RecoveryLayout layout_;
};

TEST_F(ArchiveSet, WindowedSearchFindsWhatTheParserFinds) {
  std::mt19937 rng(3);
  const size_t window = size_t(1) << 20;
  // Cuts inside packets, at window edges and a packet's length around them, and at random.
  const std::vector<std::vector<size_t>> cut_sets = {
      {},
      {window - 3, window + 40},
      {100, window + 4100, window + 8300},
      {size_t(rng() % stream_.size())},
  };
  // A damaged packet and a lost piece: both searches lose the same packets.
  Bytes damaged = stream_;
  damaged[window + 123] ^= 1;
  damaged[stream_.size() / 2] ^= 0x80;
  for (const Bytes *stream : {&stream_, &damaged}) {
    RecoveryParseResult want = parse_recovery_packets(stream->data(), stream->size());
    ASSERT_TRUE(want.ok());
    for (const auto &cuts : cut_sets) {
      SCOPED_TRACE(testing::Message()
                   << "pieces " << cuts.size() + 1 << ", damaged " << (stream == &damaged));
      int fd = -1;
      ByteRanges pieces = scatter(*stream, cuts, &rng, &fd);
      RecoveryFindResult got = find_recovery_set(fd, pieces, 1ull << 30, true);
      RecoveryFindResult index = find_recovery_set(fd, pieces, 1ull << 30, false);
      close(fd);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(std::memcmp(got.set.set_id, want.set.set_id, 16), 0);
      EXPECT_EQ(got.set.crcs, want.set.crcs);
      EXPECT_EQ(got.set.crc_known, want.set.crc_known);
      EXPECT_TRUE(got.set.parity == want.set.parity);
      EXPECT_EQ(got.packets_good, want.packets_good);
      // Without the parity, its places only: an intact archive never holds it.
      ASSERT_EQ(index.set.parity.size(), want.set.parity.size());
      for (const auto &[key, block] : index.set.parity) EXPECT_TRUE(block.empty());
      EXPECT_EQ(index.set.crcs, want.set.crcs);
    }
  }
}

TEST_F(ArchiveSet, LayoutsTheFileCannotHoldAreRefused) {
  const uint64_t file = 18000;
  RecoveryLayout fits;
  ASSERT_TRUE(plan_recovery(4096, 9000, 5, kRecoveryBlockSize, &fits));
  EXPECT_TRUE(recovery_layout_fits(fits, file));
  // 64 MiB blocks, 2^24 of them: a petabyte claimed by an 18 KB file.
  RecoveryLayout forged;
  forged.block_size = 64u << 20;
  forged.stripes = (1u << 24) / 254 + 1;
  forged.data_per_stripe = 254;
  forged.parity_per_stripe = 1;
  forged.parity = forged.stripes;
  forged.offset = 4096;
  forged.length = uint64_t(1) << 50;
  RecoveryLayout tall = fits;  // blocks the file has no room for the checksums of
  tall.length = uint64_t(file) * 1000;
  RecoveryLayout beyond = fits;  // a range reaching past the end further than parity rebuilds
  beyond.offset = file - 100;
  for (const RecoveryLayout *l : {&forged, &tall, &beyond})
    EXPECT_FALSE(recovery_layout_fits(*l, file));

  // A forged main packet before the real set is passed over: the real one is found.
  Bytes forged_stream = main_packet(forged);
  forged_stream.insert(forged_stream.end(), stream_.begin(), stream_.end());
  std::string path = dir_.file("forged");
  ASSERT_TRUE(write_bytes_file(path, forged_stream));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  RecoveryFindResult f = find_recovery_set(fd, {{0, forged_stream.size()}}, 16 << 20, false);
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(f.set.layout.length, layout_.length);
  // Alone, it gives no set at all.
  f = find_recovery_set(fd, {{0, kRecoveryPacketHeader + 72}}, 16 << 20, false);
  EXPECT_EQ(f.status, RecoveryStatus::NoIndex);
  close(fd);
}

TEST(WideMainPacket, HostileLayoutsAreRefusedAndAGoodOneIsTaken) {
  const uint64_t file = 1 << 20;
  RecoveryLayout good;
  ASSERT_TRUE(plan_recovery_wide(4096, 600000, 5, &good));
  struct Case {
    const char *name;
    RecoveryLayout l;
    uint32_t code, reserved;
    bool taken;
  };
  std::vector<Case> cases = {{"as planned", good, 0, 0, true},
                             {"an unknown code", good, 3, 0, false},
                             {"the stripes' code in a wide body", good, 1, 0, false},
                             {"a reserved word set", good, 0, 1, false}};
  auto with = [&](const char *name, auto change) {
    RecoveryLayout l = good;
    change(&l);
    cases.push_back({name, l, 0, 0, false});
  };
  with("blocks not whole chunks", [](RecoveryLayout *l) { l->block_size = 4100; });
  with("two codewords with the parity of one", [](RecoveryLayout *l) { l->stripes = 2; });
  with("parity not its one stripe's", [](RecoveryLayout *l) { l->parity_per_stripe += 1; });
  with("a codeword past 65536 blocks", [](RecoveryLayout *l) {
    l->block_size = 64;
    l->length = uint64_t(65536) * 64;
    l->data_per_stripe = 65536;
    l->parity = l->parity_per_stripe = 1;
  });
  with("fewer data blocks than the range", [](RecoveryLayout *l) { l->data_per_stripe -= 1; });
  with("more work than four times the planner's", [](RecoveryLayout *l) {
    l->block_size = 64;
    l->length = 8192 * 64;
    l->data_per_stripe = 8192;
    l->parity = l->parity_per_stripe = 1000;
  });
  with("128 MiB blocks", [](RecoveryLayout *l) {
    l->block_size = 128u << 20;
    l->length = l->block_size;
    l->data_per_stripe = 1;
    l->parity = l->parity_per_stripe = 1;
  });
  with("blocks the file has no room for", [](RecoveryLayout *l) {
    l->length = uint64_t(60000) * l->block_size;
    l->data_per_stripe = 60000;
    l->parity = l->parity_per_stripe = 3000;
  });
  // Interleaved codewords: 300 blocks at 100% make two of 150 blocks and 150 parity blocks.
  RecoveryLayout two;
  ASSERT_TRUE(plan_recovery_wide(4096, 300 * 4096, 100, &two));
  ASSERT_EQ(two.stripes, 2u);
  cases.push_back({"interleaved as planned", two, 0, 0, true});
  auto with_two = [&](const char *name, auto change) {
    RecoveryLayout l = two;
    change(&l);
    cases.push_back({name, l, 0, 0, false});
  };
  with_two("interleaved over 8 KiB blocks", [](RecoveryLayout *l) {
    l->block_size = 8192;
    l->length *= 2;
  });
  with_two("a codeword wholly past the range", [](RecoveryLayout *l) {
    l->stripes = 3;
    l->parity = 450;
  });
  with_two("parity beyond the codewords' share", [](RecoveryLayout *l) { l->parity += 1; });
  with_two("more work a codeword than four times the planner's", [](RecoveryLayout *l) {
    l->length = uint64_t(16384) * 4096;
    l->data_per_stripe = 8192;
    l->parity_per_stripe = 1000;
    l->parity = 2000;
  });
  ScratchDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = main_packet(c.l, c.code, c.reserved);
    std::string path = dir.file("main");
    ASSERT_TRUE(write_bytes_file(path, packet));
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RecoveryFindResult f = find_recovery_set(fd, {{0, packet.size()}}, file, false);
    close(fd);
    EXPECT_EQ(f.ok(), c.taken);
    RecoveryParseResult p = parse_recovery_packets(packet.data(), packet.size());
    // The in-memory parser has no file size to hold a claim against: only the layout's rules.
    if (std::string(c.name) != "blocks the file has no room for") {
      EXPECT_EQ(p.ok(), c.taken);
    }
    if (c.taken) {
      EXPECT_EQ(f.set.layout.code, RecoveryCode::Wide);
      EXPECT_EQ(f.set.layout.block_size, c.l.block_size);
      EXPECT_EQ(f.set.layout.stripes, c.l.stripes);
      EXPECT_EQ(f.set.layout.parity, c.l.parity);
    }
  }
}

TEST(RollingCrc32, EqualsTheCrcOfEveryWindow) {
  Bytes data = random_bytes(40000, 11);
  for (size_t window : {size_t(1), size_t(7), size_t(4096)}) {
    RollingCrc32 r(window);
    r.start(data.data());
    for (size_t i = 0;; i++) {
      ASSERT_EQ(r.crc(), crc32_buf(data.data() + i, window)) << window << " at " << i;
      if (i + window >= data.size()) break;
      r.roll(data[i], data[i + window]);
    }
  }
}

TEST(RecoveryShare, ARefreshKeepsTheShareItWasPlannedWith) {
  // The share comes back from the layout whenever the layout tells it (a range of a few hundred
  // blocks and more), so that rewrites do not drift; over a tiny range, where many shares plan
  // the same parity, one that plans it again.
  for (double p : {1.0, 2.5, 5.0, 10.0, 33.0}) {
    for (uint64_t length : {uint64_t(20000), uint64_t(900000), uint64_t(30) << 20}) {
      SCOPED_TRACE(testing::Message() << p << "% of " << length);
      RecoveryLayout l, again;
      ASSERT_TRUE(plan_recovery(0, length, p, kRecoveryBlockSize, &l));
      l.parity = uint64_t{l.stripes} * l.parity_per_stripe;  // as the archive writer plans it
      double back = recovery_percent_of(l);
      if (length > 100 * kRecoveryBlockSize) {
        EXPECT_DOUBLE_EQ(back, p);
      }
      ASSERT_TRUE(plan_recovery(0, length, back, kRecoveryBlockSize, &again));
      EXPECT_EQ(uint64_t{again.stripes} * again.parity_per_stripe, l.parity);
    }
  }
  // Wide sets: interleaved ones give their share back; one codeword over 8 KiB blocks (as
  // written before) keeps its share of 5.06%, not the 2.5% that plans 110 blocks of 4 KiB.
  RecoveryLayout wide;
  ASSERT_TRUE(plan_recovery_wide(0, uint64_t(30) << 20, 5, &wide));
  ASSERT_GT(wide.stripes, 1u);
  EXPECT_DOUBLE_EQ(recovery_percent_of(wide), 5);
  RecoveryLayout grown = wide;
  grown.block_size = 8192;
  grown.length = uint64_t(2176) * 8192;
  grown.stripes = 1;
  grown.data_per_stripe = 2176;
  grown.parity = grown.parity_per_stripe = 110;
  EXPECT_NEAR(recovery_percent_of(grown), 5.06, 0.01);
}

}  // namespace
