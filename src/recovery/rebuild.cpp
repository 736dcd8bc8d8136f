// Checking a range against its recovery set, and rebuilding its damaged blocks stripe by
// stripe from the parity that survived.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "archive/crc32.h"
#include "common/io.h"
#include "integrity/sha256.h"
#include "recovery_internal.h"

namespace {

// The last block may be short: a 10000-byte range in 4096-byte blocks ends with 1808 bytes in
// block 2. block must lie inside the range, or the subtraction wraps.
uint64_t block_bytes(const RecoveryLayout &l, uint64_t block) {
  return std::min<uint64_t>(l.block_size, l.length - block * l.block_size);
}

// The erasures of one stripe to rebuild: damaged and unknown blocks when the parity allows,
// else the damaged ones alone (the unknown ones are then taken as good and the digest decides).
bool stripe_erasures(const std::vector<uint32_t> &damaged, const std::vector<uint32_t> &unknown,
                     size_t parity_left, std::vector<uint32_t> *erased) {
  erased->assign(damaged.begin(), damaged.end());
  // With 2 damaged and 1 unknown, 3 parity blocks cover all three, 2 cover the damaged pair alone,
  // and 1 makes the result false.
  if (damaged.size() + unknown.size() <= parity_left) {
    erased->insert(erased->end(), unknown.begin(), unknown.end());
    return true;
  }
  return damaged.size() <= parity_left;
}

// Holds one stripe's share of the verifier's findings. The verifier uses just the lengths of these
// lists, while the rebuild needs the true positions.
struct StripeDamage {
  std::vector<uint32_t> damaged, unknown;  // positions in the stripe
};

// The erasures `erased` (positions in codeword `s`) of a wide codeword from its first as many
// parity blocks left: per slice, the parity less what the surviving blocks add (s = p + B d_S),
// then d_E = C^-1 s. The rebuilt blocks go to `rebuilt` (under `lock` when given); TooDamaged
// when the system cannot be solved. Surviving blocks are read `group` bytes of slices at a time.
RecoveryStatus rebuild_wide(int in, const RecoverySet &set, uint32_t s,
                            const std::vector<uint32_t> &erased,
                            const std::vector<uint32_t> &parity_left, int threads, size_t memory,
                            size_t group_bytes, std::map<uint64_t, std::vector<uint8_t>> *rebuilt,
                            std::mutex *lock, int *error) {
  const RecoveryLayout &l = set.layout;
  const size_t e = erased.size(), bs = l.block_size;
  const uint64_t n = l.blocks(), S = l.stripes;
  // Positions of the codeword within the range: the ones past it are zeros and add nothing.
  const uint64_t k = std::min<uint64_t>(l.data_per_stripe, n > s ? (n - s - 1) / S + 1 : 0);
  // One parity block is used per erasure, so the caller must supply at least e of them;
  // stripe_erasures has checked that.
  std::vector<uint32_t> rows(parity_left.begin(), parity_left.begin() + ptrdiff_t(e));
  std::vector<uint16_t> inv;
  // The matrix is inverted before anything is read, so an unsolvable codeword costs no input.
  if (!wide_cauchy_inverse(rows, erased, &inv)) return RecoveryStatus::TooDamaged;
  const size_t slice = wide_slice(l, 2 * e, memory);
  // Between one block and the whole codeword is read at a time. For 8 MiB and 4 KiB slices that is
  // 2048 blocks, or k where k is smaller.
  const size_t group =
      size_t(std::clamp<uint64_t>(group_bytes / slice, 1, std::max<uint64_t>(k, 1)));
  std::vector<bool> is_erased(k, false);
  for (uint32_t i : erased)
    if (i < k) is_erased[i] = true;
  // Outputs are full blocks here, as the code works on padded blocks; the short last one is
  // trimmed at the end.
  std::vector<std::vector<uint8_t>> outs(e, std::vector<uint8_t>(bs, 0));
  std::vector<uint8_t> syn(e * slice), buf(group * slice);
  std::vector<uint8_t *> sp(e), op(e);
  for (size_t r = 0; r < e; r++) sp[r] = syn.data() + r * slice;
  WideCode code;
  std::vector<uint32_t> cols;
  std::vector<const uint8_t *> src;
  // Blocks are decoded slice by slice, so the syndrome and read buffers grow with the slice and
  // not with the block.
  for (size_t at = 0; at < bs; at += slice) {
    const size_t len = std::min(slice, bs - at);
    // Each syndrome starts as its parity slice, and the surviving data is then added to it. The
    // entries must exist with full blocks, which the caller checked when it listed parity_left.
    for (size_t r = 0; r < e; r++) std::memcpy(sp[r], set.parity.at({s, rows[r]}).data() + at, len);
    // The inner loop advances i, so each pass takes up where the last group ended.
    for (uint64_t i = 0; i < k;) {
      cols.clear();
      src.clear();
      for (; i < k && cols.size() < group; i++) {
        // Erased blocks are passed over without taking room in the group.
        if (is_erased[i]) continue;
        uint8_t *p = buf.data() + cols.size() * slice;
        if (read_block_slice(in, l.offset, l, s + i * S, at, len, p) < 0) {
          *error = errno;
          return RecoveryStatus::ReadFailed;
        }
        cols.push_back(uint32_t(i));
        src.push_back(p);
      }
      // Adding removes the survivors' share from the parity, because in this field addition and
      // subtraction are the same. What remains depends on the erased blocks alone.
      code.accumulate(rows, cols, src.data(), sp.data(), len, threads);
    }
    for (size_t c = 0; c < e; c++) op[c] = outs[c].data() + at;
    code.combine(inv, e, sp.data(), op.data(), len, threads);
  }
  // The lock is taken after the decoding and guards just the shared map, so codewords decode in
  // parallel. With no lock given, hold stays empty.
  std::unique_lock<std::mutex> hold;
  if (lock) hold = std::unique_lock<std::mutex>(*lock);
  for (size_t c = 0; c < e; c++) {
    const uint64_t block = s + erased[c] * S;
    if (block >= n) continue;
    // Drops the padding of the range's last block, which must not be hashed or written past the
    // range.
    outs[c].resize(block_bytes(l, block));
    rebuilt->emplace(block, std::move(outs[c]));
  }
  return RecoveryStatus::Ok;
}

}  // namespace

// Reads the range once, hashing it and checking each block's checksum along the way, then compares
// the damage with the surviving parity stripe by stripe.
RecoveryVerifyResult verify_recovery_range(int fd, const RecoverySet &set) {
  RecoveryVerifyResult r;
  const RecoveryLayout &l = set.layout;
  const uint64_t n = l.blocks();
  // The arrays are indexed by block number below without bounds checks, so their sizes must match
  // the layout.
  if (!layout_valid(l) || set.crc_known.size() != n || set.crcs.size() != n) {
    r.status = RecoveryStatus::BadArgument;
    return r;
  }
  const size_t bs = l.block_size;
  Sha256Ctx sha;
  sha256_init(&sha);
  bool complete = true;
  // Reads about 1 MiB of whole blocks at a time: 256 blocks of 4 KiB, or a single block where one
  // is larger than that.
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
    // A short read is remembered, as the zeros filled in for it could still give the right digest.
    complete = complete && uint64_t(got) == bytes;
    sha256_update(&sha, buf.data(), bytes);
    for (uint64_t i = 0; i * bs < bytes; i++) {
      uint64_t block = b + i;
      uint64_t len = std::min<uint64_t>(bs, bytes - i * bs);
      // A block cut short is damaged even where its missing bytes were zeros.
      bool missing = i * bs + len > uint64_t(got);
      // Without a checksum a block cannot be judged, so it is listed apart even when some of its
      // bytes are missing.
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
  // Block b belongs to stripe b % stripes. The pushed zeros are placeholders, since only the
  // counts are used here.
  for (uint64_t b : r.damaged) stripes[uint32_t(b % l.stripes)].damaged.push_back(0);
  for (uint64_t b : r.unknown) stripes[uint32_t(b % l.stripes)].unknown.push_back(0);
  r.rebuildable = true;
  for (auto &[s, d] : stripes) {
    size_t left = 0;
    for (uint32_t j = 0; j < l.stripe_parity(s); j++) left += set.parity.count({s, j});
    // Unknown blocks count as lost here, which is stricter than the rebuild: it may leave them out
    // and let the digest decide. So false does not prove that a rebuild would fail.
    if (d.damaged.size() + d.unknown.size() > left) r.rebuildable = false;
  }
  return r;
}

RecoveryRebuildResult rebuild_recovery_range(int in, int out, const RecoverySet &set, int threads) {
  return rebuild_recovery_range_in(in, out, set, threads, kRecoveryWideMemory);
}

// Verifies, decodes into memory, checks the digest of the repaired range and then writes. Every
// failure before the last step leaves out untouched.
RecoveryRebuildResult rebuild_recovery_range_in(int in, int out, const RecoverySet &set,
                                                int threads, size_t memory) {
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
  // With 5 stripes, block 17 is position 3 of stripe 2; the way back is 2 + 3 * 5.
  for (uint64_t b : v.damaged) stripes[uint32_t(b % S)].damaged.push_back(uint32_t(b / S));
  for (uint64_t b : v.unknown) stripes[uint32_t(b % S)].unknown.push_back(uint32_t(b / S));

  // Ordered by block number, so the writes at the end run forward through the range.
  std::map<uint64_t, std::vector<uint8_t>> rebuilt;  // block -> its bytes
  if (l.code == RecoveryCode::Wide) {
    // Each damaged codeword's erasures; one codeword decodes on every thread, several take a
    // thread each.
    struct Work {
      uint32_t s;
      std::vector<uint32_t> erased, parity_left;
    };
    std::vector<Work> work;
    for (auto &[s, d] : stripes) {
      Work w{s, {}, {}};
      for (uint32_t j = 0; j < l.stripe_parity(s); j++) {
        auto it = set.parity.find({s, j});
        // The size test leaves out parity that was recorded as present without its bytes, as
        // take_set_packet does when with_parity is false.
        if (it != set.parity.end() && it->second.size() == bs) w.parity_left.push_back(j);
      }
      if (!stripe_erasures(d.damaged, d.unknown, w.parity_left.size(), &w.erased)) {
        r.too_damaged.push_back(s);
        continue;
      }
      // Damaged positions come first and unknown ones after them, so the joined list is put in
      // order again.
      std::sort(w.erased.begin(), w.erased.end());
      if (!w.erased.empty()) work.push_back(std::move(w));
    }
    // One hopeless codeword already rules out a matching digest, so no decoding is started. The
    // loop above has listed all such codewords for the caller.
    if (!r.too_damaged.empty()) {
      r.status = RecoveryStatus::TooDamaged;
      return r;
    }
    const int all = recovery_threads(threads);
    if (work.size() == 1) {
      RecoveryStatus st = rebuild_wide(in, set, work[0].s, work[0].erased, work[0].parity_left, all,
                                       memory, size_t(8) << 20, &rebuilt, nullptr, &r.error);
      if (st != RecoveryStatus::Ok) {
        r.status = st;
        if (st == RecoveryStatus::TooDamaged) r.too_damaged.push_back(work[0].s);
        return r;
      }
    } else if (!work.empty()) {
      std::mutex lock;
      std::atomic<size_t> next{0};
      RecoveryStatus status = RecoveryStatus::Ok;
      // With 16 threads and 3 codewords, 3 workers decode on 5 threads each; with 8 threads and 20
      // codewords, 8 workers use one each.
      const int each = std::max(1, all / int(std::min<size_t>(work.size(), size_t(all))));
      // The memory is divided by the number of codewords decoded at once and not by the total,
      // which may be far larger.
      const size_t share = memory / size_t(std::min<size_t>(work.size(), size_t(all)));
      recovery_share_out(int(std::min<size_t>(work.size(), size_t(all))), [&] {
        // The counter hands each codeword to one worker. Relaxed order is enough because work is
        // not changed while the workers run.
        const size_t w = next.fetch_add(1, std::memory_order_relaxed);
        if (w >= work.size()) return false;
        // Kept local to the worker, since r.error is shared and may be set only under the lock.
        int error = 0;
        RecoveryStatus st =
            rebuild_wide(in, set, work[w].s, work[w].erased, work[w].parity_left, each,
                         std::max(share, kGf16Chunk), size_t(1) << 20, &rebuilt, &lock, &error);
        if (st != RecoveryStatus::Ok) {
          std::lock_guard<std::mutex> hold(lock);
          if (st == RecoveryStatus::TooDamaged) r.too_damaged.push_back(work[w].s);
          // The first failure to get the lock sets the status and error. The other codewords are
          // still tried, so that further unsolvable ones are listed.
          if (status == RecoveryStatus::Ok) {
            status = st;
            r.error = error;
          }
        }
        return true;
      });
      if (status != RecoveryStatus::Ok) {
        r.status = status;
        // Workers finish in no fixed order, so the list is sorted for a stable result.
        std::sort(r.too_damaged.begin(), r.too_damaged.end());
        return r;
      }
    }
  }
  // The stripes' codewords (none for the wide code, rebuilt above).
  std::optional<StripeCode> code;
  if (l.code == RecoveryCode::Stripes) code.emplace(k, l.parity_per_stripe);
  // Room for a full set of data blocks, reused from stripe to stripe.
  std::vector<uint8_t> src(code ? size_t{k} * bs : 0);
  for (auto &[s, d] : stripes) {
    if (!code) break;
    std::vector<uint32_t> parity_left;
    for (uint32_t j = 0; j < l.stripe_parity(s); j++)
      if (set.parity.count({s, j})) parity_left.push_back(j);
    std::vector<uint32_t> erased;
    if (!stripe_erasures(d.damaged, d.unknown, parity_left.size(), &erased)) {
      // Going on to the next stripe lets the result name all the stripes that are beyond repair.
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
      // With 10 blocks in 4 stripes, position 2 of stripe 2 would be block 10, past the range. The
      // decoder still needs that source, as zeros.
      if (block >= n) {
        std::memset(p, 0, bs);
      } else {
        uint64_t bytes = block_bytes(l, block);
        if (read_zero_filled(in, l.offset + block * bs, p, bytes) < 0) {
          r.status = RecoveryStatus::ReadFailed;
          r.error = errno;
          return r;
        }
        // A short last block is decoded as if zeros followed it, so the rest of the buffer is
        // cleared of the previous stripe's bytes.
        std::memset(p + bytes, 0, bs - bytes);
      }
      sources.push_back(i);
      sp.push_back(p);
    }
    for (size_t j = 0; j < erased.size(); j++) {
      // Parity is numbered after the k data positions. One parity block stands in for each erased
      // one, so the decoder gets k sources in all.
      sources.push_back(k + parity_left[j]);
      // The parity packets are not changed by the decoder; ISA-L takes them as non-const.
      sp.push_back(const_cast<uint8_t *>(set.parity.at({s, parity_left[j]}).data()));
    }
    std::vector<std::vector<uint8_t>> outs(erased.size(), std::vector<uint8_t>(bs));
    std::vector<uint8_t *> op;
    for (auto &o : outs) op.push_back(o.data());
    if (!code->decode(bs, sources, sp.data(), erased, op.data())) {
      r.too_damaged.push_back(s);
      continue;
    }
    for (size_t e = 0; e < erased.size(); e++) {
      uint64_t block = s + uint64_t{erased[e]} * S;
      // Cut to its true length for the digest and the write below.
      outs[e].resize(block_bytes(l, block));
      rebuilt.emplace(block, std::move(outs[e]));
    }
  }
  // Checked after the loop, so that all failing stripes are reported together and nothing is
  // written.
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
    // Blocks that were not rebuilt are read again, among them unknown ones that were assumed good.
    if (read_zero_filled(in, l.offset + b * bs, buf.data(), bytes) < 0) {
      r.status = RecoveryStatus::ReadFailed;
      r.error = errno;
      return r;
    }
    sha256_update(&sha, buf.data(), bytes);
  }
  uint8_t digest[32];
  sha256_final(&sha, digest);
  // This is where a wrong assumption about an unknown block shows up, since no checksum could
  // reveal it.
  if (std::memcmp(digest, set.range_sha256, 32) != 0) {
    r.status = RecoveryStatus::Mismatch;
    return r;
  }
  // Only the rebuilt blocks are written. If a write fails, the earlier ones are already in out,
  // and r.rebuilt lists exactly those that were written in full.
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
