// The compression stage: lzip streams through lzlib's streaming coder, whole buffer in and out,
// and ByteBuffer, the growable buffer that collects their output.
#pragma once

#include <cstdint>
#include <vector>

struct LZ_Encoder;

// Growable byte buffer. `data.size()` is always `capacity`; the first `length` bytes are in use.
// Growth, when length + n exceeds capacity: from a non-zero capacity, doubling until it fits;
// from 0, 4096 when that is enough, else 8192 doubled until it fits.
struct ByteBuffer {
  std::vector<uint8_t> data;
  uint64_t length = 0;
  uint64_t capacity = 0;
};

void byte_buffer_init(ByteBuffer *buf);
void byte_buffer_free(ByteBuffer *buf);
void byte_buffer_append(ByteBuffer *buf, const uint8_t *src, uint64_t n);
// Hands the bytes in use to `out` (resized to `length`) and leaves the buffer empty.
void byte_buffer_release(ByteBuffer *buf, std::vector<uint8_t> *out);

// Dictionary size and match length limit of levels 0 to 9 (level 0 never compresses).
extern const int COMPRESS_DICTIONARY_SIZE[10];
extern const int COMPRESS_MATCH_LEN_LIMIT[10];

// Compresses `len` bytes into one complete lzip member at `level` (0 to 9, the caller's
// guarantee). 0 with `out` (out_len bytes) set; -1 with neither written. Prints nothing.
int compress_blob(const uint8_t *src, uint64_t len, int level, std::vector<uint8_t> *out,
                  uint64_t *out_len);

// Decompresses an lzip stream. 0 with `out` set; -1 for a stream that is damaged, cut short or
// would decompress to more than `limit` bytes (decoding stops as soon as the output passes it),
// with neither out-parameter written. Prints nothing.
int decompress_blob(const uint8_t *src, uint64_t len, std::vector<uint8_t> *out, uint64_t *out_len,
                    uint64_t limit = UINT64_MAX);

// Members compressed one at a time with explicit parameters, for blobs written in pieces.
struct LzParams {
  int dictionary_size = 0;  // at least 4 KiB (LZ_min_dictionary_size)
  int match_len_limit = 0;
};

// The level's own parameters (what compress_blob uses).
LzParams lz_params_for_level(int level);
// The smallest valid lzip dictionary size that holds `content_size` bytes, at least 4 KiB and at
// most `largest` (which the caller passes valid): what a content of that size needs.
int lz_dictionary_for_size(uint64_t content_size, int largest);

// One lzlib encoder kept for member after member while the parameters stay the same (a new
// member after a finished one needs only LZ_compress_restart_member, not a new dictionary).
class LzMemberEncoder {
 public:
  LzMemberEncoder() = default;
  ~LzMemberEncoder();
  LzMemberEncoder(const LzMemberEncoder &) = delete;
  LzMemberEncoder &operator=(const LzMemberEncoder &) = delete;

  // Appends one complete lzip member of `len` bytes to `out`: 0, or -1 (`out` then holds its
  // old bytes and perhaps more). The bytes equal compress_blob's when `params` are the level's.
  int compress_member(const uint8_t *src, uint64_t len, LzParams params, std::vector<uint8_t> *out);

 private:
  LZ_Encoder *enc_ = nullptr;
  LzParams params_;
  bool needs_restart_ = false;
};
