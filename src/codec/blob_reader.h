// Streaming unpacking of one entry: stored bytes read in pieces from a source, content written
// in order to a sink and proven at its end, with the results of unpack_blob_traced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "archive/header.h"
#include "codec/unpack.h"

// Reads `n` bytes at `offset` of the stored form; false when they cannot be read. May be called
// again for the same bytes (a second pass) and, with threads > 1, from several threads at once.
using StoredSource = std::function<bool(uint64_t offset, uint8_t *out, size_t n)>;

// Receives the content in order. Nothing is proven until read_blob returns 0: an attempt that
// fails is followed by restart() before the next one writes from the start again. With
// BlobReadOptions::overlap_output write() is called on another thread than read_blob's (never
// two calls at once, and restart() only while no write is pending).
class ContentSink {
 public:
  virtual ~ContentSink() = default;
  virtual bool write(const uint8_t *data, size_t len) = 0;  // false: stop, the sink failed
  virtual bool restart() = 0;                               // drop what was written
};

// The entry header fields that describe a stored blob.
struct StoredBlob {
  uint64_t stored_len = 0;
  int compressed = 0;
  int has_ecc = 0;
  uint16_t code_id = 0;
  const uint8_t *digest = nullptr;  // 32 bytes
  uint64_t blob_size = 0;
  uint16_t blob_crc16 = 0;
  uint64_t max_content = UINT64_MAX;
};

// The stored blob an entry header describes (`info` must outlive it: the digest is not copied);
// its content is bounded by the entry's original size.
inline StoredBlob stored_blob_of(const EntryInfo &info) {
  StoredBlob blob;
  blob.stored_len = info.stored_size;
  blob.compressed = info.level != 0;
  blob.has_ecc = (info.flags & ENTRY_FLAG_ECC) != 0;
  blob.code_id = info.code_id();
  blob.digest = info.digest;
  blob.blob_size = info.blob_size;
  blob.blob_crc16 = info.blob_crc16;
  blob.max_content = info.original_size;
  return blob;
}

struct BlobReadOptions {
  // Worker threads for the members of a multi-member lzip stream; 1 decodes in one pass.
  int threads = 1;
  // Content bytes held by members being decoded or waiting to be written (one always runs).
  uint64_t member_budget = uint64_t(128) << 20;
  // One pass only (threads == 1): the digest and the sink run on one more thread beside the
  // decoding, for content of 1 MiB and more (a small entry would pay for a thread). The sink
  // sees the same calls; a refusal is noticed a few MiB later, with the same result.
  bool overlap_output = false;
  // Called on the calling thread with the content bytes handed to the sink so far by the
  // current attempt.
  std::function<void(uint64_t bytes)> progress;
};

enum BlobReadStatus {
  BLOB_READ_OK = 0,
  BLOB_READ_FAILED = -1,         // what unpack_blob_traced reports as -1
  BLOB_READ_SOURCE_FAILED = -2,  // the stored bytes could not be read
  BLOB_READ_SINK_FAILED = -3,    // the sink refused content
};

struct BlobReadResult {
  uint64_t content_len = 0;
  int corrected_bits = 0;
  UnpackTrace trace;
  uint64_t members_on_threads = 0;  // members the first decoding decoded on worker threads
};

// unpack_blob_traced over a source and a sink: the same content (written to `sink`), length,
// corrected bits, trace and failures, with memory bounded by a few codewords and, with threads,
// by `member_budget`, whatever the sizes claim. Prints nothing.
int read_blob(const StoredBlob &blob, const StoredSource &source, ContentSink *sink,
              const BlobReadOptions &options, BlobReadResult *result);

// The CRC-16 register after `n` more zero bytes: how a difference early in a blob shows in its
// CRC. crc16_combine(crc(A), crc16_update(0, B), |B|) == crc(A || B).
uint16_t crc16_zeros(uint16_t reg, uint64_t n);
inline uint16_t crc16_combine(uint16_t crc_a, uint16_t reg_b, uint64_t len_b) {
  return uint16_t(crc16_zeros(crc_a, len_b) ^ reg_b);
}

// How close a stored blob with error correction is to what its code corrects: per codeword, the
// bits the normal decoder corrects, the most of them, and the codewords it cannot decode.
struct CodewordMargin {
  uint64_t codewords = 0;
  uint64_t failed = 0;  // codewords with more wrong bits than the code corrects
  int worst = 0;        // most bits corrected in one codeword that decoded
  int t = 0;            // what the code corrects per codeword
};

// Decodes the stored form of a `blob_size`-byte blob under code `code_id` one codeword at a
// time through `source` (memory: one codeword). 0 with `margin` set; -1 when the code id or
// sizes do not fit or the source fails. Prints nothing.
int codeword_margin(const StoredSource &source, uint64_t stored_len, uint16_t code_id,
                    uint64_t blob_size, CodewordMargin *margin);
