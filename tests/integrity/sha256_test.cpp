// SHA-256 of entry contents: published vectors, the padding boundary, feeding in
// pieces, and the SHA-extension compression held equal to the portable one.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "integrity/sha256.h"
#include "integrity/sha256_internal.h"
#include "support/random_data.h"

namespace {

std::string hex(const uint8_t d[32]) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; i++) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string digest_hex(const std::string &msg) {
  uint8_t out[32];
  sha256(msg.data(), msg.size(), out);
  return hex(out);
}

TEST(Sha256, PublishedVectors) {
  struct Case {
    std::string msg;
    const char *want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrs"
       "tnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case &c : cases) EXPECT_EQ(digest_hex(c.msg), c.want) << "length " << c.msg.size();
}

// From 56 bytes on, the length no longer fits after the 0x80 byte and the
// padding takes a second block. Values from `openssl dgst -sha256`.
TEST(Sha256, PaddingBoundary) {
  struct Case {
    size_t len;
    const char *want;
  };
  const Case cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  for (const Case &c : cases) EXPECT_EQ(digest_hex(std::string(c.len, 'a')), c.want) << "length " << c.len;
}

TEST(Sha256, PiecesGiveTheOneShotDigest) {
  auto data = random_bytes(5000, 1);
  std::mt19937 gen(5);
  for (size_t len : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{200}, size_t{5000}}) {
    uint8_t want[32];
    sha256(data.data(), len, want);
    // Byte by byte, then random cuts (empty pieces included).
    Sha256Ctx ctx;
    sha256_init(&ctx);
    for (size_t i = 0; i < len; i++) sha256_update(&ctx, data.data() + i, 1);
    uint8_t got[32];
    sha256_final(&ctx, got);
    EXPECT_EQ(hex(got), hex(want)) << "bytewise, length " << len;
    for (int round = 0; round < 20; round++) {
      sha256_init(&ctx);
      size_t pos = 0;
      while (pos < len) {
        size_t piece = std::min<size_t>(len - pos, gen() % 150);
        sha256_update(&ctx, data.data() + pos, piece);
        pos += piece;
      }
      sha256_final(&ctx, got);
      ASSERT_EQ(hex(got), hex(want)) << "pieces, length " << len;
    }
  }
}

// The context counts whole compressed blocks in bit_count and keeps the rest.
TEST(Sha256, ContextFields) {
  auto data = random_bytes(300, 2);
  Sha256Ctx ctx;
  sha256_init(&ctx);
  EXPECT_EQ(ctx.bit_count, 0u);
  EXPECT_EQ(ctx.fill, 0u);
  sha256_update(&ctx, data.data(), 100);
  EXPECT_EQ(ctx.bit_count, 512u);
  EXPECT_EQ(ctx.fill, 36u);
  EXPECT_EQ(std::memcmp(ctx.block, data.data() + 64, 36), 0);
  sha256_update(&ctx, data.data() + 100, 200);
  EXPECT_EQ(ctx.bit_count, 4u * 512);
  EXPECT_EQ(ctx.fill, 44u);
}

TEST(Sha256, ExtensionsEqualPortableCompression) {
  if (!sha256_have_shani()) {
    std::printf("note: the SHA extensions are not available on this processor\n");
    return;
  }
  auto data = random_bytes(64 * 70 + 15, 3);
  std::mt19937 gen(9);
  for (size_t blocks = 0; blocks <= 64; blocks++) {
    // Random states stand in for every point of a long message; odd offsets
    // check the unaligned loads.
    uint32_t a[8], b[8];
    for (int i = 0; i < 8; i++) a[i] = b[i] = gen();
    const uint8_t *p = data.data() + blocks % 16;
    sha256_compress_portable(a, p, blocks);
    sha256_compress_shani(b, p, blocks);
    ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << blocks << " blocks";
  }
}

}  // namespace
