// lzip compression of whole buffers through lzlib's streaming interface and their decompression
// (by the lzip engine of the process), and members compressed one at a time by a kept encoder.
#include "codec/compress.h"

#include <lzlib.h>

#include <algorithm>
#include <cstring>

#include "codec/lzip_stream.h"

// Indexed by level, 0 to 9, in step with the match limits below. 3 << 19 is 1.5 MiB, for example.
// At level 0 the pair 65535 and 16 is what makes lzlib choose its fast encoder, so change neither
// value alone.
const int COMPRESS_DICTIONARY_SIZE[10] = {65535,   1 << 20, 3 << 19, 1 << 21, 3 << 20,
                                          1 << 22, 1 << 23, 1 << 24, 3 << 23, 1 << 25};
const int COMPRESS_MATCH_LEN_LIMIT[10] = {16, 16, 20, 24, 32, 32, 32, 32, 32, 32};

namespace {

constexpr int kChunk = 65536;
// One member holds the whole input.
constexpr unsigned long long kMemberSizeMax = ~0ULL;

// Doubles until `need` fits, so repeated appends copy each byte only a few times on average. From
// 0, a need of 5000 gives 8192; from 8192, a need of 20000 gives 32768.
uint64_t grown_capacity(uint64_t capacity, uint64_t need) {
  if (capacity == 0) {
    if (need <= 4096) return 4096;
    capacity = 8192;
  }
  while (capacity < need) capacity *= 2;
  return capacity;
}

// The two coders differ only in their lzlib calls; the drive loop is shared.
struct EncoderOps {
  // Borrowed: whoever opened the coder closes it, whether or not the drive succeeds.
  LZ_Encoder *s;
  int write_size() { return LZ_compress_write_size(s); }
  int write(const uint8_t *p, int n) { return LZ_compress_write(s, p, n); }
  int read(uint8_t *p, int n) { return LZ_compress_read(s, p, n); }
  int finish() { return LZ_compress_finish(s); }
  bool finished() { return LZ_compress_finished(s) == 1; }
  bool errored() { return false; }
};

struct DecoderOps {
  LZ_Decoder *s;
  int write_size() { return LZ_decompress_write_size(s); }
  int write(const uint8_t *p, int n) { return LZ_decompress_write(s, p, n); }
  int read(uint8_t *p, int n) { return LZ_decompress_read(s, p, n); }
  int finish() { return LZ_decompress_finish(s); }
  bool finished() { return LZ_decompress_finished(s) == 1; }
  bool errored() { return LZ_decompress_errno(s) != LZ_ok; }
};

// Feeds all of src through the coder and hands its output to `take`, which returns false to
// stop (output past a limit); false on any failure.
template <class Ops, class Take>
bool drive_to(Ops &ops, const uint8_t *src, uint64_t len, Take take) {
  uint8_t chunk[kChunk];
  uint64_t pos = 0;
  while (pos < len) {
    int w = ops.write_size();
    // A full coder accepts input again only once output is taken from it. If it has no output to
    // give either, looping would never end, so that counts as failure.
    if (w <= 0) {
      int got = ops.read(chunk, kChunk);
      if (got <= 0 || !take(chunk, got)) return false;
      continue;
    }
    int n = int(std::min<uint64_t>(uint64_t(w), len - pos));
    int wrote = ops.write(src + pos, n);
    if (wrote < 0) return false;
    // The coder may accept fewer than `n` bytes; the rest is offered again on the next round.
    pos += uint64_t(wrote);
    for (;;) {
      int got = ops.read(chunk, kChunk);
      if (got < 0) return false;
      if (got == 0) break;
      if (!take(chunk, got)) return false;
    }
  }
  if (ops.finish() < 0) return false;
  for (;;) {
    int got = ops.read(chunk, kChunk);
    if (got < 0) return false;
    // No output while the stream is still unfinished means it can't complete, as when compressed
    // input is cut short.
    if (got == 0) {
      if (ops.finished()) break;
      return false;
    }
    if (!take(chunk, got)) return false;
    if (ops.finished()) break;
  }
  return !ops.errored();
}

// Collects the output in `buf`; false also when it would pass `limit`.
template <class Ops>
bool drive(Ops &ops, const uint8_t *src, uint64_t len, uint64_t limit, ByteBuffer *buf) {
  return drive_to(ops, src, len, [&](const uint8_t *chunk, int got) {
    // `length` never passes `limit`, so the subtraction can't wrap, while adding `got` to the
    // length could. With limit 100 and 90 bytes held, 10 more fit and 11 stop the drive.
    if (uint64_t(got) > limit - buf->length) return false;
    byte_buffer_append(buf, chunk, uint64_t(got));
    return true;
  });
}

}  // namespace

void byte_buffer_init(ByteBuffer *buf) {
  buf->data = std::vector<uint8_t>();
  buf->length = 0;
  buf->capacity = 0;
}

void byte_buffer_free(ByteBuffer *buf) { byte_buffer_init(buf); }

// `src` must not point into `buf`: growing frees the old storage before the new bytes are copied.
void byte_buffer_append(ByteBuffer *buf, const uint8_t *src, uint64_t n) {
  if (n == 0) return;
  if (buf->length + n > buf->capacity) {
    uint64_t cap = grown_capacity(buf->capacity, buf->length + n);
    std::vector<uint8_t> bigger(cap);
    if (buf->length) std::memcpy(bigger.data(), buf->data.data(), buf->length);
    buf->data.swap(bigger);
    buf->capacity = cap;
  }
  std::memcpy(buf->data.data() + buf->length, src, n);
  buf->length += n;
}

void byte_buffer_release(ByteBuffer *buf, std::vector<uint8_t> *out) {
  // Cuts the spare capacity off, so that the vector's size is the content length. The storage is
  // swapped out rather than copied, and what `out` held before is dropped.
  buf->data.resize(buf->length);
  out->swap(buf->data);
  byte_buffer_init(buf);
}

int compress_blob(const uint8_t *src, uint64_t len, int level, std::vector<uint8_t> *out,
                  uint64_t *out_len) {
  if (level < 0 || level > 9) return -1;
  LZ_Encoder *enc = LZ_compress_open(COMPRESS_DICTIONARY_SIZE[level],
                                     COMPRESS_MATCH_LEN_LIMIT[level], kMemberSizeMax);
  if (!enc) return -1;
  // lzlib can return an encoder that is already in error; it still has to be closed.
  if (LZ_compress_errno(enc) != LZ_ok) {
    LZ_compress_close(enc);
    return -1;
  }
  EncoderOps ops{enc};
  ByteBuffer buf;
  bool ok = drive(ops, src, len, UINT64_MAX, &buf);
  LZ_compress_close(enc);
  if (!ok) return -1;
  *out_len = buf.length;
  // Resets the buffer's length to 0, so the length has to be read first. On the failure paths
  // above, `out` and `out_len` stay untouched.
  byte_buffer_release(&buf, out);
  return 0;
}

int decompress_blob(const uint8_t *src, uint64_t len, std::vector<uint8_t> *out, uint64_t *out_len,
                    uint64_t limit) {
  if (lzip_engine() == LzipEngine::kOwn) {
    ByteBuffer buf;
    LzipStreamDecoder dec(limit, [&buf](const uint8_t *p, size_t n) {
      byte_buffer_append(&buf, p, n);
      return true;
    });
    if (!dec.feed(src, len) || !dec.finish()) return -1;
    *out_len = buf.length;
    byte_buffer_release(&buf, out);
    return 0;
  }
  LZ_Decoder *dec = LZ_decompress_open();
  if (!dec) return -1;
  if (LZ_decompress_errno(dec) != LZ_ok) {
    LZ_decompress_close(dec);
    return -1;
  }
  DecoderOps ops{dec};
  ByteBuffer buf;
  bool ok = drive(ops, src, len, limit, &buf);
  LZ_decompress_close(dec);
  if (!ok) return -1;
  *out_len = buf.length;
  byte_buffer_release(&buf, out);
  return 0;
}

// `level` must be 0 to 9, since it indexes the tables unchecked.
LzParams lz_params_for_level(int level) {
  LzParams p;
  p.dictionary_size = COMPRESS_DICTIONARY_SIZE[level];
  p.match_len_limit = COMPRESS_MATCH_LEN_LIMIT[level];
  return p;
}

int lz_dictionary_for_size(uint64_t content_size, int largest) {
  const uint64_t kMin = 4096;
  if (content_size >= uint64_t(largest)) return largest;
  if (content_size <= kMin) return int(std::min<uint64_t>(kMin, uint64_t(largest)));
  // Valid sizes are 2^n minus 0 to 7 sixteenths of 2^n; take the smallest one that fits.
  uint64_t base = kMin;
  while (base < content_size) base *= 2;
  uint64_t size = base;
  // Steps down by sixteenths while the content still fits. For 5,000,000 bytes the base is
  // 8,388,608; six steps give 5,242,880, the seventh would give 4,718,592, which is too small.
  for (int f = 1; f <= 7; f++) {
    uint64_t s = base - f * (base / 16);
    if (s < content_size) break;
    size = s;
  }
  // Rounding up can pass the cap: with `largest` 65535, content of 65,000 bytes rounds to 65,536.
  return int(std::min<uint64_t>(size, uint64_t(largest)));
}

LzMemberEncoder::~LzMemberEncoder() {
  if (enc_) LZ_compress_close(enc_);
}

// Appends to `out` without clearing it, and on failure may leave part of a member there. The
// encoder is kept between calls and reopened only when the parameters change or a restart fails.
int LzMemberEncoder::compress_member(const uint8_t *src, uint64_t len, LzParams params,
                                     std::vector<uint8_t> *out) {
  if (enc_ && (params.dictionary_size != params_.dictionary_size ||
               params.match_len_limit != params_.match_len_limit)) {
    LZ_compress_close(enc_);
    enc_ = nullptr;
  }
  if (enc_ && needs_restart_ && LZ_compress_restart_member(enc_, kMemberSizeMax) != 0) {
    LZ_compress_close(enc_);
    enc_ = nullptr;
  }
  if (!enc_) {
    enc_ = LZ_compress_open(params.dictionary_size, params.match_len_limit, kMemberSizeMax);
    if (!enc_) return -1;
    params_ = params;
  }
  // Set before any input goes in, so the next call starts a new member. After a close it does no
  // harm, because the restart also requires an open encoder.
  needs_restart_ = true;
  if (LZ_compress_errno(enc_) != LZ_ok) {
    LZ_compress_close(enc_);
    enc_ = nullptr;
    return -1;
  }
  EncoderOps ops{enc_};
  bool ok = drive_to(ops, src, len, [&](const uint8_t *chunk, int got) {
    out->insert(out->end(), chunk, chunk + got);
    return true;
  });
  if (!ok) {
    // A failed stream leaves the encoder in an unknown state.
    LZ_compress_close(enc_);
    enc_ = nullptr;
    return -1;
  }
  return 0;
}
