// lzip streams that arrive in pieces: a decoder fed piece by piece with the same results as
// decompress_blob, and the walk over member trailers that finds the members of a stream.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct LZ_Decoder;
class LzipDecoder;

// Which decoder reads lzip streams: our own (LzipDecoder) or lzlib, its plain twin.
enum class LzipEngine { kOwn, kLzlib };
// The engine of the process: lzip_engine_named(TAVIX_LZIP_DECODER), the environment read once.
LzipEngine lzip_engine();
// lzlib for "lzlib", else (unset included) our own.
LzipEngine lzip_engine_named(const char *name);

// Decompresses an lzip stream fed in pieces. Output goes to `out` as it is produced; the stream
// fails (for good) when it is damaged, cut short, the output would pass `limit`, or `out`
// returns false (then out_failed() is true). feed() then finish() gives exactly what
// decompress_blob gives for the concatenated pieces.
class LzipStreamDecoder {
 public:
  using Out = std::function<bool(const uint8_t *data, size_t len)>;
  LzipStreamDecoder(uint64_t limit, Out out)
      : LzipStreamDecoder(limit, std::move(out), lzip_engine()) {}
  LzipStreamDecoder(uint64_t limit, Out out, LzipEngine engine);
  ~LzipStreamDecoder();
  LzipStreamDecoder(const LzipStreamDecoder &) = delete;
  LzipStreamDecoder &operator=(const LzipStreamDecoder &) = delete;

  // false once the stream has failed; later calls do nothing.
  bool feed(const uint8_t *data, uint64_t len);
  // Ends the input; true when the whole stream decoded.
  bool finish();
  bool failed() const { return failed_; }
  bool out_failed() const { return out_failed_; }
  uint64_t produced() const { return produced_; }

 private:
  bool take(int got);

  std::unique_ptr<LzipDecoder> own_;
  LZ_Decoder *dec_ = nullptr;
  uint64_t limit_;
  Out out_;
  uint64_t produced_ = 0;
  bool failed_ = false;
  bool out_failed_ = false;
  std::vector<uint8_t> chunk_;
};

// The whole stream src[0, len) into `out` (resized to what it holds): true when it decoded with at
// most `limit` bytes of output. Our engine decodes straight into `out`, sized to `limit` first
// (the caller bounds it, as by a member's checked data size); lzlib through LzipStreamDecoder.
bool lzip_decode_whole(const uint8_t *src, uint64_t len, uint64_t limit, std::vector<uint8_t> *out,
                       LzipEngine engine = lzip_engine());

// One member of an lzip stream, as its trailer describes it.
struct LzipMember {
  uint64_t offset = 0;     // in the stream
  uint64_t size = 0;       // member size, header to trailer
  uint64_t data_size = 0;  // decompressed size it claims
};

inline constexpr uint64_t LZIP_MEMBER_MIN = 36;  // 6-byte header, 20-byte trailer, some data

// Walks the member trailers back from the end of a `len`-byte stream whose bytes are read by
// `read` (n bytes at offset; false on failure). true with the members in stream order when every
// trailer's member size lands on a member header ("LZIP", version 1) and they reach offset 0
// exactly; false otherwise or past `max_members` members. Sizes are checked against `len`
// before use; nothing is allocated by a claimed size.
bool lzip_scan_members(uint64_t len,
                       const std::function<bool(uint64_t offset, uint8_t *out, size_t n)> &read,
                       size_t max_members, std::vector<LzipMember> *members);
