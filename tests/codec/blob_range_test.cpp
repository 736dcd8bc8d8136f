// Range reads of a blob: every kind (members, one member, stored; with and without error
// correction) gives the content's bytes for random ranges, and damage fails only what it hits.
#include "codec/blob_range.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "codec/blob_read_ahead.h"
#include "codec/blob_writer.h"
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

// The member sizes tavix writes, read back by range: each 4 KiB read at random decodes the one
// member that holds it (its stored bytes alone are read), a repeat is served from the cache,
// and the whole content read in order is proven.
TEST(BlobRange, WriterMemberSizesReadOneMemberPerRead) {
  const std::vector<uint8_t> content = content_of_size(600007);
  for (uint64_t member : {BLOB_MEMBER_SIZE_MIN, uint64_t(128) << 10, BLOB_MEMBER_SIZE}) {
    for (int ecc : {0, 4}) {
      SCOPED_TRACE("member " + std::to_string(member) + " ecc " + std::to_string(ecc));
      std::vector<uint8_t> stored;
      BlobWriter w(blob_params_sized(6, content.size(), member), ecc_policy_for_level(ecc),
                   [&](const uint8_t *p, uint64_t n) {
                     stored.insert(stored.end(), p, p + n);
                     return true;
                   });
      ASSERT_EQ(w.write(content.data(), content.size()), 0);
      BlobResult res;
      ASSERT_EQ(w.finish(&res), 0);
      StoredBlob blob;
      blob.stored_len = stored.size();
      blob.compressed = 1;
      blob.has_ecc = res.stored.code != nullptr;
      blob.code_id = res.stored.code ? res.stored.code->id : 0;
      blob.digest = res.digest;
      blob.blob_size = res.stored.blob_size;
      blob.blob_crc16 = res.stored.crc16;
      uint64_t read_bytes = 0;
      StoredSource counted = [&](uint64_t at, uint8_t *out, size_t n) {
        read_bytes += n;
        return source_of(&stored)(at, out, n);
      };
      MemberCache cache(4 * member);
      BlobRangeReader r(blob, counted, content.size(), 1, &cache);
      const uint64_t members = (content.size() + member - 1) / member;
      if (members == 1) {
        EXPECT_EQ(r.kind(), BlobRangeReader::kStream);
        EXPECT_EQ(r.member_size(), 0u);
      } else {
        ASSERT_EQ(r.kind(), BlobRangeReader::kMembers);
        EXPECT_EQ(r.member_size(), member);
        EXPECT_EQ(r.members(), members);
        std::mt19937 gen(member);
        std::vector<uint8_t> got(4096);
        for (int i = 0; i < 12; i++) {
          uint64_t at = (member + gen() % (content.size() - member - 4096)) / 4096 * 4096;
          uint64_t begin = 0, end = 0;
          r.member_range(at, &begin, &end);
          bool cached = cache.get({1, r.member_index(at)}) != nullptr;
          read_bytes = 0;
          ASSERT_EQ(r.read(at, got.data(), got.size()), BLOB_READ_OK);
          ASSERT_EQ(0, std::memcmp(got.data(), content.data() + at, got.size()));
          if (cached) {
            EXPECT_EQ(read_bytes, 0u);
          } else {
            // One member's stored bytes (with their codewords' parity): less than two members'
            // worth of the blob.
            EXPECT_GT(read_bytes, 0u);
            EXPECT_LT(read_bytes, 2 * stored.size() / members + 4096);
          }
          EXPECT_NE(cache.get({1, r.member_index(at)}), nullptr);
          read_bytes = 0;
          ASSERT_EQ(r.read(std::min(at + 100, end - 10), got.data(), 10), BLOB_READ_OK);
          EXPECT_EQ(read_bytes, 0u);  // the repeat: from the cache
        }
      }
      std::vector<uint8_t> all(content.size());
      ASSERT_EQ(r.read(0, all.data(), all.size()), BLOB_READ_OK);
      EXPECT_EQ(all, content);
      EXPECT_EQ(r.in_order(), content.size());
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

namespace {

// A content store for the shared reader: filled in order up to `limit` bytes, read back from
// any thread (only ranges the reader has said are kept).
struct Store {
  std::vector<uint8_t> bytes;
  size_t limit;
  std::atomic<int> fetches{0};
  int keeps = 0;  // not atomic: two calls at once are a race the thread sanitizer reports
  Store(size_t size, size_t limit) : bytes(size), limit(limit) {}
  DecodedKeeper keeper() {
    return {[this](uint64_t at, const uint8_t *p, size_t n) {
              keeps++;
              if (at + n > limit) return false;
              std::memcpy(bytes.data() + at, p, n);
              return true;
            },
            [this](uint64_t at, uint8_t *out, size_t n) {
              std::memcpy(out, bytes.data() + at, n);
              fetches++;
              return true;
            }};
  }
};

std::unique_ptr<BlobReadAhead> shared_reader(const Fixture &f, Store *store, uint64_t lead,
                                             size_t chunk, MemberCache *cache = nullptr,
                                             int threads = 1) {
  auto r = std::make_unique<BlobRangeReader>(f.blob, source_of(&f.stored), f.content.size(), 1,
                                             cache, 16384);
  return std::make_unique<BlobReadAhead>(std::move(r), f.content.size(), store->keeper(), lead,
                                         chunk, threads);
}

}  // namespace

// Four threads reading the same entry, at random and in order, get its bytes from every kind
// (members decoded ahead on the decoder thread beside them),
// with a store that keeps everything and one that refuses after 200,000 bytes (the reads past
// it go to the decoder itself). A small lead stops and starts the decoder thread many times.
TEST(BlobReadAhead, ThreadsReadingTogetherGetTheContent) {
  const std::vector<uint8_t> content = content_of_size(300000);
  for (const Case &c : kCases) {
    for (size_t limit : {content.size(), size_t(200000)}) {
      SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
      Fixture f = make(content, c.slice, c.code_id ? bch_code_by_id(c.code_id) : nullptr);
      Store store(content.size(), limit);
      MemberCache cache(100000);  // members decoded ahead up to half of it
      auto r = shared_reader(f, &store, 30000, 7000, &cache, 3);
      std::vector<std::string> faults(4);
      std::vector<std::thread> threads;
      for (unsigned t = 0; t < 4; t++)
        threads.emplace_back([&, t] {
          std::mt19937 gen(t);
          std::vector<uint8_t> got;
          for (uint64_t at = 0, i = 0; at < content.size(); i++) {
            // Thread 0 reads in order; the others mostly forwards, now and then anywhere.
            uint64_t from = t == 0 || i % 4 ? at : gen() % content.size();
            size_t n = size_t(std::min<uint64_t>(1 + gen() % 20000, content.size() - from));
            got.assign(n, 0);
            if (r->read(from, got.data(), n) != BLOB_READ_OK ||
                std::memcmp(got.data(), content.data() + from, n) != 0) {
              faults[t] = "wrong read at " + std::to_string(from);
              return;
            }
            if (from == at) at += n;
          }
        });
      for (std::thread &th : threads) th.join();
      for (const std::string &fault : faults) EXPECT_EQ(fault, "");
      if (c.kind == BlobRangeReader::kStream) {
        // Everything once thread 0 has read to the end; what the store took, with a limit.
        if (limit == content.size()) {
          EXPECT_EQ(r->ready(), content.size());
          EXPECT_EQ(r->restarts(), 0u);
        } else {
          EXPECT_GT(r->ready(), 0u);
          EXPECT_LE(r->ready(), limit);
        }
        EXPECT_TRUE(
            std::equal(content.begin(), content.begin() + long(r->ready()), store.bytes.begin()));
      } else {
        EXPECT_EQ(r->ready(), 0u);
        EXPECT_EQ(r->prefetched() > 0, c.kind == BlobRangeReader::kMembers);
      }
    }
  }
}

// A single member whose digest is wrong: the read that reaches the end fails, and so does
// every read after it, of kept content too.
TEST(BlobReadAhead, FailureOnTheDecoderThreadFailsEveryReadAfter) {
  const std::vector<uint8_t> content = content_of_size(200000);
  for (uint16_t code_id : {0, 11}) {
    Fixture f = make(content, 0, code_id ? bch_code_by_id(code_id) : nullptr);
    f.digest[5] ^= 1;
    Store store(content.size(), content.size());
    auto r = shared_reader(f, &store, 20000, 10000);  // stays short of the end until asked
    std::vector<uint8_t> got(50000);
    for (uint64_t at = 0; at < 150000; at += 50000)
      EXPECT_EQ(r->read(at, got.data(), 50000), BLOB_READ_OK) << code_id;
    EXPECT_EQ(r->read(150000, got.data(), 50000), BLOB_READ_FAILED) << code_id;
    EXPECT_EQ(r->read(0, got.data(), 10), BLOB_READ_FAILED) << code_id;
    EXPECT_LT(r->ready(), content.size());
  }
}

// The decoder runs at most its lead beyond what was asked (a peek at the start of a huge
// entry decodes no more), resumes for reads further on, and stops when the reader goes.
TEST(BlobReadAhead, DecoderThreadKeepsToItsLead) {
  const std::vector<uint8_t> content = content_of_size(1 << 20);
  Fixture f = make(content, 0, nullptr);
  Store store(content.size(), content.size());
  auto r = shared_reader(f, &store, 50000, 10000);
  std::vector<uint8_t> got(4096);
  ASSERT_EQ(r->read(0, got.data(), 4096), BLOB_READ_OK);
  while (r->decoding()) std::this_thread::yield();
  EXPECT_GE(r->ready(), 4096u + 50000u);
  EXPECT_LE(r->ready(), 4096u + 50000u + 10000u);
  ASSERT_EQ(r->read(500000, got.data(), 4096), BLOB_READ_OK);
  EXPECT_EQ(0, std::memcmp(got.data(), content.data() + 500000, 4096));
  EXPECT_GE(r->ready(), 504096u);
  // Gone while its decoder runs far ahead.
  Store other(content.size(), content.size());
  auto far = shared_reader(f, &other, content.size(), 4096);
  ASSERT_EQ(far->read(0, got.data(), 10), BLOB_READ_OK);
  far.reset();
}

// Members after the one read are decoded ahead within the lead, and a damaged one fails only
// the reads of it, as it does without the decoder thread; the rest is proven to the end. Read
// again, members decoded ahead come from the kept content, but only behind the in-order pass.
TEST(BlobReadAhead, MembersDecodedAheadOnThreads) {
  const std::vector<uint8_t> content = content_of_size(320000);
  for (int threads : {1, 3})
    for (size_t damaged : {SIZE_MAX, size_t(3)}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, damaged " + std::to_string(damaged));
      Fixture f = make(content, 40000, nullptr);  // eight members
      if (damaged != SIZE_MAX) {
        size_t at = 0;
        for (size_t i = 0; i < damaged; i++)
          at += compressed(content.data() + i * 40000, 40000).size();
        f.stored[at + 20] ^= 0x40;
      }
      Store store(content.size(), content.size());
      MemberCache cache(1 << 20);
      auto r = shared_reader(f, &store, 100000, 4096, &cache, threads);
      std::vector<uint8_t> got(4000);
      ASSERT_EQ(r->read(0, got.data(), 4000), BLOB_READ_OK);
      while (r->decoding()) std::this_thread::yield();
      EXPECT_EQ(r->prefetched(), 2u);  // members 1 and 2: the next one starts past the lead
      ASSERT_EQ(r->read(50000, got.data(), 4000), BLOB_READ_OK);  // ahead of the in-order pass
      EXPECT_EQ(0, std::memcmp(got.data(), content.data() + 50000, 4000));
      EXPECT_EQ(store.fetches, 0);
      // Members larger than a small cache (it would not keep them) are left to their reads.
      MemberCache small(30000);
      Store other(content.size(), content.size());
      auto r2 = shared_reader(f, &other, 100000, 4096, &small, threads);
      for (uint64_t at = 0; at < 200000; at += 4000)
        ASSERT_EQ(r2->read(at, got.data(), 4000),
                  at / 40000 == damaged ? BLOB_READ_FAILED : BLOB_READ_OK);
      EXPECT_EQ(r2->prefetched(), 0u);
      // A read that jumps beyond the lead decodes its member and sets nothing going; the next
      // read back where the file is read in order goes on as before.
      ASSERT_EQ(r->read(300000, got.data(), 4000), BLOB_READ_OK);
      EXPECT_EQ(0, std::memcmp(got.data(), content.data() + 300000, 4000));
      EXPECT_FALSE(r->decoding());
      EXPECT_EQ(r->prefetched(), 2u);
      for (int pass = 0; pass < 2; pass++) {
        for (uint64_t at = 0; at < content.size(); at += 4000) {
          bool bad = at / 40000 == damaged;
          ASSERT_EQ(r->read(at, got.data(), 4000), bad ? BLOB_READ_FAILED : BLOB_READ_OK) << at;
          if (!bad) {
            ASSERT_EQ(0, std::memcmp(got.data(), content.data() + at, 4000)) << at;
          }
        }
        // The second pass: from the kept content where the first passed them in order.
        if (pass == 0) store.fetches = 0;
      }
      // Members 1 and 2 at least (decoded ahead after the first read), and with the damaged
      // one, which stops the in-order pass, no more.
      if (damaged == SIZE_MAX)
        EXPECT_GE(store.fetches, 20);
      else
        EXPECT_EQ(store.fetches, 20);
    }
}

namespace {

// What a store does wrong, for the read-ahead's table.
enum class StoreFault { kNone, kFetchFails, kKeepsLittle };

// A store as Store, but one whose reads back fail, or that keeps only the first 100,000 bytes.
struct FaultyStore : Store {
  StoreFault fault;
  FaultyStore(size_t size, StoreFault f)
      : Store(size, f == StoreFault::kKeepsLittle ? 100000 : size), fault(f) {}
  DecodedKeeper keeper() {
    DecodedKeeper k = Store::keeper();
    if (fault == StoreFault::kFetchFails)
      k.fetch = [this](uint64_t, uint8_t *, size_t) {
        fetches++;
        return false;
      };
    return k;
  }
};

}  // namespace

// The read-ahead's states as reads move it, for a single member (decoded ahead into the kept
// content, `ready` its progress) and for members (the ones after a read decoded ahead,
// `prefetched` their count): reads in order, a jump forward, reads backward, random reads, reads
// past the end, a failed decode, and a store that cannot give back or keep what was decoded.
// After each read the decoder threads are let finish; then the step's result, its content and
// the progress (between lo and hi) are checked.
TEST(BlobReadAhead, DecoderThreadStatesFollowTheReads) {
  const std::vector<uint8_t> single = content_of_size(1 << 20), members = content_of_size(320000);
  const uint64_t S = single.size(), M = members.size();
  struct Step {
    uint64_t at;
    size_t n;
    int rc;
    uint64_t lo, hi;  // ready() for a single member, prefetched() for members
  };
  struct Scenario {
    const char *name;
    bool members;  // eight members of 40,000 bytes, else one member of 1 MiB
    bool bad_digest;
    StoreFault store;
    std::vector<Step> steps;
  };
  // Single member: a lead of 50,000 bytes decoded in steps of 10,000; started again once a read
  // comes within half the lead of what is ready. Members: a lead of 100,000 bytes.
  const Scenario scenarios[] = {
      {"in order",
       false,
       false,
       StoreFault::kNone,
       {{0, 4096, BLOB_READ_OK, 54096, 64096},
        {4096, 4096, BLOB_READ_OK, 54096, 64096},  // well inside the lead: nothing started
        {40000, 4096, BLOB_READ_OK, 94096, 104096}}},
      {"jump forward, then back",
       false,
       false,
       StoreFault::kNone,
       {{500000, 4096, BLOB_READ_OK, 554096, 564096},
        {1000, 4096, BLOB_READ_OK, 554096, 564096},  // from the kept content, no decoding
        {S - 4096, 4096, BLOB_READ_OK, S, S}}},
      {"past the end",
       false,
       false,
       StoreFault::kNone,
       {{S - 10, 20, BLOB_READ_FAILED, 0, 0},
        {S + 1, 0, BLOB_READ_FAILED, 0, 0},
        {S, 0, BLOB_READ_OK, 0, 0},  // a read of nothing decodes nothing
        {S - 4096, 4096, BLOB_READ_OK, S, S}}},
      {"failed decode",
       false,
       true,
       StoreFault::kNone,
       {{0, 4096, BLOB_READ_OK, 54096, 64096},
        {S - 4096, 4096, BLOB_READ_FAILED, 0, S - 1},
        {0, 10, BLOB_READ_FAILED, 0, S - 1}}},  // kept content too, once it failed
      {"kept content unreadable",
       false,
       false,
       StoreFault::kFetchFails,
       // The reader reads it itself, and every read after it: the decoder stops at once.
       {{0, 4096, BLOB_READ_OK, 10000, 64096},
        {500000, 4096, BLOB_READ_OK, 10000, 64096},
        {0, 4096, BLOB_READ_OK, 10000, 64096}}},
      {"store keeps little",
       false,
       false,
       StoreFault::kKeepsLittle,
       // Decoded ahead no further than the store keeps; the reads go to the reader.
       {{0, 4096, BLOB_READ_OK, 0, 100000},
        {500000, 4096, BLOB_READ_OK, 0, 100000},
        {2000, 4096, BLOB_READ_OK, 0, 100000}}},
      {"members in order",
       true,
       false,
       StoreFault::kNone,
       {{0, 4000, BLOB_READ_OK, 2, 2},  // members 1 and 2: the next one starts past the lead
        {4000, 4000, BLOB_READ_OK, 2, 2},
        {80000, 4000, BLOB_READ_OK, 4, 4},     // near the members ahead: two more
        {120000, 4000, BLOB_READ_OK, 4, 4}}},  // in member 3, decoded ahead: nothing more yet
      {"members: jump and back",
       true,
       false,
       StoreFault::kNone,
       {{0, 4000, BLOB_READ_OK, 2, 2},
        {300000, 4000, BLOB_READ_OK, 2, 2},  // far from the last read: its member alone
        {0, 4000, BLOB_READ_OK, 2, 2},       // far back again: nothing set going either
        {M - 10, 20, BLOB_READ_FAILED, 2, 2}}},
      {"members: random reads, one near the last",
       true,
       false,
       StoreFault::kNone,
       {{200000, 4000, BLOB_READ_OK, 0, 0},
        {120000, 4000, BLOB_READ_OK, 0, 0},    // near the last once: chance, nothing set going
        {124000, 4000, BLOB_READ_OK, 1, 2}}},  // twice in a row: read in order
  };
  const Fixture single_blob = make(single, 0, nullptr),
                member_blobs = make(members, 40000, nullptr);
  for (const Scenario &sc : scenarios) {
    SCOPED_TRACE(sc.name);
    const std::vector<uint8_t> &content = sc.members ? members : single;
    Fixture f = sc.members ? member_blobs : single_blob;
    f.blob.digest = f.digest;
    if (sc.bad_digest) f.digest[3] ^= 1;
    FaultyStore store(content.size(), sc.store);
    MemberCache cache(1 << 20);
    auto r = std::make_unique<BlobReadAhead>(
        std::make_unique<BlobRangeReader>(f.blob, source_of(&f.stored), f.content.size(), 1,
                                          sc.members ? &cache : nullptr, 16384),
        content.size(), store.keeper(), sc.members ? 100000 : 50000, 10000, 2);
    std::vector<uint8_t> got;
    for (const Step &s : sc.steps) {
      SCOPED_TRACE("read of " + std::to_string(s.n) + " at " + std::to_string(s.at));
      got.assign(std::max<size_t>(s.n, 1), 0);
      ASSERT_EQ(r->read(s.at, got.data(), s.n), s.rc);
      if (s.rc == BLOB_READ_OK && s.n) {
        EXPECT_EQ(0, std::memcmp(got.data(), content.data() + s.at, s.n));
      }
      while (r->decoding()) std::this_thread::yield();
      const uint64_t progress = sc.members ? r->prefetched() : r->ready();
      EXPECT_GE(progress, s.lo);
      EXPECT_LE(progress, s.hi);
    }
  }
}
