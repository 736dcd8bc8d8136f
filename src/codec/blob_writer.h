// Streaming packing: content arrives in pieces and its stored bytes leave through a sink, so that
// memory stays near one member and one codeword whatever the entry's size.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "codec/compress.h"
#include "codec/pack.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"

// Takes the next stored bytes; false when they cannot be kept (the writer then fails).
using StoredSink = std::function<bool(const uint8_t *data, uint64_t len)>;

struct BlobParams {
  int level = 6;  // recorded when the lzip stream is kept; 0: the content is stored as it is
  LzParams lz;
  uint64_t member_size = 0;  // content bytes per lzip member; 0: all of it in one member
};

// Content bytes per lzip member in the archives tavix writes: large enough to cost little
// compression, small enough that eight encoders with the dictionary it needs stay well inside
// 512 MiB. It never depends on the thread count, so archives are the same for every -j.
inline constexpr uint64_t BLOB_MEMBER_SIZE = uint64_t(4) << 20;
// The member sizes an entry may be given instead: small members make random reads cheap (one
// member decoded per read) at some cost in compression; the largest is the largest member a
// range reader decodes whole (BlobRangeReader::kMemberMax).
inline constexpr uint64_t BLOB_MEMBER_SIZE_MIN = uint64_t(16) << 10;
inline constexpr uint64_t BLOB_MEMBER_SIZE_MAX = uint64_t(64) << 20;

// What pack_blob uses: the level's dictionary and match limit, one member.
BlobParams blob_params_for_level(int level);
// For content of `content_size` bytes cut into members of `member_size` (0: one member): the
// level's match limit and the dictionary one member needs (at most the level's).
BlobParams blob_params_sized(int level, uint64_t content_size, uint64_t member_size);

struct StoredResult {
  uint64_t blob_size = 0;
  uint64_t stored_size = 0;
  const BchCode *code = nullptr;  // null: no error correction
  uint16_t crc16 = CRC16_INIT;
};

// Blob bytes in, stored bytes out: CRC-16, the code choice, and parity codeword by codeword.
// With a strength and no explicit code the blob is held until it passes what one codeword of the
// policy's widest code (m = max_m) holds (then that code is the choice); shorter blobs wait for
// finish(). The choice is ecc_policy_code's, as pack_blob's.
class StoredWriter {
 public:
  StoredWriter(const EccPolicy &policy, StoredSink sink);
  // 0, or -1 when the strength has no codes, memory runs out or the sink refuses.
  int write(const uint8_t *blob, uint64_t len);
  int finish(StoredResult *out);
  // The next blob bytes together with their codewords under `code`, made elsewhere by
  // encode_codewords. The whole codewords are taken as they are when they start on a codeword
  // boundary of this writer's code and that code is `code`; anything else is encoded here (the
  // same stored bytes either way).
  int write_encoded(const uint8_t *blob, uint64_t len, const BchCode *code, const uint8_t *stored,
                    uint64_t stored_len);
  // The same, with `whole_reg` = crc16_update(0, blob, len / k * k) for the data bytes k of
  // `code`, made elsewhere too: whole codewords taken as made are then not read again here.
  int write_encoded(const uint8_t *blob, uint64_t len, const BchCode *code, const uint8_t *stored,
                    uint64_t stored_len, uint16_t whole_reg);
  uint64_t blob_size() const { return blob_size_; }

 private:
  int emit_chunks(bool final);
  int write_encoded_with(const uint8_t *blob, uint64_t len, const BchCode *code,
                         const uint8_t *stored, uint64_t stored_len, const uint16_t *whole_reg);
  int encode_and_emit(const uint8_t *data, uint64_t len);

  EccPolicy policy_;
  StoredSink sink_;
  const BchCode *code_ = nullptr;
  const BchCode *widest_ = nullptr;  // the strength's code of the policy's largest field
  bool decided_ = false;
  bool failed_ = false;
  std::vector<uint8_t> pending_;  // blob bytes not yet stored
  std::vector<uint8_t> codeword_;
  uint16_t crc_ = CRC16_INIT;
  uint64_t blob_size_ = 0;
  uint64_t stored_size_ = 0;
};

struct BlobResult {
  uint64_t content_size = 0;
  StoredResult stored;
  int level_used = 0;
  uint8_t digest[32] = {};
};

// Content in pieces in, stored bytes out: SHA-256 of the content, lzip members of
// `member_size` content bytes each, then StoredWriter. Given blob_params_for_level(level) the
// stored bytes and results are pack_blob's.
class BlobWriter {
 public:
  // `encoder` (kept by the caller, e.g. one per thread) is reused member after member; null:
  // the writer keeps its own.
  BlobWriter(const BlobParams &params, const EccPolicy &policy, StoredSink sink,
             LzMemberEncoder *encoder = nullptr);
  // The next content bytes.
  int write(const uint8_t *content, uint64_t len);
  // The next `len` content bytes together with their member, compressed elsewhere with the
  // same parameters (compress_member_of). Only at a member boundary (after write_member, or
  // before any write).
  int write_member(const uint8_t *content, uint64_t len, const uint8_t *member,
                   uint64_t member_len);
  // 0 with `out` filled; 1 when the lzip stream is not shorter than the content: the caller
  // discards what the sink took and writes the content again with level 0 (or, when it
  // cannot read the content again, calls finish once more with `raw_if_longer` false, which
  // keeps the lzip stream); -1 on failure.
  int finish(BlobResult *out, bool raw_if_longer = true);
  // Level 0 only: the next content bytes with their codewords (StoredWriter::write_encoded).
  int write_encoded(const uint8_t *content, uint64_t len, const BchCode *code,
                    const uint8_t *stored, uint64_t stored_len);
  // The same with the CRC-16 register of the whole codewords' bytes made elsewhere
  // (StoredWriter::write_encoded).
  int write_encoded(const uint8_t *content, uint64_t len, const BchCode *code,
                    const uint8_t *stored, uint64_t stored_len, uint16_t whole_reg);

 private:
  int write_encoded_with(const uint8_t *content, uint64_t len, const BchCode *code,
                         const uint8_t *stored, uint64_t stored_len, const uint16_t *whole_reg);
  int flush_member();

  BlobParams params_;
  StoredWriter stored_;
  LzMemberEncoder own_encoder_;
  LzMemberEncoder *encoder_;
  Sha256Ctx sha_;
  std::vector<uint8_t> member_in_;
  std::vector<uint8_t> member_out_;
  uint64_t content_size_ = 0;
  uint64_t members_ = 0;
  bool failed_ = false;
};

// The bytes at the start of a large content that decide whether it is compressed at all.
constexpr uint64_t kCompressProbeBytes = uint64_t(64) << 10;
// Whether content starting with `head` (its first kCompressProbeBytes, or all of it when
// shorter) is worth compressing with `params`: false when those bytes compressed come out at
// 97% of their size or more (packed data, media, encrypted or random bytes), which then is
// stored as it is without the compressor's time on the rest. `encoder` as compress_member_of.
bool head_compresses(const BlobParams &params, const uint8_t *head, uint64_t len,
                     LzMemberEncoder *encoder);

// Whether a large content packed slice by slice on several threads is stored as it is: decided
// once, by head_compresses on its first bytes, by whichever slice asks first, so that all its
// slices agree. Thread-safe.
class RawDecision {
 public:
  // `head` fills its vector with the content's first bytes (up to kCompressProbeBytes; it is
  // called at most once); when it cannot, the content is compressed.
  bool raw(const BlobParams &params, const std::function<bool(std::vector<uint8_t> *)> &head,
           LzMemberEncoder *encoder) {
    std::call_once(once_, [&] {
      std::vector<uint8_t> bytes;
      raw_ = head(&bytes) && !bytes.empty() &&
             !head_compresses(params, bytes.data(), bytes.size(), encoder);
    });
    return raw_;
  }

 private:
  std::once_flag once_;
  bool raw_ = false;
};

// One member as BlobWriter makes it, for a worker thread: `out` is replaced by the member.
int compress_member_of(const BlobParams &params, const uint8_t *content, uint64_t len,
                       LzMemberEncoder *encoder, std::vector<uint8_t> *out);

// The codewords of `len` blob bytes that start on a codeword boundary of `code` (the last
// one short when len is not a multiple of its data bytes), into `out`, replaced: 0, or -1.
int encode_codewords(const BchCode *code, const uint8_t *blob, uint64_t len,
                     std::vector<uint8_t> *out);
// The code a blob longer than one codeword of the policy's widest code gets under `policy`: the
// explicit code, else that widest code (m = max_m); null without error correction or for a
// strength without codes.
const BchCode *code_for_long_blob(const EccPolicy &policy);
