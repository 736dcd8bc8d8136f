// The repair planner: each entry's fate under --repair, decided from its own checks.
#include "codec/repair_plan.h"

#include <cerrno>
#include <cstring>

#include "archive/entry_reader.h"
#include "codec/blob_range.h"
#include "codec/blob_reader.h"
#include "codec/blob_writer.h"
#include "codec/compress.h"
#include "codec/repair.h"
#include "codec/unpack.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"

namespace {

// Lets read_blob decode and check an entry too large to hold without keeping its content. A
// restart has nothing to undo here, so it succeeds like every write.
class DiscardSink : public ContentSink {
 public:
  bool write(const uint8_t *, size_t) override { return true; }
  bool restart() override { return true; }
};

// What cannot be repaired: kept as stored, or dropped when asked.
void not_repaired(const RepairPlanOptions &o, RepairReason reason, RepairPlan *p) {
  // Replaces a kRewriteHeader set earlier, but leaves header_restored and path_restored alone, so
  // new_header() still tells that a kept entry needs its header afresh.
  p->fate = o.drop_damaged ? RepairFate::kDrop : RepairFate::kKeepDamaged;
  p->reason = reason;
}

}  // namespace

bool restore_stored_form(const std::vector<uint8_t> &stored, const EntryInfo &info,
                         const uint8_t *content, uint64_t content_len, std::vector<uint8_t> *out) {
  const BchCode *code = bch_code_by_id(info.code_id());
  if (!code || bch_stored_size(info.blob_size, code) != info.stored_size) return false;
  // Every way of rebuilding the blob must pass this one test. The size and CRC-16 come first
  // because they are cheap, and a mismatch there spares the unpacking and the digest.
  auto fits = [&](const std::vector<uint8_t> &blob) {
    std::vector<uint8_t> check;
    uint64_t len = 0;
    return blob.size() == info.blob_size &&
           crc16_buf(blob.data(), blob.size()) == info.blob_crc16 &&
           verify_content(blob.data(), blob.size(), info.level != 0, info.digest, &check, &len,
                          info.original_size) &&
           len == content_len;
  };
  std::vector<uint8_t> blob(size_t(info.blob_size));
  int corrected = 0;
  // A decoding that succeeds can still be a wrong codeword, so its success alone is not enough and
  // fits() decides.
  bool found = bch_decode_blob(stored.data(), stored.size(), info.blob_size, code, blob.data(),
                               &corrected) == 0 &&
               fits(blob);
  if (!found && info.level == 0) {
    blob.assign(content, content + content_len);
    found = fits(blob);
  }
  if (!found && info.level != 0) {
    // As tavix -c compresses (members of the size the trailers tell, else the default, with
    // the dictionary they need), then as one whole-buffer member (archives of earlier versions
    // and of the mount's whole-file packing).
    StoredSource source = [&stored](uint64_t at, uint8_t *p, size_t n) {
      // The second test subtracts rather than computing at + n, which could wrap. With 100 stored
      // bytes, at = 90 and n = 20, 20 > 10 refuses the read; the first test keeps the subtraction
      // from going below zero.
      if (at > stored.size() || n > stored.size() - at) return false;
      std::memcpy(p, stored.data() + at, n);
      return true;
    };
    uint64_t member = blob_member_size(stored_blob_of(info), source, content_len);
    BlobParams params =
        blob_params_sized(info.level, content_len, member ? member : BLOB_MEMBER_SIZE);
    // The writer gets a default policy because the parity is added only at the end, by
    // bch_encode_blob, and fits() compares against the bare blob's size.
    EccPolicy none;
    std::vector<uint8_t> members;
    BlobWriter writer(params, none, [&](const uint8_t *p, uint64_t n) {
      members.insert(members.end(), p, p + n);
      return true;
    });
    BlobResult res;
    found = writer.write(content, content_len) == 0 && writer.finish(&res) == 0 && fits(members);
    if (found) {
      blob.swap(members);
    } else {
      uint64_t len = 0;
      // The buffer is cut to the length reported before fits() runs, since fits() goes by
      // blob.size(); the comma operator fixes that order.
      found = compress_blob(content, content_len, info.level, &blob, &len) == 0 &&
              (blob.resize(size_t(len)), fits(blob));
    }
  }
  if (!found) return false;
  // Sized beforehand because the encoder writes through a bare pointer. The contents of `out`
  // count only when this returns true.
  out->assign(size_t(info.stored_size), 0);
  return bch_encode_blob(blob.data(), blob.size(), code, out->data()) == info.stored_size;
}

RepairPlan plan_entry_repair(int fd, const RepairEntryState &e, const RepairPlanOptions &o) {
  RepairPlan p;
  const EntryInfo &info = *e.info;
  if (e.path_status == PathCheckStatus::Failed) {
    not_repaired(o, RepairReason::kPathFails, &p);
    return p;
  }
  p.header_restored = e.header_bits > 0;
  p.path_restored = e.path_status == PathCheckStatus::Repaired;
  // A provisional fate: the returns for directories and intact entries keep it, while damage or a
  // failed read further down overwrites it.
  if (p.new_header()) p.fate = RepairFate::kRewriteHeader;  // stored bytes copied unless restored
  if (info.flags & ENTRY_FLAG_DIR) return p;
  const bool ecc = (info.flags & ENTRY_FLAG_ECC) != 0;
  // The limit is inclusive: at the default of 268435456 bytes, an entry of exactly that size is
  // still loaded and can be restored.
  if (info.stored_size > o.max_rewritten) {
    // Too large to hold: copied when intact, else kept as it is (dropped only when its content
    // is lost and that was asked for: what its error correction repairs is never dropped).
    DiscardSink sink;
    BlobReadResult res;
    StoredSource source = [&](uint64_t at, uint8_t *out, size_t n) {
      if (at > info.stored_size || n > info.stored_size - at) return false;
      return read_stored_into(fd, e.blob_offset + int64_t(at), n, out).ok();
    };
    int rc = read_blob(stored_blob_of(info), source, &sink, BlobReadOptions(), &res);
    // Intact here means only that the content came out whole; it may have needed correction, which
    // res.trace.source tells apart below.
    bool intact = rc == BLOB_READ_OK && res.content_len == info.original_size;
    if (rc == BLOB_READ_SOURCE_FAILED) {
      p.fate = RepairFate::kReadFailed;
      // EIO stands in when errno is 0, so a failed read never carries an error of 0.
      p.error = errno ? errno : EIO;
    } else if (!intact) {
      not_repaired(o, RepairReason::kTooLargeDamaged, &p);
    } else if (res.trace.source != UNPACK_INTACT) {
      p.fate = RepairFate::kKeepDamaged;
      p.reason = RepairReason::kTooLargeRepairable;
    }
    return p;
  }
  std::vector<uint8_t> stored, content;
  if (!read_stored(fd, e.blob_offset, info.stored_size, &stored).ok()) {
    p.fate = RepairFate::kReadFailed;
    p.error = errno ? errno : EIO;
    return p;
  }
  uint64_t len = 0;
  int bits = 0;
  UnpackTrace trace;
  int rc = unpack_blob_traced(stored.data(), stored.size(), info.level != 0, ecc, info.code_id(),
                              info.digest, info.blob_size, &content, &len, &bits, info.blob_crc16,
                              info.original_size, &trace);
  bool ok = rc == 0 && len == info.original_size;
  if (ok && trace.source == UNPACK_INTACT) return p;
  RepairOutcome deep;
  // A budget of 0 still runs deep repair; only a negative one skips it.
  if (!ok && ecc && o.deep_repair >= 0)
    ok = deep_repair_blob(stored.data(), stored.size(), info.level != 0, info.code_id(),
                          info.digest, info.blob_size, info.blob_crc16, info.original_size,
                          o.deep_repair, &content, &len, &deep) == 0 &&
         len == info.original_size;
  if (ok && ecc && restore_stored_form(stored, info, content.data(), len, &p.stored)) {
    p.fate = RepairFate::kRestore;
    // Both sides are whole stored forms, so no code is passed and flipped parity bits count along
    // with data bits.
    p.bits_corrected =
        stored_bit_errors(stored.data(), stored.size(), p.stored.data(), p.stored.size(), nullptr);
    return p;
  }
  // Here `ok` means the content was proven but no matching stored form came of it, and such an
  // entry is still dropped if drop_damaged is set.
  not_repaired(o, ok ? RepairReason::kNotRebuildable : RepairReason::kUnrecoverable, &p);
  return p;
}
