// Streaming packing: SHA-256 and lzip members as the content arrives, then CRC-16, the code
// choice and BCH parity codeword by codeword into the caller's sink.
#include "codec/blob_writer.h"

#include <algorithm>
#include <cstring>

#include "codec/blob_reader.h"  // crc16_combine
#include "ecc/encoder.h"

namespace {
constexpr uint64_t kNeverShorter = 30;
}  // namespace

BlobParams blob_params_for_level(int level) {
  BlobParams p;
  p.level = level;
  p.lz = lz_params_for_level(level);
  p.member_size = 0;
  return p;
}

BlobParams blob_params_sized(int level, uint64_t content_size, uint64_t member_size) {
  BlobParams p = blob_params_for_level(level);
  p.member_size = member_size;
  uint64_t member = member_size && member_size < content_size ? member_size : content_size;
  p.lz.dictionary_size = lz_dictionary_for_size(member, p.lz.dictionary_size);
  return p;
}

StoredWriter::StoredWriter(const EccPolicy &policy, StoredSink sink)
    : policy_(policy), sink_(std::move(sink)) {
  if (policy_.code) {
    code_ = policy_.code;
    decided_ = true;
  } else if (policy_.strength > 0) {
    widest_ = ecc_widest_code(unsigned(policy_.strength), unsigned(policy_.max_m));
    if (!widest_) failed_ = true;
  } else {
    decided_ = true;
  }
}

namespace {
// Every BCH codeword of a stored blob is made here: the codewords of `len` bytes that start on
// a codeword boundary (one encoder for the run, not one per codeword), into `out`, which has
// room for bch_stored_size(len, code) bytes. 0, or -1 when memory runs out.
int encode_run(const BchCode *code, const uint8_t *data, uint64_t len, uint8_t *out) {
  return bch_encode_blob(data, len, code, out) == bch_stored_size(len, code) ? 0 : -1;
}
}  // namespace

int encode_codewords(const BchCode *code, const uint8_t *blob, uint64_t len,
                     std::vector<uint8_t> *out) {
  out->clear();
  if (len == 0) return 0;
  out->resize(bch_stored_size(len, code));
  return encode_run(code, blob, len, out->data());
}

const BchCode *code_for_long_blob(const EccPolicy &policy) {
  if (policy.code) return policy.code;
  if (policy.strength <= 0) return nullptr;
  return ecc_widest_code(unsigned(policy.strength), unsigned(policy.max_m));
}

// Stores the codewords of `len` bytes from a codeword boundary (the last one may be short).
int StoredWriter::encode_and_emit(const uint8_t *data, uint64_t len) {
  codeword_.resize(bch_stored_size(len, code_));
  if (encode_run(code_, data, len, codeword_.data()) != 0) return -1;
  if (!sink_(codeword_.data(), codeword_.size())) return -1;
  stored_size_ += codeword_.size();
  return 0;
}

int StoredWriter::write_encoded(const uint8_t *blob, uint64_t len, const BchCode *code,
                                const uint8_t *stored, uint64_t stored_len) {
  return write_encoded_with(blob, len, code, stored, stored_len, nullptr);
}

int StoredWriter::write_encoded(const uint8_t *blob, uint64_t len, const BchCode *code,
                                const uint8_t *stored, uint64_t stored_len, uint16_t whole_reg) {
  return write_encoded_with(blob, len, code, stored, stored_len, &whole_reg);
}

int StoredWriter::write_encoded_with(const uint8_t *blob, uint64_t len, const BchCode *code,
                                     const uint8_t *stored, uint64_t stored_len,
                                     const uint16_t *whole_reg) {
  if (failed_) return -1;
  if (len == 0) return 0;
  if (!code) return write(blob, len);
  // Past one codeword of the m = 22 code the choice is that code, as write() would find.
  if (!decided_ && widest_ && blob_size_ + len > bch_data_bytes(widest_)) {
    code_ = widest_;
    decided_ = true;
  }
  if (!decided_ || code_ != code || !pending_.empty()) return write(blob, len);
  // The whole codewords are taken as made; a short last one is dropped and its bytes held,
  // since more of the blob may follow them.
  uint64_t k = bch_data_bytes(code_);
  uint64_t whole = len / k;
  uint64_t take = whole * bch_codeword_size(k, code_);
  if (take > stored_len) return failed_ = true, -1;
  crc_ =
      whole_reg ? crc16_combine(crc_, *whole_reg, whole * k) : crc16_update(crc_, blob, whole * k);
  blob_size_ += whole * k;
  if (take && !sink_(stored, take)) return failed_ = true, -1;
  stored_size_ += take;
  return write(blob + whole * k, len - whole * k);
}

// Stores the held bytes whose codewords are complete; with `final` the rest as well.
int StoredWriter::emit_chunks(bool final) {
  if (!code_) {
    if (!pending_.empty() && !sink_(pending_.data(), pending_.size())) return -1;
    stored_size_ += pending_.size();
    pending_.clear();
    return 0;
  }
  uint64_t k = bch_data_bytes(code_);
  uint64_t pos = pending_.size() / k * k;
  if (pos && encode_and_emit(pending_.data(), pos) != 0) return -1;
  if (final && (pos < pending_.size() || blob_size_ == 0)) {
    if (encode_and_emit(pending_.data() + pos, pending_.size() - pos) != 0) return -1;
    pos = pending_.size();
  }
  pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pos));
  return 0;
}

int StoredWriter::write(const uint8_t *blob, uint64_t len) {
  if (failed_) return -1;
  if (len == 0) return 0;
  crc_ = crc16_update(crc_, blob, len);
  blob_size_ += len;
  if (decided_ && !code_) {
    // No parity: nothing to hold.
    if (!sink_(blob, len)) return failed_ = true, -1;
    stored_size_ += len;
    return 0;
  }
  if (decided_ && pending_.empty()) {
    // Whole codewords straight from the caller's bytes; only the tail is held.
    uint64_t whole = len / bch_data_bytes(code_) * bch_data_bytes(code_);
    if (whole && encode_and_emit(blob, whole) != 0) return failed_ = true, -1;
    pending_.assign(blob + whole, blob + len);
    return 0;
  }
  pending_.insert(pending_.end(), blob, blob + len);
  if (!decided_ && blob_size_ > bch_data_bytes(widest_)) {
    code_ = widest_;
    decided_ = true;
  }
  if (decided_ && emit_chunks(false) != 0) return failed_ = true, -1;
  return 0;
}

int StoredWriter::finish(StoredResult *out) {
  if (failed_) return -1;
  if (!decided_) {
    code_ = ecc_policy_code(policy_, blob_size_);
    if (!code_) return failed_ = true, -1;
    decided_ = true;
  }
  if (emit_chunks(true) != 0) return failed_ = true, -1;
  out->blob_size = blob_size_;
  out->stored_size = stored_size_;
  out->code = code_;
  out->crc16 = crc_;
  return 0;
}

int compress_member_of(const BlobParams &params, const uint8_t *content, uint64_t len,
                       LzMemberEncoder *encoder, std::vector<uint8_t> *out) {
  out->clear();
  return encoder->compress_member(content, len, params.lz, out);
}

bool head_compresses(const BlobParams &params, const uint8_t *head, uint64_t len,
                     LzMemberEncoder *encoder) {
  len = std::min(len, kCompressProbeBytes);
  std::vector<uint8_t> member;
  if (len == 0 || compress_member_of(params, head, len, encoder, &member) != 0) return true;
  return member.size() * 100 < len * 97;
}

BlobWriter::BlobWriter(const BlobParams &params, const EccPolicy &policy, StoredSink sink,
                       LzMemberEncoder *encoder)
    : params_(params),
      stored_(policy, std::move(sink)),
      encoder_(encoder ? encoder : &own_encoder_) {
  sha256_init(&sha_);
}

int BlobWriter::flush_member() {
  if (compress_member_of(params_, member_in_.data(), member_in_.size(), encoder_, &member_out_) !=
      0)
    return -1;
  members_++;
  member_in_.clear();
  return stored_.write(member_out_.data(), member_out_.size());
}

int BlobWriter::write(const uint8_t *content, uint64_t len) {
  if (failed_) return -1;
  if (len == 0) return 0;
  sha256_update(&sha_, content, size_t(len));
  content_size_ += len;
  if (params_.level == 0) {
    if (stored_.write(content, len) != 0) return failed_ = true, -1;
    return 0;
  }
  while (len > 0) {
    uint64_t room = params_.member_size ? params_.member_size - member_in_.size() : len;
    uint64_t n = len < room ? len : room;
    member_in_.insert(member_in_.end(), content, content + n);
    content += n;
    len -= n;
    if (params_.member_size && member_in_.size() == params_.member_size && flush_member() != 0)
      return failed_ = true, -1;
  }
  return 0;
}

int BlobWriter::write_member(const uint8_t *content, uint64_t len, const uint8_t *member,
                             uint64_t member_len) {
  if (failed_ || !member_in_.empty() || params_.level == 0) return failed_ = true, -1;
  sha256_update(&sha_, content, size_t(len));
  content_size_ += len;
  members_++;
  if (stored_.write(member, member_len) != 0) return failed_ = true, -1;
  return 0;
}

int BlobWriter::write_encoded(const uint8_t *content, uint64_t len, const BchCode *code,
                              const uint8_t *stored, uint64_t stored_len) {
  return write_encoded_with(content, len, code, stored, stored_len, nullptr);
}

int BlobWriter::write_encoded(const uint8_t *content, uint64_t len, const BchCode *code,
                              const uint8_t *stored, uint64_t stored_len, uint16_t whole_reg) {
  return write_encoded_with(content, len, code, stored, stored_len, &whole_reg);
}

int BlobWriter::write_encoded_with(const uint8_t *content, uint64_t len, const BchCode *code,
                                   const uint8_t *stored, uint64_t stored_len,
                                   const uint16_t *whole_reg) {
  if (failed_ || params_.level != 0) return failed_ = true, -1;
  sha256_update(&sha_, content, size_t(len));
  content_size_ += len;
  int rc = whole_reg ? stored_.write_encoded(content, len, code, stored, stored_len, *whole_reg)
                     : stored_.write_encoded(content, len, code, stored, stored_len);
  if (rc != 0) return failed_ = true, -1;
  return 0;
}

int BlobWriter::finish(BlobResult *out, bool raw_if_longer) {
  if (failed_) return -1;
  // No lzip member is shorter than its 6-byte header, 20-byte trailer and the 4 bytes at least
  // that the range coder's flush leaves: content that short is stored raw without a try.
  if (raw_if_longer && params_.level != 0 && members_ == 0 && content_size_ <= kNeverShorter)
    return 1;
  // The last (or only) member; empty content still makes one member.
  if (params_.level != 0 && (!member_in_.empty() || members_ == 0) && flush_member() != 0)
    return failed_ = true, -1;
  // Decided before the held tail is stored: a short blob never reaches the sink at all.
  if (raw_if_longer && params_.level != 0 && stored_.blob_size() >= content_size_) return 1;
  StoredResult stored;
  if (stored_.finish(&stored) != 0) return failed_ = true, -1;
  out->content_size = content_size_;
  out->stored = stored;
  out->level_used = params_.level;
  sha256_final(&sha_, out->digest);
  return 0;
}
