// Packing an entry's content whole or slice by slice, for tavix -c and the mount's commit.
#include "codec/entry_pack.h"

#include <algorithm>
#include <cstring>

void set_packed_fields(EntryInfo *info, const BlobResult &r) {
  info->level = uint8_t(r.level_used);
  uint16_t code_id = r.stored.code ? r.stored.code->id : 0;
  info->code_id_lo = uint8_t(code_id & 0xFF);
  info->code_id_hi = uint8_t(code_id >> 8);
  if (r.stored.code) info->flags |= ENTRY_FLAG_ECC;
  std::memcpy(info->digest, r.digest, 32);
  info->blob_crc16 = r.stored.crc16;
  info->original_size = r.content_size;
  info->stored_size = r.stored.stored_size;
  info->blob_size = r.stored.blob_size;
}

BlobParams entry_blob_params(int level, uint64_t content_size, uint64_t member_size) {
  if (level == 0) return blob_params_for_level(0);
  return blob_params_sized(level, content_size, member_size);
}

bool pack_whole(const uint8_t *content, uint64_t len, int level, const EccPolicy &policy,
                LzMemberEncoder *encoder, std::vector<uint8_t> *stored, BlobResult *result,
                uint64_t member_size) {
  BlobParams params = entry_blob_params(level, len, member_size);
  for (int attempt = 0; attempt < 2; attempt++) {
    stored->clear();
    BlobWriter w(
        params, policy,
        [stored](const uint8_t *d, uint64_t n) {
          stored->insert(stored->end(), d, d + n);
          return true;
        },
        encoder);
    if (w.write(content, len) != 0) return false;
    int rc = w.finish(result);
    if (rc == 0) return true;
    if (rc < 0) return false;
    params = blob_params_for_level(0);  // not shorter compressed
  }
  return false;
}

uint64_t entry_slice_size(int level, const EccPolicy &policy, uint64_t member_size) {
  if (level != 0) return member_size;
  const BchCode *code = code_for_long_blob(policy);
  if (!code) return BLOB_MEMBER_SIZE;
  return BLOB_MEMBER_SIZE / bch_data_bytes(code) * bch_data_bytes(code);
}

int pack_entry_slice(const uint8_t *content, uint64_t len, int level, uint64_t entry_size,
                     const EccPolicy &policy, LzMemberEncoder *encoder, PackedSlice *out,
                     uint64_t member_size, uint64_t offset) {
  if (out->raw) {
    // The codewords that lie wholly inside the slice are made here, as at level 0; those across
    // its ends where it is written. None when they cannot be made: the writer makes them all.
    const BchCode *code = code_for_long_blob(policy);
    if (!code) return 0;
    const uint64_t k = bch_data_bytes(code);
    const uint64_t head = std::min<uint64_t>((k - offset % k) % k, len);
    const uint64_t whole = (len - head) / k * k;
    if (whole == 0 || encode_codewords(code, content + head, whole, &out->member) != 0) {
      out->member.clear();
      return 0;
    }
    out->raw_head = head;
    out->raw_whole = whole;
    out->whole_reg = crc16_update(0, content + head, size_t(whole));
    return 0;
  }
  if (level != 0)
    return compress_member_of(entry_blob_params(level, entry_size, member_size), content, len,
                              encoder, &out->member);
  // Stored as it is: the slice starts on a codeword boundary, so its parity is made here, and
  // the CRC-16 of its whole codewords too (rather than on the writing thread, which also
  // hashes and writes).
  const BchCode *code = code_for_long_blob(policy);
  if (!code) return 0;
  if (encode_codewords(code, content, len, &out->member) != 0) return -1;
  out->whole_reg =
      crc16_update(0, content, size_t(len / bch_data_bytes(code) * bch_data_bytes(code)));
  return 0;
}

int write_entry_slice(BlobWriter *blob, int level, const EccPolicy &policy, const uint8_t *content,
                      uint64_t len, const PackedSlice &packed) {
  if (packed.raw) {
    if (packed.member.empty()) return blob->write(content, len);
    const uint64_t head = packed.raw_head, whole = packed.raw_whole;
    int rc = blob->write(content, head);
    if (rc == 0)
      rc = blob->write_encoded(content + head, whole, code_for_long_blob(policy),
                               packed.member.data(), packed.member.size(), packed.whole_reg);
    if (rc == 0) rc = blob->write(content + head + whole, len - head - whole);
    return rc;
  }
  if (level != 0)
    return blob->write_member(content, len, packed.member.data(), packed.member.size());
  if (packed.member.empty()) return blob->write(content, len);
  return blob->write_encoded(content, len, code_for_long_blob(policy), packed.member.data(),
                             packed.member.size(), packed.whole_reg);
}
