// Partial recovery of a damaged entry: codeword by codeword, then member by member.
#include "codec/partial.h"

#include <algorithm>
#include <cstring>

#include "archive/le.h"
#include "codec/compress.h"
#include "ecc/code_table.h"
#include "ecc/decoder.h"

namespace {

constexpr uint8_t kMagic[5] = {'L', 'Z', 'I', 'P', 1};
constexpr uint64_t kTrailer = 20;

void add_lost(std::vector<ContentRange> *lost, uint64_t offset, uint64_t size) {
  if (size == 0) return;
  if (!lost->empty() && lost->back().offset + lost->back().size == offset)
    lost->back().size += size;
  else
    lost->push_back({offset, size});
}

// The blob with every codeword decoded that can be; the blob ranges of the others.
void recover_blob(const uint8_t *stored, uint64_t stored_len, const BchCode *code,
                  uint64_t blob_size, std::vector<uint8_t> *blob, std::vector<ContentRange> *bad,
                  PartialContent *out) {
  blob->assign(blob_size, 0);
  if (!code) {
    uint64_t have = std::min(stored_len, blob_size);
    if (have) std::memcpy(blob->data(), stored, have);  // an empty blob may have no buffer
    add_lost(bad, have, blob_size - have);
    return;
  }
  const uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
  for (uint64_t at = 0, in = 0; at < blob_size; at += k, in += k + L) {
    uint64_t len = std::min(k, blob_size - at);
    out->codewords++;
    bool ok = in + len + L <= stored_len &&
              bch_decode_codeword(stored + in, len + L, len, code, blob->data() + at, nullptr) == 0;
    if (ok) continue;
    out->codewords_failed++;
    if (in < stored_len)
      std::memcpy(blob->data() + at, stored + in, std::min(len, stored_len - in));
    add_lost(bad, at, len);
  }
}

bool overlaps(const std::vector<ContentRange> &bad, uint64_t from, uint64_t to) {
  for (const ContentRange &r : bad)
    if (r.offset < to && from < r.offset + r.size) return true;
  return false;
}

}  // namespace

uint64_t PartialContent::good_bytes() const {
  uint64_t lost_bytes = 0;
  for (const ContentRange &r : lost) lost_bytes += r.size;
  return content.size() > lost_bytes ? content.size() - lost_bytes : 0;
}

int partial_content(const uint8_t *stored, uint64_t stored_len, bool compressed, bool ecc,
                    uint16_t code_id, uint64_t blob_size, uint64_t original_size,
                    PartialContent *out) {
  *out = PartialContent();
  const BchCode *code = nullptr;
  if (ecc && !(code = bch_code_by_id(code_id))) return -1;
  // A header that claims a blob larger than what is stored is not believed (nor allocated).
  if (blob_size > stored_len) return -1;
  std::vector<uint8_t> blob;
  std::vector<ContentRange> bad;
  recover_blob(stored, stored_len, code, blob_size, &blob, &bad, out);
  if (!compressed) {
    blob.resize(original_size, 0);
    out->content = std::move(blob);
    for (const ContentRange &r : bad)
      if (r.offset < original_size)
        add_lost(&out->lost, r.offset, std::min(r.size, original_size - r.offset));
    if (blob_size < original_size) add_lost(&out->lost, blob_size, original_size - blob_size);
    return 0;
  }
  // Members begin at their header; each runs to the next one (or the end of the blob).
  std::vector<uint64_t> starts;
  for (uint64_t at = 0; at + sizeof kMagic <= blob.size(); at++) {
    const uint8_t *p =
        static_cast<const uint8_t *>(std::memchr(blob.data() + at, 'L', blob.size() - at));
    if (!p) break;
    at = uint64_t(p - blob.data());
    if (at + sizeof kMagic <= blob.size() && std::memcmp(p, kMagic, sizeof kMagic) == 0)
      starts.push_back(at);
  }
  if (starts.empty() || starts[0] != 0) out->shifted = true;  // what came before is lost
  std::vector<uint8_t> &content = out->content;
  for (size_t i = 0; i < starts.size(); i++) {
    uint64_t from = starts[i], to = i + 1 < starts.size() ? starts[i + 1] : blob.size();
    out->members++;
    std::vector<uint8_t> piece;
    uint64_t piece_len = 0;
    uint64_t room = original_size > content.size() ? original_size - content.size() : 0;
    // A member over a failed codeword may still decode: its CRC-32 proves it.
    if (decompress_blob(blob.data() + from, to - from, &piece, &piece_len, room) == 0) {
      content.insert(content.end(), piece.begin(), piece.begin() + std::ptrdiff_t(piece_len));
      continue;
    }
    out->members_failed++;
    // The trailer tells the member's content size when its member size fits the region.
    uint64_t data_size = 0;
    bool sized = to - from >= kTrailer && !overlaps(bad, to - kTrailer, to) &&
                 load_le64(blob.data() + to - 8) == to - from &&
                 (data_size = load_le64(blob.data() + to - 16)) <= room;
    if (!sized) {
      out->shifted = true;
      continue;
    }
    add_lost(&out->lost, content.size(), data_size);
    content.resize(content.size() + data_size, 0);
  }
  if (!out->shifted && content.size() < original_size) {
    add_lost(&out->lost, content.size(), original_size - content.size());
    content.resize(original_size, 0);
  }
  return 0;
}
