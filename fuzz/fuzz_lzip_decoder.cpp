// libFuzzer target: our lzip decoder against lzlib on the same bytes, either as they come or as
// a stream lzlib made of them (one or two members, or one with sync flushes) with one byte
// changed and perhaps cut short.
// Both must succeed or fail alike, with the same output on success and one output a prefix of
// the other on failure; fed whole, in pieces, or straight into a buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

// clang-format off
#include <lzlib.h>  // after <cstdint>: it uses uint8_t
// clang-format on

#include "codec/compress.h"
#include "codec/lzip_decoder.h"
#include "codec/lzip_stream.h"

namespace {
constexpr uint64_t kLimit = uint64_t(1) << 18;

struct Run {
  bool ok;
  std::vector<uint8_t> out;
};

Run by_lzlib(const std::vector<uint8_t> &s) {
  Run r{false, {}};
  LzipStreamDecoder dec(
      kLimit,
      [&r](const uint8_t *p, size_t n) {
        r.out.insert(r.out.end(), p, p + n);
        return true;
      },
      LzipEngine::kLzlib);
  r.ok = dec.feed(s.data(), s.size()) && dec.finish();
  return r;
}

Run by_own(const std::vector<uint8_t> &s, size_t piece) {
  Run r{false, {}};
  LzipDecoder dec(kLimit, [&r](const uint8_t *p, size_t n) {
    r.out.insert(r.out.end(), p, p + n);
    return true;
  });
  bool ok = true;
  for (size_t at = 0; ok && at < s.size(); at += piece)
    ok = dec.feed(s.data() + at, std::min(piece, s.size() - at));
  r.ok = ok && dec.finish();
  if (r.out.size() != dec.produced()) std::abort();
  return r;
}

bool prefix(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  const std::vector<uint8_t> &s = a.size() <= b.size() ? a : b, &l = a.size() <= b.size() ? b : a;
  return std::equal(s.begin(), s.end(), l.begin());
}

void check(const Run &plain, const Run &own) {
  if (plain.ok != own.ok) std::abort();
  if (plain.ok ? plain.out != own.out : !prefix(plain.out, own.out)) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  std::vector<uint8_t> stream;
  if (mode < 0x80 || size < 6) {
    stream.assign(data + 1, data + size);
  } else {
    // Content data[5..]: one member (or two halves), then data[1..2] picks a byte to change by
    // data[3], and data[4] > 0xC0 cuts the stream there instead.
    const uint8_t *content = data + 5;
    const size_t len = size - 5, half = (mode & 0x10) ? len / 2 : len;
    // The level's match length, a dictionary no larger than the content needs.
    LzParams params = lz_params_for_level(1 + (mode & 7));
    params.dictionary_size = lz_dictionary_for_size(len, params.dictionary_size);
    if (mode & 0x20) {
      // One member with a sync flush every (mode & 7) * 50 + 1 bytes.
      LZ_Encoder *enc =
          LZ_compress_open(params.dictionary_size, params.match_len_limit, uint64_t(1) << 40);
      if (!enc || LZ_compress_errno(enc) != LZ_ok) return LZ_compress_close(enc), 0;
      uint8_t buf[4096];
      auto drain = [&] {
        for (int n; (n = LZ_compress_read(enc, buf, sizeof buf)) > 0;)
          stream.insert(stream.end(), buf, buf + n);
      };
      const size_t every = size_t(mode & 7) * 50 + 1;
      for (size_t at = 0; at < len;) {
        const size_t end = std::min(len, at + every);
        while (at < end) {
          const int w = LZ_compress_write(enc, content + at, int(end - at));
          if (w < 0) return LZ_compress_close(enc), 0;
          at += size_t(w);
          drain();
        }
        LZ_compress_sync_flush(enc);
        drain();
      }
      LZ_compress_finish(enc);
      drain();  // all of the member once finished
      LZ_compress_close(enc);
    } else {
      LzMemberEncoder enc;
      if (enc.compress_member(content, half, params, &stream) != 0) return 0;
      if (half < len && enc.compress_member(content + half, len - half, params, &stream) != 0)
        return 0;
    }
    if (stream.empty()) return 0;
    const size_t at = size_t(data[1] | data[2] << 8) % stream.size();
    if (data[4] > 0xC0)
      stream.resize(at);
    else
      stream[at] ^= data[3];
  }
  const Run plain = by_lzlib(stream);
  check(plain, by_own(stream, stream.size() + 1));
  check(plain, by_own(stream, 1 + mode % 61));
  std::vector<uint8_t> buf(static_cast<size_t>(kLimit));
  uint64_t got = 0;
  const bool ok = lzip_decode_buffer(stream.data(), stream.size(), buf.data(), kLimit, &got);
  buf.resize(ok ? size_t(got) : 0);
  if (ok != plain.ok || (ok && buf != plain.out)) std::abort();
  return 0;
}
