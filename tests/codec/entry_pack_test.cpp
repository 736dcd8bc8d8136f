// Large entries packed slice by slice on threads give the bytes of one stream through the blob
// writer; content held in memory is packed whole, and stored as it is when lzip cannot shrink it.
#include "codec/entry_pack.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

// Numbered lines: compressible, and quick to compress.
std::vector<uint8_t> text_like(size_t n, unsigned seed) {
  std::vector<uint8_t> v;
  v.reserve(n + 64);
  for (unsigned line = seed; v.size() < n; line++) {
    std::string s = std::to_string(line * 2654435761u % 1000003) + " tavix entry parity blob\n";
    v.insert(v.end(), s.begin(), s.end());
  }
  v.resize(n);
  return v;
}

struct Stored {
  int rc = -2;
  std::vector<uint8_t> bytes;
  BlobResult result;
};

StoredSink into(std::vector<uint8_t> *out) {
  return [out](const uint8_t *d, uint64_t n) {
    out->insert(out->end(), d, d + n);
    return true;
  };
}

// The plain way: all the content through one blob writer.
Stored one_stream(const std::vector<uint8_t> &content, int level, const EccPolicy &policy) {
  Stored s;
  BlobWriter w(entry_blob_params(level, content.size()), policy, into(&s.bytes));
  s.rc = w.write(content.data(), content.size());
  if (s.rc == 0) s.rc = w.finish(&s.result);
  return s;
}

// Slices packed on threads of their own (the last first), then written in order.
Stored in_slices(const std::vector<uint8_t> &content, int level, const EccPolicy &policy) {
  const uint64_t slice = entry_slice_size(level, policy);
  std::vector<PackedSlice> packed((content.size() + slice - 1) / slice);
  std::vector<int> rc(packed.size(), -2);
  std::vector<std::thread> threads;
  for (size_t i = packed.size(); i-- > 0;)
    threads.emplace_back([&, i] {
      LzMemberEncoder encoder;
      uint64_t off = i * slice, len = std::min<uint64_t>(slice, content.size() - off);
      rc[i] = pack_entry_slice(content.data() + off, len, level, content.size(), policy, &encoder,
                               &packed[i]);
    });
  for (std::thread &t : threads) t.join();
  Stored s;
  BlobWriter w(entry_blob_params(level, content.size()), policy, into(&s.bytes));
  for (size_t i = 0; i < packed.size(); i++) {
    if (rc[i] != 0) return s;
    uint64_t off = i * slice, len = std::min<uint64_t>(slice, content.size() - off);
    s.rc = write_entry_slice(&w, level, policy, content.data() + off, len, packed[i]);
    if (s.rc != 0) return s;
  }
  s.rc = w.finish(&s.result);
  return s;
}

TEST(EntryPack, SlicesPackedOnThreadsEqualOneStream) {
  const std::vector<uint8_t> text = text_like((4 << 20) + 4321, 3);
  struct Case {
    const char *name;
    int level;
    EccPolicy policy;
    const std::vector<uint8_t> *content;
  } cases[] = {
      {"compressed, t = 8", 1, ecc_policy_for_level(4), &text},
      {"compressed, no correction", 1, ecc_policy_for_level(0), &text},
      {"stored with parity", 0, ecc_policy_for_level(2), &text},
      {"stored, no correction", 0, ecc_policy_for_level(0), &text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Stored plain = one_stream(*c.content, c.level, c.policy);
    Stored sliced = in_slices(*c.content, c.level, c.policy);
    ASSERT_EQ(plain.rc, 0);
    ASSERT_EQ(sliced.rc, 0);
    EXPECT_TRUE(plain.bytes == sliced.bytes);
    EntryInfo a, b;
    a.path = b.path = "big";
    set_packed_fields(&a, plain.result);
    set_packed_fields(&b, sliced.result);
    EXPECT_EQ(encode_entry_header(a), encode_entry_header(b));
  }
}

// Whole entries: compressed when that is shorter, else stored as they are; the header fields
// say which, and keep the flags the entry had.
TEST(EntryPack, WholeContentIsStoredAsItIsWhenLzipCannotShrinkIt) {
  const std::vector<uint8_t> text = text_like(100000, 5), noise = random_bytes(100000, 6);
  LzMemberEncoder encoder;
  for (const std::vector<uint8_t> *content : {&text, &noise}) {
    std::vector<uint8_t> stored = {1, 2, 3};  // replaced
    BlobResult r;
    ASSERT_TRUE(pack_whole(content->data(), content->size(), 6, ecc_policy_for_level(4), &encoder,
                           &stored, &r));
    EntryInfo info;
    info.flags = 0x80;
    set_packed_fields(&info, r);
    EXPECT_EQ(info.original_size, content->size());
    EXPECT_EQ(info.stored_size, stored.size());
    EXPECT_EQ(info.flags, 0x80 | ENTRY_FLAG_ECC);
    if (content == &noise) {
      EXPECT_EQ(info.level, 0);
      EXPECT_EQ(info.blob_size, noise.size());
    } else {
      EXPECT_EQ(info.level, 6);
      EXPECT_LT(info.blob_size, text.size() / 2);
    }
  }
}

}  // namespace
