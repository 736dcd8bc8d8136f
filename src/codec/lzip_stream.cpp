// The piecewise lzip decoder (lzlib's streaming interface, driven as decompress_blob drives it)
// and the member walk from the trailers.
#include "codec/lzip_stream.h"

#include <lzlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec/lzip_decoder.h"

namespace {
// Output taken from lzlib per call: 1 MiB reads decode some 8% faster than 64 KiB ones (the
// decoder stops and restarts less often); a small entry's bound keeps its buffer small.
constexpr uint64_t kChunk = uint64_t(1) << 20;

// Little-endian: the loop starts at p[7], the top byte, and shifts down to p[0], so bytes 01 02
// followed by six zeros give 0x0201, or 513.
uint64_t le64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
}  // namespace

LzipEngine lzip_engine_named(const char *name) {
  return name && std::strcmp(name, "lzlib") == 0 ? LzipEngine::kLzlib : LzipEngine::kOwn;
}

LzipEngine lzip_engine() {
  static const LzipEngine engine = lzip_engine_named(std::getenv("TAVIX_LZIP_DECODER"));
  return engine;
}

LzipStreamDecoder::LzipStreamDecoder(uint64_t limit, Out out, LzipEngine engine)
    : limit_(limit), out_(std::move(out)) {
  // The own engine enforces the limit itself, so take(), chunk_ and dec_ stay unused on this path.
  // The lambda keeps `this`, which holds because the class cannot be copied. As in take(), a piece
  // counts in produced_ even when out_ refuses it.
  if (engine == LzipEngine::kOwn) {
    own_ = std::make_unique<LzipDecoder>(limit, [this](const uint8_t *p, size_t n) {
      produced_ += n;
      if (out_(p, n)) return true;
      out_failed_ = true;
      return false;
    });
    return;
  }
  // A limit of 100 still gets 4096 bytes, and one of 10 MiB gets 1 MiB. The buffer may thus be
  // larger than the limit, which take() enforces rather than the buffer's size.
  chunk_.resize(size_t(std::clamp<uint64_t>(limit, 1 << 12, kChunk)));
  dec_ = LZ_decompress_open();
  // With failed_ set here, feed() and finish() return before they touch a null or unusable dec_.
  if (!dec_ || LZ_decompress_errno(dec_) != LZ_ok) failed_ = true;
}

LzipStreamDecoder::~LzipStreamDecoder() {
  if (dec_) LZ_decompress_close(dec_);
}

// Counts and hands out the first `got` bytes of chunk_; callers have already ruled out negative
// values. Comparing with what remains avoids an overflowing sum: at limit 100 with 90 produced, 11
// more bytes are refused whole and out_ sees none of them.
bool LzipStreamDecoder::take(int got) {
  if (uint64_t(got) > limit_ - produced_) return false;
  produced_ += uint64_t(got);
  if (!out_(chunk_.data(), size_t(got))) {
    out_failed_ = true;
    return false;
  }
  return true;
}

bool LzipStreamDecoder::feed(const uint8_t *src, uint64_t len) {
  if (failed_) return false;
  if (own_) {
    for (uint64_t pos = 0; pos < len;) {  // size_t pieces
      const size_t n = size_t(std::min<uint64_t>(len - pos, uint64_t(1) << 30));
      if (!own_->feed(src + pos, n)) return !(failed_ = true);
      pos += n;
    }
    return true;
  }
  uint64_t pos = 0;
  while (pos < len) {
    int w = LZ_decompress_write_size(dec_);
    // No room for input means output must be drained first. A read that yields nothing here would
    // leave the loop spinning without progress, so it counts as failure.
    if (w <= 0) {
      int got = LZ_decompress_read(dec_, chunk_.data(), int(chunk_.size()));
      if (got <= 0 || !take(got)) return !(failed_ = true);
      continue;
    }
    int n = int(std::min<uint64_t>(uint64_t(w), len - pos));
    int wrote = LZ_decompress_write(dec_, src + pos, n);
    if (wrote < 0) return !(failed_ = true);
    pos += uint64_t(wrote);
    // Drains all that this write made available; 0 only means that lzlib wants more input, not
    // that the stream has ended.
    for (;;) {
      int got = LZ_decompress_read(dec_, chunk_.data(), int(chunk_.size()));
      if (got < 0) return !(failed_ = true);
      if (got == 0) break;
      if (!take(got)) return !(failed_ = true);
    }
  }
  return true;
}

bool LzipStreamDecoder::finish() {
  if (failed_) return false;
  if (own_) return own_->finish() || (failed_ = true, false);
  // Must come before the last reads: it tells lzlib that no input follows, so that a cut stream is
  // not taken for one still waiting for its next piece.
  if (LZ_decompress_finish(dec_) < 0) return !(failed_ = true);
  for (;;) {
    int got = LZ_decompress_read(dec_, chunk_.data(), int(chunk_.size()));
    if (got < 0) return !(failed_ = true);
    // Nothing to read is fine only once the decoder has finished, as after an empty member;
    // otherwise the stream stopped short.
    if (got == 0) {
      if (LZ_decompress_finished(dec_) == 1) break;
      return !(failed_ = true);
    }
    if (!take(got)) return !(failed_ = true);
    if (LZ_decompress_finished(dec_) == 1) break;
  }
  if (LZ_decompress_errno(dec_) != LZ_ok) failed_ = true;
  return !failed_;
}

bool lzip_decode_whole(const uint8_t *src, uint64_t len, uint64_t limit, std::vector<uint8_t> *out,
                       LzipEngine engine) {
  if (engine == LzipEngine::kOwn) {
    // The buffer decoder writes straight into this memory, so it must have its full size
    // beforehand. It is trimmed afterwards to the bytes decoded, or to none on failure.
    out->resize(size_t(limit));
    uint64_t got = 0;
    const bool ok = lzip_decode_buffer(src, len, out->data(), limit, &got);
    out->resize(ok ? size_t(got) : 0);
    return ok;
  }
  out->clear();
  // take() refuses output past `limit`, so the inserts below never outgrow this reservation.
  out->reserve(size_t(limit));
  LzipStreamDecoder dec(
      limit,
      [out](const uint8_t *p, size_t n) {
        out->insert(out->end(), p, p + n);
        return true;
      },
      engine);
  return dec.feed(src, len) && dec.finish();
}

bool lzip_scan_members(uint64_t len,
                       const std::function<bool(uint64_t offset, uint8_t *out, size_t n)> &read,
                       size_t max_members, std::vector<LzipMember> *members) {
  members->clear();
  std::vector<LzipMember> back;
  uint64_t pos = len;
  // A member's header and the trailer of the member before it are neighbours: one read gets
  // both, so a walk over thousands of members costs one read per member.
  uint8_t buf[26];
  // buf[0, 20) takes the trailer of the member before and buf[20, 26) the header of the current
  // one, matching their order in the stream. One 26-byte read thus checks this header and leaves
  // the next round's trailer in place.
  uint8_t *trailer = buf, *header = buf + 20;
  // The last trailer has no header after it, so it is read alone. A shorter non-empty stream skips
  // this and is refused in the loop; an empty one succeeds with no members.
  if (pos >= LZIP_MEMBER_MIN && !read(pos - 20, trailer, 20)) return false;
  while (pos > 0) {
    if (pos < LZIP_MEMBER_MIN || back.size() >= max_members) return false;
    uint64_t size = le64(trailer + 12), data_size = le64(trailer + 4);
    // Keeps pos - size from wrapping, and the lower bound makes every round move backwards, so the
    // walk ends.
    if (size < LZIP_MEMBER_MIN || size > pos) return false;
    uint64_t start = pos - size;
    bool before = start >= LZIP_MEMBER_MIN;  // room for a member ahead of this one
    // For len 100 and a last member of 60, start is 40 and bytes 20 to 45 are read: trailer, then
    // header. If that trailer says 40, start is 0 and only the header is read, as start - 20 would
    // wrap.
    if (!(before ? read(start - 20, buf, 26) : read(start, header, 6))) return false;
    if (std::memcmp(header, "LZIP", 4) != 0 || header[4] != 1) return false;
    back.push_back(LzipMember{start, size, data_size});
    pos = start;
    // Between 1 and 35 bytes are left in front, too few for a member.
    if (pos > 0 && !before) return false;
  }
  // The walk met the last member first, so the order is reversed. Until here `members` stays
  // empty, as it does on any failure.
  members->assign(back.rbegin(), back.rend());
  return true;
}
