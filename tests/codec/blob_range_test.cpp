// Range reads of a blob: every kind (members, one member, stored; with and without error
// correction) gives the content's bytes for random ranges, and damage fails only what it hits.
#include "codec/blob_range.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "codec/compress.h"
#include "ecc/code_table.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/random_data.h"

namespace {

// Text-like bytes that compress but not to nothing.
std::vector<uint8_t> content_of_size(size_t n) {
  std::vector<uint8_t> v = random_bytes(n, 7);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t('a' + v[i] % 6);
  return v;
}

std::vector<uint8_t> compressed(const uint8_t *p, size_t n) {
  std::vector<uint8_t> out;
  uint64_t len = 0;
  EXPECT_EQ(compress_blob(p, n, 6, &out, &len), 0);
  out.resize(size_t(len));
  return out;
}

struct Fixture {
  std::vector<uint8_t> content, stored;
  uint8_t digest[32];
  StoredBlob blob;
};

// slice 0: one member; SIZE_MAX: stored as is; else members of `slice` content bytes.
Fixture make(const std::vector<uint8_t> &content, size_t slice, const BchCode *code) {
  Fixture f;
  f.content = content;
  std::vector<uint8_t> b;
  if (slice == SIZE_MAX) {
    b = content;
  } else if (slice == 0) {
    b = compressed(content.data(), content.size());
  } else {
    for (size_t at = 0; at < content.size(); at += slice) {
      std::vector<uint8_t> m =
          compressed(content.data() + at, std::min(slice, content.size() - at));
      b.insert(b.end(), m.begin(), m.end());
    }
  }
  sha256(content.data(), content.size(), f.digest);
  f.blob.compressed = slice != SIZE_MAX;
  f.blob.blob_size = b.size();
  f.blob.blob_crc16 = crc16_buf(b.data(), b.size());
  f.blob.digest = f.digest;
  if (code) {
    f.blob.has_ecc = 1;
    f.blob.code_id = code->id;
    f.stored.resize(size_t(bch_stored_size(b.size(), code)));
    EXPECT_EQ(bch_encode_blob(b.data(), b.size(), code, f.stored.data()), f.stored.size());
  } else {
    f.stored = b;
  }
  f.blob.stored_len = f.stored.size();
  return f;
}

StoredSource source_of(const std::vector<uint8_t> *stored) {
  return [stored](uint64_t at, uint8_t *out, size_t n) {
    if (at > stored->size() || n > stored->size() - at) return false;
    std::memcpy(out, stored->data() + at, n);
    return true;
  };
}

struct Case {
  const char *name;
  size_t slice;
  uint16_t code_id;
  BlobRangeReader::Kind kind;
};
const Case kCases[] = {
    {"members", 40000, 0, BlobRangeReader::kMembers},
    {"members ecc", 40000, 11, BlobRangeReader::kMembers},
    {"one member", 0, 0, BlobRangeReader::kStream},
    {"one member ecc", 0, 11, BlobRangeReader::kStream},
    {"stored", SIZE_MAX, 0, BlobRangeReader::kStored},
    {"stored ecc", SIZE_MAX, 11, BlobRangeReader::kStored},
};

}  // namespace

// Random ranges, forwards and backwards, then one pass in order to the end (proven).
TEST(BlobRange, EveryKindReadsTheContent) {
  const std::vector<uint8_t> content = content_of_size(300000);
  for (const Case &c : kCases) {
    Fixture f = make(content, c.slice, c.code_id ? bch_code_by_id(c.code_id) : nullptr);
    MemberCache cache(100000);
    // A small window, so that reads backwards restart the single decoder.
    BlobRangeReader r(f.blob, source_of(&f.stored), content.size(), 1, &cache, 16384);
    EXPECT_EQ(r.kind(), c.kind) << c.name;
    std::mt19937 gen(3);
    std::vector<uint8_t> got;
    for (int i = 0; i < 40; i++) {
      uint64_t at = gen() % content.size();
      size_t n = size_t(std::min<uint64_t>(1 + gen() % 70000, content.size() - at));
      got.assign(n, 0);
      ASSERT_EQ(r.read(at, got.data(), n), BLOB_READ_OK) << c.name << " at " << at;
      ASSERT_EQ(0, std::memcmp(got.data(), content.data() + at, n)) << c.name << " at " << at;
    }
    if (c.kind == BlobRangeReader::kStream) {
      EXPECT_GT(r.restarts(), 0u) << c.name;
    }
    EXPECT_LE(cache.bytes(), 100000u);
    for (uint64_t at = 0; at < content.size(); at += 4096) {
      size_t n = size_t(std::min<uint64_t>(4096, content.size() - at));
      got.assign(n, 0);
      ASSERT_EQ(r.read(at, got.data(), n), BLOB_READ_OK) << c.name << " at " << at;
      ASSERT_EQ(0, std::memcmp(got.data(), content.data() + at, n)) << c.name;
    }
  }
}

// A wrong digest fails the read that reaches the end in order, and every read after it.
TEST(BlobRange, WrongDigestFailsAtTheEnd) {
  const std::vector<uint8_t> content = content_of_size(200000);
  for (const Case &c : kCases) {
    Fixture f = make(content, c.slice, c.code_id ? bch_code_by_id(c.code_id) : nullptr);
    f.digest[5] ^= 1;
    MemberCache cache(1 << 20);
    BlobRangeReader r(f.blob, source_of(&f.stored), content.size(), 1, &cache);
    std::vector<uint8_t> got(50000);
    for (uint64_t at = 0; at < 150000; at += 50000)
      EXPECT_EQ(r.read(at, got.data(), 50000), BLOB_READ_OK) << c.name;
    EXPECT_EQ(r.read(150000, got.data(), 50000), BLOB_READ_FAILED) << c.name;
    EXPECT_EQ(r.read(0, got.data(), 10), BLOB_READ_FAILED) << c.name;
  }
}

// A damaged member (no error correction) fails the reads that touch it, not the others.
TEST(BlobRange, DamagedMemberFailsOnlyItsReads) {
  const std::vector<uint8_t> content = content_of_size(200000);
  Fixture f = make(content, 40000, nullptr);
  {
    MemberCache cache(1 << 20);
    BlobRangeReader probe(f.blob, source_of(&f.stored), content.size(), 1, &cache);
    ASSERT_EQ(probe.kind(), BlobRangeReader::kMembers);
  }
  // The third member's first data bytes (after its 6-byte header).
  size_t third =
      compressed(content.data(), 40000).size() + compressed(content.data() + 40000, 40000).size();
  f.stored[third + 20] ^= 0x40;
  MemberCache cache(1 << 20);
  BlobRangeReader r(f.blob, source_of(&f.stored), content.size(), 1, &cache);
  std::vector<uint8_t> got(1000);
  EXPECT_EQ(r.read(150000, got.data(), 1000), BLOB_READ_OK);
  EXPECT_EQ(0, std::memcmp(got.data(), content.data() + 150000, 1000));
  EXPECT_EQ(r.read(85000, got.data(), 1000), BLOB_READ_FAILED);
  EXPECT_EQ(r.read(10000, got.data(), 1000), BLOB_READ_OK);
  EXPECT_EQ(0, std::memcmp(got.data(), content.data() + 10000, 1000));
}

// A single member's content kept as it is decoded serves the reads behind the window with the
// same bytes as decoding again (the plain twin), without a restart; a keeper that stops taking
// content (a full spool) leaves the reads that need what it lacks to a restart.
TEST(BlobRange, KeptContentServesReadsBehindTheWindow) {
  const std::vector<uint8_t> content = content_of_size(300000);
  for (size_t limit : {size_t(SIZE_MAX), size_t(100000)}) {
    SCOPED_TRACE(limit);
    Fixture f = make(content, 0, nullptr);
    std::vector<uint8_t> kept;
    BlobRangeReader plain(f.blob, source_of(&f.stored), content.size(), 1, nullptr, 16384);
    BlobRangeReader keeping(f.blob, source_of(&f.stored), content.size(), 2, nullptr, 16384);
    keeping.keep_decoded({[&](uint64_t at, const uint8_t *p, size_t n) {
                            if (at != kept.size() || at + n > limit) return false;
                            kept.insert(kept.end(), p, p + n);
                            return true;
                          },
                          [&](uint64_t at, uint8_t *out, size_t n) {
                            if (at + n > kept.size()) return false;
                            std::memcpy(out, kept.data() + at, n);
                            return true;
                          }});
    std::mt19937 gen(5);
    std::vector<uint8_t> a, b;
    for (int i = 0; i < 60; i++) {
      // Forwards in long steps, then back.
      uint64_t at = i < 20 ? uint64_t(i) * 15000 : gen() % content.size();
      size_t n = size_t(std::min<uint64_t>(1 + gen() % 20000, content.size() - at));
      a.assign(n, 0);
      b.assign(n, 1);
      ASSERT_EQ(plain.read(at, a.data(), n), BLOB_READ_OK) << at;
      ASSERT_EQ(keeping.read(at, b.data(), n), BLOB_READ_OK) << at;
      ASSERT_EQ(a, b) << at;
      ASSERT_EQ(0, std::memcmp(a.data(), content.data() + at, n)) << at;
    }
    EXPECT_GT(plain.restarts(), 0u);
    if (limit == SIZE_MAX) {
      EXPECT_EQ(keeping.restarts(), 0u);
      EXPECT_GE(keeping.kept(), 285000u);
    } else {
      EXPECT_GT(keeping.restarts(), 0u);
      EXPECT_LE(keeping.kept(), 100000u);
    }
    EXPECT_TRUE(kept == std::vector<uint8_t>(content.begin(), content.begin() + long(kept.size())));
  }
}
