// Partial recovery of a damaged blob: the codewords and lzip members that still decode, each at
// its place in the content, and the ranges that are lost.
#include "codec/partial.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/blob_writer.h"
#include "support/random_data.h"
#include "support/test_files.h"

namespace {

struct Stored {
  std::vector<uint8_t> bytes;
  BlobResult result;
};

// Content packed as tavix packs it: members of `member` bytes at `level`, parity of `code_id`.
Stored pack(const std::vector<uint8_t> &content, int level, uint64_t member, uint16_t code_id) {
  Stored s;
  EccPolicy policy;
  policy.code = code_id ? bch_code_by_id(code_id) : nullptr;
  BlobParams params =
      level ? blob_params_sized(level, content.size(), member) : blob_params_for_level(0);
  BlobWriter w(params, policy, [&](const uint8_t *p, uint64_t n) {
    s.bytes.insert(s.bytes.end(), p, p + n);
    return true;
  });
  EXPECT_EQ(w.write(content.data(), content.size()), 0);
  EXPECT_EQ(w.finish(&s.result), 0);
  return s;
}

PartialContent recover(const Stored &s, uint16_t code_id) {
  PartialContent part;
  EXPECT_EQ(partial_content(s.bytes.data(), s.bytes.size(), s.result.level_used != 0, code_id != 0,
                            code_id, s.result.stored.blob_size, s.result.content_size, &part),
            0);
  return part;
}

std::vector<uint8_t> text(size_t n) {
  std::string t = random_text(n, 5, false);
  return std::vector<uint8_t>(t.begin(), t.end());
}

// Everything outside the lost ranges is the original content.
void expect_same_outside(const PartialContent &part, const std::vector<uint8_t> &content) {
  ASSERT_EQ(part.content.size(), content.size());
  std::vector<bool> lost(content.size(), false);
  for (const ContentRange &r : part.lost)
    for (uint64_t i = r.offset; i < r.offset + r.size; i++) lost[i] = true;
  for (size_t i = 0; i < content.size(); i++)
    if (!lost[i]) {
      ASSERT_EQ(part.content[i], content[i]) << "byte " << i;
    }
}

}  // namespace

TEST(PartialContent, StoredEntryKeepsEveryCodewordThatDecodes) {
  const uint16_t code = 11;  // m = 10, t = 8: 117 data bytes a codeword
  std::vector<uint8_t> content = random_bytes(5000, 3);
  Stored s = pack(content, 0, 0, code);
  const uint64_t cw = 117 + 10;
  for (int b = 0; b < 12; b++) s.bytes[3 * cw + 7 + b * 5] ^= 0x10;  // 12 > t bits in codeword 3
  s.bytes[10 * cw + 2] ^= 0x01;                                      // corrected
  PartialContent part = recover(s, code);
  EXPECT_EQ(part.codewords, (5000 + 116) / 117);
  EXPECT_EQ(part.codewords_failed, 1u);
  ASSERT_EQ(part.lost.size(), 1u);
  EXPECT_EQ(part.lost[0].offset, 3 * 117u);
  EXPECT_EQ(part.lost[0].size, 117u);
  EXPECT_EQ(part.good_bytes(), 5000u - 117);
  EXPECT_FALSE(part.shifted);
  expect_same_outside(part, content);
}

TEST(PartialContent, MembersThatDecodeKeepTheirPlaces) {
  std::vector<uint8_t> content = text(300000);
  const uint64_t member = 65536;
  struct Case {
    uint16_t code;
    bool trailer;  // damage the trailer of the member (its size then unknown)
  } cases[] = {{0, false}, {11, false}, {0, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.trailer ? " trailer" : ""));
    Stored s = pack(content, 6, member, c.code);
    ASSERT_NE(s.result.level_used, 0);
    // Find the second member's header in the stored bytes and damage bytes inside it.
    std::vector<uint8_t> &b = s.bytes;
    size_t second = 0, third = 0, seen = 0;
    for (size_t i = 0; i + 5 <= b.size(); i++)
      if (b[i] == 'L' && b[i + 1] == 'Z' && b[i + 2] == 'I' && b[i + 3] == 'P' && b[i + 4] == 1) {
        if (seen == 1) second = i;
        if (seen == 2) third = i;
        seen++;
      }
    ASSERT_GE(seen, 4u);
    if (c.trailer) {
      for (size_t i = third - 8; i < third; i++) b[i] ^= 0x5a;  // the member size
    } else {
      for (size_t i = 0; i < 300; i += 3) b[second + 400 + i] ^= 0x5a;  // beyond t in a codeword
    }
    PartialContent part = recover(s, c.code);
    EXPECT_EQ(part.members, (300000 + member - 1) / member);
    EXPECT_EQ(part.members_failed, 1u);
    if (c.trailer) {
      EXPECT_TRUE(part.shifted);
      EXPECT_EQ(part.content.size(), content.size() - member);
      EXPECT_TRUE(std::equal(part.content.begin(), part.content.begin() + member, content.begin()));
      EXPECT_TRUE(std::equal(part.content.begin() + member, part.content.end(),
                             content.begin() + 2 * member));
      continue;
    }
    EXPECT_FALSE(part.shifted);
    ASSERT_EQ(part.lost.size(), 1u);
    EXPECT_EQ(part.lost[0].offset, member);
    EXPECT_EQ(part.lost[0].size, member);
    expect_same_outside(part, content);
  }
}
