// Deep repair of a blob: the decodings the deep search (ecc/deep_search.h) finds for each suspect
// codeword, every one checked as it comes against the blob's CRC-16 and then the digest. A
// decoding comes as its error positions, so its CRC-16 costs O(t) through a table of x^e mod the
// CRC polynomial, never a pass over the blob. With several failing codewords their decodings
// are matched through the CRC's linearity (meet in the middle).
#include "codec/repair.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "codec/unpack.h"
#include "ecc/decoder.h"
#include "ecc/deep_search.h"
#include "ecc/encoder.h"
#include "ecc/list_decode.h"
#include "integrity/crc16.h"

namespace {

// Error positions kept over all failing codewords for matching (shared out among them), and
// combinations enumerated per half.
constexpr size_t kMaxCandidatePositions = size_t(1) << 22;
constexpr uint64_t kMaxHalfCombinations = uint64_t(1) << 20;
// Codewords searched together when some of the wrong ones were miscorrected.
constexpr size_t kMaxJointWords = 4;

// x^e mod the CRC-16 polynomial for e below its period (32767 for 0x1021): the raw CRC register
// that one set bit leaves when e - 16 bits follow it. crc(M ^ E) = crc(M) ^ raw(E) for messages
// of one length, so a candidate's CRC is the stored one with a few of these XORed in.
struct CrcPowers {
  std::vector<uint16_t> pow;
  CrcPowers() {
    uint32_t cur = 1;
    do {
      pow.push_back(uint16_t(cur));
      cur <<= 1;
      if (cur & 0x10000u) cur ^= 0x11021u;
    } while (cur != 1 && pow.size() < 65536);
  }
  uint16_t bit(uint64_t bits_after) const { return pow[(bits_after + 16) % pow.size()]; }
};

const CrcPowers &crc_powers() {
  static const CrcPowers p;
  return p;
}

// One codeword under repair: its received form, syndromes (N and S, for the search), and what
// the blob now holds for it.
struct Word : SearchWord {
  const uint8_t *word = nullptr;
  uint64_t len = 0, offset = 0;
  int corrected = 0;                  // by the normal decoder; -1 when it failed
  std::vector<uint64_t> base;         // data bits where the blob differs from the received word
  uint64_t bits_after_word = 0;       // blob bits behind this codeword's data
  uint16_t base_delta = 0;            // raw CRC of `base`
  uint16_t delta(uint64_t p) const {  // raw CRC of data bit p (0 for parity bits)
    return p < 8 * len ? crc_powers().bit(bits_after_word + (8 * len - 1 - p)) : 0;
  }
};

class Repairer {
 public:
  Repairer(const DeepSearch &search, std::vector<uint8_t> &blob, uint64_t blob_size,
           uint16_t blob_crc16, int compressed, const uint8_t *digest, uint64_t max_content,
           std::vector<uint8_t> *content, uint64_t *content_len)
      : search_(search),
        blob_(blob),
        blob_size_(blob_size),
        want_crc_(blob_crc16),
        compressed_(compressed),
        digest_(digest),
        max_content_(max_content),
        content_(content),
        content_len_(content_len) {}

  uint16_t candidate_delta(const Word &w, const std::vector<uint64_t> &errs) const {
    uint16_t d = w.base_delta;
    for (uint64_t p : errs) d ^= w.delta(p);
    return d;
  }

  void toggle(const Word &w, const uint64_t *pos, size_t count) {
    for (size_t i = 0; i < count; i++)
      if (pos[i] < 8 * w.len) blob_[w.offset + pos[i] / 8] ^= uint8_t(0x80u >> (pos[i] % 8));
  }

  bool verify() {
    return verify_content(blob_.data(), blob_size_, compressed_, digest_, content_, content_len_,
                          max_content_);
  }

  // Puts the candidate in the blob and keeps it when the digest proves it.
  bool try_candidate(const Word &w, const std::vector<uint64_t> &errs) {
    toggle(w, w.base.data(), w.base.size());
    toggle(w, errs.data(), errs.size());
    if (verify()) return true;
    toggle(w, errs.data(), errs.size());
    toggle(w, w.base.data(), w.base.size());
    return false;
  }

  // repair_one's two-flip search by family_pairs on `threads_` threads: the anchors are handed
  // out in order in short runs, so the first ones (where the search of one thread would look
  // first) are taken first; each thread has its own copy of this repairer (its own deadline
  // count and scratch) and filters its decodings by the CRC-16 alone; the few that match are
  // tried on the one blob under a lock. The content is the one the digest proves, whichever
  // thread finds it. Returns as family_pairs.
  int family_pairs_threaded(const Word &w, const uint64_t *suspects, int n_suspects, uint16_t now,
                            int *offered) {
    constexpr uint64_t kRun = 8;
    const uint64_t anchors = uint64_t(n_suspects) + w.N;
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false}, found{false};
    std::mutex blob_lock;
    struct Lane {
      int offered = 0;
      int timed_out = 0;
    };
    std::vector<Lane> lanes(static_cast<size_t>(threads_));
    auto work = [&](Lane *lane) {
      Repairer self = *this;
      self.search_.deadline().timed_out = &lane->timed_out;
      SearchWord v;
      std::vector<uint64_t> errs;
      auto offer = [&](const std::vector<uint64_t> &e) {
        if (stop.load(std::memory_order_relaxed)) return true;
        if (uint16_t(now ^ self.candidate_delta(w, e)) != want_crc_) return false;
        std::lock_guard<std::mutex> hold(blob_lock);
        if (stop.load()) return true;
        if (!self.try_candidate(w, e)) return false;
        found = true;
        stop = true;
        return true;
      };
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t from = next.fetch_add(kRun);
        if (from >= anchors) return;
        for (uint64_t i = from; i < std::min(anchors, from + kRun); i++) {
          int r = self.search_.pairs_at_anchor(w, suspects, n_suspects, i, &v, &errs, offer,
                                               &lane->offered);
          if (r < 0) stop = true;
          if (r != 0) return;
        }
      }
    };
    std::vector<std::thread> pool;
    for (int k = 1; k < threads_; k++) {
      try {
        pool.emplace_back(work, &lanes[size_t(k)]);
      } catch (const std::system_error &) {
        break;  // fewer threads: the others take the anchors
      }
    }
    work(&lanes[0]);
    for (std::thread &th : pool) th.join();
    bool expired = false;
    for (const Lane &lane : lanes) {
      *offered += lane.offered;
      expired = expired || lane.timed_out;
    }
    if (found) return 1;
    if (expired) {
      *search_.deadline().timed_out = 1;
      return -1;
    }
    return 0;
  }

  // Streams the decodings of one word against the CRC and digest, the other words as they are.
  bool repair_one(const Word &w, bool pairs, const uint64_t *suspects, int n, int *offered) {
    uint16_t now = crc16_buf(blob_.data(), blob_size_);
    if (pairs && !search_.plain && threads_ > 1) {
      int r = family_pairs_threaded(w, suspects, n, now, offered);
      if (r >= 0 || search_.deadline().timed_out_now()) return r > 0;
    }
    return search_.search(
        w, pairs, suspects, n,
        [&](const std::vector<uint64_t> &errs) {
          if (uint16_t(now ^ candidate_delta(w, errs)) != want_crc_) return false;
          return try_candidate(w, errs);
        },
        offered);
  }

  struct Candidates {
    std::vector<uint16_t> delta;
    std::vector<uint32_t> start;  // into pos, one more entry than delta
    std::vector<uint64_t> pos;
    Candidates() : start{0} {}
  };

  void add_candidate(const Word &w, const std::vector<uint64_t> &errs, Candidates *c) const {
    c->delta.push_back(candidate_delta(w, errs));
    c->pos.insert(c->pos.end(), errs.begin(), errs.end());
    c->start.push_back(uint32_t(c->pos.size()));
  }

  // Gathers the decodings of w (bounded) for matching.
  void collect(const Word &w, bool pairs, const uint64_t *suspects, int n, size_t cap,
               Candidates *c, int *offered) {
    search_.search(
        w, pairs, suspects, n,
        [&](const std::vector<uint64_t> &errs) {
          if (c->pos.size() + errs.size() > cap) return true;
          add_candidate(w, errs, c);
          return false;
        },
        offered);
  }

  // Meet in the middle over several failing words: every combination of the first half's
  // decodings by its CRC contribution, then each of the second half's looked up against it.
  bool match(const std::vector<const Word *> &words, const std::vector<Candidates> &cands) {
    for (const auto &c : cands)
      if (c.delta.empty()) return false;
    const size_t k = words.size(), half = k / 2;
    uint16_t need = uint16_t(crc16_buf(blob_.data(), blob_size_) ^ want_crc_);
    auto combos = [&](size_t from, size_t to) {
      uint64_t n = 1;
      for (size_t i = from; i < to; i++)
        n = std::min(kMaxHalfCombinations, n * cands[i].delta.size());
      return n;
    };
    // Combination index -> per-word choice (mixed radix) and its CRC contribution.
    auto pick = [&](uint64_t idx, size_t from, size_t to, std::vector<size_t> *choice) {
      uint16_t d = 0;
      for (size_t i = from; i < to; i++) {
        size_t s = cands[i].delta.size();
        (*choice)[i] = size_t(idx % s);
        idx /= s;
        d ^= cands[i].delta[(*choice)[i]];
      }
      return d;
    };
    std::vector<size_t> choice(k);
    std::vector<std::pair<uint16_t, uint64_t>> left;
    const uint64_t nl = combos(0, half), nr = combos(half, k);
    left.reserve(size_t(nl));
    for (uint64_t i = 0; i < nl; i++) left.emplace_back(pick(i, 0, half, &choice), i);
    std::sort(left.begin(), left.end());
    std::vector<uint64_t> errs;
    // XOR both ways: applying a choice twice restores the blob.
    auto apply = [&](size_t i) {
      const Word &w = *words[i];
      const auto &c = cands[i];
      const uint64_t *p = c.pos.data() + c.start[choice[i]];
      size_t count = c.start[choice[i] + 1] - c.start[choice[i]];
      toggle(w, w.base.data(), w.base.size());
      toggle(w, p, count);
    };
    for (uint64_t r = 0; r < nr; r++) {
      uint16_t want = uint16_t(need ^ pick(r, half, k, &choice));
      auto it = std::lower_bound(left.begin(), left.end(), std::make_pair(want, uint64_t(0)));
      for (; it != left.end() && it->first == want; ++it) {
        pick(it->second, 0, half, &choice);
        for (size_t i = 0; i < k; i++) apply(i);
        if (verify()) return true;
        for (size_t i = 0; i < k; i++) apply(i);
        if (search_.deadline().passed()) return false;
      }
      if (search_.deadline().passed()) return false;
    }
    return false;
  }

 private:
  DeepSearch search_;  // this repairer's own: each thread has a copy
  std::vector<uint8_t> &blob_;
  uint64_t blob_size_;
  uint16_t want_crc_;
  int compressed_;
  const uint8_t *digest_;
  uint64_t max_content_;
  std::vector<uint8_t> *content_;
  uint64_t *content_len_;

 public:
  int threads_ = 1;  // for the two-flip search of one codeword
};

}  // namespace

int deep_repair_blob(const uint8_t *stored, uint64_t stored_len, int compressed, uint16_t code_id,
                     const uint8_t digest[32], uint64_t blob_size, uint16_t blob_crc16,
                     uint64_t max_content, double budget_seconds, std::vector<uint8_t> *content,
                     uint64_t *content_len, RepairOutcome *outcome, int threads) {
  *outcome = RepairOutcome();
  content->clear();
  *content_len = 0;
  const BchCode *code = bch_code_by_id(code_id);
  if (!code || bch_stored_size(blob_size, code) != stored_len) return -1;
  const uint64_t k = bch_data_bytes(code);
  const uint64_t L = (code->parity_bits + 7) / 8;
  const uint64_t count = blob_size ? (blob_size + k - 1) / k : 1;
  outcome->codewords = int(std::min<uint64_t>(count, INT32_MAX));

  GfTables *tables = gf_field(code->m);
  BchEncoder *enc = bch_encoder_new(code);
  if (!tables || !enc) {
    bch_encoder_free(enc);
    return -1;
  }

  // Normal decoding of every codeword; the blob starts as the decodings (the received data where
  // decoding failed).
  std::vector<uint8_t> blob(std::max<uint64_t>(blob_size, 1));
  std::vector<Word> words(count);
  std::vector<size_t> failing;
  bool dropped_empty = false;
  for (uint64_t j = 0; j < count; j++) {
    Word &w = words[j];
    w.offset = j * k;
    w.len = std::min(k, blob_size - w.offset);
    w.word = stored + j * (k + L);
    w.N = 8 * w.len + code->parity_bits;
    w.bits_after_word = 8 * (blob_size - w.offset - w.len);
    int corrected = 0;
    uint8_t *out = blob.data() + w.offset;
    if (bch_decode_codeword(w.word, w.len + L, w.len, code, out, &corrected) == 0) {
      w.corrected = corrected;
      for (uint64_t b = 0; b < w.len; b++)
        for (uint8_t x = out[b] ^ w.word[b]; x; x &= uint8_t(x - 1))
          w.base.push_back(8 * b + uint64_t(7 - __builtin_ctz(x)));
    } else {
      w.corrected = -1;
      if (w.len) std::memcpy(out, w.word, w.len);
      // A codeword without data bytes cannot be wrong in the blob.
      if (w.len)
        failing.push_back(j);
      else
        dropped_empty = true;
    }
    for (uint64_t p : w.base) w.base_delta ^= w.delta(p);
  }
  outcome->codewords_failed =
      int(std::min<uint64_t>(failing.size() + (dropped_empty ? 1 : 0), INT32_MAX));

  auto syndromes = [&](Word &w) {
    w.S.assign(2 * size_t(code->t), 0);
    return bch_syndromes(w.word, w.len + L, w.len, code->m, code->t, code->parity_bits, enc, tables,
                         w.S.data()) == 0;
  };
  auto suspects_of = [&](const Word &w, std::vector<uint64_t> *s) {
    s->resize(BCH_LIST_ANCHORS_MAX);
    int n = bch_suggest_suspects(w.word, w.len + L, w.len, code, s->data(), BCH_LIST_ANCHORS_MAX);
    s->resize(size_t(std::max(n, 0)));
  };

  DeepSearch search(
      code, DeepDeadline{monotonic_seconds() + std::max(0.0, budget_seconds), &outcome->timed_out});
  Repairer rep(search, blob, blob_size, blob_crc16, compressed, digest, max_content, content,
               content_len);
  rep.threads_ =
      threads > 0 ? threads : int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  auto passes = [&] { return crc16_buf(blob.data(), blob_size) == blob_crc16 && rep.verify(); };

  bool ok = false;
  if (failing.empty()) {
    if (passes()) {
      ok = dropped_empty;  // nothing was wrong with the data: nothing for deep repair to do
    } else {
      // Some codeword decoded to a wrong codeword. One miscorrected from t + 1 errors lies
      // exactly t from the received word, so those codewords are searched first.
      std::vector<size_t> order(count);
      for (size_t j = 0; j < count; j++) order[j] = j;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return words[a].corrected > words[b].corrected; });
      std::vector<uint64_t> sus;
      for (int pairs = 0; pairs < 2 && !ok && !outcome->timed_out; pairs++)
        for (size_t j : order) {
          Word &w = words[j];
          if (!w.len || !syndromes(w)) continue;  // a received codeword has nothing to scan
          suspects_of(w, &sus);
          int *offered = pairs ? &outcome->pair_results : &outcome->single_results;
          if ((ok = rep.repair_one(w, pairs, sus.data(), int(sus.size()), offered))) break;
          if (outcome->timed_out) break;
        }
    }
  } else {
    for (size_t j : failing) syndromes(words[j]);
    std::vector<const Word *> ws;
    for (size_t j : failing) ws.push_back(&words[j]);
    std::vector<Repairer::Candidates> cands(failing.size());
    std::vector<uint64_t> sus;
    for (int pairs = 0; pairs < 2 && !ok && !outcome->timed_out; pairs++) {
      int *offered = pairs ? &outcome->pair_results : &outcome->single_results;
      if (ws.size() == 1) {
        ok = rep.repair_one(*ws[0], pairs, nullptr, 0, offered);
        continue;
      }
      for (size_t i = 0; i < ws.size() && !outcome->timed_out; i++) {
        suspects_of(*ws[i], &sus);
        rep.collect(*ws[i], pairs, sus.data(), int(sus.size()),
                    std::max<size_t>(1024, kMaxCandidatePositions / ws.size()), &cands[i], offered);
      }
      ok = rep.match(ws, cands);
    }
  }
  // Several wrong codewords, some of them miscorrected: the failing ones and the few corrected
  // in exactly t bits, each normally decoded one keeping its decoding as one of its choices,
  // matched together.
  if (!ok && !outcome->timed_out) {
    std::vector<Word *> joint;
    for (size_t j : failing) joint.push_back(&words[j]);
    for (Word &w : words)
      if (w.len && w.corrected == code->t) joint.push_back(&w);
    if (joint.size() >= 2 && joint.size() <= kMaxJointWords && joint.size() > failing.size()) {
      std::vector<const Word *> ws;
      std::vector<Repairer::Candidates> cands(joint.size());
      for (size_t i = 0; i < joint.size() && !outcome->timed_out; i++) {
        Word &w = *joint[i];
        ws.push_back(&w);
        if (w.S.empty()) syndromes(w);
        if (w.corrected >= 0) rep.add_candidate(w, w.base, &cands[i]);
        rep.collect(w, false, nullptr, 0, kMaxCandidatePositions / joint.size(), &cands[i],
                    &outcome->single_results);
      }
      if (!outcome->timed_out) ok = rep.match(ws, cands);
    }
  }
  bch_encoder_free(enc);
  if (!ok) {
    content->clear();
    *content_len = 0;
    return -1;
  }
  outcome->corrected_bits = stored_bit_errors(stored, stored_len, blob.data(), blob_size, code);
  // A normally decoded codeword was wrong when the proven data differs from its decoding (the
  // received data with its `base` bits flipped).
  int beyond = outcome->codewords_failed;
  for (const Word &w : words) {
    if (w.corrected < 0 || !w.len) continue;
    size_t next = 0;
    bool differs = false;
    for (uint64_t b = 0; b < w.len && !differs; b++) {
      uint8_t expect = w.word[b];
      for (; next < w.base.size() && w.base[next] / 8 == b; next++)
        expect ^= uint8_t(0x80u >> (w.base[next] % 8));
      differs = blob[w.offset + b] != expect;
    }
    beyond += differs;
  }
  outcome->codewords_beyond = beyond;
  return 0;
}
