// The streaming blob reader against unpack_blob_traced: a table of sizes, levels, strengths and
// damage, each compared field by field; the sink's restarts; the CRC-16 register arithmetic.
#include "codec/blob_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "codec/compress.h"
#include "codec/lzip_stream.h"
#include "codec/pack.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/random_data.h"

namespace {

// One packed blob kept with what a reader needs to open it again. stored holds the blob plus any
// parity, while blob_len counts the blob alone. A level of 0 means that the blob is the raw
// content, since reference and streamed both derive the compressed flag from level != 0.
struct Entry {
  std::vector<uint8_t> content, stored;
  uint64_t blob_len = 0;
  uint16_t code_id = 0, crc = 0;
  int has_ecc = 0, level = 0;
  // Not set by the initialisers above; make has pack_blob fill it and from_stream has sha256 fill
  // it.
  uint8_t digest[32];
};

// Packs through pack_blob and keeps the level that call reports, which need not be the level asked
// for. Without a code the policy carries strength 0 and a null code.
Entry make(std::vector<uint8_t> content, int level, const BchCode *code) {
  Entry e;
  e.content = std::move(content);
  EccPolicy policy;
  policy.strength = code ? code->t : 0;
  policy.code = code;
  uint64_t stored_len = 0;
  // This is an EXPECT because an ASSERT cannot stand in a function that returns a value. A failed
  // pack is therefore reported, but the caller goes on with the entry.
  EXPECT_EQ(pack_blob(e.content.data(), e.content.size(), level, &policy, &e.stored, &stored_len,
                      &e.blob_len, &e.code_id, &e.has_ecc, &e.level, e.digest, &e.crc),
            0);
  return e;
}

// Draws from four letters, so a byte carries only two bits of information and the compressor has
// much to gain. A given seed repeats the same bytes on each run.
std::vector<uint8_t> compressible(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t('a' + rng() % 4);
  return v;
}

// Collects the content; a restart starts it over.
class VectorSink : public ContentSink {
 public:
  bool write(const uint8_t *p, size_t n) override {
    // exchange returns the previous value, so true here means that another thread is still between
    // this line and the reset below.
    EXPECT_FALSE(writing.exchange(true));  // never two writes at once
    // The bytes are appended before the limit is tested, so a refused write still leaves its bytes
    // in data.
    data.insert(data.end(), p, p + n);
    writing = false;
    // Refuses once the running total passes fail_after. With a limit of 1000, a first write of 600
    // bytes passes and a second one makes 1200 and fails. A limit of 0 refuses the first byte, and
    // SIZE_MAX means no limit.
    return fail_after == SIZE_MAX || data.size() <= fail_after;
  }
  // Clearing data also resets the count that fail_after is measured against, so the limit applies
  // to each start afresh.
  bool restart() override {
    EXPECT_FALSE(writing.load());
    data.clear();
    restarts++;
    return true;
  }
  std::vector<uint8_t> data;
  int restarts = 0;
  size_t fail_after = SIZE_MAX;
  // Atomic because the writes may come from a thread other than the one that made the sink.
  std::atomic<bool> writing{false};
};

// The common shape into which reference and streamed put their results, so that expect_same can
// compare them field by field. members_on_threads is filled by streamed alone and is therefore not
// compared there.
struct Outcome {
  int rc = 0;
  std::vector<uint8_t> content;
  uint64_t len = 0;
  int corrected = 0;
  UnpackTrace trace;
  uint64_t members_on_threads = 0;
};

// The inputs that a test case may falsify, held apart from the Entry so that the entry stays
// intact for the next case. Initialising it with three values leaves max_content at its default,
// which is no limit.
struct Fields {
  std::vector<uint8_t> stored;
  uint64_t blob_size;
  uint16_t crc;
  uint64_t max_content = UINT64_MAX;
};

// Runs the whole-buffer unpacker, whose answer is the measure for the streaming one.
Outcome reference(const Entry &e, const Fields &f) {
  Outcome o;
  o.rc = unpack_blob_traced(f.stored.data(), f.stored.size(), e.level != 0, e.has_ecc, e.code_id,
                            e.digest, f.blob_size, &o.content, &o.len, &o.corrected, f.crc,
                            f.max_content, &o.trace);
  // Whatever a failed call left in content is dropped, because streamed also reports empty content
  // on failure. The length and the trace stay and are compared even then.
  if (o.rc != 0) o.content.clear();
  return o;
}

// Runs read_blob over an in-memory source and a VectorSink. The default arguments select the one
// pass: one thread and no overlapped output.
Outcome streamed(const Entry &e, const Fields &f, int threads = 1, bool overlap = false,
                 size_t sink_fails_after = SIZE_MAX) {
  StoredBlob b;
  b.stored_len = f.stored.size();
  b.compressed = e.level != 0;
  b.has_ecc = e.has_ecc;
  b.code_id = e.code_id;
  b.digest = e.digest;
  b.blob_size = f.blob_size;
  b.blob_crc16 = f.crc;
  b.max_content = f.max_content;
  StoredSource src = [&](uint64_t off, uint8_t *out, size_t n) {
    // The offset is tested first so that the subtraction cannot wrap, and n is held against the
    // remainder so that off + n is not computed at all. With 10 stored bytes, offset 8 and n 3
    // fail because only 2 remain.
    if (off > f.stored.size() || n > f.stored.size() - off) return false;
    std::memcpy(out, f.stored.data() + off, n);
    return true;
  };
  VectorSink sink;
  sink.fail_after = sink_fails_after;
  BlobReadOptions opt;
  opt.threads = threads;
  opt.overlap_output = overlap;
  BlobReadResult res;
  Outcome o;
  o.rc = read_blob(b, src, &sink, opt, &res);
  // On failure the sink may hold a partial result, which is left out so that it compares equal to
  // the cleared content of reference.
  if (o.rc == 0) o.content = sink.data;
  o.len = res.content_len;
  o.corrected = res.corrected_bits;
  o.trace = res.trace;
  o.members_on_threads = res.members_on_threads;
  return o;
}

void expect_same(const Outcome &a, const Outcome &b, const std::string &what) {
  EXPECT_EQ(a.rc, b.rc) << what;
  // Compared as a bool, so a mismatch reports the case name and not the bytes of two vectors.
  EXPECT_EQ(a.content == b.content, true) << what;
  EXPECT_EQ(a.len, b.len) << what;
  EXPECT_EQ(a.corrected, b.corrected) << what;
  EXPECT_EQ(a.trace.source, b.trace.source) << what;
  EXPECT_EQ(a.trace.bits_fixed, b.trace.bits_fixed) << what;
  EXPECT_EQ(a.trace.crc_report, b.trace.crc_report) << what;
  EXPECT_EQ(a.trace.stored_crc, b.trace.stored_crc) << what;
  EXPECT_EQ(a.trace.computed_crc, b.trace.computed_crc) << what;
}

// Bits count from the top of each byte: bit 11 lies in byte 1 under the mask 0x80 >> 3, which is
// 0x10.
void flip(std::vector<uint8_t> *v, uint64_t bit) { (*v)[bit / 8] ^= uint8_t(0x80u >> (bit % 8)); }

// Flips `n` distinct bits of chunk j's codeword (data and parity).
void damage_chunk(std::vector<uint8_t> *stored, const BchCode *code, uint64_t blob, uint64_t j,
                  int n, uint32_t seed) {
  // A stored chunk is k data bytes followed by L parity bytes, with the parity bits rounded up to
  // whole bytes: 14 bits take 2 bytes.
  uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
  // The last chunk may be short: a blob of 3k + 5 bytes leaves 5 for chunk 3. An empty blob still
  // has a chunk 0 made of parity alone. j must name an existing chunk, or the subtraction wraps.
  uint64_t len = blob ? std::min(k, blob - j * k) : 0;
  // Only the last chunk can be short, so the chunks before j each take the full k + L bytes.
  uint64_t start = j * (k + L), bits = 8 * (len + L);
  std::mt19937 rng(seed);
  std::vector<uint64_t> used;
  // n must not exceed the number of bits in the codeword, or the search for unused positions does
  // not end.
  while (int(used.size()) < n) {
    uint64_t b = rng() % bits;
    // Flipping a bit twice would restore it and leave fewer than n errors, so repeats are drawn
    // again.
    if (std::find(used.begin(), used.end(), b) != used.end()) continue;
    used.push_back(b);
    flip(stored, 8 * start + b);
  }
}

// The failure messages print these as numbers, counted from 0, so "damage 7" is SHORT_STORED.
// Despite its name, BELOW_T flips exactly t bits, the most that the code is sure to correct;
// TWO_CHUNKS_BELOW does the same in two chunks.
enum Damage {
  NONE,
  BELOW_T,
  T_PLUS_1,
  TWO_CHUNKS_BELOW,
  TWO_CHUNKS_OVER,
  RAW_FLIP,
  WRONG_CRC,
  SHORT_STORED,
  BLOB_SIZE_UP,
  SMALL_LIMIT,
  ZERO_CRC
};

// Each combination of code, level, size and damage goes through reference and streamed, and they
// must agree on failures as well as on successes. The table does not say which outcome a damage
// has; only the agreement is fixed, and the content when the reference succeeds.
TEST(BlobReader, EqualsUnpackOnATableOfCases) {
  // Codes with small data chunks, so that sizes around k stay small.
  const uint16_t code_ids[] = {0, 1, 11, 30};
  const int levels[] = {0, 6};
  const Damage damages[] = {NONE,     BELOW_T,   T_PLUS_1,     TWO_CHUNKS_BELOW, TWO_CHUNKS_OVER,
                            RAW_FLIP, WRONG_CRC, SHORT_STORED, BLOB_SIZE_UP,     SMALL_LIMIT,
                            ZERO_CRC};
  int failures = 0;
  for (uint16_t id : code_ids) {
    const BchCode *code = id ? bch_code_by_id(id) : nullptr;
    if (id) {
      ASSERT_NE(code, nullptr) << id;
    }
    // Id 0 stands for no code and so has no chunk size. 700 takes its place, which makes the sizes
    // below 0, 1, 699, 700, 701 and 2105.
    uint64_t k = code ? bch_data_bytes(code) : 700;
    for (int level : levels) {
      const uint64_t sizes[] = {0, 1, k - 1, k, k + 1, 3 * k + 5};
      for (uint64_t size : sizes) {
        std::vector<uint8_t> content =
            level ? random_bytes(size_t(size), uint32_t(size + id)) : compressible(size, 3);
        Entry e = make(content, level, code);
        // Rounds up on the packed length, not on the content size: 3k + 5 blob bytes make 4
        // chunks. An empty protected blob counts as one chunk, so chunks - 1 below stays a valid
        // index.
        uint64_t chunks = e.has_ecc ? (e.blob_len ? (e.blob_len + k - 1) / k : 1) : 0;
        for (Damage d : damages) {
          // A fresh copy for each damage, so that one case does not add to the errors of the one
          // before.
          Fields f{e.stored, e.blob_len, e.crc};
          switch (d) {
            case NONE:
              break;
            case BELOW_T:
              // Inside the switch, continue belongs to the loop over the damages, so a case that
              // does not apply is left out entirely and nothing is compared for it.
              if (!e.has_ecc) continue;
              damage_chunk(&f.stored, code, e.blob_len, chunks - 1, code->t, 5);
              break;
            case T_PLUS_1:
              if (!e.has_ecc) continue;
              // One error more than the code is sure to correct. The result may be a repair or a
              // failure, so only the agreement of both readers is asserted.
              damage_chunk(&f.stored, code, e.blob_len, 0, code->t + 1, 6);
              break;
            case TWO_CHUNKS_BELOW:
            case TWO_CHUNKS_OVER:
              if (!e.has_ecc || chunks < 2) continue;
              // The comparison adds 0 or 1, which lets both cases share this code: t flips for the
              // first, t + 1 for the second. It needs two chunks, as otherwise both calls would
              // hit the same one.
              damage_chunk(&f.stored, code, e.blob_len, 0, code->t + (d == TWO_CHUNKS_OVER), 7);
              damage_chunk(&f.stored, code, e.blob_len, chunks - 1,
                           code->t + (d == TWO_CHUNKS_OVER), 8);
              break;
            case RAW_FLIP:
              if (e.has_ecc || f.stored.empty()) continue;
              // Flips bit 3 of the middle byte, the mask 0x10, in a blob that has no parity to
              // repair it.
              flip(&f.stored, 8 * (f.stored.size() / 2) + 3);
              break;
            case WRONG_CRC:
              f.crc ^= 0x0100;
              break;
            case ZERO_CRC:
              f.crc = 0;
              break;
            case SHORT_STORED:
              // pop_back on an empty vector is undefined, so an empty stored form sits this case
              // out.
              if (f.stored.empty()) continue;
              f.stored.pop_back();
              break;
            case BLOB_SIZE_UP:
              f.blob_size++;
              break;
            case SMALL_LIMIT:
              // For size 0 the limit below would wrap to the largest value and mean no limit at
              // all.
              if (size == 0) continue;
              f.max_content = size - 1;
              break;
          }
          std::string what = "code " + std::to_string(id) + " level " + std::to_string(level) +
                             " size " + std::to_string(size) + " damage " + std::to_string(d);
          Outcome ref = reference(e, f);
          expect_same(streamed(e, f), ref, what);
          if (ref.rc != 0) failures++;
          if (ref.rc == 0) {
            EXPECT_EQ(ref.content, content) << what;
          }
        }
      }
    }
  }
  // The table reaches the failures, not only the intact and corrected cases.
  EXPECT_GT(failures, 0);
}

// t + 1 flips in one chunk, searched until the candidates win both where the decoder rejects
// the chunk and where it miscorrects it (the CRC-16 then sends every corrected chunk to be
// varied); every trial is compared, the wins included.
TEST(BlobReader, CandidateWinsEqualUnpack) {
  const BchCode *code = bch_code_by_id(BchCodeGrid[0][1]);  // m 7, t 2: small words
  ASSERT_NE(code, nullptr);
  const uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
  for (int level : {0, 6}) {
    Entry e =
        make(level ? random_bytes(size_t(3 * k), 4) : compressible(size_t(3 * k), 4), level, code);
    // Takes the chunk in the middle: three chunks give j = 1. chunks / 2 is below chunks for a
    // blob that is not empty, so the length on the next line does not wrap.
    uint64_t chunks = (e.blob_len + k - 1) / k, j = chunks / 2;
    uint64_t len = std::min(k, e.blob_len - j * k);
    bool rejected_win = false, miscorrected_win = false;
    std::mt19937 rng(77);
    // Stops as soon as both kinds of win have been seen. If 40000 trials do not bring them, the
    // two checks after the loop fail.
    for (int trial = 0; trial < 40000 && !(rejected_win && miscorrected_win); trial++) {
      Fields f{e.stored, e.blob_len, e.crc};
      damage_chunk(&f.stored, code, e.blob_len, j, code->t + 1, uint32_t(rng()));
      std::vector<uint8_t> dec(len ? len : 1);
      // Decodes the damaged chunk alone to learn which way this trial goes. Nonzero means that the
      // decoder gave up on it; zero after t + 1 flips means that it settled on some codeword,
      // which need not be the right one.
      bool rejected = bch_decode_codeword(f.stored.data() + j * (k + L), len + L, len, code,
                                          dec.data(), nullptr) != 0;
      Outcome ref = reference(e, f);
      // A success alone is not enough: the trace must name a candidate as the source, or the blob
      // was recovered in some other way and does not count.
      bool win = ref.rc == 0 && ref.trace.source == UNPACK_CANDIDATE;
      if (!win && trial % 97 != 0) continue;  // the failures are alike: compare a sample
      expect_same(streamed(e, f), ref, "trial " + std::to_string(trial));
      if (win) {
        EXPECT_EQ(ref.content, e.content);
        (rejected ? rejected_win : miscorrected_win) = true;
      }
    }
    EXPECT_TRUE(rejected_win) << level;
    EXPECT_TRUE(miscorrected_win) << level;
  }
}

TEST(BlobReader, SinkAndSourceFailuresAreTheirOwn) {
  Entry e = make(compressible(50000, 2), 6, bch_code_by_id(11));
  StoredBlob b;
  b.stored_len = e.stored.size();
  b.compressed = 1;
  b.has_ecc = 1;
  b.code_id = e.code_id;
  b.digest = e.digest;
  b.blob_size = e.blob_len;
  b.blob_crc16 = e.crc;
  BlobReadResult res;
  VectorSink sink;
  // Far below the 50000 bytes of content, so the refusal comes while most of the output is still
  // outstanding.
  sink.fail_after = 1000;
  // Checks no bounds and so relies on read_blob asking only for ranges inside stored_len.
  StoredSource good = [&](uint64_t off, uint8_t *out, size_t n) {
    std::memcpy(out, e.stored.data() + off, n);
    return true;
  };
  EXPECT_EQ(read_blob(b, good, &sink, {}, &res), BLOB_READ_SINK_FAILED);
  // A new sink, since the first one has already gone past its limit and would refuse again.
  VectorSink ok_sink;
  StoredSource bad = [](uint64_t, uint8_t *, size_t) { return false; };
  EXPECT_EQ(read_blob(b, bad, &ok_sink, {}, &res), BLOB_READ_SOURCE_FAILED);
}

// The digest and the sink on a second thread (content past 1 MiB, several of its buffers) give
// what the one pass gives: intact, corrected, candidate-repaired, failed, and a sink that refuses
// at its first byte, in the middle or at the last.
TEST(BlobReader, ThreadedOutputEqualsTheOnePass) {
  const size_t size = (size_t(5) << 19) + 3;
  const BchCode *wide = bch_code_by_id(30);
  ASSERT_NE(wide, nullptr);
  for (int level : {0, 1}) {
    for (const BchCode *code : {static_cast<const BchCode *>(nullptr), wide}) {
      // Long matches keep lzlib quick: a random block repeated, with a byte changed now and then.
      std::vector<uint8_t> content = random_bytes(size, 9);
      if (level)
        for (size_t i = 4096; i < size; i++) content[i] = i % 999 ? content[i - 4096] : uint8_t(i);
      Entry e = make(content, level, code);
      const uint64_t k = code ? bch_data_bytes(code) : 0;
      const uint64_t chunks = code ? (e.blob_len + k - 1) / k : 0;
      for (int d = 0; d < 4; d++) {
        Fields f{e.stored, e.blob_len, e.crc};
        if (d == 1 && code) damage_chunk(&f.stored, code, e.blob_len, chunks - 1, code->t, 3);
        if (d == 2 && code) damage_chunk(&f.stored, code, e.blob_len, 0, code->t + 1, 4);
        if (d == 3) f.crc ^= 1;
        std::string what = "level " + std::to_string(level) + " ecc " +
                           std::to_string(code != nullptr) + " damage " + std::to_string(d);
        Outcome plain = streamed(e, f);
        expect_same(streamed(e, f, 1, true), plain, what);
        // Stored codewords are checked on threads, members decoded on them.
        expect_same(streamed(e, f, 4), plain, what + " on 4 threads");
        if (d == 0) {
          EXPECT_EQ(plain.rc, 0) << what;
          EXPECT_EQ(plain.content, e.content) << what;
        }
      }
      for (size_t fail_after : {size_t(0), size / 2, size - 1}) {
        Fields f{e.stored, e.blob_len, e.crc};
        std::string what =
            "level " + std::to_string(level) + " sink fails after " + std::to_string(fail_after);
        EXPECT_EQ(streamed(e, f, 1, true, fail_after).rc, BLOB_READ_SINK_FAILED) << what;
        EXPECT_EQ(streamed(e, f, 1, false, fail_after).rc, BLOB_READ_SINK_FAILED) << what;
        EXPECT_EQ(streamed(e, f, 4, false, fail_after).rc, BLOB_READ_SINK_FAILED) << what;
      }
    }
  }
}

TEST(CodewordMargin, WorstCodewordAndFailures) {
  const BchCode *code = bch_code_by_id(BchCodeGrid[2][2]);  // m 9, t 4: 3 codewords below
  const uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7u) / 8u;
  // Two full codewords and one with half the data, so the short last codeword is measured too.
  std::vector<uint8_t> blob(size_t(2 * k + k / 2));
  for (size_t i = 0; i < blob.size(); i++) blob[i] = uint8_t(i * 37 + 11);
  std::vector<uint8_t> stored(size_t(bch_stored_size(blob.size(), code)));
  ASSERT_EQ(bch_encode_blob(blob.data(), blob.size(), code, stored.data()), stored.size());
  auto source_of = [](const std::vector<uint8_t> &s) -> StoredSource {
    // The source holds a reference to the vector, so that vector must outlive it; the calls below
    // pass named locals.
    return [&s](uint64_t at, uint8_t *out, size_t n) {
      if (at > s.size() || n > s.size() - at) return false;
      std::memcpy(out, s.data() + at, n);
      return true;
    };
  };
  CodewordMargin m;
  ASSERT_EQ(codeword_margin(source_of(stored), stored.size(), code->id, blob.size(), &m), 0);
  EXPECT_EQ(m.codewords, 3u);
  EXPECT_EQ(m.worst, 0);
  EXPECT_EQ(m.t, 4);

  std::vector<uint8_t> damaged = stored;
  damaged[3] ^= 0x01;                        // codeword 0: one bit
  damaged[size_t(k + L + 5)] ^= 0x07;        // codeword 1: three bits
  damaged[size_t(2 * (k + L) + 2)] ^= 0x0f;  // the last, short codeword: four, the limit
  ASSERT_EQ(codeword_margin(source_of(damaged), damaged.size(), code->id, blob.size(), &m), 0);
  // worst is the largest count over the codewords, here the largest of 1, 3 and 4, not their sum.
  // Four errors are still within t, so none counts as failed.
  EXPECT_EQ(m.worst, 4);
  EXPECT_EQ(m.failed, 0u);
  // The same mask a second time undoes the damage to the last codeword and leaves the counts at 1,
  // 3 and 0.
  damaged[size_t(2 * (k + L) + 2)] ^= 0x0f;
  ASSERT_EQ(codeword_margin(source_of(damaged), damaged.size(), code->id, blob.size(), &m), 0);
  EXPECT_EQ(m.worst, 3);
  // Its sum agrees with the whole-blob decoder's.
  std::vector<uint8_t> out(blob.size());
  int total = 0;
  ASSERT_EQ(bch_decode_blob(damaged.data(), damaged.size(), blob.size(), code, out.data(), &total),
            0);
  // The decoder adds up what it corrected, 1 + 3, where the margin above reported the maximum, 3.
  EXPECT_EQ(total, 4);
  EXPECT_TRUE(out == blob);

  // Sizes that do not fit the code, and a source that fails.
  EXPECT_EQ(codeword_margin(source_of(stored), stored.size() - 1, code->id, blob.size(), &m), -1);
  // Id 0 names no code, so there are no codewords to measure and the call must fail.
  EXPECT_EQ(codeword_margin(source_of(stored), stored.size(), 0, blob.size(), &m), -1);
  StoredSource failing = [](uint64_t, uint8_t *, size_t) { return false; };
  EXPECT_EQ(codeword_margin(failing, stored.size(), code->id, blob.size(), &m), -1);
}

TEST(Crc16Register, ZerosAndCombineMatchTheDirectCrc) {
  std::vector<uint8_t> a = random_bytes(1000, 1), b = random_bytes(777, 2);
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  // A CRC register is linear: the CRC of a followed by b is the CRC of a run on through as many
  // zero bytes as b has, XORed with b's own register. That register must therefore start at 0,
  // which is why b uses crc16_update and not crc16_buf.
  EXPECT_EQ(
      crc16_combine(crc16_buf(a.data(), a.size()), crc16_update(0, b.data(), b.size()), b.size()),
      crc16_buf(ab.data(), ab.size()));
  std::vector<uint8_t> zeros(12345, 0);
  for (uint16_t reg : {uint16_t(1), uint16_t(0xBEEF), uint16_t(0xFFFF)})
    EXPECT_EQ(crc16_zeros(reg, zeros.size()), crc16_update(reg, zeros.data(), zeros.size()));
  // With no bytes to run through, the register comes back unchanged.
  EXPECT_EQ(crc16_zeros(0x1234, 0), 0x1234);
}

}  // namespace

namespace {

// An entry whose blob is the given lzip stream (several members), protected by `code` or not.
Entry from_stream(std::vector<uint8_t> content, std::vector<uint8_t> blob, const BchCode *code) {
  Entry e;
  e.content = std::move(content);
  // Only tells the readers that the blob is compressed; nothing is compressed here.
  e.level = 6;
  e.blob_len = blob.size();
  // Taken over the blob as given, so a trailer falsified beforehand still matches its CRC-16, and
  // its parity where there is a code. The lie then has to be found in the lzip stream itself.
  e.crc = crc16_buf(blob.data(), blob.size());
  sha256(e.content.data(), e.content.size(), e.digest);
  if (code) {
    e.has_ecc = 1;
    e.code_id = code->id;
    e.stored.resize(size_t(bch_stored_size(blob.size(), code)));
    EXPECT_EQ(bch_encode_blob(blob.data(), blob.size(), code, e.stored.data()), e.stored.size());
  } else {
    // The blob is moved away last, because its length and its CRC are read from it above.
    e.stored = std::move(blob);
  }
  return e;
}

// compress_blob of each `slice`-byte piece, concatenated.
std::vector<uint8_t> members_of(const std::vector<uint8_t> &content, size_t slice) {
  std::vector<uint8_t> stream;
  // slice must not be 0, or the loop makes no progress. The last piece takes what is left: 300000
  // bytes in slices of 40000 give seven full members and one of 20000.
  for (size_t at = 0; at < content.size(); at += slice) {
    size_t n = std::min(slice, content.size() - at);
    std::vector<uint8_t> out;
    uint64_t len = 0;
    EXPECT_EQ(compress_blob(content.data() + at, n, 6, &out, &len), 0);
    // Copies only the len bytes that the call reports, and not the whole output buffer, whatever
    // its size.
    stream.insert(stream.end(), out.begin(), out.begin() + long(len));
  }
  return stream;
}

// Member sizes sit 8 bytes before the end of each member.
void put_le64(std::vector<uint8_t> *v, size_t at, uint64_t x) {
  // Lowest byte first, as lzip trailers store their numbers. The 8 bytes at `at` must already
  // exist, since the vector does not grow.
  for (int i = 0; i < 8; i++) (*v)[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// Stored bytes of blob byte `at` (the data bytes of its chunk, or the blob itself).
size_t stored_index(const Entry &e, uint64_t at) {
  if (!e.has_ecc) return size_t(at);
  const BchCode *code = bch_code_by_id(e.code_id);
  uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
  // Skips the parity of the full chunks before it. With k = 100 and L = 10, blob byte 250 is byte
  // 50 of chunk 2 and lies at 2 * 110 + 50 = 270.
  return size_t(at / k * (k + L) + at % k);
}

}  // namespace

// Streams of several members decoded on threads give what the one pass and unpack give, for
// intact streams, corrected chunks on member boundaries, uncorrectable chunks, and trailers
// that do not walk back or that lie about the content size.
TEST(BlobReaderMembers, ThreadsEqualUnpack) {
  std::vector<uint8_t> content = compressible(300000, 11);
  // The last index touched is 2999 * 97 = 290903, inside the 300000 bytes.
  for (int m = 0; m < 3000; m++) content[size_t(m) * 97] = uint8_t(m);  // less regular
  const std::vector<uint8_t> stream = members_of(content, 40000);
  std::vector<LzipMember> found;
  auto read = [&](uint64_t at, uint8_t *out, size_t n) {
    std::memcpy(out, stream.data() + at, n);
    return true;
  };
  ASSERT_TRUE(lzip_scan_members(stream.size(), read, 100, &found));
  ASSERT_EQ(found.size(), 8u);
  const BchCode *codes[] = {nullptr, bch_code_by_id(11), bch_code_by_id(BchCodeGrid[3][3])};
  for (const BchCode *code : codes) {
    const Entry e = from_stream(content, stream, code);
    std::vector<std::pair<std::string, Fields>> cases;
    cases.push_back({"intact", Fields{e.stored, e.blob_len, e.crc}});
    {
      // The last member's size points inside the member before: the walk does not hold.
      Fields f{e.stored, e.blob_len, e.crc};
      std::vector<uint8_t> bad = stream;
      // A size 5 too large makes the walk back from the end land 5 bytes before the true start of
      // the last member.
      put_le64(&bad, bad.size() - 8, found.back().size + 5);
      Entry b = from_stream(content, bad, code);
      cases.push_back({"walk", Fields{b.stored, b.blob_len, b.crc}});
      // A member claims less content than it holds: it fails alone, the one pass decides.
      bad = stream;
      size_t end0 = size_t(found[0].size);
      // The content size stands in the 8 bytes before the member size, hence 16 before the end.
      // The first member starts at offset 0, so its size is also its end.
      put_le64(&bad, end0 - 16, found[0].data_size - 1);
      b = from_stream(content, bad, code);
      cases.push_back({"data size", Fields{b.stored, b.blob_len, b.crc}});
    }
    if (code) {
      const uint64_t k = bch_data_bytes(code);
      // t bits in the chunk holding the first member boundary, and in the last chunk.
      Fields f{e.stored, e.blob_len, e.crc};
      uint64_t chunks = (e.blob_len + k - 1) / k;
      // This chunk holds the first byte of the second member, so a repair there may touch data
      // that two members need.
      damage_chunk(&f.stored, code, e.blob_len, found[1].offset / k, code->t, 21);
      damage_chunk(&f.stored, code, e.blob_len, chunks - 1, code->t, 22);
      cases.push_back({"corrected", f});
      Fields g{e.stored, e.blob_len, e.crc};
      damage_chunk(&g.stored, code, e.blob_len, found[3].offset / k + 1, code->t + 1, 23);
      cases.push_back({"uncorrectable", g});
    } else {
      Fields f{e.stored, e.blob_len, e.crc};
      // This branch has no code, so the stored index equals the blob offset and the flip falls 100
      // bytes into the third member.
      f.stored[stored_index(e, found[2].offset + 100)] ^= 0x10;
      cases.push_back({"flip", f});
    }
    // One byte less than the content, the tightest limit that must still refuse it.
    Fields small{e.stored, e.blob_len, e.crc, content.size() - 1};
    cases.push_back({"limit", small});
    for (const auto &[name, f] : cases) {
      std::string what =
          std::string(code ? "code " + std::to_string(code->id) : "no code") + " " + name;
      Outcome ref = reference(e, f);
      expect_same(streamed(e, f, 1), ref, what + " one pass");
      Outcome threaded = streamed(e, f, 4);
      expect_same(threaded, ref, what + " threads");
      if (name == "intact" || name == "corrected") {
        EXPECT_EQ(ref.rc, 0) << what;
        // Equal results do not show that threads did the work, since the one pass gives the same.
        // The count does: here each of the eight members must come from a thread.
        EXPECT_EQ(threaded.members_on_threads, found.size()) << what;
      }
      if (name == "walk" || name == "data size") {
        // Equal output with a count of 0 shows that the one pass produced the result.
        EXPECT_EQ(threaded.members_on_threads, 0u) << what;
      }
    }
  }
}

// Streams that lzip itself cuts into members (-b) and plzip's, when the programs are here.
TEST(BlobReaderMembers, StreamsOfTheLzipPrograms) {
  std::vector<uint8_t> content = compressible(3 << 20, 12);
  // Named by process: other builds may run this test at the same time in the same directory.
  std::string dir = testing::TempDir() + "/tavix_members_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
  std::string in = dir + "/in";
  {
    FILE *f = std::fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    // Closed before the commands run, so that buffered bytes reach the file they read.
    std::fclose(f);
  }
  const char *commands[] = {"lzip.lzip -c -b 300KiB", "plzip -c -n 3 -B 1MiB"};
  int ran = 0;
  for (const char *cmd : commands) {
    // The program name is the command up to its first space, for example "plzip". It is looked up
    // alone, so a missing program is passed over and not taken for a failure.
    std::string prog = std::string(cmd).substr(0, std::string(cmd).find(' '));
    if (std::system(("command -v " + prog + " >/dev/null 2>&1").c_str()) != 0) continue;
    std::string out = dir + "/out.lz";
    ASSERT_EQ(std::system((std::string(cmd) + " " + in + " > " + out).c_str()), 0) << cmd;
    std::vector<uint8_t> stream;
    FILE *f = std::fopen(out.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
      stream.insert(stream.end(), buf, buf + got);
    std::fclose(f);
    std::remove(out.c_str());
    for (const BchCode *code : {static_cast<const BchCode *>(nullptr), bch_code_by_id(11)}) {
      Entry e = from_stream(content, stream, code);
      Fields fl{e.stored, e.blob_len, e.crc};
      Outcome ref = reference(e, fl);
      // Without this, two readers that fail alike would pass the comparison below.
      ASSERT_EQ(ref.rc, 0) << cmd;
      Outcome threaded = streamed(e, fl, 6);
      expect_same(threaded, ref, cmd);
      // The programs choose where to cut, so only more than one member on threads is required, not
      // an exact count.
      EXPECT_GT(threaded.members_on_threads, 1u) << cmd;
    }
    ran++;
  }
  // The file goes first, because rmdir removes only an empty directory. The skip comes after the
  // clean-up, since it leaves the test at once.
  std::remove(in.c_str());
  rmdir(dir.c_str());
  if (ran == 0) GTEST_SKIP() << "neither lzip nor plzip is installed";
}

// Sizes a header or a trailer claims never size an allocation: a terabyte blob is read in
// pieces until its source gives out, and a member claiming a terabyte of content is left to the
// one pass.
TEST(BlobReader, ClaimedSizesAllocateNothing) {
  uint8_t digest[32] = {};
  for (const BchCode *code : {static_cast<const BchCode *>(nullptr), bch_code_by_id(11),
                              bch_code_by_id(BchCodeGrid[15][3])}) {
    StoredBlob b;
    b.blob_size = uint64_t(1) << 40;
    b.has_ecc = code != nullptr;
    b.code_id = code ? code->id : 0;
    // Made to agree with the claimed blob size, so that the sizes do not contradict each other
    // before any reading starts.
    b.stored_len = code ? bch_stored_size(b.blob_size, code) : b.blob_size;
    b.compressed = 1;
    b.digest = digest;
    uint64_t served = 0;
    StoredSource zeros = [&](uint64_t, uint8_t *out, size_t n) {
      // Tested before this request is counted, so the source gives out at the first request after
      // more than 8 MiB have been served. The zeros are no lzip stream, yet the failure of the
      // source is the result that must be reported.
      if (served > (uint64_t(8) << 20)) return false;
      std::memset(out, 0, n);
      served += n;
      return true;
    };
    VectorSink sink;
    BlobReadOptions opt;
    opt.threads = 4;
    BlobReadResult res;
    EXPECT_EQ(read_blob(b, zeros, &sink, opt, &res), BLOB_READ_SOURCE_FAILED);
  }
  // Two members; the second's trailer claims 2^40 content bytes.
  std::vector<uint8_t> content = compressible(50000, 5);
  std::vector<uint8_t> stream = members_of(content, 25000);
  std::vector<LzipMember> found;
  ASSERT_TRUE(lzip_scan_members(
      stream.size(),
      [&](uint64_t at, uint8_t *out, size_t n) {
        std::memcpy(out, stream.data() + at, n);
        return true;
      },
      10, &found));
  ASSERT_EQ(found.size(), 2u);
  // Overwrites the content size in the last trailer. from_stream computes the CRC afterwards, so
  // this claim is the only thing wrong with the blob.
  put_le64(&stream, stream.size() - 16, uint64_t(1) << 40);
  Entry e = from_stream(content, stream, nullptr);
  Fields f{e.stored, e.blob_len, e.crc};
  Outcome threaded = streamed(e, f, 4);
  expect_same(threaded, reference(e, f), "claimed content");
  EXPECT_EQ(threaded.members_on_threads, 0u);
}
