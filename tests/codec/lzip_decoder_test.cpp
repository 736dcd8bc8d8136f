// Our lzip decoder held equal to lzlib: streams of lzip, plzip and compress_blob decoded alike
// fed whole, in pieces or into a buffer; every changed byte and every cut of a small
// multi-member stream failing or not alike; output limits and bounded memory.
#include "codec/lzip_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// clang-format off
#include <lzlib.h>  // after <cstdint>: it uses uint8_t
// clang-format on

#include "codec/compress.h"
#include "codec/lzip_stream.h"
#include "support/archive_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Text with random stretches and repeats far back, so that literals, matches and reps of
// every length and distance class occur.
Bytes content_of(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes v;
  v.reserve(n);
  const std::string words = "lzip member range decoder literal match distance ";
  while (v.size() < n) {
    const unsigned kind = rng() % 8;
    const size_t run = 1 + rng() % 300;
    for (size_t i = 0; i < run && v.size() < n; i++) {
      if (kind == 0)
        v.push_back(uint8_t(rng()));
      else if (kind == 1 && v.size() > 70000)
        v.push_back(v[v.size() - 65000 - rng() % 3]);
      else if (kind == 2)
        v.push_back('z');
      else
        v.push_back(uint8_t(words[(v.size() * 5 + rng() % 3) % words.size()]));
    }
  }
  return v;
}

struct Result {
  bool ok = false;
  Bytes out;
};

Result by_lzlib(const Bytes &s, uint64_t limit = UINT64_MAX) {
  Result r;
  LzipStreamDecoder dec(
      limit,
      [&r](const uint8_t *p, size_t n) {
        r.out.insert(r.out.end(), p, p + n);
        return true;
      },
      LzipEngine::kLzlib);
  r.ok = dec.feed(s.data(), s.size()) && dec.finish();
  return r;
}

Result by_own(const Bytes &s, size_t piece, uint64_t limit = UINT64_MAX) {
  Result r;
  LzipDecoder dec(limit, [&r](const uint8_t *p, size_t n) {
    r.out.insert(r.out.end(), p, p + n);
    return true;
  });
  bool ok = true;
  for (size_t at = 0; ok && at < s.size(); at += piece)
    ok = dec.feed(s.data() + at, std::min(piece, s.size() - at));
  r.ok = ok && dec.finish();
  EXPECT_EQ(r.out.size(), dec.produced());
  return r;
}

Result by_buffer(const Bytes &s, uint64_t cap) {
  Result r;
  r.out.resize(size_t(cap));
  uint64_t got = 0;
  r.ok = lzip_decode_buffer(s.data(), s.size(), r.out.data(), cap, &got);
  r.out.resize(r.ok ? size_t(got) : 0);
  return r;
}

bool is_prefix(const Bytes &a, const Bytes &b) {
  const Bytes &s = a.size() <= b.size() ? a : b, &l = a.size() <= b.size() ? b : a;
  return std::equal(s.begin(), s.end(), l.begin());
}

Bytes compressed(const Bytes &content, int level) {
  Bytes out;
  uint64_t n = 0;
  EXPECT_EQ(compress_blob(content.data(), content.size(), level, &out, &n), 0);
  out.resize(size_t(n));
  return out;
}

// One member through lzlib's encoder with a sync flush after every `every` bytes.
Bytes sync_flushed(const Bytes &content, size_t every) {
  Bytes stream;
  LZ_Encoder *enc = LZ_compress_open(1 << 16, 16, uint64_t(1) << 40);
  EXPECT_NE(enc, nullptr);
  if (!enc) return stream;
  uint8_t buf[65536];
  auto drain = [&] {
    for (int n; (n = LZ_compress_read(enc, buf, sizeof buf)) > 0;)
      stream.insert(stream.end(), buf, buf + n);
  };
  for (size_t at = 0; at < content.size();) {
    const size_t end = std::min(content.size(), at + every);
    while (at < end) {
      const int w = LZ_compress_write(enc, content.data() + at, int(end - at));
      if (w < 0) break;
      at += size_t(w);
      drain();
    }
    LZ_compress_sync_flush(enc);
    drain();
  }
  LZ_compress_finish(enc);
  drain();  // all of the member once finished
  EXPECT_EQ(LZ_compress_finished(enc), 1);
  LZ_compress_close(enc);
  return stream;
}

bool have(const char *prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

// `cmd` (reading a file, writing the stream to stdout) run on `content`.
Bytes by_program(const std::string &cmd, const Bytes &content) {
  ScratchDir dir;
  EXPECT_TRUE(write_bytes_file(dir.file("in"), content));
  EXPECT_EQ(std::system((cmd + " " + dir.file("in") + " > " + dir.file("out")).c_str()), 0) << cmd;
  return read_bytes_file(dir.file("out"));
}

struct Case {
  std::string name;
  Bytes content;
  Bytes stream;
};

// Every way of feeding gives lzlib's content; the pieces of one byte only on small streams.
void expect_decoded_alike(const Case &c) {
  SCOPED_TRACE(c.name);
  const Result plain = by_lzlib(c.stream);
  ASSERT_TRUE(plain.ok);
  ASSERT_TRUE(plain.out == c.content);
  std::vector<size_t> pieces = {c.stream.size() + 1, 4093, 65536 + 7};
  if (c.stream.size() < 300000) pieces.insert(pieces.end(), {1, 2, 63, 64, 65});
  for (size_t piece : pieces) {
    const Result own = by_own(c.stream, piece);
    EXPECT_TRUE(own.ok) << piece;
    EXPECT_TRUE(own.out == c.content) << piece;
  }
  const Result buf = by_buffer(c.stream, c.content.size());
  EXPECT_TRUE(buf.ok);
  EXPECT_TRUE(buf.out == c.content);
  // One byte short of the content: the buffer and the limit both refuse it.
  if (!c.content.empty() && c.content.size() < (size_t(1) << 20)) {
    EXPECT_FALSE(by_buffer(c.stream, c.content.size() - 1).ok);
    EXPECT_FALSE(by_own(c.stream, 65536, c.content.size() - 1).ok);
    EXPECT_FALSE(by_lzlib(c.stream, c.content.size() - 1).ok);
  }
}

TEST(LzipDecoder, StreamsOfEveryLevelAndSizeDecodeAsLzlibDecodesThem) {
  std::vector<Case> cases;
  const Bytes big = content_of(400000, 1);
  for (size_t n : {size_t(0), size_t(1), size_t(300), big.size()}) {
    const Bytes content(big.begin(), big.begin() + long(n));
    for (int level = 1; level <= 9; level++)
      cases.push_back({"compress_blob -" + std::to_string(level) + " of " + std::to_string(n),
                       content, compressed(content, level)});
  }
  // Several members, an empty one among them.
  Case multi{"members", {}, {}};
  for (size_t n : {size_t(1000), size_t(0), size_t(50000), size_t(7)}) {
    const Bytes part(big.begin() + 3, big.begin() + 3 + long(n));
    const Bytes s = compressed(part, 1 + int(n % 9));
    multi.content.insert(multi.content.end(), part.begin(), part.end());
    multi.stream.insert(multi.stream.end(), s.begin(), s.end());
  }
  cases.push_back(multi);
  // Sync flush markers between pieces: the range decoder starts again, distances go on.
  const Bytes flushed(big.begin(), big.begin() + 60000);
  cases.push_back({"sync flushes", flushed, sync_flushed(flushed, 7000)});
  if (have("lzip.lzip")) {
    for (int level = 0; level <= 9; level++)
      cases.push_back({"lzip -" + std::to_string(level), big,
                       by_program("lzip.lzip -c -" + std::to_string(level), big)});
    // Dictionaries smaller than the data: distances stop at them, the ring wraps.
    for (const char *dict : {"4KiB", "12KiB", "64KiB", "96KiB"})
      cases.push_back({std::string("lzip -s ") + dict, big,
                       by_program(std::string("lzip.lzip -c -s ") + dict, big)});
    cases.push_back({"lzip -b", big, by_program("lzip.lzip -c -b 100KiB", big)});
    cases.push_back({"lzip of nothing", {}, by_program("lzip.lzip -c", {})});
  }
  if (have("plzip")) {
    const Bytes large = content_of(size_t(33) << 20, 2);
    cases.push_back(
        {"plzip -1 16 MiB members", large, by_program("plzip -c -1 -n 4 -B 16MiB", large)});
    cases.push_back({"plzip -6", big, by_program("plzip -c -6 -n 2 -B 64KiB", big)});
  }
  for (const Case &c : cases) expect_decoded_alike(c);
}

// Every byte of a small multi-member stream (the middle member with sync flushes) changed, by
// each single-bit flip and to 0x00, 0xff and its complement (the fuzz target tries the other
// values), and every cut: lzlib and ours fail or succeed alike, with the same content when they
// succeed and one output a prefix of the other when they fail.
TEST(LzipDecoder, EveryChangedByteAndEveryCutFailsOrNotAsInLzlib) {
  const Bytes content = content_of(900, 3);
  Bytes stream;
  for (int i = 0; i < 3; i++) {
    const Bytes part(content.begin() + i * 300, content.begin() + (i + 1) * 300);
    const Bytes s = i == 1 ? sync_flushed(part, 100) : compressed(part, 1 + i * 4);
    stream.insert(stream.end(), s.begin(), s.end());
  }
  // Pieces of one byte for the cuts (where the stage matters most), of 37 bytes for all.
  auto expect_alike = [](const Bytes &s, const std::string &what, bool ones_too) {
    const Result plain = by_lzlib(s), whole = by_own(s, s.size() + 1), odd = by_own(s, 37),
                 buf = by_buffer(s, 4096), ones = ones_too ? by_own(s, 1) : whole;
    for (const Result *own : {&whole, &ones, &odd, &buf}) {
      ASSERT_EQ(plain.ok, own->ok) << what;
      if (plain.ok) {
        ASSERT_TRUE(plain.out == own->out) << what;
      } else if (own != &buf) {
        ASSERT_TRUE(is_prefix(plain.out, own->out)) << what;
      }
    }
  };
  for (size_t at = 0; at < stream.size(); at++) {
    std::vector<uint8_t> values = {0x00, 0xff, uint8_t(~stream[at])};
    for (int bit = 0; bit < 8; bit++) values.push_back(uint8_t(stream[at] ^ (1 << bit)));
    for (uint8_t v : values) {
      if (v == stream[at]) continue;
      Bytes s = stream;
      s[at] = v;
      expect_alike(s, "byte " + std::to_string(at) + " = " + std::to_string(v), false);
      if (HasFatalFailure()) return;
    }
  }
  for (size_t cut = 0; cut <= stream.size(); cut++) {
    expect_alike(Bytes(stream.begin(), stream.begin() + long(cut)), "cut at " + std::to_string(cut),
                 true);
    if (HasFatalFailure()) return;
  }
  // Trailing bytes after the last member.
  for (Bytes tail : {Bytes{0}, Bytes{'L', 'Z', 'I', 'P'}, Bytes{'L', 'Z', 'I', 'P', 1, 12}}) {
    Bytes s = stream;
    s.insert(s.end(), tail.begin(), tail.end());
    expect_alike(s, "tail of " + std::to_string(tail.size()), true);
  }
}

// Header claims checked before use: every coded dictionary size, and a huge dictionary under a
// small limit allocates by the limit.
TEST(LzipDecoder, DictionaryClaimsAreCheckedAndBoundedByTheLimit) {
  EXPECT_EQ(lzip_dictionary_size(12), 4096u);
  EXPECT_EQ(lzip_dictionary_size(29), 1u << 29);
  EXPECT_EQ(lzip_dictionary_size(11), 0u);
  EXPECT_EQ(lzip_dictionary_size(30), 0u);
  EXPECT_EQ(lzip_dictionary_size(0x20 | 13), 8192u - 512u);
  EXPECT_EQ(lzip_dictionary_size(0xE0 | 13), 8192u - 7 * 512u);
  EXPECT_EQ(lzip_dictionary_size(0xE0 | 12), 4096u);  // no fraction of the smallest
  EXPECT_EQ(lzip_dictionary_size(0xE0 | 31), 0u);
  const Bytes content = content_of(5000, 4);
  const Bytes stream = compressed(content, 6);
  for (int coded = 0; coded < 256; coded++) {
    Bytes s = stream;
    s[5] = uint8_t(coded);
    const Result plain = by_lzlib(s, 6000), own = by_own(s, 1000, 6000);
    EXPECT_EQ(plain.ok, own.ok) << coded;
    if (plain.ok) {
      EXPECT_TRUE(own.out == content) << coded;
    }
  }
  // 512 MiB claimed, 5000 bytes wanted: the ring is the limit's size, and the stream decodes.
  Bytes s = stream;
  s[5] = 29;
  LzipDecoder dec(content.size(), [](const uint8_t *, size_t) { return true; });
  EXPECT_TRUE(dec.feed(s.data(), s.size()) && dec.finish());
  EXPECT_LE(dec.ring_bytes(), content.size() + 16);
}

// The engine switch: LzipStreamDecoder and lzip_decode_whole give the same on both engines,
// and a refusing sink stops ours as it stops lzlib.
TEST(LzipDecoder, BothEnginesOfTheStreamDecoderAgree) {
  EXPECT_EQ(lzip_engine_named("lzlib"), LzipEngine::kLzlib);
  EXPECT_EQ(lzip_engine_named(nullptr), LzipEngine::kOwn);
  EXPECT_EQ(lzip_engine_named("own"), LzipEngine::kOwn);
  const Bytes content = content_of(200000, 5);
  const Bytes stream = compressed(content, 3);
  for (LzipEngine e : {LzipEngine::kOwn, LzipEngine::kLzlib}) {
    Bytes whole;
    EXPECT_TRUE(lzip_decode_whole(stream.data(), stream.size(), content.size(), &whole, e));
    EXPECT_TRUE(whole == content);
    EXPECT_FALSE(lzip_decode_whole(stream.data(), stream.size(), content.size() - 1, &whole, e));
    LzipStreamDecoder refused(
        UINT64_MAX, [](const uint8_t *, size_t) { return false; }, e);
    EXPECT_FALSE(refused.feed(stream.data(), stream.size()) && refused.finish());
    EXPECT_TRUE(refused.out_failed());
  }
}

}  // namespace
