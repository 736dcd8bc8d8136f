// Building a recovery set: one sequential pass for the block checksums and the range's digest,
// then one pass stripe by stripe for the parity, so memory stays at about one codeword.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "archive/crc32.h"
#include "common/io.h"
#include "integrity/sha256.h"
#include "recovery_internal.h"

ssize_t read_zero_filled(int fd, uint64_t at, uint8_t *p, size_t n) {
  ssize_t got = pread_all(fd, p, n, at);
  if (got >= 0) std::memset(p + got, 0, n - size_t(got));
  return got;
}

RecoveryBuildResult build_recovery(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                   const RecoverySink &sink, int index_copies) {
  RecoveryBuildResult r;
  r.layout = layout;
  if (!layout_valid(layout) || index_copies < 1) {
    r.status = RecoveryStatus::BadArgument;
    return r;
  }
  const RecoveryLayout &l = layout;
  const uint64_t n = l.blocks();
  const size_t bs = l.block_size;
  auto read_failed = [&r] {
    r.status = RecoveryStatus::ReadFailed;
    r.error = errno;
    return r;
  };

  // Pass 1: CRC-32 of each block (of its bytes in the range), SHA-256 of the range.
  std::vector<uint32_t> crcs(n);
  Sha256Ctx sha;
  sha256_init(&sha);
  const uint64_t chunk_blocks = std::max<uint64_t>(1, (1u << 20) / bs);
  std::vector<uint8_t> buf(chunk_blocks * bs);
  for (uint64_t b = 0; b < n; b += chunk_blocks) {
    uint64_t bytes = std::min<uint64_t>(chunk_blocks * bs, l.length - b * bs);
    if (read_zero_filled(fd, read_offset + b * bs, buf.data(), bytes) < 0) return read_failed();
    sha256_update(&sha, buf.data(), bytes);
    for (uint64_t i = 0; i * bs < bytes; i++)
      crcs[b + i] = crc32_buf(buf.data() + i * bs, std::min<uint64_t>(bs, bytes - i * bs));
  }
  uint8_t digest[32];
  sha256_final(&sha, digest);

  std::vector<uint8_t> index = index_bytes(l, digest, crcs, r.set_id);
  for (int g = 0; g < index_copies; g++) {
    uint64_t at = recovery_index_copy_offset(l, index_copies, g);
    if (!sink(at, index.data(), index.size())) {
      r.status = RecoveryStatus::WriteFailed;
      return r;
    }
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

RecoveryStatus write_recovery_stream(const RecoverySet &set, const RecoverySink &sink,
                                     int index_copies) {
  const RecoveryLayout &l = set.layout;
  if (!layout_valid(l) || index_copies < 1 || set.crcs.size() != l.blocks() ||
      std::find(set.crc_known.begin(), set.crc_known.end(), false) != set.crc_known.end() ||
      set.parity.size() != l.parity_blocks())
    return RecoveryStatus::BadArgument;
  uint8_t id[16];
  std::vector<uint8_t> index = index_bytes(l, set.range_sha256, set.crcs, id);
  if (std::memcmp(id, set.set_id, 16) != 0) return RecoveryStatus::BadArgument;
  for (int g = 0; g < index_copies; g++)
    if (!sink(recovery_index_copy_offset(l, index_copies, g), index.data(), index.size()))
      return RecoveryStatus::WriteFailed;
  std::vector<uint8_t> packet(parity_packet_size(l));
  for (const auto &[key, block] : set.parity) {
    auto [stripe, j] = key;
    if (block.size() != l.block_size) return RecoveryStatus::BadArgument;
    parity_packet(l, id, stripe, j, block.data(), packet.data());
    uint64_t at = parity_stream_offset(l, index_copies, uint64_t{j} * l.stripes + stripe);
    if (!sink(at, packet.data(), packet.size())) return RecoveryStatus::WriteFailed;
  }
  return RecoveryStatus::Ok;
}

RecoveryBuildResult build_recovery_bytes(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                         std::vector<uint8_t> *out, int index_copies) {
  out->assign(
      layout_valid(layout) && index_copies >= 1 ? recovery_stream_size(layout, index_copies) : 0,
      0);
  return build_recovery(
      fd, read_offset, layout,
      [out](uint64_t at, const uint8_t *p, size_t n) {
        if (at > out->size() || n > out->size() - at) return false;
        std::memcpy(out->data() + at, p, n);
        return true;
      },
      index_copies);
}
