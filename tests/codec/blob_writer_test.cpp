// Streaming packing: the same stored bytes and results as pack_blob for any split of the
// content, multi-member streams that lzip and decompress_blob read, and the dictionary rule.
#include "codec/blob_writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "ecc/decoder.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

// The same size and seed give the same bytes. Every fifth 4096-byte block is random and the rest
// draws from `words` with a little jitter, so content up to 16384 bytes is purely text, while
// longer content mixes stretches that shrink with stretches that do not.
std::vector<uint8_t> text_like(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  const std::string words = "tavix archive entry codeword parity blob digest ";
  for (size_t i = 0; i < n; i++)
    v[i] =
        (i / 4096) % 5 == 4 ? uint8_t(rng()) : uint8_t(words[(i * 7 + rng() % 5) % words.size()]);
  return v;
}

// Takes the outputs of both packing paths in one shape, so expect_same can compare them field by
// field. `rc` starts at 0 and has to be set on failure.
struct Packed {
  int rc = 0;
  std::vector<uint8_t> stored;
  uint64_t stored_len = 0, blob_len = 0;
  uint16_t code_id = 0, crc = 0;
  int has_ecc = 0, level_used = -1;
  uint8_t digest[32] = {};
};

// The one-shot result is the reference that every streamed variant has to match.
Packed pack_whole(const std::vector<uint8_t> &content, int level, const EccPolicy &policy) {
  Packed p;
  p.rc = pack_blob(content.data(), content.size(), level, &policy, &p.stored, &p.stored_len,
                   &p.blob_len, &p.code_id, &p.has_ecc, &p.level_used, p.digest, &p.crc);
  return p;
}

// The blob writer fed in pieces of `piece` bytes, with the raw retry a caller makes.
Packed pack_streamed(const std::vector<uint8_t> &content, BlobParams params,
                     const EccPolicy &policy, size_t piece, int *sink_calls = nullptr) {
  Packed p;
  // A BlobWriter is good for one pass, so the retry builds a new one and feeds the content again
  // from the start. `params` is a by-value copy, which keeps the switch to level 0 local to this
  // call.
  for (int attempt = 0; attempt < 2; attempt++) {
    // The sink only appends, so each attempt has to begin with an empty buffer.
    p.stored.clear();
    BlobWriter w(params, policy, [&](const uint8_t *d, uint64_t n) {
      if (sink_calls) ++*sink_calls;
      p.stored.insert(p.stored.end(), d, d + n);
      return true;
    });
    // `piece` must be above 0 or the loop would not advance. Empty content makes no write at all,
    // so finish must cope with a writer that was never fed.
    for (size_t pos = 0; pos < content.size(); pos += piece) {
      size_t n = std::min(piece, content.size() - pos);
      if (w.write(content.data() + pos, n) != 0) {
        p.rc = -1;
        return p;
      }
    }
    BlobResult r;
    int rc = w.finish(&r);
    // A result of 1 means the content did not shrink. It is accepted once; a second 1, from the
    // level 0 attempt, falls through to `rc` and fails the assertions in expect_same.
    if (rc == 1 && attempt == 0) {
      params.level = 0;
      continue;
    }
    p.rc = rc;
    if (rc != 0) return p;
    p.stored_len = r.stored.stored_size;
    p.blob_len = r.stored.blob_size;
    // A null code stands for a blob without parity and is mapped to id 0 and has_ecc 0, the form
    // in which pack_blob's outputs are compared.
    p.code_id = r.stored.code ? r.stored.code->id : 0;
    p.has_ecc = r.stored.code != nullptr;
    p.crc = r.stored.crc16;
    p.level_used = r.level_used;
    std::memcpy(p.digest, r.digest, 32);
    EXPECT_EQ(r.content_size, content.size());
    break;
  }
  return p;
}

// An ASSERT here leaves only this function, so the calling loop goes on with its next case. `what`
// is therefore needed to tell which case failed.
void expect_same(const Packed &a, const Packed &b, const std::string &what) {
  ASSERT_EQ(a.rc, 0) << what;
  ASSERT_EQ(b.rc, 0) << what;
  EXPECT_EQ(a.stored_len, b.stored_len) << what;
  // Checks the reported length against the bytes the sink really received. Together with the two
  // comparisons around it this covers `b` as well.
  EXPECT_EQ(a.stored_len, a.stored.size()) << what;
  EXPECT_TRUE(a.stored == b.stored) << what;
  EXPECT_EQ(a.blob_len, b.blob_len) << what;
  EXPECT_EQ(a.code_id, b.code_id) << what;
  EXPECT_EQ(a.has_ecc, b.has_ecc) << what;
  EXPECT_EQ(a.level_used, b.level_used) << what;
  EXPECT_EQ(a.crc, b.crc) << what;
  EXPECT_EQ(0, std::memcmp(a.digest, b.digest, 32)) << what;
}

// Data bytes of one codeword of the m = 22 code of strength t: where the writer stops holding.
uint64_t widest_k(int t) {
  return bch_data_bytes(bch_code_by_id(BchCodeGrid[15][bch_t_column(unsigned(t))]));
}

// Sizes k8 - 1, k8 and k8 + 1 straddle the point where the writer stops holding the blob and
// starts to emit codewords. Random content at a level above 0 also drives the raw retry, whose
// level_used must equal the one pack_blob reports.
TEST(BlobWriter, StoresWhatPackBlobStoresAtEverySize) {
  const uint64_t k8 = widest_k(8);
  struct Case {
    uint64_t size;
    bool random;
    int level;
    int strength;
  };
  const Case cases[] = {
      {0, false, 6, 0},           {0, false, 6, 8},
      {0, false, 0, 32},          {1, true, 6, 1},
      {1, false, 0, 0},           {100, false, 6, 8},
      {30, false, 6, 0},          {31, false, 6, 8},
      {36, false, 9, 0},          {60, false, 1, 0},
      {100, true, 1, 4},          {5000, false, 9, 16},
      {65536, true, 3, 2},        {k8 - 1, true, 0, 8},
      {k8, true, 0, 8},           {k8 + 1, true, 0, 8},
      {k8 + 1, true, 6, 8},       {3 * k8 + 17, true, 0, 8},
      {3 * k8 + 17, false, 1, 8}, {300000, false, 6, 0},
      {2 * k8, false, 2, 32},     {widest_k(1) + 1, true, 0, 1},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> content =
        c.random ? random_bytes(size_t(c.size), unsigned(c.size)) : text_like(size_t(c.size), 3);
    EccPolicy policy;
    policy.strength = c.strength;
    Packed whole = pack_whole(content, c.level, policy);
    // 1 << 30 exceeds every size in the table, so the content arrives in a single write. 4093 is
    // odd, so its pieces drift across the 4096-byte blocks of text_like and across codeword
    // boundaries.
    for (size_t piece : {size_t(1) << 30, size_t(4093), size_t(65536)}) {
      // Only the 4093 piece is dropped for large contents; they are still split by the 65536
      // piece.
      if (piece < 65536 && c.size > 400000) continue;  // slow with nothing new to show
      std::string what = "size " + std::to_string(c.size) + " level " + std::to_string(c.level) +
                         " t " + std::to_string(c.strength) + " piece " + std::to_string(piece);
      expect_same(pack_streamed(content, blob_params_for_level(c.level), policy, piece), whole,
                  what);
    }
  }
}

// Under a protection level the writer holds the blob only up to one codeword of the level's
// largest field and then makes what pack_blob makes with the same policy.
TEST(BlobWriter, StoresWhatPackBlobStoresUnderEveryLevel) {
  struct Case {
    uint64_t size;
    bool random;
    int level;
    int ecc_level;
  };
  const Case cases[] = {
      {8175, true, 0, 4},          {8176, true, 0, 4},    {3 * 8175 + 9, true, 0, 4},
      {3 * 8175 + 9, false, 6, 4}, {100, false, 6, 4},    {0, false, 6, 4},
      {971, true, 0, 7},           {972, true, 0, 7},     {50000, true, 0, 7},
      {9000, true, 0, 1},          {200000, false, 2, 6},
  };
  // The one-byte neighbours 8175 and 8176, and 971 and 972, compare both paths on either side of a
  // size step, and 3 * 8175 + 9 adds a short tail after three equal parts.
  for (const Case &c : cases) {
    std::vector<uint8_t> content =
        c.random ? random_bytes(size_t(c.size), unsigned(c.size)) : text_like(size_t(c.size), 3);
    EccPolicy policy = ecc_policy_for_level(c.ecc_level);
    Packed whole = pack_whole(content, c.level, policy);
    const BchCode *code = bch_code_by_id(whole.code_id);
    // The code is dereferenced next, so a blob stored without one must end the test here.
    ASSERT_NE(code, nullptr);
    EXPECT_LE(int(code->m), int(ecc_level(unsigned(c.ecc_level))->max_m));
    for (size_t piece : {size_t(1) << 30, size_t(4093)}) {
      std::string what = "size " + std::to_string(c.size) + " -e " + std::to_string(c.ecc_level) +
                         " piece " + std::to_string(piece);
      expect_same(pack_streamed(content, blob_params_for_level(c.level), policy, piece), whole,
                  what);
    }
  }
}

// Here the policy names a code directly instead of a strength. The 200000 bytes come in 20 writes
// of 10000, and the member size equals the content size, so the writer must not start a second
// member.
TEST(BlobWriter, ExplicitCodeAndOneMemberAtTheSameDictionaryKeepTheBytes) {
  std::vector<uint8_t> content = text_like(200000, 9);
  for (uint16_t id : {uint16_t(3), uint16_t(40), uint16_t(82)}) {
    EccPolicy policy;
    policy.code = bch_code_by_id(id);
    BlobParams params = blob_params_for_level(6);
    params.member_size = content.size();  // exactly one member
    expect_same(pack_streamed(content, params, policy, 10000), pack_whole(content, 6, policy),
                "code " + std::to_string(id));
  }
}

TEST(BlobWriter, ShortBlobsReachTheSinkOnlyWhenKept) {
  // Random content does not shrink: the writer reports it before storing anything.
  std::vector<uint8_t> content = random_bytes(50000, 4);
  // One codeword of the m = 22 code has 2^22 - 1 bits, about 524000 bytes, so 50000 bytes are
  // still held when finish decides. An empty sink lets the caller retry raw without taking
  // anything back.
  EccPolicy policy;
  policy.strength = 8;
  std::vector<uint8_t> got;
  BlobWriter w(blob_params_for_level(6), policy, [&](const uint8_t *d, uint64_t n) {
    got.insert(got.end(), d, d + n);
    return true;
  });
  ASSERT_EQ(w.write(content.data(), content.size()), 0);
  BlobResult r;
  EXPECT_EQ(w.finish(&r), 1);
  EXPECT_TRUE(got.empty());
}

// The two failures surface at different calls. A held blob meets the sink only in finish, so write
// still returns 0 there, while a strength that has no code is refused by the first write, even
// with a sink that accepts everything.
TEST(BlobWriter, FailsOnARefusingSinkOrAStrengthWithoutCodes) {
  std::vector<uint8_t> content = text_like(100000, 2);
  EccPolicy policy;
  policy.strength = 8;
  BlobWriter refused(blob_params_for_level(1), policy,
                     [](const uint8_t *, uint64_t) { return false; });
  ASSERT_EQ(refused.write(content.data(), content.size()), 0);
  BlobResult r;
  EXPECT_EQ(refused.finish(&r), -1);

  // The policy is changed only after the first writer has finished, so the change cannot affect
  // it.
  policy.strength = 3;
  BlobWriter no_code(blob_params_for_level(0), policy,
                     [](const uint8_t *, uint64_t) { return true; });
  EXPECT_EQ(no_code.write(content.data(), 10), -1);
}

// Only a comparison with 0, meaning success, is made on the result, because other values of
// std::system depend on the platform.
int run(const std::string &cmd) { return std::system(cmd.c_str()); }

TEST(BlobWriter, MembersMakeOneStreamThatLzipAndDecompressRead) {
  const uint64_t member = 65536;
  // Gives six members: five of 65536 bytes and a last one of 123. The writes of 30000 do not line
  // up with 65536, so the writer has to cut the members inside a write.
  std::vector<uint8_t> content = text_like(5 * member + 123, 8);
  BlobParams params = blob_params_sized(6, content.size(), member);
  // A member cannot refer back past its own start, so a dictionary larger than the member would
  // gain nothing.
  EXPECT_EQ(params.lz.dictionary_size, 65536);
  EccPolicy none;
  Packed p = pack_streamed(content, params, none, 30000);
  ASSERT_EQ(p.rc, 0);
  // A fallback to level 0 would store raw bytes, which are no lzip stream, and the reads below
  // would mean nothing.
  ASSERT_EQ(p.level_used, 6);

  std::vector<uint8_t> out;
  uint64_t out_len = 0;
  ASSERT_EQ(decompress_blob(p.stored.data(), p.stored.size(), &out, &out_len), 0);
  EXPECT_TRUE(out == content);

  // Members compressed apart (as worker threads do) give the same stored bytes.
  std::vector<uint8_t> apart;
  BlobWriter w(params, none, [&](const uint8_t *d, uint64_t n) {
    apart.insert(apart.end(), d, d + n);
    return true;
  });
  LzMemberEncoder enc;
  std::vector<uint8_t> m;
  // The step must equal the member size in `params`, and members must be handed over in content
  // order; otherwise the bytes could not match the stream above. The encoder and the buffer `m`
  // are reused for all six.
  for (uint64_t pos = 0; pos < content.size(); pos += member) {
    uint64_t n = std::min<uint64_t>(member, content.size() - pos);
    ASSERT_EQ(compress_member_of(params, content.data() + pos, n, &enc, &m), 0);
    ASSERT_EQ(w.write_member(content.data() + pos, n, m.data(), m.size()), 0);
  }
  BlobResult r;
  ASSERT_EQ(w.finish(&r), 0);
  EXPECT_TRUE(apart == p.stored);
  EXPECT_EQ(0, std::memcmp(r.digest, p.digest, 32));

  // The skip comes last so that the checks above run even without the tool; a failure recorded
  // there still fails the test.
  if (run("command -v lzip.lzip >/dev/null 2>&1") != 0) GTEST_SKIP() << "lzip.lzip not installed";
  ScratchDir dir;
  ASSERT_TRUE(write_bytes_file(dir.file("m.lz"), p.stored));
  EXPECT_EQ(run("lzip.lzip -t -q " + dir.file("m.lz")), 0);
  // With -c the output of all members goes to stdout, so `plain` holds them joined in order.
  EXPECT_EQ(run("lzip.lzip -d -c " + dir.file("m.lz") + " > " + dir.file("plain")), 0);
  EXPECT_TRUE(read_bytes_file(dir.file("plain")) == content);
}

// Codewords made elsewhere (as worker threads make them) give the stored bytes the writer
// makes itself, whether they arrive on codeword boundaries or not.
TEST(BlobWriter, CodewordsMadeElsewhereStoreTheSameBytes) {
  const uint64_t k8 = widest_k(8);
  std::vector<uint8_t> content = random_bytes(size_t(5 * k8 + 99), 12);
  EccPolicy by_strength;
  by_strength.strength = 8;
  EccPolicy by_code;
  by_code.code = bch_code_by_id(20);
  struct Case {
    EccPolicy policy;
    uint64_t slice;
  };
  // Slices of 2 * k8 stay on codeword boundaries, k8 / 2 never covers a whole codeword, and 3 * k8
  // + 5 puts the second slice 5 bytes past a boundary.
  const Case cases[] = {
      {by_strength, 2 * k8},     {by_strength, k8 / 2},
      {by_strength, 3 * k8 + 5}, {by_code, 4 * bch_data_bytes(by_code.code)},
      {by_code, 1000},
  };
  // Each case also with the CRC-16 register of the whole codewords made elsewhere; a wrong
  // register must show in the result (nothing may ignore it).
  for (const Case &c : cases)
    for (int reg : {0, 1, 2}) {
      Packed whole = pack_whole(content, 0, c.policy);
      // The slices are encoded before the writer reports its code, so the code is taken from the
      // policy up front. expect_same later confirms through code_id that pack_blob chose the same
      // one.
      const BchCode *code = code_for_long_blob(c.policy);
      ASSERT_NE(code, nullptr);
      Packed p;
      BlobWriter w(blob_params_for_level(0), c.policy, [&](const uint8_t *d, uint64_t n) {
        p.stored.insert(p.stored.end(), d, d + n);
        return true;
      });
      std::vector<uint8_t> cw;
      const uint64_t k = bch_data_bytes(code);
      for (uint64_t pos = 0; pos < content.size(); pos += c.slice) {
        uint64_t n = std::min<uint64_t>(c.slice, content.size() - pos);
        ASSERT_EQ(encode_codewords(code, content.data() + pos, n, &cw), 0);
        // n / k * k rounds down to whole codewords: a slice of 3 * k + 5 bytes is covered for 3 *
        // k, and one shorter than k for none. Each register starts from 0, so it does not depend
        // on earlier slices and can be made in any order.
        uint16_t r = crc16_update(0, content.data() + pos, size_t(n / k * k));
        if (reg == 2) r ^= 1;
        if (reg == 0)
          ASSERT_EQ(w.write_encoded(content.data() + pos, n, code, cw.data(), cw.size()), 0);
        else
          ASSERT_EQ(w.write_encoded(content.data() + pos, n, code, cw.data(), cw.size(), r), 0);
      }
      BlobResult r;
      ASSERT_EQ(w.finish(&r), 0);
      p.stored_len = r.stored.stored_size;
      p.blob_len = r.stored.blob_size;
      p.code_id = r.stored.code->id;
      p.has_ecc = 1;
      p.crc = r.stored.crc16;
      p.level_used = r.level_used;
      std::memcpy(p.digest, r.digest, 32);
      // The flipped bit makes the CRC differ on purpose, so this variant skips expect_same.
      if (reg == 2) {
        // Whole codewords taken as made only where a slice covers at least one.
        if (c.slice >= k) {
          EXPECT_NE(p.crc, whole.crc) << "slice " << c.slice;
        }
        continue;
      }
      expect_same(p, whole, "slice " + std::to_string(c.slice) + " reg " + std::to_string(reg));
    }
}

TEST(LzDictionary, SmallestValidSizeThatHoldsTheContent) {
  struct Case {
    uint64_t size;
    int largest;
    int want;
  };
  // Valid sizes are a power of two less 0 to 7 sixteenths of it, from 4096 up. For 7000 the base
  // is 8192 with steps of 512: 8192 - 2 * 512 = 7168 holds it, 6656 does not. The cap wins over
  // that rule: 65535 bytes would need 65536, but with a cap of 65535 the cap itself is returned.
  const Case cases[] = {
      {0, 1 << 23, 4096},          {40, 1 << 23, 4096},         {4096, 1 << 23, 4096},
      {4097, 1 << 23, 4608},       {8192, 1 << 23, 8192},       {7000, 1 << 23, 7168},
      {1000000, 1 << 23, 1 << 20}, {3 << 20, 1 << 23, 3 << 20}, {9 << 20, 1 << 23, 1 << 23},
      {5000, 65535, 5120},         {65535, 65535, 65535},       {1 << 20, 3 << 19, 1 << 20},
  };
  for (const Case &c : cases)
    EXPECT_EQ(lz_dictionary_for_size(c.size, c.largest), c.want) << c.size << " " << c.largest;
}

// From the second round on, an empty member follows one of 70000 bytes, so the dictionary drops
// from 73728 back to 4096. Anything left in the kept encoder from the larger member would show as
// a difference from the fresh one.
TEST(LzMemberEncoder, AKeptEncoderGivesAFreshOnesBytes) {
  LzMemberEncoder kept;
  for (int round = 0; round < 3; round++) {
    for (uint64_t n : {uint64_t(0), uint64_t(37), uint64_t(70000)}) {
      std::vector<uint8_t> content = text_like(size_t(n), unsigned(round + 11));
      LzParams p{lz_dictionary_for_size(n, 1 << 23), 36};
      std::vector<uint8_t> a, b;
      ASSERT_EQ(kept.compress_member(content.data(), n, p, &a), 0);
      LzMemberEncoder fresh;
      ASSERT_EQ(fresh.compress_member(content.data(), n, p, &b), 0);
      EXPECT_TRUE(a == b) << n;
    }
  }
}

}  // namespace

// Only the head decides: packed or random bytes there are not worth the compressor, text and
// runs are, whatever follows (a few KiB of text in front of packed data are).
TEST(HeadCompresses, RandomHeadsAreNotWorthCompressing) {
  std::vector<uint8_t> random = random_bytes(size_t(1) << 20, 11);
  std::vector<uint8_t> text(size_t(1) << 20);
  // The string has 26 characters, so the index never reaches its terminating zero.
  for (size_t i = 0; i < text.size(); i++) text[i] = uint8_t("the quick archive of data "[i % 26]);
  // The random part is exactly as long as the probe, so the text begins just behind it and must
  // not sway the answer. This needs kCompressProbeBytes to be no larger than the 1 MiB of
  // `random`.
  std::vector<uint8_t> random_then_text(random.begin(), random.begin() + kCompressProbeBytes);
  random_then_text.insert(random_then_text.end(), text.begin(), text.end());
  std::vector<uint8_t> text_then_random(text.begin(), text.begin() + 4096);
  text_then_random.insert(text_then_random.end(), random.begin(), random.end());
  const std::vector<uint8_t> zeros(size_t(1) << 20, 0);
  // `content` is a reference, which avoids copying the megabyte buffers; the vectors above must
  // outlive the table.
  struct Case {
    const char *name;
    const std::vector<uint8_t> &content;
    bool compresses;
  } cases[] = {
      {"random", random, false},
      {"text", text, true},
      {"zeros", zeros, true},
      {"random head, then text", random_then_text, false},
      {"4 KiB of text, then random", text_then_random, true},  // 6% off the head is worth it
  };
  // One encoder serves all 15 probes, so an answer must not depend on the content or level probed
  // before it.
  LzMemberEncoder encoder;
  for (const Case &c : cases)
    for (int level : {1, 6, 9})
      EXPECT_EQ(head_compresses(blob_params_for_level(level), c.content.data(), c.content.size(),
                                &encoder),
                c.compresses)
          << c.name << " at level " << level;
}
