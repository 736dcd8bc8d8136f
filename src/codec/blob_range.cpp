// Range reads of one stored blob: member table, single-decoder cursor, chunk reads, and the
// in-order CRC-16 and digest checks that prove a read through to the end.
#include "codec/blob_range.h"

#include <algorithm>
#include <cstring>

#include "ecc/code_table.h"
#include "ecc/decoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"

// ---- BlobRangeReader ----

// Content and blob bytes met in order from the start; the verdict once both reach the end.
struct BlobRangeReader::Order {
  Sha256Ctx sha;
  uint16_t crc = CRC16_INIT;
  uint64_t content_pos = 0, blob_pos = 0;
  Order() { sha256_init(&sha); }
  // A piece counts only when it starts exactly at content_pos. Reads elsewhere, and repeats that
  // overlap what was hashed, are ignored whole, since the digest can take bytes in one order only:
  // with content_pos 100, a piece of 100 bytes at 50 adds nothing.
  void content(uint64_t at, const uint8_t *p, uint64_t n) {
    if (at != content_pos || n == 0) return;
    sha256_update(&sha, p, size_t(n));
    content_pos += n;
  }
  void blob(uint64_t at, const uint8_t *p, uint64_t n) {
    if (at != blob_pos || n == 0) return;
    crc = crc16_update(crc, p, size_t(n));
    blob_pos += n;
  }
  // A piece's CRC-16 register from 0 (crc16_update(0, piece)).
  void blob_reg(uint64_t at, uint16_t reg, uint64_t n) {
    if (at != blob_pos || n == 0) return;
    // Appends the piece to the running CRC from its register and length alone. The register must
    // start from 0, because crc already carries the CRC16_INIT start.
    crc = crc16_combine(crc, reg, n);
    blob_pos += n;
  }
};

// One decoder of a single-member stream and the content it produced last.
struct BlobRangeReader::Cursor {
  std::unique_ptr<LzipStreamDecoder> dec;
  // Blob bytes fed to this decoder. Kept apart from the blob_pos in Order: a new cursor begins
  // again at 0 while the checks stay where they were.
  uint64_t blob_pos = 0;
  uint64_t pos = 0;  // content produced
  bool finished = false;
  std::vector<uint8_t> window;  // content [win_start, pos)
  uint64_t win_start = 0;
  // The read being served: content [want_at, want_at + want_n) into want_out.
  uint8_t *want_out = nullptr;
  uint64_t want_at = 0, want_n = 0;
};

BlobRangeReader::BlobRangeReader(const StoredBlob &blob, StoredSource source, uint64_t content_size,
                                 uint64_t id, MemberCache *cache, uint64_t window)
    : blob_(blob),
      source_(std::move(source)),
      size_(content_size),
      id_(id),
      window_(window),
      cache_(cache),
      order_(std::make_unique<Order>()) {
  // blob_ must not go on pointing at the caller's digest, so its pointer is turned to the reader's
  // own copy.
  std::memcpy(digest_, blob.digest, 32);
  blob_.digest = digest_;
}

BlobRangeReader::~BlobRangeReader() = default;

// Blob bytes [at, at + n): the stored bytes themselves, or the chunks holding them decoded
// (`decode` false: their data bytes as stored, for a first walk over the trailers).
bool BlobRangeReader::blob_bytes(uint64_t at, uint8_t *out, uint64_t n, bool decode) const {
  if (n == 0) return true;
  if (!code_) return source_(at, out, size_t(n));
  const uint64_t j0 = at / k_, j1 = (at + n - 1) / k_;
  if (!decode) {
    // The data bytes as stored, codeword by codeword, without their parity: a walk over the
    // trailers of thousands of members reads a few bytes each, not whole codewords.
    for (uint64_t j = j0; j <= j1; j++) {
      uint64_t from = std::max(at, j * k_), to = std::min(at + n, (j + 1) * k_);
      if (!source_(j * (k_ + L_) + (from - j * k_), out + (from - at), size_t(to - from)))
        return false;
    }
    return true;
  }
  const uint64_t last_len = std::min(k_, blob_.blob_size - j1 * k_);
  const uint64_t data_n = (j1 - j0) * k_ + last_len;
  const uint64_t stored_n = data_n + (j1 - j0 + 1) * L_;
  std::vector<uint8_t> stored(static_cast<size_t>(stored_n)), data(static_cast<size_t>(data_n));
  if (!source_(j0 * (k_ + L_), stored.data(), size_t(stored_n))) return false;
  int corrected = 0;
  if (bch_decode_blob(stored.data(), stored_n, data_n, code_, data.data(), &corrected) != 0)
    return false;
  std::memcpy(out, data.data() + (at - j0 * k_), size_t(n));
  return true;
}

void BlobRangeReader::find_kind() {
  found_ = true;
  if (blob_.has_ecc) {
    code_ = bch_code_by_id(blob_.code_id);
    // The chunk offsets in blob_bytes are computed, not stored, so they hold only if the stored
    // length is exactly what this code gives for the blob size.
    if (!code_ || bch_stored_size(blob_.blob_size, code_) != blob_.stored_len) {
      failed_ = BLOB_READ_FAILED;
      return;
    }
    k_ = bch_data_bytes(code_);
    // Parity bits rounded up to whole bytes: 13 bits take 2.
    L_ = uint64_t((code_->parity_bits + 7) / 8);
  } else if (blob_.stored_len != blob_.blob_size) {
    failed_ = BLOB_READ_FAILED;
    return;
  }
  if (!blob_.compressed) {
    kind_ = kStored;
    if (blob_.blob_size != size_) failed_ = BLOB_READ_FAILED;
    return;
  }
  // From here on each early return leaves the blob a single stream, which read_stream can decode
  // without a member table. Only a table that passes every check below switches to kMembers.
  kind_ = kStream;
  if (blob_.blob_size < 2 * LZIP_MEMBER_MIN) return;
  const size_t max_members = size_t(std::min<uint64_t>(blob_.blob_size / LZIP_MEMBER_MIN, 1 << 20));
  bool decode = false;
  // `decode` is captured by reference, so setting it to true below changes what the second scan
  // reads.
  auto read = [&](uint64_t at, uint8_t *out, size_t n) { return blob_bytes(at, out, n, decode); };
  std::vector<LzipMember> found;
  bool walked = lzip_scan_members(blob_.blob_size, read, max_members, &found);
  if (!walked && code_) {
    decode = true;  // a corrected bit in a trailer
    walked = lzip_scan_members(blob_.blob_size, read, max_members, &found);
  }
  if (!walked || found.size() < 2) return;
  uint64_t sum = 0;
  std::vector<uint64_t> starts;
  starts.reserve(found.size());
  for (const LzipMember &m : found) {
    // sum never exceeds size_, so the subtraction cannot wrap and the later addition cannot
    // overflow. Refusing empty members keeps starts_ strictly increasing, so that each content
    // byte belongs to one member.
    if (m.data_size == 0 || m.data_size > kMemberMax || m.data_size > size_ - sum) return;
    starts.push_back(sum);
    sum += m.data_size;
  }
  if (sum != size_) return;
  members_ = std::move(found);
  starts_ = std::move(starts);
  kind_ = kMembers;
}

BlobRangeReader::Kind BlobRangeReader::kind() {
  if (!found_) find_kind();
  return kind_;
}

int BlobRangeReader::read(uint64_t offset, uint8_t *out, size_t n) {
  if (!found_) find_kind();
  if (failed_) return failed_;
  // Compared by subtraction because offset + n could overflow.
  if (offset > size_ || n > size_ - offset) return BLOB_READ_FAILED;
  if (n == 0) return BLOB_READ_OK;
  int rc = kind_ == kMembers  ? read_members(offset, out, n)
           : kind_ == kStream ? read_stream(offset, out, n)
                              : read_stored(offset, out, n);
  if (rc != BLOB_READ_OK) return rc;
  // Reached only when both counts got to the end, whatever mix of reads took them there. On a
  // mismatch `out` is already filled, but the read reports failure and so does every later one.
  if (order_->content_pos == size_ && order_->blob_pos == blob_.blob_size) {
    uint8_t check[32];
    Sha256Ctx sha = order_->sha;
    sha256_final(&sha, check);
    bool ok = std::memcmp(check, digest_, 32) == 0 && order_->crc == blob_.blob_crc16;
    // No piece starts at UINT64_MAX, so later reads feed nothing more; in_order() takes this value
    // to mean the whole content.
    order_->content_pos = order_->blob_pos = UINT64_MAX;  // decided once
    if (!ok) return fail(BLOB_READ_FAILED);
  }
  return BLOB_READ_OK;
}

size_t BlobRangeReader::member_index(uint64_t offset) const {
  // The last start not beyond offset. With starts 0, 100, 250, offset 99 gives member 0 and offset
  // 100 gives member 1. The first start is 0, so the subtraction cannot go below zero.
  return size_t(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
}

void BlobRangeReader::member_range(uint64_t offset, uint64_t *begin, uint64_t *end) const {
  size_t i = member_index(offset);
  *begin = starts_[i];
  *end = starts_[i] + members_[i].data_size;
}

MemberCache::Piece BlobRangeReader::decode_member(size_t i, std::vector<uint8_t> *bytes) const {
  const LzipMember &m = members_[i];
  bytes->resize(size_t(m.size));
  if (!blob_bytes(m.offset, bytes->data(), m.size, true)) return nullptr;
  auto content = std::make_shared<std::vector<uint8_t>>();
  // The decoder checks the member's CRC-32 and sizes at its end.
  if (!lzip_decode_whole(bytes->data(), m.size, m.data_size, content.get()) ||
      content->size() != m.data_size)
    return nullptr;
  return content;
}

// Leaves order_ alone, so it shares no check state with a read() on another thread. read_members
// makes up for it when it finds the member in the cache.
MemberCache::Piece BlobRangeReader::prefetch_member(uint64_t offset) {
  size_t i = member_index(offset);
  if (!cache_ || cache_->get({id_, i})) return nullptr;
  std::vector<uint8_t> bytes;
  MemberCache::Piece piece = decode_member(i, &bytes);
  if (piece) cache_->put({id_, i}, piece);
  return piece;
}

uint64_t BlobRangeReader::in_order() const {
  return order_->content_pos == UINT64_MAX ? size_ : order_->content_pos;
}

int BlobRangeReader::read_members(uint64_t offset, uint8_t *out, size_t n) {
  size_t i = member_index(offset);
  std::vector<uint8_t> bytes;
  while (n > 0) {
    const LzipMember &m = members_[i];
    MemberCache::Piece piece = cache_ ? cache_->get({id_, i}) : nullptr;
    if (!piece) {
      piece = decode_member(i, &bytes);
      if (!piece) return BLOB_READ_FAILED;  // this member alone
      // The stored bytes are at hand only right after decoding, so they are fed now. A failed
      // member returns without fail(), which leaves the other members readable.
      order_->blob(m.offset, bytes.data(), m.size);
      if (cache_) cache_->put({id_, i}, piece);
    } else if (starts_[i] == order_->content_pos && m.offset == order_->blob_pos) {
      // Decoded before out of order: its stored bytes are read again for the CRC-16.
      bytes.resize(size_t(m.size));
      if (!blob_bytes(m.offset, bytes.data(), m.size, true))
        return BLOB_READ_FAILED;  // this member alone
      order_->blob_reg(m.offset, crc16_update(0, bytes.data(), bytes.size()), m.size);
    }
    // The whole member is fed even if the read wants a part of it: 10 bytes from a first member of
    // 100 move content_pos to 100. Later reads of the same member are then ignored by the check.
    order_->content(starts_[i], piece->data(), piece->size());
    uint64_t in = offset - starts_[i];
    // With a member at 100 of 150 bytes, offset 200 and n 200: in is 100 and take 50, and the next
    // round starts at byte 0 of the following member.
    size_t take = size_t(std::min<uint64_t>(n, m.data_size - in));
    std::memcpy(out, piece->data() + in, take);
    out += take;
    offset += take;
    n -= take;
    i++;
  }
  return BLOB_READ_OK;
}

int BlobRangeReader::read_stream(uint64_t offset, uint8_t *out, size_t n) {
  Cursor *c = cursor_.get();
  // Behind the window: what was kept as it was decoded, else the decoder from the start.
  if (c && offset < c->win_start && keeper_.fetch && offset + n <= kept_ &&
      keeper_.fetch(offset, out, n))
    return BLOB_READ_OK;
  if (!c || offset < c->win_start) {
    if (c) restarts_++;
    cursor_ = std::make_unique<Cursor>();
    c = cursor_.get();
    // The sink holds the raw cursor pointer, which stays valid because the cursor owns the decoder
    // that calls it.
    c->dec = std::make_unique<LzipStreamDecoder>(size_, [this, c](const uint8_t *p, size_t len) {
      uint64_t at = c->pos, end = at + len;
      // The overlap of this output with the wanted range. Output [100, 150) against wanted [120,
      // 200) copies 30 bytes, from p + 20 to the start of want_out.
      uint64_t lo = std::max(at, c->want_at), hi = std::min(end, c->want_at + c->want_n);
      if (lo < hi) std::memcpy(c->want_out + (lo - c->want_at), p + (lo - at), size_t(hi - lo));
      order_->content(at, p, len);
      // A decoder begun again keeps on where the kept content ends.
      if (keeping_ && keeper_.keep && at <= kept_ && kept_ < end) {
        // With kept_ 1000 and output [900, 1100), the first 100 bytes are skipped and 100 kept, so
        // the kept content stays one unbroken run from 0.
        size_t skip = size_t(kept_ - at);
        if (keeper_.keep(kept_, p + skip, len - skip))
          kept_ = end;
        else
          keeping_ = false;
      }
      c->window.insert(c->window.end(), p, p + len);
      c->pos = end;
      // Trimmed only past twice window_, so that the move of the remaining bytes is not paid on
      // each output. win_start advances by the same amount to keep naming the first byte held.
      if (c->window.size() > 2 * window_) {  // keep the last window_ bytes
        size_t drop = c->window.size() - size_t(window_);
        c->window.erase(c->window.begin(), c->window.begin() + long(drop));
        c->win_start += drop;
      }
      return true;
    });
  }
  // What the window already holds, then what the decoder produces next.
  if (offset < c->pos) {
    // The sink sees only new output, from c->pos on, so bytes decoded earlier must come from the
    // window. An offset beyond c->pos needs nothing here: the gap is decoded and passed over.
    size_t have = size_t(std::min<uint64_t>(n, c->pos - offset));
    std::memcpy(out, c->window.data() + (offset - c->win_start), have);
  }
  c->want_out = out;
  c->want_at = offset;
  c->want_n = n;
  // A whole number of chunks, so each fetch starts on a chunk boundary and no codeword is decoded
  // twice: k_ 1000 gives 65000 bytes. A chunk above 64 KiB is taken singly.
  const uint64_t piece = code_ ? k_ * std::max<uint64_t>(1, (64 << 10) / k_) : 64 << 10;
  std::vector<uint8_t> bytes;
  while (c->pos < offset + n) {
    if (c->blob_pos == blob_.blob_size) {
      // With all input fed, finish() may still bring out the last content; if the range is short
      // even then, the stream holds less than content_size claims.
      if (!c->finished && !c->dec->finish()) return fail(BLOB_READ_FAILED);
      c->finished = true;
      if (c->pos < offset + n) return fail(BLOB_READ_FAILED);
      break;
    }
    uint64_t take = std::min(piece, blob_.blob_size - c->blob_pos);
    bytes.resize(size_t(take));
    if (!blob_bytes(c->blob_pos, bytes.data(), take, true)) return fail(BLOB_READ_FAILED);
    order_->blob(c->blob_pos, bytes.data(), take);
    c->blob_pos += take;
    if (!c->dec->feed(bytes.data(), take)) return fail(BLOB_READ_FAILED);
  }
  // `out` belongs to the caller and this read is filled, so output from the feeding below must not
  // be written to it.
  c->want_out = nullptr;
  c->want_n = 0;
  // The end of the content: the stream must end with it (the last CRC-32 and trailer).
  if (c->pos == size_ && !c->finished) {
    while (c->blob_pos < blob_.blob_size) {
      uint64_t take = std::min(piece, blob_.blob_size - c->blob_pos);
      bytes.resize(size_t(take));
      if (!blob_bytes(c->blob_pos, bytes.data(), take, true)) return fail(BLOB_READ_FAILED);
      order_->blob(c->blob_pos, bytes.data(), take);
      c->blob_pos += take;
      if (!c->dec->feed(bytes.data(), take)) return fail(BLOB_READ_FAILED);
    }
    // Also catches a stream that goes on past the claimed size, which the tail fed above would
    // have produced.
    if (!c->dec->finish() || c->pos != size_) return fail(BLOB_READ_FAILED);
    c->finished = true;
  }
  return BLOB_READ_OK;
}

uint64_t blob_member_size(const StoredBlob &blob, StoredSource source, uint64_t content_size) {
  BlobRangeReader reader(blob, std::move(source), content_size, 0, nullptr);
  return reader.kind() == BlobRangeReader::kMembers ? reader.member_size() : 0;
}

int BlobRangeReader::read_stored(uint64_t offset, uint8_t *out, size_t n) {
  // Content and blob are the same bytes here, so one offset serves both checks. They reach a
  // verdict only if the reads follow on from 0 without a gap.
  if (!blob_bytes(offset, out, n, true)) return fail(BLOB_READ_FAILED);
  order_->content(offset, out, n);
  order_->blob(offset, out, n);
  return BLOB_READ_OK;
}
