// The recovery layout's planning and the packet stream's encoding and parsing.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "archive/crc32.h"
#include "archive/le.h"
#include "integrity/sha256.h"
#include "recovery/recovery.h"
#include "recovery_internal.h"

namespace {

// Rounds up without forming a + b - 1, which could overflow: div_up(9, 4) is 8 / 4 + 1 = 3. Zero
// is taken apart because a - 1 would wrap, and b must not be zero.
uint64_t div_up(uint64_t a, uint64_t b) { return a == 0 ? 0 : (a - 1) / b + 1; }

}  // namespace

// Starts from the fewest stripes that could hold data and parity together, then adds stripes until
// the rounded shares fit one codeword. *layout is written on success alone, so a refused plan
// leaves the caller's value as it was.
bool plan_recovery(uint64_t offset, uint64_t length, double percent, uint32_t block_size,
                   RecoveryLayout *layout) {
  // Put as a negation so that a NaN percentage, for which both comparisons are false, is refused
  // too.
  if (!(percent > 0 && percent <= 100) || block_size == 0) return false;
  RecoveryLayout l;
  l.block_size = block_size;
  l.offset = offset;
  l.length = length;
  uint64_t n = l.blocks();
  // At least one parity block is planned, even for an empty range or a tiny percentage.
  uint64_t want = std::max<uint64_t>(1, uint64_t(std::ceil(double(n) * percent / 100.0)));
  // The fewest stripes keep each codeword long, which spreads scattered damage best; the
  // parity is shared out so that stripes differ by one block at most.
  uint64_t s = std::max<uint64_t>(1, div_up(n + want, kRecoveryMaxCodeword));
  // Data and parity are rounded up separately, so their sum can pass the limit although n + want
  // fitted. Were the limit 10, n = 11 and want = 9 would start at s = 2 with 6 + 5 = 11, and s = 3
  // gives 4 + 3 = 7.
  while (std::max<uint64_t>(1, div_up(n, s)) + div_up(std::max(want, s), s) > kRecoveryMaxCodeword)
    s++;
  // The stripe count is kept in 32 bits, so it must be checked before the narrowing below.
  if (s > UINT32_MAX) return false;
  l.stripes = uint32_t(s);
  // Raised to s where the percentage asks for less, so that no stripe is left without a parity
  // block.
  l.parity = std::max(want, s);
  l.data_per_stripe = uint32_t(std::max<uint64_t>(1, div_up(n, s)));
  // This is the largest share of a stripe. With 10 parity blocks over 4 stripes it is 3, and some
  // stripes hold 2; layout_valid accepts just such totals.
  l.parity_per_stripe = uint32_t(div_up(l.parity, s));
  *layout = l;
  return true;
}

// Here the block size is fixed and the cost of one codeword sets how many codewords there are,
// where plan_recovery is led by the codeword's length.
bool plan_recovery_wide(uint64_t offset, uint64_t length, double percent, RecoveryLayout *layout) {
  if (!(percent > 0 && percent <= 100)) return false;
  RecoveryLayout l;
  l.code = RecoveryCode::Wide;
  l.block_size = kRecoveryBlockSize;
  l.offset = offset;
  l.length = length;
  // An empty range is planned as one block, which keeps the divisions below and the resulting
  // shares above zero.
  const uint64_t n = std::max<uint64_t>(1, l.blocks());
  // The data blocks of one codeword the cost allows: kRecoveryWideMaxData, fewer where its
  // parity would pass kRecoveryWideMaxParity. Beyond them the blocks are interleaved over
  // several codewords, each with an equal share of the parity, so a run of damage of the
  // parity's length falls on every codeword alike.
  const uint64_t most = std::min<uint64_t>(
      kRecoveryWideMaxData,
      std::max<uint64_t>(1, uint64_t(std::floor(kRecoveryWideMaxParity * 100.0 / percent))));
  const uint64_t s = div_up(n, most);
  if (s > UINT32_MAX) return false;
  // The small subtraction absorbs floating-point error: a product that comes out as
  // 3.0000000000000004 asks for 3 blocks and not 4.
  const uint64_t want =
      std::max<uint64_t>(1, uint64_t(std::ceil(double(n) * percent / 100.0 - 1e-9)));
  l.stripes = uint32_t(s);
  l.data_per_stripe = uint32_t(div_up(n, s));
  l.parity_per_stripe = uint32_t(div_up(want, s));
  // Computed from the rounded share, so all codewords hold equally many parity blocks. For want =
  // 10 and 3 codewords the share is 4 and the total 12, slightly more than asked for.
  l.parity = uint64_t{l.stripes} * l.parity_per_stripe;
  *layout = l;
  return true;
}

// Plans a new range in the manner of an existing set. The block size is carried over for the
// striped code alone, since the wide planner sets its own.
bool plan_recovery_like(const RecoveryLayout &like, uint64_t offset, uint64_t length,
                        double percent, RecoveryLayout *layout) {
  if (like.code == RecoveryCode::Wide) return plan_recovery_wide(offset, length, percent, layout);
  return plan_recovery(offset, length, percent, like.block_size, layout);
}

// The two lengths must differ, because main_from_body tells the codes apart by the length of the
// body.
size_t main_body_size(const RecoveryLayout &l) {
  return l.code == RecoveryCode::Wide ? kMainBodyWide : kMainBody;
}

// Gate for layouts read from a packet or handed to the verifier. Later code divides by the block
// size and stripe count and sizes buffers from these fields without testing them again.
bool layout_valid(const RecoveryLayout &l) {
  // Zero has to go first: parity_per_stripe - 1 below is unsigned and would wrap.
  if (l.block_size == 0 || l.stripes == 0 || l.data_per_stripe == 0 || l.parity_per_stripe == 0)
    return false;
  // The wide code's work (data times parity blocks a byte of a codeword's blocks, and its
  // parity squared to solve) is bounded at four times what the planner writes, so no claim
  // costs more. Several codewords are interleaved over 4 KiB blocks only (the planner's), and
  // none of them lies wholly past the range.
  if (l.code == RecoveryCode::Wide)
    return l.block_size % kGf16Chunk == 0 &&
           (l.stripes == 1 || l.block_size == kRecoveryBlockSize) &&
           uint64_t{l.data_per_stripe} + l.parity_per_stripe <= kRecoveryWideMaxCodeword &&
           l.parity_per_stripe <= kRecoveryWideMaxData &&
           uint64_t{l.data_per_stripe} * l.parity_per_stripe <=
               uint64_t{4} * kRecoveryWideMaxData * kRecoveryWideMaxParity &&
           l.parity <= uint64_t{l.stripes} * l.parity_per_stripe &&
           l.parity > uint64_t{l.stripes} * (l.parity_per_stripe - 1) &&
           l.blocks() <= uint64_t{l.stripes} * l.data_per_stripe &&
           (l.stripes == 1 || uint64_t{l.stripes} * (l.data_per_stripe - 1) < l.blocks());
  if (l.code != RecoveryCode::Stripes) return false;
  // Widened to 64 bits so that two large 32-bit claims cannot wrap to a small sum.
  if (uint64_t{l.data_per_stripe} + l.parity_per_stripe > kRecoveryMaxCodeword) return false;
  // The parity total must need exactly this share per stripe: 4 stripes of at most 3 admit 9 to 12
  // blocks. A total of 8 would fit in 2 each and is refused.
  if (l.parity > uint64_t{l.stripes} * l.parity_per_stripe ||
      l.parity <= uint64_t{l.stripes} * (l.parity_per_stripe - 1))
    return false;
  // Each data block needs a position in some stripe. Positions left over past the range are
  // allowed and count as zeros when decoding.
  return l.blocks() <= uint64_t{l.stripes} * l.data_per_stripe;
}

uint64_t checksum_packet_count(const RecoveryLayout &l) {
  return div_up(l.blocks(), kChecksumsPerPacket);
}

// Must agree to the byte with what index_bytes writes, as that function allocates this size and
// then fills it without bounds checks. The 16 is the first block number, the count and a zero word
// ahead of each packet's checksums.
uint64_t index_size(const RecoveryLayout &l) {
  return kRecoveryPacketHeader + main_body_size(l) +
         checksum_packet_count(l) * (kRecoveryPacketHeader + 16) + l.blocks() * 4;
}

// The 8 bytes are the stripe and index that precede the block. Parity blocks are stored at full
// block size, so all parity packets of a layout are equally long.
uint64_t parity_packet_size(const RecoveryLayout &l) {
  return kRecoveryPacketHeader + 8 + l.block_size;
}

// The index is repeated whole index_copies times, while each parity packet is counted once.
uint64_t recovery_stream_size(const RecoveryLayout &layout, int index_copies) {
  return uint64_t(index_copies) * index_size(layout) +
         layout.parity_blocks() * parity_packet_size(layout);
}

uint64_t recovery_index_copy_offset(const RecoveryLayout &layout, int index_copies, int g) {
  // Copy g follows g copies and the parity packets placed before it.
  return uint64_t(g) * index_size(layout) +
         index_copy_at(layout.parity_blocks(), index_copies, g) * parity_packet_size(layout);
}

// Gives the number of parity packets that precede index copy g, spreading the copies evenly
// through the stream. With 10 packets and 3 copies the answers are 0, 3 and 6, so copy 0 opens the
// stream. copies must not be zero.
uint64_t index_copy_at(uint64_t parity_count, int copies, int g) {
  return parity_count * uint64_t(g) / uint64_t(copies);
}

// A copy due at the same position as this packet goes before it, hence the <= below. With 10
// packets and 3 copies, packet 3 has copies 0 and 1 ahead of it and starts at 2 index sizes plus 3
// packet sizes.
uint64_t parity_stream_offset(const RecoveryLayout &l, int copies, uint64_t order) {
  uint64_t before = 0;  // index copies placed before this parity packet
  for (int g = 0; g < copies; g++)
    if (index_copy_at(l.parity_blocks(), copies, g) <= order) before++;
  return before * index_size(l) + order * parity_packet_size(l);
}

// The offsets here are mirrored by main_from_body and must change together with it. out needs
// main_body_size(l) bytes.
void main_body(const RecoveryLayout &l, const uint8_t sha[32], uint8_t *out) {
  store_le32(out, l.block_size);
  store_le32(out + 4, l.stripes);
  store_le32(out + 8, l.data_per_stripe);
  store_le32(out + 12, l.parity_per_stripe);
  store_le64(out + 16, l.offset);
  store_le64(out + 24, l.length);
  store_le64(out + 32, l.parity);
  std::memcpy(out + 40, sha, 32);
  // The wide form appends its code and a zero word to the common fields; the parser refuses the
  // body if either differs.
  if (l.code == RecoveryCode::Wide) {
    store_le32(out + 72, uint32_t(l.code));
    store_le32(out + 76, 0);
  }
}

// The id is the first half of the SHA-256 of the main body, so it depends on the layout and the
// range's digest. The parser recomputes it to confirm that a main packet belongs to the id it
// carries.
void set_id_of(const uint8_t *body, size_t len, uint8_t id[16]) {
  uint8_t h[32];
  sha256(body, len, h);
  std::memcpy(id, h, 16);
}

// Call this last, once the body is in place, because the checksum is taken over the body as well.
// len is the whole packet, header included.
void packet_header(RecoveryPacketType type, const uint8_t id[16], uint8_t *packet, size_t len) {
  std::memcpy(packet, kRecoveryMagic, 8);
  store_le32(packet + 12, uint32_t(type));
  store_le64(packet + 16, len);
  std::memcpy(packet + 24, id, 16);
  // The checksum covers type, length, set id and body: everything after itself.
  store_le32(packet + 8, crc32_buf(packet + 12, len - 12));
}

// Builds one index copy and returns the set id through id, which the parity packets then need.
// crcs must hold one entry per block of the layout, since the buffer is sized from the layout and
// the loop runs over crcs.
std::vector<uint8_t> index_bytes(const RecoveryLayout &l, const uint8_t sha[32],
                                 const std::vector<uint32_t> &crcs, uint8_t id[16]) {
  std::vector<uint8_t> out(index_size(l));
  uint8_t *p = out.data();
  const size_t body = main_body_size(l);
  main_body(l, sha, p + kRecoveryPacketHeader);
  // The body has to be written before this, and the id has to exist before any header is.
  set_id_of(p + kRecoveryPacketHeader, body, id);
  packet_header(RecoveryPacketType::Main, id, p, kRecoveryPacketHeader + body);
  p += kRecoveryPacketHeader + body;
  for (uint64_t first = 0; first < crcs.size(); first += kChecksumsPerPacket) {
    uint32_t count = uint32_t(std::min<uint64_t>(kChecksumsPerPacket, crcs.size() - first));
    size_t len = kRecoveryPacketHeader + 16 + size_t{count} * 4;
    uint8_t *b = p + kRecoveryPacketHeader;
    // Storing the first block's number makes each checksum packet usable alone, so losing one
    // leaves the others readable.
    store_le64(b, first);
    store_le32(b + 8, count);
    store_le32(b + 12, 0);
    for (uint32_t i = 0; i < count; i++) store_le32(b + 16 + 4 * i, crcs[first + i]);
    packet_header(RecoveryPacketType::Checksums, id, p, len);
    p += len;
  }
  return out;
}

// block must supply block_size bytes and packet must have room for parity_packet_size(l).
void parity_packet(const RecoveryLayout &l, const uint8_t id[16], uint32_t stripe, uint32_t index,
                   const uint8_t *block, uint8_t *packet) {
  store_le32(packet + kRecoveryPacketHeader, stripe);
  store_le32(packet + kRecoveryPacketHeader + 4, index);
  std::memcpy(packet + kRecoveryPacketHeader + 8, block, l.block_size);
  packet_header(RecoveryPacketType::Parity, id, packet, parity_packet_size(l));
}

// A packet whose magic is at p: its length when header and checksum hold, else 0.
uint64_t good_packet_at(const uint8_t *p, size_t avail) {
  if (avail < kRecoveryPacketHeader || std::memcmp(p, kRecoveryMagic, 8) != 0) return 0;
  uint64_t len = load_le64(p + 16);
  // The lower bound keeps len - 12 from wrapping, and the upper bound keeps the checksum inside
  // the buffer when a damaged length claims too much.
  if (len < kRecoveryPacketHeader || len > avail) return 0;
  if (crc32_buf(p + 12, len - 12) != load_le32(p + 8)) return 0;
  return len;
}

const uint8_t *find_magic(const uint8_t *p, const uint8_t *end) {
  while (end - p >= 8) {
    // Only starts with room for all 8 magic bytes are searched: with 8 bytes left, that is a
    // single position.
    const void *hit = std::memchr(p, kRecoveryMagic[0], size_t(end - p) - 7);
    if (!hit) return nullptr;
    p = static_cast<const uint8_t *>(hit);
    if (std::memcmp(p, kRecoveryMagic, 8) == 0) return p;
    // The first byte matched but the rest did not, so the search resumes one byte on.
    p++;
  }
  return nullptr;
}

// The set is changed only after every check has passed. b must hold len bytes.
bool main_from_body(const uint8_t *b, size_t len, RecoverySet *set) {
  RecoveryLayout l;
  // The length selects the code. A body of the shorter length leaves l.code at its default, the
  // same one plan_recovery leaves in place.
  if (len == kMainBodyWide) {
    // The wide body names its code; nothing else is read from one.
    if (load_le32(b + 72) != uint32_t(RecoveryCode::Wide) || load_le32(b + 76) != 0) return false;
    l.code = RecoveryCode::Wide;
  } else if (len != kMainBody) {
    return false;
  }
  l.block_size = load_le32(b);
  l.stripes = load_le32(b + 4);
  l.data_per_stripe = load_le32(b + 8);
  l.parity_per_stripe = load_le32(b + 12);
  l.offset = load_le64(b + 16);
  l.length = load_le64(b + 24);
  l.parity = load_le64(b + 32);
  // The 64 MiB cap on a block limits the buffers that a packet's claim can make the rebuild
  // allocate.
  if (!layout_valid(l) || l.block_size > (64u << 20)) return false;
  set->layout = l;
  std::memcpy(set->range_sha256, b + 40, 32);
  return true;
}

// Returns the offset and length of each sound packet, of whatever set, in stream order.
std::vector<std::pair<uint64_t, uint64_t>> recovery_packet_spans(const uint8_t *p, size_t n) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  const uint8_t *end = p + n;
  for (const uint8_t *q = find_magic(p, end); q; q = find_magic(q, end)) {
    uint64_t len = good_packet_at(q, size_t(end - q));
    if (len == 0) {
      // A packet that fails is passed by one byte and not by its length, which cannot be relied
      // on, so a sound packet starting inside it is still found.
      q++;
      continue;
    }
    spans.emplace_back(uint64_t(q - p), len);
    q += len;
  }
  return spans;
}

// Works in two passes, because checksum and parity packets may come before the first readable main
// packet. The first pass collects sound packets and settles the set; the second applies those that
// carry its id. Without want_set, the first acceptable main packet decides.
RecoveryParseResult parse_recovery_packets(const uint8_t *p, size_t n, const uint8_t *want_set) {
  RecoveryParseResult r;
  struct Found {
    const uint8_t *at;
    uint64_t len;
  };
  std::vector<Found> good;
  const uint8_t *end = p + n;
  bool have_main = false;
  uint8_t id[16] = {};
  if (want_set) std::memcpy(id, want_set, 16);
  for (const uint8_t *q = find_magic(p, end); q; q = find_magic(q, end)) {
    uint64_t len = good_packet_at(q, size_t(end - q));
    if (len == 0) {
      r.packets_bad++;
      q++;
      continue;
    }
    good.push_back({q, len});
    RecoveryPacketType type = RecoveryPacketType(load_le32(q + 12));
    if (!have_main && type == RecoveryPacketType::Main &&
        (len == kRecoveryPacketHeader + kMainBody ||
         len == kRecoveryPacketHeader + kMainBodyWide) &&
        (!want_set || std::memcmp(q + 24, id, 16) == 0)) {
      // Recomputing the id from the body ties the layout to the id that the other packets are
      // matched against.
      uint8_t check[16];
      set_id_of(q + kRecoveryPacketHeader, len - kRecoveryPacketHeader, check);
      // A set's checksums lie in these bytes, 4 per block: a main packet claiming far more
      // blocks than that (forged, not damaged) would only make us allocate for nothing.
      if (std::memcmp(check, q + 24, 16) == 0 &&
          main_from_body(q + kRecoveryPacketHeader, len - kRecoveryPacketHeader, &r.set) &&
          r.set.layout.blocks() <= n / 4 + (uint64_t{1} << 24)) {
        have_main = true;
        std::memcpy(id, check, 16);
      }
    }
    q += len;
  }
  // Without a layout no packet can be placed, so the sound ones are all counted as other.
  if (!have_main) {
    r.status = RecoveryStatus::NoIndex;
    r.packets_other = good.size();
    return r;
  }
  RecoverySet &set = r.set;
  const RecoveryLayout &l = set.layout;
  std::memcpy(set.set_id, id, 16);
  // take_set_packet writes into these by block number and does not grow them, so they are sized
  // first. Blocks no packet covers stay marked unknown.
  set.crcs.assign(l.blocks(), 0);
  set.crc_known.assign(l.blocks(), false);
  for (const Found &f : good) {
    if (std::memcmp(f.at + 24, id, 16) != 0) {
      r.packets_other++;
      continue;
    }
    bool fits = take_set_packet(&set, f.at, f.len, true);
    if (fits)
      r.packets_good++;
    else
      r.packets_bad++;
  }
  return r;
}

// Applies one packet that good_packet_at has accepted: len is taken to be at least a header, and
// crcs and crc_known to be sized already. False means the packet does not fit the layout.
bool take_set_packet(RecoverySet *set, const uint8_t *packet, uint64_t len, bool with_parity) {
  const RecoveryLayout &l = set->layout;
  const uint8_t *b = packet + kRecoveryPacketHeader;
  uint64_t body = len - kRecoveryPacketHeader;
  switch (RecoveryPacketType(load_le32(packet + 12))) {
    case RecoveryPacketType::Main:
      return body == main_body_size(l);
    case RecoveryPacketType::Checksums: {
      if (body < 16) return false;
      uint64_t first = load_le64(b);
      uint32_t count = load_le32(b + 8);
      // first is compared before the subtraction so that it cannot wrap. With 10 blocks and first
      // = 8, a count up to 2 passes.
      if (body != 16 + uint64_t{count} * 4 || first > l.blocks() || count > l.blocks() - first)
        return false;
      for (uint32_t i = 0; i < count; i++) {
        set->crcs[first + i] = load_le32(b + 16 + 4 * i);
        set->crc_known[first + i] = true;
      }
      return true;
    }
    case RecoveryPacketType::Parity: {
      uint32_t stripe = load_le32(b), index = load_le32(b + 4);
      // The stripe is checked before it is passed to stripe_parity.
      if (body != 8 + uint64_t{l.block_size} || stripe >= l.stripes ||
          index >= l.stripe_parity(stripe))
        return false;
      // The first copy of a parity block is kept and a repeat still counts as fitting. Without
      // with_parity the entry stays empty and records only that the block is present.
      auto [it, fresh] = set->parity.try_emplace({stripe, index});
      if (fresh && with_parity) it->second.assign(b + 8, b + 8 + l.block_size);
      return true;
    }
  }
  // Reached for a type that is none of the three; the parser counts such a packet as bad.
  return false;
}

const char *recovery_status_name(RecoveryStatus status) {
  switch (status) {
    case RecoveryStatus::Ok:
      return "ok";
    case RecoveryStatus::BadArgument:
      return "bad argument";
    case RecoveryStatus::ReadFailed:
      return "read failed";
    case RecoveryStatus::WriteFailed:
      return "write failed";
    case RecoveryStatus::NoIndex:
      return "no recovery index";
    case RecoveryStatus::TooDamaged:
      return "damage beyond the recovery data";
    case RecoveryStatus::Mismatch:
      return "rebuilt range does not match its digest";
  }
  return "unknown";
}
