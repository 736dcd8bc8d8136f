// Recovery sets over real archives: zeroed sectors and blocks, bursts, cut tails and damaged
// packet streams are rebuilt byte for byte within the parity, and refused clearly beyond it.
#include "recovery/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/le.h"
#include "archive/writer.h"
#include "recovery/recovery_internal.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kCopies = kRecoveryDefaultIndexCopies;

TEST(RecoveryPlan, CodewordsFitAndParityReachesThePercentage) {
  struct Case {
    uint64_t length;
    double percent;
  };
  const Case cases[] = {{1, 1},       {4096, 5},         {4097, 100},       {1 << 20, 0.1},
                        {3 << 20, 5}, {256ull << 20, 1}, {256ull << 20, 5}, {5ull << 30, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes at " + std::to_string(c.percent) + "%");
    RecoveryLayout l;
    ASSERT_TRUE(plan_recovery(7, c.length, c.percent, kRecoveryBlockSize, &l));
    EXPECT_EQ(l.offset, 7u);
    EXPECT_LE(l.data_per_stripe + l.parity_per_stripe, kRecoveryMaxCodeword);
    EXPECT_GE(uint64_t{l.stripes} * l.data_per_stripe, l.blocks());
    EXPECT_GE(double(l.parity_blocks()), double(l.blocks()) * c.percent / 100);
    // Exactly what was asked for, so overheads compare with other tools' (but every stripe has
    // a parity block), shared out evenly.
    uint64_t want = std::max<uint64_t>(1, uint64_t(std::ceil(l.blocks() * c.percent / 100)));
    EXPECT_EQ(l.parity_blocks(), std::max<uint64_t>(want, l.stripes));
    uint64_t sum = 0;
    for (uint32_t s = 0; s < l.stripes; s++) {
      EXPECT_GE(l.stripe_parity(s) + 1, l.parity_per_stripe);
      EXPECT_GE(l.stripe_parity(s), 1u);
      sum += l.stripe_parity(s);
    }
    EXPECT_EQ(sum, l.parity_blocks());
  }
  RecoveryLayout l;
  EXPECT_FALSE(plan_recovery(0, 100, 0, kRecoveryBlockSize, &l));
  EXPECT_FALSE(plan_recovery(0, 100, 101, kRecoveryBlockSize, &l));
  EXPECT_FALSE(plan_recovery(0, 100, 5, 0, &l));
}

TEST(StripeCode, FastAndPlainPathsAgreeAndAnyLossWithinParityDecodes) {
  const uint32_t k = 9, m = 4;
  const size_t len = 1000;
  StripeCode code(k, m);
  std::vector<Bytes> data(k), par(m), plain(m, Bytes(len));
  std::vector<uint8_t *> dp, pp, qp;
  for (uint32_t i = 0; i < k; i++) dp.push_back((data[i] = random_bytes(len, i + 1)).data());
  for (uint32_t j = 0; j < m; j++) {
    par[j].resize(len);
    pp.push_back(par[j].data());
    qp.push_back(plain[j].data());
  }
  code.encode(len, dp.data(), pp.data());
  code.encode_plain(len, dp.data(), qp.data());
  EXPECT_EQ(par, plain);
  // Every set of up to m erased data blocks, each rebuilt from the first parity blocks left.
  for (uint32_t mask = 1; mask < (1u << k); mask++) {
    std::vector<uint32_t> erased, sources;
    std::vector<uint8_t *> src;
    for (uint32_t i = 0; i < k; i++) {
      if (mask >> i & 1)
        erased.push_back(i);
      else {
        sources.push_back(i);
        src.push_back(dp[i]);
      }
    }
    if (erased.size() > m) continue;
    // Use the last parity blocks, so not always the same rows.
    for (uint32_t j = 0; j < erased.size(); j++) {
      sources.push_back(k + m - 1 - j);
      src.push_back(pp[m - 1 - j]);
    }
    std::vector<Bytes> out(erased.size(), Bytes(len));
    std::vector<uint8_t *> op;
    for (auto &o : out) op.push_back(o.data());
    ASSERT_TRUE(code.decode(len, sources, src.data(), erased, op.data()));
    for (size_t e = 0; e < erased.size(); e++) ASSERT_EQ(out[e], data[erased[e]]) << mask;
    for (auto &o : out) std::fill(o.begin(), o.end(), 0);
    ASSERT_TRUE(code.decode_plain(len, sources, src.data(), erased, op.data()));
    for (size_t e = 0; e < erased.size(); e++) ASSERT_EQ(out[e], data[erased[e]]) << mask;
  }
}

// A real archive of entries of mixed sizes (about 3 MiB), its bytes and its recovery stream.
class RecoveryArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("a.tavix");
    ArchiveWriter w;
    ASSERT_TRUE(w.open(path_).ok());
    const size_t sizes[] = {0, 1, 511, 4096, 70000, 1 << 20, 5000, (1 << 20) + 3333, 900000, 17};
    for (size_t i = 0; i < std::size(sizes); i++) {
      Bytes content = random_bytes(sizes[i], unsigned(100 + i));
      EntryInfo info;
      info.path = "dir/file-" + std::to_string(i) + ".bin";
      info.original_size = info.stored_size = info.blob_size = content.size();
      info.mode = 0644;
      info.mtime = 1700000000 + int64_t(i);
      ASSERT_TRUE(w.append(info, content.data(), content.size()).ok());
    }
    ASSERT_TRUE(w.commit(0644).ok());
    original_ = read_bytes_file(path_);
    ASSERT_GT(original_.size(), 2u << 20);
    ASSERT_TRUE(plan_recovery(0, original_.size(), 5, kRecoveryBlockSize, &layout_));
    stream_ = build(path_, layout_);
  }

  static Bytes build(const std::string &file, const RecoveryLayout &layout, int copies = kCopies) {
    int fd = open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    Bytes out;
    RecoveryBuildResult r = build_recovery_bytes(fd, 0, layout, &out, copies);
    close(fd);
    EXPECT_TRUE(r.ok()) << recovery_status_name(r.status);
    EXPECT_EQ(r.stream_size, out.size());
    return out;
  }

  RecoverySet parse(const Bytes &stream) {
    RecoveryParseResult p = parse_recovery_packets(stream.data(), stream.size());
    EXPECT_TRUE(p.ok());
    return p.set;
  }

  // Writes `damaged` as the archive, rebuilds it in place and returns the result.
  RecoveryRebuildResult rebuild_file(const Bytes &damaged, const RecoverySet &set) {
    EXPECT_TRUE(write_bytes_file(path_, damaged));
    int fd = open(path_.c_str(), O_RDWR);
    EXPECT_GE(fd, 0);
    RecoveryRebuildResult r = rebuild_recovery_range(fd, fd, set);
    close(fd);
    return r;
  }

  // The blocks in which `damaged` differs from the original (bytes cut off count).
  std::vector<uint64_t> changed_blocks(const Bytes &damaged) const {
    std::vector<uint64_t> out;
    const size_t bs = layout_.block_size;
    for (uint64_t b = 0; b < layout_.blocks(); b++) {
      size_t from = b * bs, to = std::min(original_.size(), from + bs);
      bool same =
          damaged.size() >= to &&
          std::equal(original_.begin() + from, original_.begin() + to, damaged.begin() + from);
      if (!same) out.push_back(b);
    }
    return out;
  }

  // Whether every stripe holds no more changed blocks than its parity.
  bool within_parity(const std::vector<uint64_t> &blocks) const {
    std::vector<uint32_t> per(layout_.stripes, 0);
    for (uint64_t b : blocks)
      if (++per[b % layout_.stripes] > layout_.stripe_parity(uint32_t(b % layout_.stripes)))
        return false;
    return true;
  }

  ScratchDir dir_;
  std::string path_;
  Bytes original_;
  RecoveryLayout layout_;
  Bytes stream_;
};

TEST_F(RecoveryArchive, CleanArchiveVerifiesAndStreamHasItsPlannedShape) {
  EXPECT_EQ(stream_.size(), recovery_stream_size(layout_, kCopies));
  RecoveryParseResult p = parse_recovery_packets(stream_.data(), stream_.size());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.packets_bad, 0u);
  EXPECT_EQ(p.packets_good,
            kCopies * (1 + checksum_packet_count(layout_)) + layout_.parity_blocks());
  EXPECT_EQ(p.set.parity.size(), layout_.parity_blocks());
  EXPECT_EQ(std::count(p.set.crc_known.begin(), p.set.crc_known.end(), true),
            int64_t(layout_.blocks()));
  // The packets tile the stream, so it can be split between entries at their boundaries.
  auto spans = recovery_packet_spans(stream_.data(), stream_.size());
  uint64_t at = 0;
  for (auto [off, len] : spans) {
    ASSERT_EQ(off, at);
    at += len;
  }
  EXPECT_EQ(at, stream_.size());

  int fd = open(path_.c_str(), O_RDONLY);
  RecoveryVerifyResult v = verify_recovery_range(fd, p.set);
  close(fd);
  EXPECT_TRUE(v.ok());
  EXPECT_TRUE(v.damaged.empty());
  EXPECT_TRUE(v.unknown.empty());
  EXPECT_TRUE(v.sha256_ok);
  EXPECT_TRUE(v.rebuildable);
  EXPECT_EQ(build(path_, layout_), stream_) << "the same archive gives the same stream";
}

// A complete set written again from its packets alone is the stream build_recovery made; an
// incomplete one is refused, and a refusing sink fails the write.
TEST_F(RecoveryArchive, CompleteSetWritesItsStreamWithoutTheRange) {
  RecoverySet set = parse(stream_);
  Bytes out(stream_.size(), 0xAA);
  auto into = [&out](uint64_t at, const uint8_t *p, size_t n) {
    if (at > out.size() || n > out.size() - at) return false;
    std::memcpy(out.data() + at, p, n);
    return true;
  };
  ASSERT_EQ(write_recovery_stream(set, into), RecoveryStatus::Ok);
  EXPECT_TRUE(out == stream_);
  EXPECT_EQ(write_recovery_stream(set, [](uint64_t, const uint8_t *, size_t) { return false; }),
            RecoveryStatus::WriteFailed);
  RecoverySet no_parity = set;
  no_parity.parity.erase(no_parity.parity.begin());
  EXPECT_EQ(write_recovery_stream(no_parity, into), RecoveryStatus::BadArgument);
  RecoverySet no_crc = set;
  no_crc.crc_known[no_crc.crc_known.size() / 2] = false;
  EXPECT_EQ(write_recovery_stream(no_crc, into), RecoveryStatus::BadArgument);
  RecoverySet other = set;
  other.range_sha256[0] ^= 1;  // no longer the set its id names
  EXPECT_EQ(write_recovery_stream(other, into), RecoveryStatus::BadArgument);
}

// Damage of each kind at several seeds: rebuilt byte for byte when every stripe is within its
// parity, else TooDamaged with the file left as it was.
TEST_F(RecoveryArchive, DamageWithinParityIsRebuiltAndBeyondItIsRefused) {
  const RecoverySet set = parse(stream_);
  const size_t total_parity = layout_.parity_blocks();
  struct Case {
    std::string name;
    std::function<void(Bytes &, std::mt19937 &)> damage;
  };
  auto zero_at = [](Bytes &b, size_t at, size_t n) {
    std::fill(b.begin() + at, b.begin() + std::min(b.size(), at + n), 0);
  };
  auto random_zeroed = [&](size_t unit, size_t count) {
    return [=](Bytes &b, std::mt19937 &g) {
      for (size_t i = 0; i < count; i++) zero_at(b, g() % (b.size() / unit) * unit, unit);
    };
  };
  const std::vector<Case> cases = {
      {"one sector in the archive header", [&](Bytes &b, std::mt19937 &) { zero_at(b, 0, 512); }},
      {"8 random sectors", random_zeroed(512, 8)},
      {"30 random sectors", random_zeroed(512, 30)},
      {"8 random 4 KiB blocks", random_zeroed(4096, 8)},
      {"sectors at unaligned places",
       [&](Bytes &b, std::mt19937 &g) {
         for (int i = 0; i < 6; i++) zero_at(b, g() % (b.size() - 512), 512);
       }},
      {"a burst as long as the parity",
       [&](Bytes &b, std::mt19937 &g) {
         size_t n = total_parity * 4096;
         zero_at(b, g() % (b.size() - n) / 4096 * 4096, n);
       }},
      {"a burst one block longer than the parity",
       [&](Bytes &b, std::mt19937 &g) {
         size_t n = (total_parity + 1) * 4096;
         zero_at(b, g() % (b.size() - n) / 4096 * 4096, n);
       }},
      {"the last 100 KiB cut off", [&](Bytes &b, std::mt19937 &) { b.resize(b.size() - 102400); }},
      {"a tail as long as the parity cut off",
       [&](Bytes &b, std::mt19937 &) {
         size_t last = original_.size() % 4096;
         b.resize(b.size() - last - (total_parity - 1) * 4096);
       }},
      {"the whole second half cut off", [&](Bytes &b, std::mt19937 &) { b.resize(b.size() / 2); }},
      {"bits flipped in an entry path", [&](Bytes &b, std::mt19937 &) { b[16 + 80 + 3] ^= 0x20; }},
  };
  int rebuilt_runs = 0, refused_runs = 0;
  for (const Case &c : cases) {
    for (uint32_t seed = 1; seed <= 4; seed++) {
      SCOPED_TRACE(c.name + ", seed " + std::to_string(seed));
      std::mt19937 gen(seed);
      Bytes damaged = original_;
      c.damage(damaged, gen);
      std::vector<uint64_t> changed = changed_blocks(damaged);
      ASSERT_FALSE(changed.empty());

      int fd = (write_bytes_file(path_, damaged), open(path_.c_str(), O_RDONLY));
      RecoveryVerifyResult v = verify_recovery_range(fd, set);
      close(fd);
      EXPECT_EQ(v.damaged, changed) << "verify locates exactly the changed blocks";
      EXPECT_FALSE(v.sha256_ok);
      EXPECT_EQ(v.rebuildable, within_parity(changed));

      RecoveryRebuildResult r = rebuild_file(damaged, set);
      if (within_parity(changed)) {
        rebuilt_runs++;
        ASSERT_TRUE(r.ok()) << recovery_status_name(r.status);
        EXPECT_EQ(r.rebuilt, changed);
        ASSERT_EQ(read_bytes_file(path_), original_);
      } else {
        refused_runs++;
        EXPECT_EQ(r.status, RecoveryStatus::TooDamaged);
        EXPECT_FALSE(r.too_damaged.empty());
        EXPECT_EQ(read_bytes_file(path_), damaged) << "a refused rebuild writes nothing";
      }
    }
  }
  // The table must exercise both outcomes, or it proves nothing about the boundary.
  EXPECT_GT(rebuilt_runs, 0);
  EXPECT_GT(refused_runs, 0);
}

TEST_F(RecoveryArchive, RebuildIntoACopyLeavesTheDamagedFileAlone) {
  const RecoverySet set = parse(stream_);
  Bytes damaged = original_;
  std::fill(damaged.begin() + 100000, damaged.begin() + 140000, 0);
  damaged.resize(damaged.size() - 5000);
  ASSERT_TRUE(write_bytes_file(path_, damaged));
  std::string copy = dir_.file("copy.tavix");
  ASSERT_TRUE(write_bytes_file(copy, damaged));
  int in = open(path_.c_str(), O_RDONLY), out = open(copy.c_str(), O_WRONLY);
  RecoveryRebuildResult r = rebuild_recovery_range(in, out, set);
  close(in);
  close(out);
  ASSERT_TRUE(r.ok()) << recovery_status_name(r.status);
  EXPECT_EQ(read_bytes_file(copy), original_);
  EXPECT_EQ(read_bytes_file(path_), damaged);
}

TEST_F(RecoveryArchive, DamagedPacketStreamKeepsItsGoodPackets) {
  Bytes damaged_archive = original_;
  // One block in each of a few stripes, rebuildable with one parity block a stripe.
  for (uint64_t b : {3u, 10u, 200u, 401u}) std::fill_n(damaged_archive.begin() + b * 4096, 4096, 0);
  auto spans = recovery_packet_spans(stream_.data(), stream_.size());
  // Where the second index copy starts: the programs split the stream there between an entry
  // before the protected entries and one after them.
  static_assert(kCopies == 2);
  const uint64_t second = recovery_index_copy_offset(layout_, kCopies, 1);
  ASSERT_EQ(recovery_index_copy_offset(layout_, kCopies, 0), 0u);
  ASSERT_EQ(std::count_if(spans.begin(), spans.end(), [&](auto s) { return s.first == second; }),
            1);
  ASSERT_EQ(load_le32(stream_.data() + second + 12), uint32_t(RecoveryPacketType::Main));

  struct Case {
    std::string name;
    std::function<void(Bytes &)> damage;
    RecoveryStatus expect;
  };
  const std::vector<Case> cases = {
      {"the first index copy zeroed",
       [&](Bytes &s) { std::fill_n(s.begin(), index_size(layout_), 0); }, RecoveryStatus::Ok},
      {"a byte changed in the first main packet and in every 7th parity packet",
       [&](Bytes &s) {
         s[50] ^= 1;
         int parity = 0;
         for (auto [off, len] : spans)
           if (load_le32(s.data() + off + 12) == uint32_t(RecoveryPacketType::Parity) &&
               parity++ % 7 == 0)
             s[off + len / 2] ^= 1;
       },
       RecoveryStatus::Ok},
      {"everything from the second index copy on lost", [&](Bytes &s) { s.resize(second); },
       RecoveryStatus::Ok},
      {"everything before the second index copy lost",
       [&](Bytes &s) { s.erase(s.begin(), s.begin() + second); }, RecoveryStatus::Ok},
      {"garbage before and after, magic bytes inside it",
       [&](Bytes &s) {
         Bytes junk = random_bytes(5000, 9);
         std::memcpy(junk.data() + 100, "TVXRECV\n", 8);
         s.insert(s.begin(), junk.begin(), junk.end());
         s.insert(s.end(), junk.begin(), junk.end());
       },
       RecoveryStatus::Ok},
      {"every parity packet gone", [&](Bytes &s) { s.resize(index_size(layout_)); },
       RecoveryStatus::TooDamaged},
      {"both main packets zeroed",
       [&](Bytes &s) {
         std::fill_n(s.begin(), 100, 0);
         std::fill_n(s.begin() + second, 100, 0);
       },
       RecoveryStatus::NoIndex},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream = stream_;
    c.damage(stream);
    RecoveryParseResult p = parse_recovery_packets(stream.data(), stream.size());
    if (c.expect == RecoveryStatus::NoIndex) {
      EXPECT_EQ(p.status, RecoveryStatus::NoIndex);
      continue;
    }
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(std::count(p.set.crc_known.begin(), p.set.crc_known.end(), true),
              int64_t(layout_.blocks()));
    RecoveryRebuildResult r = rebuild_file(damaged_archive, p.set);
    ASSERT_EQ(r.status, c.expect) << recovery_status_name(r.status);
    EXPECT_EQ(read_bytes_file(path_), c.expect == RecoveryStatus::Ok ? original_ : damaged_archive);
  }

  Bytes none = random_bytes(10000, 4);
  EXPECT_EQ(parse_recovery_packets(none.data(), none.size()).status, RecoveryStatus::NoIndex);
}

// Changes a byte of every copy of the checksum packet whose run starts at block `first`.
int wreck_checksums(Bytes &stream, uint64_t first) {
  int hit = 0;
  for (auto [off, len] : recovery_packet_spans(stream.data(), stream.size())) {
    if (load_le32(stream.data() + off + 12) != uint32_t(RecoveryPacketType::Checksums) ||
        load_le64(stream.data() + off + kRecoveryPacketHeader) != first)
      continue;
    stream[off + len - 1] ^= 0xff;
    hit++;
  }
  return hit;
}

TEST_F(RecoveryArchive, BlocksWithNoKnownChecksumAreErasedWhenTheParityAllows) {
  // 2 KiB blocks at 40%: the last checksum packet covers few enough blocks for every stripe to
  // take them all as erasures.
  RecoveryLayout l;
  ASSERT_TRUE(plan_recovery(0, original_.size(), 40, 2048, &l));
  ASSERT_EQ(checksum_packet_count(l), 2u);
  Bytes stream = build(path_, l);
  ASSERT_EQ(wreck_checksums(stream, kChecksumsPerPacket), kCopies);
  RecoveryParseResult p = parse_recovery_packets(stream.data(), stream.size());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.packets_bad, uint64_t(kCopies));
  ASSERT_TRUE(p.set.crc_known[0]);
  ASSERT_FALSE(p.set.crc_known[kChecksumsPerPacket]);

  Bytes damaged = original_;
  std::fill_n(damaged.begin() + (kChecksumsPerPacket + 5) * 2048, 512, 0);
  std::fill_n(damaged.begin() + 7 * 2048, 2048, 0);
  RecoveryRebuildResult r = rebuild_file(damaged, p.set);
  ASSERT_TRUE(r.ok()) << recovery_status_name(r.status);
  EXPECT_EQ(read_bytes_file(path_), original_);
}

TEST_F(RecoveryArchive, DamageThatCannotBeLocatedIsReportedAndNothingWritten) {
  // The only checksum packet lost in every copy: no block can be located, and more blocks
  // are in doubt than the parity covers.
  ASSERT_EQ(checksum_packet_count(layout_), 1u);
  Bytes stream = stream_;
  ASSERT_EQ(wreck_checksums(stream, 0), kCopies);
  RecoveryParseResult p = parse_recovery_packets(stream.data(), stream.size());
  ASSERT_TRUE(p.ok());
  Bytes damaged = original_;
  std::fill_n(damaged.begin() + 5 * 4096, 512, 0);
  RecoveryRebuildResult r = rebuild_file(damaged, p.set);
  EXPECT_EQ(r.status, RecoveryStatus::Mismatch);
  EXPECT_EQ(read_bytes_file(path_), damaged);
  // An undamaged archive still passes on its digest alone.
  EXPECT_TRUE(rebuild_file(original_, p.set).ok());
}

TEST_F(RecoveryArchive, RangeRecordedElsewhereThanItIsReadFrom) {
  // The range is read at offset 0 but described as sitting 8192 bytes in, as when the archive
  // is to be copied behind a recovery entry.
  RecoveryLayout moved = layout_;
  moved.offset = 8192;
  Bytes stream = build(path_, moved);
  Bytes shifted(8192, 0xAB);
  shifted.insert(shifted.end(), original_.begin(), original_.end());
  Bytes damaged = shifted;
  std::fill_n(damaged.begin() + 8192 + 20000, 4096, 0);
  std::fill_n(damaged.begin(), 8192, 0);  // outside the range: not ours to check
  RecoveryParseResult p = parse_recovery_packets(stream.data(), stream.size());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.set.layout.offset, 8192u);
  ASSERT_TRUE(rebuild_file(damaged, p.set).ok());
  Bytes back = read_bytes_file(path_);
  EXPECT_TRUE(std::equal(back.begin() + 8192, back.end(), original_.begin(), original_.end()));
}

}  // namespace
