// Syndrome decoding of an entry header's CRC-32: one bit by table lookup, two bits by pairing
// each bit's syndrome with its partner's, bursts from a sorted table built on first use.
#include "archive/header_mend.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "archive/crc32.h"
#include "archive/le.h"
#include "archive/path_check.h"
#include "ecc/code_table.h"

namespace {

// Turns the difference between an entry header's computed and stored CRC-32 into the header bits
// whose flips explain it. The syndrome of every single-bit flip is computed once, and since
// syndromes combine by XOR, those values give the tables of pairs and bursts too. Mending and the
// one- and two-bit filter share these tables, while the plain twin recomputes the CRC for each
// trial. Mending looks only at the CRC, so a separate test then weighs the mended fields against
// each other and the path.
constexpr int kChecked = 76;  // bytes under the CRC; the CRC's own 32 bits follow
constexpr int kBits = ENTRY_HEADER_SIZE * 8;

void flip(uint8_t *h, int bit) { h[bit / 8] = uint8_t(h[bit / 8] ^ (1u << (bit % 8))); }

// What the header's CRC-32 and its stored value disagree by; 0 when it checks.
uint32_t syndrome_of(const uint8_t *h) { return crc32_buf(h, kChecked) ^ load_le32(h + kChecked); }

struct Burst {
  uint32_t syndrome;
  uint16_t start;
  uint8_t pattern;  // bit k: header bit start + k
  bool ambiguous;   // another burst has the same syndrome
};

// Immutable once built; the CRC being affine, a flip changes the syndrome by a fixed value.
struct Tables {
  uint32_t single[kBits];
  std::vector<std::pair<uint32_t, uint16_t>> singles;  // (syndrome, bit), sorted
  std::vector<Burst> bursts;                           // sorted by syndrome, one per syndrome

  Tables() {
    uint8_t e[kChecked] = {};
    const uint32_t zero = crc32_buf(e, kChecked);
    for (int j = 0; j < kBits; j++) {
      // Flipping the same bit again afterwards returns e to all zeros, so each syndrome belongs to
      // one lone bit. XOR with the CRC of the zero bytes removes the constant part.
      if (j < kChecked * 8) {
        flip(e, j);
        single[j] = crc32_buf(e, kChecked) ^ zero;
        flip(e, j);
      } else {
        // Bit 608 gives 1 and bit 639 gives 0x80000000, matching the little-endian load of the
        // stored CRC.
        single[j] = uint32_t(1) << (j - kChecked * 8);  // a flip in the stored CRC itself
      }
      singles.emplace_back(single[j], uint16_t(j));
    }
    std::sort(singles.begin(), singles.end());
    for (int start = 0; start < kBits; start++)
      for (unsigned p = 1; p < (1u << HEADER_MEND_BURST_BITS); p += 2) {
        // Odd patterns only, so a burst is listed once, from its lowest bit: 0b1110 at 4 is 0b111
        // at 5. The highest bit must lie in the header: p = 0x85 reaches start + 7, so start 632
        // fits and 633 does not.
        if (__builtin_popcount(p) < 3 || start + 31 - __builtin_clz(p) >= kBits) continue;
        uint32_t s = 0;
        for (int k = 0; k < HEADER_MEND_BURST_BITS; k++)
          if (p & (1u << k)) s ^= single[start + k];
        bursts.push_back(Burst{s, uint16_t(start), uint8_t(p), false});
      }
    std::sort(bursts.begin(), bursts.end(),
              [](const Burst &a, const Burst &b) { return a.syndrome < b.syndrome; });
    // Equal syndromes are adjacent after the sort. The first is kept and marked, so a lookup can
    // refuse it instead of picking one of several bursts.
    size_t kept = 0;
    for (size_t i = 0; i < bursts.size(); i++) {
      if (kept && bursts[kept - 1].syndrome == bursts[i].syndrome) {
        bursts[kept - 1].ambiguous = true;
        continue;
      }
      bursts[kept++] = bursts[i];
    }
    bursts.resize(kept);
  }

  // The bit whose flip has syndrome s, or -1.
  int bit_of(uint32_t s) const {
    // Bit 0 is the smallest second member, so the search lands on the first pair with syndrome s
    // if there is one.
    auto it = std::lower_bound(singles.begin(), singles.end(), std::make_pair(s, uint16_t(0)));
    return it != singles.end() && it->first == s ? int(it->second) : -1;
  }
};

const Tables &tables() {
  static const Tables t;
  return t;
}

int finish(const uint8_t *h, HeaderMend *out, const std::vector<int> &bits, bool burst) {
  std::memcpy(out->header, h, ENTRY_HEADER_SIZE);
  for (int b : bits) flip(out->header, b);
  out->bits = int(bits.size());
  out->burst = burst;
  return out->bits;
}

bool checks(const uint8_t *h) { return crc32_buf_plain(h, kChecked) == load_le32(h + kChecked); }

}  // namespace

HeaderSyndromeFilter::HeaderSyndromeFilter()
    : first_(size_t(1) << (23 - 6)), second_(size_t(1) << (24 - 6)) {
  const Tables &t = tables();
  // 640 single bits and 204,480 pairs make 205,120 entries.
  table_.reserve(size_t(kBits) * (kBits + 1) / 2);
  for (int j = 0; j < kBits; j++) {
    // A low half-word of 0 means no second bit, which is why pairs store k + 1: bits 3 and 10 end
    // in 0x0003000B.
    table_.push_back(uint64_t(t.single[j]) << 32 | uint64_t(j) << 16);
    for (int k = j + 1; k < kBits; k++)
      table_.push_back(uint64_t(t.single[j] ^ t.single[k]) << 32 | uint64_t(j) << 16 |
                       uint64_t(k + 1));
  }
  std::sort(table_.begin(), table_.end());
  for (uint64_t e : table_) {
    const uint32_t s = uint32_t(e >> 32);
    // The top 17 bits of s choose the word and the next 6 the bit in it; maybe() must split s the
    // same way.
    first_[s >> 15] |= uint64_t(1) << ((s >> 9) & 63);
    second_[hash(s) >> 6] |= uint64_t(1) << (hash(s) & 63);
  }
}

int HeaderSyndromeFilter::bits_of(uint32_t s, int bits[2]) const {
  // Up to four flipped bits stay apart, so at most one entry has a given syndrome.
  if (s == 0) return 0;
  // With its low 32 bits zero, the key sorts no later than any entry for s.
  auto it = std::lower_bound(table_.begin(), table_.end(), uint64_t(s) << 32);
  if (it == table_.end() || uint32_t(*it >> 32) != s) return 0;
  bits[0] = int((*it >> 16) & 0xFFFF);
  const int second = int(*it & 0xFFFF);
  if (second == 0) return 1;
  bits[1] = second - 1;
  return 2;
}

const HeaderSyndromeFilter &header_syndrome_filter() {
  static const HeaderSyndromeFilter f;
  return f;
}

int mend_entry_header(const uint8_t *h, HeaderMend *out) {
  *out = HeaderMend();
  const uint32_t s = syndrome_of(h);
  if (s == 0) return 0;
  const Tables &t = tables();
  if (int j = t.bit_of(s); j >= 0) return finish(h, out, {j}, false);
  int found = 0, fj = 0, fk = 0;
  for (int j = 0; j < kBits; j++) {
    // The partner of bit j must have the syndrome left once j's is removed. Requiring k > j counts
    // each pair once and also drops the -1 of a failed lookup.
    int k = t.bit_of(s ^ t.single[j]);
    if (k > j) found++, fj = j, fk = k;
  }
  if (found == 1) return finish(h, out, {fj, fk}, false);
  if (found > 1) return -1;
  // Reached only when no single bit or pair fits, so a burst never competes with a smaller
  // pattern.
  auto it = std::lower_bound(t.bursts.begin(), t.bursts.end(), s,
                             [](const Burst &b, uint32_t v) { return b.syndrome < v; });
  if (it == t.bursts.end() || it->syndrome != s || it->ambiguous) return -1;
  std::vector<int> bits;
  for (int k = 0; k < HEADER_MEND_BURST_BITS; k++)
    if (it->pattern & (1u << k)) bits.push_back(it->start + k);
  return finish(h, out, bits, true);
}

int mend_entry_header_plain(const uint8_t *h, HeaderMend *out) {
  *out = HeaderMend();
  if (checks(h)) return 0;
  // Trials run on this copy, and each undoes its flips before the next.
  uint8_t c[ENTRY_HEADER_SIZE];
  std::memcpy(c, h, sizeof c);
  std::vector<std::vector<int>> hits;
  for (int j = 0; j < kBits; j++) {
    flip(c, j);
    if (checks(c)) hits.push_back({j});
    flip(c, j);
  }
  // Wider patterns are tried only while nothing narrower has hit, the same precedence as in
  // mend_entry_header.
  if (hits.empty())
    for (int j = 0; j < kBits; j++) {
      flip(c, j);
      for (int k = j + 1; k < kBits; k++) {
        flip(c, k);
        if (checks(c)) hits.push_back({j, k});
        flip(c, k);
      }
      flip(c, j);
    }
  bool burst = false;
  if (hits.empty()) {
    burst = true;
    for (int start = 0; start < kBits; start++)
      for (unsigned p = 1; p < (1u << HEADER_MEND_BURST_BITS); p += 2) {
        if (__builtin_popcount(p) < 3) continue;
        std::vector<int> bits;
        for (int k = 0; k < HEADER_MEND_BURST_BITS; k++)
          if (p & (1u << k)) bits.push_back(start + k);
        if (bits.back() >= kBits) continue;
        for (int b : bits) flip(c, b);
        if (checks(c)) hits.push_back(bits);
        for (int b : bits) flip(c, b);
      }
  }
  if (hits.size() != 1) return -1;
  return finish(h, out, hits[0], burst);
}

bool mended_header_agrees(const uint8_t *h, const std::string &path, bool *path_checked) {
  *path_checked = false;
  if (load_le16(h) == 0 || load_le16(h) != path.size() || h[2] > 9) return false;
  const uint64_t original = load_le64(h + 6), stored = load_le64(h + 14), blob = load_le64(h + 22);
  if (h[4] & ENTRY_FLAG_ECC) {
    // The code id is split over two bytes, high part in h[5]: h[5] = 1 and h[3] = 2 give 258.
    const BchCode *code = bch_code_by_id(uint32_t(h[5]) * 256 + h[3]);
    if (!code || bch_stored_size(blob, code) != stored) return false;
  } else if (stored != blob) {
    return false;
  }
  if (h[2] == 0 && original != blob) return false;
  // A path that its check can repair counts as agreeing, but the repaired text is not handed back;
  // the caller still holds the path as read.
  switch (verify_entry_path(path, load_le32(h + 62)).status) {
    case PathCheckStatus::Failed:
      return false;
    case PathCheckStatus::Absent:
      return check_entry_path(path.data(), path.size()) == 0;
    default:
      *path_checked = true;
      return true;
  }
}
