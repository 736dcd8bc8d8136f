// Checking a range against its recovery set, and rebuilding its damaged blocks stripe by
// stripe from the parity that survived.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "archive/crc32.h"
#include "common/io.h"
#include "integrity/sha256.h"
#include "recovery_internal.h"

namespace {

uint64_t block_bytes(const RecoveryLayout &l, uint64_t block) {
  return std::min<uint64_t>(l.block_size, l.length - block * l.block_size);
}

// The erasures of one stripe to rebuild: damaged and unknown blocks when the parity allows,
// else the damaged ones alone (the unknown ones are then taken as good and the digest decides).
bool stripe_erasures(const std::vector<uint32_t> &damaged, const std::vector<uint32_t> &unknown,
                     size_t parity_left, std::vector<uint32_t> *erased) {
  erased->assign(damaged.begin(), damaged.end());
  if (damaged.size() + unknown.size() <= parity_left) {
    erased->insert(erased->end(), unknown.begin(), unknown.end());
    return true;
  }
  return damaged.size() <= parity_left;
}

struct StripeDamage {
  std::vector<uint32_t> damaged, unknown;  // positions in the stripe
};

}  // namespace

RecoveryVerifyResult verify_recovery_range(int fd, const RecoverySet &set) {
  RecoveryVerifyResult r;
  const RecoveryLayout &l = set.layout;
  const uint64_t n = l.blocks();
  if (!layout_valid(l) || set.crc_known.size() != n || set.crcs.size() != n) {
    r.status = RecoveryStatus::BadArgument;
    return r;
  }
  const size_t bs = l.block_size;
  Sha256Ctx sha;
  sha256_init(&sha);
  bool complete = true;
  const uint64_t chunk_blocks = std::max<uint64_t>(1, (1u << 20) / bs);
  std::vector<uint8_t> buf(chunk_blocks * bs);
  for (uint64_t b = 0; b < n; b += chunk_blocks) {
    uint64_t bytes = std::min<uint64_t>(chunk_blocks * bs, l.length - b * bs);
    ssize_t got = read_zero_filled(fd, l.offset + b * bs, buf.data(), bytes);
    if (got < 0) {
      r.status = RecoveryStatus::ReadFailed;
      r.error = errno;
      return r;
    }
    complete = complete && uint64_t(got) == bytes;
    sha256_update(&sha, buf.data(), bytes);
    for (uint64_t i = 0; i * bs < bytes; i++) {
      uint64_t block = b + i;
      uint64_t len = std::min<uint64_t>(bs, bytes - i * bs);
      // A block cut short is damaged even where its missing bytes were zeros.
      bool missing = i * bs + len > uint64_t(got);
      if (!set.crc_known[block])
        r.unknown.push_back(block);
      else if (missing || crc32_buf(buf.data() + i * bs, len) != set.crcs[block])
        r.damaged.push_back(block);
    }
  }
  uint8_t digest[32];
  sha256_final(&sha, digest);
  r.sha256_ok = complete && std::memcmp(digest, set.range_sha256, 32) == 0;
  r.parity_missing = l.parity_blocks() - set.parity.size();

  std::map<uint32_t, StripeDamage> stripes;
  for (uint64_t b : r.damaged) stripes[uint32_t(b % l.stripes)].damaged.push_back(0);
  for (uint64_t b : r.unknown) stripes[uint32_t(b % l.stripes)].unknown.push_back(0);
  r.rebuildable = true;
  for (auto &[s, d] : stripes) {
    size_t left = 0;
    for (uint32_t j = 0; j < l.stripe_parity(s); j++) left += set.parity.count({s, j});
    if (d.damaged.size() + d.unknown.size() > left) r.rebuildable = false;
  }
  return r;
}

RecoveryRebuildResult rebuild_recovery_range(int in, int out, const RecoverySet &set) {
  RecoveryRebuildResult r;
  const RecoveryLayout &l = set.layout;
  RecoveryVerifyResult v = verify_recovery_range(in, set);
  if (!v.ok()) {
    r.status = v.status;
    r.error = v.error;
    return r;
  }
  if (v.sha256_ok) return r;  // nothing to rebuild, even where a checksum was unknown

  const uint32_t k = l.data_per_stripe, S = l.stripes;
  const size_t bs = l.block_size;
  const uint64_t n = l.blocks();
  std::map<uint32_t, StripeDamage> stripes;
  for (uint64_t b : v.damaged) stripes[uint32_t(b % S)].damaged.push_back(uint32_t(b / S));
  for (uint64_t b : v.unknown) stripes[uint32_t(b % S)].unknown.push_back(uint32_t(b / S));

  StripeCode code(k, l.parity_per_stripe);
  std::map<uint64_t, std::vector<uint8_t>> rebuilt;  // block -> its bytes
  std::vector<uint8_t> src(size_t{k} * bs);
  for (auto &[s, d] : stripes) {
    std::vector<uint32_t> parity_left;
    for (uint32_t j = 0; j < l.stripe_parity(s); j++)
      if (set.parity.count({s, j})) parity_left.push_back(j);
    std::vector<uint32_t> erased;
    if (!stripe_erasures(d.damaged, d.unknown, parity_left.size(), &erased)) {
      r.too_damaged.push_back(s);
      continue;
    }
    if (erased.empty()) continue;
    std::vector<bool> is_erased(k, false);
    for (uint32_t e : erased) is_erased[e] = true;
    std::vector<uint32_t> sources;
    std::vector<uint8_t *> sp;
    for (uint32_t i = 0; i < k; i++) {
      if (is_erased[i]) continue;
      uint8_t *p = src.data() + sources.size() * bs;
      uint64_t block = s + uint64_t{i} * S;
      if (block >= n) {
        std::memset(p, 0, bs);
      } else {
        uint64_t bytes = block_bytes(l, block);
        if (read_zero_filled(in, l.offset + block * bs, p, bytes) < 0) {
          r.status = RecoveryStatus::ReadFailed;
          r.error = errno;
          return r;
        }
        std::memset(p + bytes, 0, bs - bytes);
      }
      sources.push_back(i);
      sp.push_back(p);
    }
    for (size_t j = 0; j < erased.size(); j++) {
      sources.push_back(k + parity_left[j]);
      // The parity packets are not changed by the decoder; ISA-L takes them as non-const.
      sp.push_back(const_cast<uint8_t *>(set.parity.at({s, parity_left[j]}).data()));
    }
    std::vector<std::vector<uint8_t>> outs(erased.size(), std::vector<uint8_t>(bs));
    std::vector<uint8_t *> op;
    for (auto &o : outs) op.push_back(o.data());
    if (!code.decode(bs, sources, sp.data(), erased, op.data())) {
      r.too_damaged.push_back(s);
      continue;
    }
    for (size_t e = 0; e < erased.size(); e++) {
      uint64_t block = s + uint64_t{erased[e]} * S;
      outs[e].resize(block_bytes(l, block));
      rebuilt.emplace(block, std::move(outs[e]));
    }
  }
  if (!r.too_damaged.empty()) {
    r.status = RecoveryStatus::TooDamaged;
    return r;
  }

  // The whole range with the rebuilt blocks in place must match the digest before any write.
  Sha256Ctx sha;
  sha256_init(&sha);
  std::vector<uint8_t> buf(bs);
  for (uint64_t b = 0; b < n; b++) {
    auto it = rebuilt.find(b);
    if (it != rebuilt.end()) {
      sha256_update(&sha, it->second.data(), it->second.size());
      continue;
    }
    uint64_t bytes = block_bytes(l, b);
    if (read_zero_filled(in, l.offset + b * bs, buf.data(), bytes) < 0) {
      r.status = RecoveryStatus::ReadFailed;
      r.error = errno;
      return r;
    }
    sha256_update(&sha, buf.data(), bytes);
  }
  uint8_t digest[32];
  sha256_final(&sha, digest);
  if (std::memcmp(digest, set.range_sha256, 32) != 0) {
    r.status = RecoveryStatus::Mismatch;
    return r;
  }
  for (auto &[b, bytes] : rebuilt) {
    if (!pwrite_all(out, bytes.data(), bytes.size(), l.offset + b * bs)) {
      r.status = RecoveryStatus::WriteFailed;
      r.error = errno;
      return r;
    }
    r.rebuilt.push_back(b);
  }
  return r;
}
