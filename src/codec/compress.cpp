// lzip compression and decompression of whole buffers through lzlib's streaming interface.
#include "codec/compress.h"

#include <lzlib.h>

#include <algorithm>
#include <cstring>

const int COMPRESS_DICTIONARY_SIZE[10] = {65535,   1 << 20, 3 << 19, 1 << 21, 3 << 20,
                                          1 << 22, 1 << 23, 1 << 24, 3 << 23, 1 << 25};
const int COMPRESS_MATCH_LEN_LIMIT[10] = {16, 16, 20, 24, 32, 32, 32, 32, 32, 32};

namespace {

constexpr int kChunk = 65536;
// One member holds the whole input.
constexpr unsigned long long kMemberSizeMax = ~0ULL;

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

// Feeds all of src through the coder and collects its output; false on any failure or
// when the output would pass `limit`.
template <class Ops>
bool drive(Ops &ops, const uint8_t *src, uint64_t len, uint64_t limit, ByteBuffer *buf) {
  uint8_t chunk[kChunk];
  auto take = [&](int got) {
    if (uint64_t(got) > limit - buf->length) return false;
    byte_buffer_append(buf, chunk, uint64_t(got));
    return true;
  };
  uint64_t pos = 0;
  while (pos < len) {
    int w = ops.write_size();
    if (w <= 0) {
      int got = ops.read(chunk, kChunk);
      if (got <= 0 || !take(got)) return false;
      continue;
    }
    int n = int(std::min<uint64_t>(uint64_t(w), len - pos));
    int wrote = ops.write(src + pos, n);
    if (wrote < 0) return false;
    pos += uint64_t(wrote);
    for (;;) {
      int got = ops.read(chunk, kChunk);
      if (got < 0) return false;
      if (got == 0) break;
      if (!take(got)) return false;
    }
  }
  if (ops.finish() < 0) return false;
  for (;;) {
    int got = ops.read(chunk, kChunk);
    if (got < 0) return false;
    if (got == 0) {
      if (ops.finished()) break;
      return false;
    }
    if (!take(got)) return false;
    if (ops.finished()) break;
  }
  return !ops.errored();
}

}  // namespace

void byte_buffer_init(ByteBuffer *buf) {
  buf->data = std::vector<uint8_t>();
  buf->length = 0;
  buf->capacity = 0;
}

void byte_buffer_free(ByteBuffer *buf) { byte_buffer_init(buf); }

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
  byte_buffer_release(&buf, out);
  return 0;
}

int decompress_blob(const uint8_t *src, uint64_t len, std::vector<uint8_t> *out, uint64_t *out_len,
                    uint64_t limit) {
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
