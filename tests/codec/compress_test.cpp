// Compression stage: ByteBuffer growth, round trips at every level, damaged streams, the output
// limit, and interchange with the lzip program in both directions.
#include "codec/compress.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "support/archive_builder.h"

namespace {

// Text-like and random bytes mixed, so every level has something to do.
std::vector<uint8_t> mixed_content(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  const std::string words = "tavix archive entry codeword parity blob digest ";
  // Blocks of 512 bytes go in threes, two of text and then one of random bytes: bytes 0 to 1023
  // are text, 1024 to 1535 random. About a third of a long input therefore can't shrink, while the
  // text lets the whole still get smaller. An input of 1024 bytes or less is text alone.
  for (size_t i = 0; i < n; i++)
    v[i] = (i / 512) % 3 == 2 ? uint8_t(rng()) : uint8_t(words[(i * 7 + rng() % 3) % words.size()]);
  return v;
}

// The appends run in order on one buffer; capacity is what is expected after the last of them.
struct GrowthCase {
  std::vector<uint64_t> appends;
  uint64_t capacity;
};

TEST(ByteBuffer, GrowsByTheFixedRule) {
  // Capacity starts at 4096 and doubles until the total fits. For {100, 3996, 1, 8192} the total
  // reaches 4096 and still fits, 4097 takes it to 8192, and 12289 to 16384. An append of nothing
  // allocates nothing, so {0} stays at 0.
  const GrowthCase cases[] = {
      {{10}, 4096},      {{4096}, 4096},   {{5000}, 8192},
      {{4096, 1}, 8192}, {{20000}, 32768}, {{10, 10000}, 16384},
      {{8193}, 16384},   {{0}, 0},         {{100, 3996, 1, 8192}, 16384},
  };
  for (const GrowthCase &c : cases) {
    ByteBuffer buf;
    byte_buffer_init(&buf);
    uint64_t total = 0;
    for (uint64_t n : c.appends) {
      // For n of 0 the vector is empty and its pointer may be null, so the append has to accept
      // that.
      std::vector<uint8_t> chunk(n, uint8_t(total));
      byte_buffer_append(&buf, chunk.data(), n);
      total += n;
    }
    EXPECT_EQ(buf.capacity, c.capacity) << "first append " << c.appends[0];
    EXPECT_EQ(buf.length, total);
    // The vector is sized to the full capacity, so length alone tells where the valid bytes end.
    EXPECT_EQ(buf.data.size(), buf.capacity);
    byte_buffer_free(&buf);
    EXPECT_EQ(buf.capacity, 0u);
    EXPECT_EQ(buf.length, 0u);
  }
}

TEST(ByteBuffer, KeepsBytesAcrossGrowth) {
  ByteBuffer buf;
  byte_buffer_init(&buf);
  std::vector<uint8_t> expect = mixed_content(50000, 1);
  // 777 does not divide 4096, so appends straddle the points where the buffer grows. The last
  // piece is shorter: 64 pieces make 49728 bytes and 272 remain.
  for (size_t i = 0; i < expect.size(); i += 777)
    byte_buffer_append(&buf, expect.data() + i, std::min<size_t>(777, expect.size() - i));
  std::vector<uint8_t> out;
  // Release must hand over just the 50000 bytes in use, not the spare capacity behind them, and
  // leave the buffer empty.
  byte_buffer_release(&buf, &out);
  EXPECT_EQ(out, expect);
  EXPECT_EQ(buf.capacity, 0u);
}

TEST(Compress, RoundTripsAtEveryLevel) {
  std::vector<uint8_t> input = mixed_content(40000, 2);
  // Level 0 is compressed here too and must also shrink the input; storing content as it is gets
  // decided in pack_blob, not in compress_blob.
  for (int level = 0; level <= 9; level++) {
    std::vector<uint8_t> packed, back;
    uint64_t packed_len = 0, back_len = 0;
    ASSERT_EQ(compress_blob(input.data(), input.size(), level, &packed, &packed_len), 0);
    EXPECT_EQ(packed.size(), packed_len);
    EXPECT_LT(packed_len, input.size()) << "level " << level;
    ASSERT_EQ(decompress_blob(packed.data(), packed_len, &back, &back_len), 0);
    EXPECT_EQ(back, input) << "level " << level;
  }
}

TEST(Compress, EmptyInputGivesACompleteStream) {
  // The outputs start with leftover values, so the checks below prove that a successful decode of
  // nothing clears them.
  std::vector<uint8_t> packed, back = {1, 2, 3};
  uint64_t packed_len = 0, back_len = 99;
  ASSERT_EQ(compress_blob(nullptr, 0, 6, &packed, &packed_len), 0);
  EXPECT_GT(packed_len, 0u);
  ASSERT_EQ(decompress_blob(packed.data(), packed_len, &back, &back_len), 0);
  EXPECT_EQ(back_len, 0u);
  EXPECT_TRUE(back.empty());
}

TEST(Decompress, RefusesDamagedStreamsAndLeavesOutputsAlone) {
  std::vector<uint8_t> input = mixed_content(30000, 3);
  std::vector<uint8_t> packed;
  uint64_t packed_len = 0;
  ASSERT_EQ(compress_blob(input.data(), input.size(), 6, &packed, &packed_len), 0);

  std::vector<uint8_t> garbage = mixed_content(1000, 4);
  // An lzip member ends in a 20-byte trailer, so cutting 10 bytes leaves the coded data whole and
  // only the trailer incomplete.
  std::vector<uint8_t> truncated(packed.begin(), packed.end() - 10);
  std::vector<uint8_t> flipped = packed;
  flipped[packed.size() / 2] ^= 0x10;
  std::vector<uint8_t> trailer = packed;
  // The member before this byte is intact; the extra byte alone must make the call fail.
  trailer.push_back(0x55);
  for (const auto *bad : {&garbage, &truncated, &flipped, &trailer}) {
    // Marker values show that a failing call writes neither the bytes nor the length, even when
    // the damage comes after data that decodes.
    std::vector<uint8_t> out = {7};
    uint64_t out_len = 12345;
    EXPECT_EQ(decompress_blob(bad->data(), bad->size(), &out, &out_len), -1);
    EXPECT_EQ(out_len, 12345u);
    EXPECT_EQ(out, std::vector<uint8_t>{7});
  }
}

TEST(Decompress, StopsAtTheOutputLimit) {
  std::vector<uint8_t> zeros(1 << 20, 0);  // a tiny stream that expands a lot
  std::vector<uint8_t> packed, out;
  uint64_t packed_len = 0, out_len = 0;
  ASSERT_EQ(compress_blob(zeros.data(), zeros.size(), 6, &packed, &packed_len), 0);
  ASSERT_LT(packed_len, 1000u);
  // The limit is inclusive: one byte less than the content fails, as does a much smaller limit,
  // and exactly the content's size succeeds.
  EXPECT_EQ(decompress_blob(packed.data(), packed_len, &out, &out_len, zeros.size() - 1), -1);
  EXPECT_EQ(decompress_blob(packed.data(), packed_len, &out, &out_len, 70000), -1);
  ASSERT_EQ(decompress_blob(packed.data(), packed_len, &out, &out_len, zeros.size()), 0);
  EXPECT_EQ(out_len, zeros.size());
}

int run(const std::string &cmd) { return std::system(cmd.c_str()); }

// Debian installs lzip itself as lzip.lzip and may point "lzip" at plzip; the reference is lzip.
std::string lzip_program() {
  // An empty result means that neither name was found, and the callers then skip their test.
  if (run("command -v lzip.lzip >/dev/null 2>&1") == 0) return "lzip.lzip";
  if (run("command -v lzip >/dev/null 2>&1") == 0) return "lzip";
  return "";
}

TEST(LzipInterchange, EveryLevelPassesLzipTest) {
  std::string lzip = lzip_program();
  if (lzip.empty()) GTEST_SKIP() << "lzip not installed";
  ScratchDir dir;
  std::vector<uint8_t> input = mixed_content(60000, 5);
  for (int level = 0; level <= 9; level += 3) {
    // Size 0 checks that the program also accepts the stream made from no content.
    for (uint64_t n : {uint64_t(0), uint64_t(input.size())}) {
      std::vector<uint8_t> packed;
      uint64_t packed_len = 0;
      ASSERT_EQ(compress_blob(input.data(), n, level, &packed, &packed_len), 0);
      std::string path = dir.file("blob.lz");
      ASSERT_TRUE(write_bytes_file(path, packed));
      // -t checks the stream without writing output; the -d -c run then gives the bytes to
      // compare, since a valid stream could still hold the wrong content.
      EXPECT_EQ(run(lzip + " -t -q " + path), 0) << "level " << level << " size " << n;
      EXPECT_EQ(run(lzip + " -d -c " + path + " > " + dir.file("plain")), 0);
      std::vector<uint8_t> plain = read_bytes_file(dir.file("plain"));
      EXPECT_EQ(plain, std::vector<uint8_t>(input.begin(), input.begin() + long(n)));
    }
  }
}

TEST(LzipInterchange, LzipStreamsDecompress) {
  std::string lzip = lzip_program();
  if (lzip.empty()) GTEST_SKIP() << "lzip not installed";
  ScratchDir dir;
  std::vector<uint8_t> input = mixed_content(70000, 6);
  ASSERT_TRUE(write_bytes_file(dir.file("in"), input));
  for (const char *opt : {"-0", "-6", "-9"}) {
    // -k keeps the input for the next option, and -f lets each run overwrite the in.lz of the one
    // before.
    ASSERT_EQ(run(lzip + " -k -f " + opt + " " + dir.file("in")), 0);
    std::vector<uint8_t> stream = read_bytes_file(dir.file("in.lz"));
    std::vector<uint8_t> out;
    uint64_t out_len = 0;
    ASSERT_EQ(decompress_blob(stream.data(), stream.size(), &out, &out_len), 0) << opt;
    EXPECT_EQ(out, input) << opt;
  }
}

}  // namespace
