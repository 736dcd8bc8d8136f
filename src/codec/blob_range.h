// Reads of a byte range of one entry's content without decoding the rest: the lzip members
// that cover it (a multi-member stream), one decoder carried on (a single member), or the
// chunks that hold it (a stored entry); decoded members shared through a bounded cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "codec/blob_reader.h"
#include "codec/lzip_stream.h"
#include "common/lru_cache.h"

// Decoded members, least recently used dropped first, at most `limit` bytes in all (a member
// larger than the limit is not kept).
class MemberCache : public ByteLruCache<std::pair<uint64_t, uint64_t>> {
 public:
  using Piece = Value;
  using Key = std::pair<uint64_t, uint64_t>;  // the reader's id, the member's index
  explicit MemberCache(uint64_t limit) : ByteLruCache(limit, false) {}
};

// What a read proves. Every read of a multi-member stream is served once each member it
// touches decoded to its lzip CRC-32 and the size its trailer claims (and, with error
// correction, once the codewords under it decoded). A single member or a stored entry is
// served as decoded (its codewords decoded, when it has any); its CRC-32 is checked when the
// decoder reaches the member's end. In every kind, content read in order from the start is
// fed to the blob CRC-16 and the content digest, and the read that reaches the end fails
// when they do not match; after any failure every read of the entry fails.
// Where a single-member stream's content is kept as it is decoded (in order from the start), so
// that a read behind the decoder's window is served from it instead of decoding again from the
// start: `keep` takes the next content (false: nothing more is kept), `fetch` gives kept
// content back (false: the read decodes again).
struct DecodedKeeper {
  using Keep = std::function<bool(uint64_t at, const uint8_t *data, size_t n)>;
  using Fetch = std::function<bool(uint64_t at, uint8_t *out, size_t n)>;
  Keep keep;
  Fetch fetch;
};

// The member size a stored blob's lzip stream was written with (the content bytes of every
// member but the last), found from its member trailers as BlobRangeReader finds them; 0 for a
// single member, stored content, or trailers that do not walk.
uint64_t blob_member_size(const StoredBlob &blob, StoredSource source, uint64_t content_size);

class BlobRangeReader {
 public:
  enum Kind { kMembers, kStream, kStored };
  // `blob.digest` is copied. `id` names the reader in `cache` (unique per open entry);
  // `window`: content kept behind a single decoder, so that nearby reads need no restart.
  BlobRangeReader(const StoredBlob &blob, StoredSource source, uint64_t content_size, uint64_t id,
                  MemberCache *cache, uint64_t window = kWindow);
  ~BlobRangeReader();
  BlobRangeReader(const BlobRangeReader &) = delete;
  BlobRangeReader &operator=(const BlobRangeReader &) = delete;

  // Copies content [offset, offset + n) into `out` (offset + n <= content size): BLOB_READ_OK
  // or a failure of blob_reader.h.
  int read(uint64_t offset, uint8_t *out, size_t n);
  Kind kind();  // found at the first read
  uint64_t members() const { return members_.size(); }
  // Content bytes of every member but the last, once kind() found kMembers (0 otherwise): the
  // member size the entry was written with.
  uint64_t member_size() const { return members_.empty() ? 0 : members_[0].data_size; }
  uint64_t restarts() const { return restarts_; }  // single-member decoders begun again
  // Keeps a single member's content through `keeper` (before the first read). Content served
  // from it was decoded by this reader, and checked in order as it came.
  void keep_decoded(DecodedKeeper keeper) { keeper_ = std::move(keeper); }
  bool keeps() const { return keeper_.keep && keeper_.fetch; }
  uint64_t kept() const { return kept_; }  // content bytes kept from the start
  // Members (once kind() has found them), from any thread beside read(): the content range
  // [*begin, *end) of the member that holds content byte `offset`, and its decoding into the
  // cache unless it is there: the content when it was decoded now (null: it was there, or it
  // cannot be decoded, which the read that needs it says). Its in-order checks are made when
  // a read serves it.
  void member_range(uint64_t offset, uint64_t *begin, uint64_t *end) const;
  size_t member_index(uint64_t offset) const;
  MemberCache::Piece prefetch_member(uint64_t offset);  // null: not decoded now
  // Content fed to the in-order checks so far (all of it once they passed), and the failure
  // that fails every read from now on (0: none).
  uint64_t in_order() const;
  int failed() const { return failed_; }
  const MemberCache *cache() const { return cache_; }

  // Largest member decoded whole into the cache; a stream with a larger one is read as one.
  static constexpr uint64_t kMemberMax = 64ull << 20;
  static constexpr uint64_t kWindow = 4ull << 20;

 private:
  struct Cursor;
  bool blob_bytes(uint64_t at, uint8_t *out, uint64_t n, bool decode) const;
  // Member `i` decoded and proven by its own CRC-32 and sizes; its stored bytes in `bytes`.
  MemberCache::Piece decode_member(size_t i, std::vector<uint8_t> *bytes) const;
  void find_kind();
  int read_members(uint64_t offset, uint8_t *out, size_t n);
  int read_stream(uint64_t offset, uint8_t *out, size_t n);
  int read_stored(uint64_t offset, uint8_t *out, size_t n);
  // Feeds content [at, at + n), stored as blob bytes `blob` (null: the same bytes), to the
  // in-order checks when it comes next; false when the end is reached and they fail.
  bool check_in_order(uint64_t at, const uint8_t *content, uint64_t n, const uint8_t *blob,
                      uint64_t blob_n);
  int fail(int status) {
    failed_ = status;
    return status;
  }

  StoredBlob blob_;
  uint8_t digest_[32];
  StoredSource source_;
  uint64_t size_;
  uint64_t id_;
  uint64_t window_;
  MemberCache *cache_;
  const struct BchCode *code_ = nullptr;
  uint64_t k_ = 0, L_ = 0;
  bool found_ = false;
  Kind kind_ = kStream;
  int failed_ = 0;
  std::vector<LzipMember> members_;
  std::vector<uint64_t> starts_;  // content offset of each member
  std::unique_ptr<Cursor> cursor_;
  uint64_t restarts_ = 0;
  DecodedKeeper keeper_;
  uint64_t kept_ = 0;
  bool keeping_ = true;
  // The in-order checks: content fed so far, and blob bytes fed so far.
  struct Order;
  std::unique_ptr<Order> order_;
};
