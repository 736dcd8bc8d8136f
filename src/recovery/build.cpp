// Building a recovery set: one sequential pass for the block checksums and the range's digest,
// then the parity: stripe by stripe (memory about one codeword), for the wide code in passes
// over slices of every block (memory within kRecoveryWideMemory), or for interleaved wide
// codewords one codeword a thread.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "archive/crc32.h"
#include "archive/le.h"
#include "common/io.h"
#include "integrity/sha256.h"
#include "recovery_internal.h"

// A read that ends early, as at the end of the file, is not an error: the missing bytes become
// zeros and the short count is returned. A negative result means the read failed, and the buffer
// is then left unfilled.
ssize_t read_zero_filled(int fd, uint64_t at, uint8_t *p, size_t n) {
  ssize_t got = pread_all(fd, p, n, at);
  if (got >= 0) std::memset(p + got, 0, n - size_t(got));
  return got;
}

// The largest slice that lets one slice per row fit in the memory, rounded down to whole
// kGf16Chunk units. If the chunk were 64 bytes, 1000 bytes over 3 rows would give 333, rounded to
// 320. The result is at least one chunk, even when that exceeds the budget, unless the block
// itself is smaller. Zero rows count as one.
size_t wide_slice(const RecoveryLayout &l, uint64_t rows, size_t memory) {
  size_t most = memory / std::max<uint64_t>(1, rows) / kGf16Chunk * kGf16Chunk;
  return std::min<size_t>(l.block_size, std::max(kGf16Chunk, most));
}

// Bytes of the block beyond the range come out as zeros, so the code sees full blocks. With a
// length of 10000 and 4096-byte blocks, block 2 has 1808 real bytes: a slice of 1024 at offset
// 1024 reads 784 and pads 240, and a slice at 2048 is all padding. The block must start inside the
// range, or the unsigned subtraction wraps.
ssize_t read_block_slice(int fd, uint64_t range_at, const RecoveryLayout &l, uint64_t block,
                         size_t at, size_t len, uint8_t *p) {
  uint64_t bytes = std::min<uint64_t>(l.block_size, l.length - block * l.block_size);
  size_t have = bytes > at ? size_t(std::min<uint64_t>(len, bytes - at)) : 0;
  ssize_t got = read_zero_filled(fd, range_at + block * l.block_size + at, p, have);
  std::memset(p + have, 0, len - have);
  return got;
}

namespace {

constexpr size_t kGroupBytes = size_t(8) << 20;  // data slices read before each sum

// The wide code's parity packets: slices of every parity block at once (the parity rows within
// kRecoveryWideMemory), the data read a group of slices at a time, each packet's CRC-32 carried
// from slice to slice and its header written last.
RecoveryStatus build_wide(int fd, uint64_t read_offset, const RecoveryLayout &l,
                          const uint8_t id[16], const RecoverySink &sink, int copies, int threads,
                          size_t memory, int *error) {
  const uint64_t k = l.blocks();
  const uint32_t m = uint32_t(l.parity);
  const size_t bs = l.block_size, slice = wide_slice(l, m, memory);
  // A slice larger than kGroupBytes makes the quotient 0, so the lower bound keeps one block per
  // group; the upper bound avoids buffers for blocks that do not exist. The clamp needs k to be at
  // least 1.
  const size_t group = size_t(std::clamp<uint64_t>(kGroupBytes / slice, 1, k));
  // The extra 8 bytes are the codeword number, 0 here because there is just one, and the parity
  // row.
  const size_t head = kRecoveryPacketHeader + 8;
  std::vector<uint8_t> acc(size_t{m} * slice), buf(group * slice);
  std::vector<uint8_t> heads(size_t{m} * head);
  std::vector<uint32_t> crcs(m), rows(m);
  std::vector<uint8_t *> dst(m);
  for (uint32_t j = 0; j < m; j++) {
    uint8_t *h = heads.data() + size_t{j} * head;
    std::memcpy(h, kRecoveryMagic, 8);
    store_le32(h + 12, uint32_t(RecoveryPacketType::Parity));
    store_le64(h + 16, parity_packet_size(l));
    std::memcpy(h + 24, id, 16);
    store_le32(h + 40, 0);
    store_le32(h + 44, j);
    // The checksum covers the packet from byte 12 on, past the magic and the checksum field
    // itself. It starts here with the rest of the header and is carried over the block below, so
    // those header fields must be final by now.
    crcs[j] = crc32_buf(h + 12, head - 12);
    rows[j] = j;
    dst[j] = acc.data() + size_t{j} * slice;
  }
  WideCode code;
  std::vector<uint32_t> cols;
  std::vector<const uint8_t *> src;
  // Slices go in ascending order because the running checksums take the parity bytes in packet
  // order.
  for (size_t at = 0; at < bs; at += slice) {
    const size_t len = std::min(slice, bs - at);
    // The sums of one slice build up over all groups of data blocks, so they are cleared once per
    // slice and not between groups.
    std::fill(acc.begin(), acc.end(), 0);
    for (uint64_t g = 0; g < k; g += group) {
      const size_t count = size_t(std::min<uint64_t>(group, k - g));
      cols.clear();
      src.clear();
      for (size_t i = 0; i < count; i++) {
        uint8_t *p = buf.data() + i * slice;
        if (read_block_slice(fd, read_offset, l, g + i, at, len, p) < 0) {
          *error = errno;
          return RecoveryStatus::ReadFailed;
        }
        cols.push_back(uint32_t(g + i));
        src.push_back(p);
      }
      code.accumulate(rows, cols, src.data(), dst.data(), len, threads);
    }
    for (uint32_t j = 0; j < m; j++) {
      crcs[j] = crc32_update(crcs[j], dst[j], len);
      if (!sink(parity_stream_offset(l, copies, j) + head + at, dst[j], len))
        return RecoveryStatus::WriteFailed;
    }
  }
  // The checksum is complete only after the last slice, so headers follow the parity bytes they
  // describe. The sink must therefore accept writes at offsets that go backwards.
  for (uint32_t j = 0; j < m; j++) {
    uint8_t *h = heads.data() + size_t{j} * head;
    store_le32(h + 8, crcs[j]);
    if (!sink(parity_stream_offset(l, copies, j), h, head)) return RecoveryStatus::WriteFailed;
  }
  return RecoveryStatus::Ok;
}

// Interleaved wide codewords (4 KiB blocks, codeword s of blocks s, s + S, ...): each thread
// takes a whole codeword at a time, its parity (about 1 MiB) and a few of its blocks in
// memory, so the threads share no sums; the sink is called under a lock.
constexpr size_t kInterleavedCols = 64;  // blocks read before each sum

RecoveryStatus build_interleaved(int fd, uint64_t read_offset, const RecoveryLayout &l,
                                 const uint8_t id[16], const RecoverySink &sink, int copies,
                                 int threads, int *error) {
  const uint64_t n = l.blocks();
  const uint32_t S = l.stripes, k = l.data_per_stripe;
  const size_t bs = l.block_size;
  std::mutex lock;
  std::atomic<uint32_t> next{0};
  std::atomic<bool> failed{false};
  RecoveryStatus status = RecoveryStatus::Ok;
  // The first failure decides the status and error. Setting the flag keeps other threads from
  // starting another codeword, though one already under way may still go on to write its packets.
  // The false it returns is passed on by the worker.
  auto fail = [&](RecoveryStatus st, int err) {
    std::lock_guard<std::mutex> hold(lock);
    if (status == RecoveryStatus::Ok) {
      status = st;
      *error = err;
    }
    failed = true;
    return false;
  };
  const WideCode code;
  // More threads than codewords would find nothing to do, hence the limit of S.
  recovery_share_out(int(std::min<uint64_t>(uint64_t(std::max(threads, 1)), S)), [&] {
    // Relaxed order is enough, since the counter only has to hand out distinct numbers and
    // publishes no other data.
    const uint32_t s = next.fetch_add(1, std::memory_order_relaxed);
    if (s >= S || failed) return false;
    // The parity count is asked for per codeword, as it can differ between them.
    const uint32_t m = l.stripe_parity(s);
    std::vector<uint8_t> acc(size_t{m} * bs, 0), buf(kInterleavedCols * bs);
    std::vector<uint32_t> rows(m), cols;
    std::vector<uint8_t *> dst(m);
    std::vector<const uint8_t *> src;
    for (uint32_t j = 0; j < m; j++) {
      rows[j] = j;
      dst[j] = acc.data() + size_t{j} * bs;
    }
    for (uint32_t i0 = 0; i0 < k; i0 += uint32_t(kInterleavedCols)) {
      cols.clear();
      src.clear();
      for (uint32_t i = i0; i < k && i - i0 < kInterleavedCols; i++) {
        // With 3 codewords and 8 blocks, codeword 2 holds blocks 2 and 5; its third place would be
        // block 8, past the range. Later places lie further out still, so the loop can stop. A
        // zero block adds nothing to the sums, so leaving it out gives the same parity.
        const uint64_t b = s + uint64_t{i} * S;
        if (b >= n) break;  // blocks past the range are zeros
        uint8_t *p = buf.data() + cols.size() * bs;
        if (read_block_slice(fd, read_offset, l, b, 0, bs, p) < 0)
          return fail(RecoveryStatus::ReadFailed, errno);
        cols.push_back(i);
        src.push_back(p);
      }
      // One thread here, because the codewords are already spread over the threads.
      code.accumulate(rows, cols, src.data(), dst.data(), bs, 1);
    }
    std::vector<uint8_t> packet(parity_packet_size(l));
    for (uint32_t j = 0; j < m; j++) {
      parity_packet(l, id, s, j, dst[j], packet.data());
      // The packet is put together before the lock is taken, so threads wait for each other only
      // around the sink.
      std::lock_guard<std::mutex> hold(lock);
      // Parity blocks are numbered row by row across the codewords: with S = 3, row 1 of codeword
      // 2 is number 5. Neighbouring numbers thus belong to different codewords.
      if (!sink(parity_stream_offset(l, copies, uint64_t{j} * S + s), packet.data(),
                packet.size())) {
        failed = true;
        if (status == RecoveryStatus::Ok) status = RecoveryStatus::WriteFailed;
        return false;
      }
    }
    return true;
  });
  return status;
}

}  // namespace

// Supplies the standard memory limit; build_recovery_in takes it as a parameter. The limit only
// sets the slice size of the single wide codeword, not where packets go.
RecoveryBuildResult build_recovery(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                   const RecoverySink &sink, int index_copies, int threads) {
  return build_recovery_in(fd, read_offset, layout, sink, index_copies, threads,
                           kRecoveryWideMemory);
}

RecoveryBuildResult build_recovery_in(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                      const RecoverySink &sink, int index_copies, int threads,
                                      size_t memory) {
  RecoveryBuildResult r;
  r.layout = layout;
  // Tested before the first read or sink call, so a bad argument leaves the output untouched.
  if (!layout_valid(layout) || index_copies < 1) {
    r.status = RecoveryStatus::BadArgument;
    return r;
  }
  const RecoveryLayout &l = layout;
  const uint64_t n = l.blocks();
  const size_t bs = l.block_size;
  // Must be called directly after the failed read, before anything else can change errno.
  auto read_failed = [&r] {
    r.status = RecoveryStatus::ReadFailed;
    r.error = errno;
    return r;
  };

  // Pass 1: CRC-32 of each block (of its bytes in the range), SHA-256 of the range.
  std::vector<uint32_t> crcs(n);
  Sha256Ctx sha;
  sha256_init(&sha);
  // About 1 MiB at a time, in whole blocks: 256 blocks of 4096 bytes, or a single block when
  // blocks are larger than that.
  const uint64_t chunk_blocks = std::max<uint64_t>(1, (1u << 20) / bs);
  std::vector<uint8_t> buf(chunk_blocks * bs);
  for (uint64_t b = 0; b < n; b += chunk_blocks) {
    uint64_t bytes = std::min<uint64_t>(chunk_blocks * bs, l.length - b * bs);
    if (read_zero_filled(fd, read_offset + b * bs, buf.data(), bytes) < 0) return read_failed();
    sha256_update(&sha, buf.data(), bytes);
    // The last block's checksum covers only its real bytes, while the parity is computed over the
    // block padded with zeros to full size.
    for (uint64_t i = 0; i * bs < bytes; i++)
      crcs[b + i] = crc32_buf(buf.data() + i * bs, std::min<uint64_t>(bs, bytes - i * bs));
  }
  uint8_t digest[32];
  sha256_final(&sha, digest);

  // This also fills in r.set_id, which the parity packets carry, so the checksum pass has to
  // finish first. The range is read again for the parity and must not change in between, or the
  // parity would not match these checksums.
  std::vector<uint8_t> index = index_bytes(l, digest, crcs, r.set_id);
  for (int g = 0; g < index_copies; g++) {
    uint64_t at = recovery_index_copy_offset(l, index_copies, g);
    if (!sink(at, index.data(), index.size())) {
      r.status = RecoveryStatus::WriteFailed;
      return r;
    }
  }

  // Several wide codewords are handled here, so the next test is reached only by a wide layout
  // with a single one.
  if (l.code == RecoveryCode::Wide && l.stripes > 1) {
    r.status = build_interleaved(fd, read_offset, l, r.set_id, sink, index_copies,
                                 recovery_threads(threads), &r.error);
    if (r.ok()) r.stream_size = recovery_stream_size(l, index_copies);
    return r;
  }
  if (l.code == RecoveryCode::Wide) {
    r.status = build_wide(fd, read_offset, l, r.set_id, sink, index_copies,
                          recovery_threads(threads), memory, &r.error);
    if (r.ok()) r.stream_size = recovery_stream_size(l, index_copies);
    return r;
  }

  // Pass 2: each stripe's data blocks, which lie S blocks apart, and its parity.
  const uint32_t k = l.data_per_stripe, m = l.parity_per_stripe;
  StripeCode code(k, m);
  // The stripes with one parity block fewer: the same matrix rows but the last.
  StripeCode shorter(k, std::max<uint32_t>(1, m - 1));
  std::vector<uint8_t> data(size_t{k} * bs), parity(size_t{m} * bs);
  std::vector<uint8_t *> dp(k), pp(m);
  for (uint32_t i = 0; i < k; i++) dp[i] = data.data() + size_t{i} * bs;
  for (uint32_t j = 0; j < m; j++) pp[j] = parity.data() + size_t{j} * bs;
  std::vector<uint8_t> packet(parity_packet_size(l));
  for (uint32_t s = 0; s < l.stripes; s++) {
    for (uint32_t i = 0; i < k; i++) {
      uint64_t block = s + uint64_t{i} * l.stripes;
      if (block >= n) {
        // The buffer still holds the previous stripe's block, so it must be cleared. The loop goes
        // on, since later places need the same.
        std::memset(dp[i], 0, bs);
        continue;
      }
      uint64_t bytes = std::min<uint64_t>(bs, l.length - block * bs);
      if (read_zero_filled(fd, read_offset + block * bs, dp[i], bytes) < 0) return read_failed();
      std::memset(dp[i] + bytes, 0, bs - bytes);
    }
    const uint32_t ms = l.stripe_parity(s);
    (ms == m ? code : shorter).encode(bs, dp.data(), pp.data());
    for (uint32_t j = 0; j < ms; j++) {
      parity_packet(l, r.set_id, s, j, pp[j], packet.data());
      uint64_t at = parity_stream_offset(l, index_copies, uint64_t{j} * l.stripes + s);
      if (!sink(at, packet.data(), packet.size())) {
        r.status = RecoveryStatus::WriteFailed;
        return r;
      }
    }
  }
  r.stream_size = recovery_stream_size(l, index_copies);
  return r;
}

// Writes the stream from a loaded set without reading the protected range. That requires the set
// to be complete: a known checksum for each block and as many parity entries as the layout plans.
RecoveryStatus write_recovery_stream(const RecoverySet &set, const RecoverySink &sink,
                                     int index_copies) {
  const RecoveryLayout &l = set.layout;
  if (!layout_valid(l) || index_copies < 1 || set.crcs.size() != l.blocks() ||
      std::find(set.crc_known.begin(), set.crc_known.end(), false) != set.crc_known.end() ||
      set.parity.size() != l.parity_blocks())
    return RecoveryStatus::BadArgument;
  uint8_t id[16];
  std::vector<uint8_t> index = index_bytes(l, set.range_sha256, set.crcs, id);
  // The id is computed afresh from the layout, digest and checksums. A mismatch means these do not
  // belong to the set the parity was made for.
  if (std::memcmp(id, set.set_id, 16) != 0) return RecoveryStatus::BadArgument;
  for (int g = 0; g < index_copies; g++)
    if (!sink(recovery_index_copy_offset(l, index_copies, g), index.data(), index.size()))
      return RecoveryStatus::WriteFailed;
  std::vector<uint8_t> packet(parity_packet_size(l));
  for (const auto &[key, block] : set.parity) {
    auto [stripe, j] = key;
    // A set found without its parity holds empty blocks in these places, which pass the count
    // above and are caught here. The index copies are already written by then, so an error return
    // can leave a partial stream.
    if (block.size() != l.block_size) return RecoveryStatus::BadArgument;
    parity_packet(l, id, stripe, j, block.data(), packet.data());
    uint64_t at = parity_stream_offset(l, index_copies, uint64_t{j} * l.stripes + stripe);
    if (!sink(at, packet.data(), packet.size())) return RecoveryStatus::WriteFailed;
  }
  return RecoveryStatus::Ok;
}

RecoveryBuildResult build_recovery_bytes(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                         std::vector<uint8_t> *out, int index_copies) {
  // Sized in full up front because packets arrive out of order. Invalid arguments give an empty
  // buffer, and build_recovery then rejects them before calling the sink. After a later failure
  // the buffer keeps its full size, so the status has to be checked.
  out->assign(
      layout_valid(layout) && index_copies >= 1 ? recovery_stream_size(layout, index_copies) : 0,
      0);
  return build_recovery(
      fd, read_offset, layout,
      [out](uint64_t at, const uint8_t *p, size_t n) {
        // Compared by subtraction because at + n could overflow and slip past a plain bounds test.
        if (at > out->size() || n > out->size() - at) return false;
        std::memcpy(out->data() + at, p, n);
        return true;
      },
      index_copies);
}
