// Deep repair: per failing codeword, the single then the pair list search (suspects first), and
// a search over the combinations of their decodings for one that the CRC-16 and digest accept.
#include "codec/repair.h"

#include <algorithm>
#include <cstring>

#include "codec/unpack.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "ecc/list_decode.h"
#include "integrity/crc16.h"

namespace {

// Combinations of per-codeword decodings tried at most per round.
constexpr uint64_t kMaxCombinations = uint64_t(1) << 16;
constexpr int kSuspects = BCH_LIST_ANCHORS_MAX;

struct FailingWord {
  const uint8_t *word;
  uint64_t len;     // data bytes
  uint64_t offset;  // of its data in the blob
  std::vector<std::vector<uint8_t>> options;
};

void add_option(FailingWord *w, const uint8_t *data) {
  for (const auto &o : w->options)
    if (std::memcmp(o.data(), data, w->len) == 0) return;
  w->options.emplace_back(data, data + w->len);
}

// Runs one list decoder over the word and adds its distinct results; returns how many were new.
template <class Search>
int collect(FailingWord *w, const BchCode *code, double deadline, int *timed_out, Search search) {
  if (w->len == 0) {
    if (w->options.empty()) {
      w->options.emplace_back();
      return 1;
    }
    return 0;
  }
  uint64_t L = (code->parity_bits + 7) / 8;
  uint64_t suspects[kSuspects];
  int n = bch_suggest_suspects(w->word, w->len + L, w->len, code, suspects, kSuspects);
  std::vector<uint8_t> out(BCH_LIST_RESULTS_MAX * w->len);
  ListDecodeStatus status{};
  int found = search(w->word, w->len + L, w->len, code, out.data(), BCH_LIST_RESULTS_MAX,
                     n > 0 ? suspects : nullptr, n > 0 ? n : 0, &status, deadline);
  if (status.timed_out) *timed_out = 1;
  size_t before = w->options.size();
  for (int i = 0; i < found; i++) add_option(w, out.data() + uint64_t(i) * w->len);
  return int(w->options.size() - before);
}

bool past(double deadline) { return monotonic_seconds() > deadline; }

// Tries every combination of the codewords' options (up to a cap, within the deadline).
bool try_combinations(std::vector<FailingWord> &words, std::vector<uint8_t> &blob,
                      uint64_t blob_size, uint16_t blob_crc16, int compressed,
                      const uint8_t digest[32], uint64_t max_content, double deadline,
                      int *timed_out, std::vector<uint8_t> *content, uint64_t *content_len) {
  for (const auto &w : words)
    if (w.options.empty()) return false;
  std::vector<size_t> pick(words.size(), 0);
  for (uint64_t tried = 0; tried < kMaxCombinations; tried++) {
    for (size_t i = 0; i < words.size(); i++)
      if (words[i].len)
        std::memcpy(blob.data() + words[i].offset, words[i].options[pick[i]].data(), words[i].len);
    if (crc16_buf(blob.data(), blob_size) == blob_crc16 &&
        verify_content(blob.data(), blob_size, compressed, digest, content, content_len,
                       max_content))
      return true;
    size_t i = 0;
    while (i < words.size() && ++pick[i] == words[i].options.size()) pick[i++] = 0;
    if (i == words.size()) return false;
    if (past(deadline)) {
      *timed_out = 1;
      return false;
    }
  }
  return false;
}

}  // namespace

int deep_repair_blob(const uint8_t *stored, uint64_t stored_len, int compressed, uint16_t code_id,
                     const uint8_t digest[32], uint64_t blob_size, uint16_t blob_crc16,
                     uint64_t max_content, double budget_seconds, std::vector<uint8_t> *content,
                     uint64_t *content_len, RepairOutcome *outcome) {
  *outcome = RepairOutcome();
  content->clear();
  *content_len = 0;
  const BchCode *code = bch_code_by_id(code_id);
  if (!code || bch_stored_size(blob_size, code) != stored_len) return -1;
  uint64_t k = bch_data_bytes(code);
  uint64_t L = (code->parity_bits + 7) / 8;
  uint64_t count = blob_size ? (blob_size + k - 1) / k : 1;
  outcome->codewords = int(std::min<uint64_t>(count, INT32_MAX));

  // Normal decoding of every codeword; the ones that fail are left to the list decoders.
  std::vector<uint8_t> blob(std::max<uint64_t>(blob_size, 1));
  std::vector<FailingWord> failing;
  for (uint64_t j = 0; j < count; j++) {
    uint64_t offset = j * k;
    uint64_t len = std::min(k, blob_size - offset);
    const uint8_t *word = stored + j * (k + L);
    int corrected = 0;
    if (bch_decode_codeword(word, len + L, len, code, blob.data() + offset, &corrected) != 0) {
      std::memcpy(blob.data() + offset, word, len);
      failing.push_back(FailingWord{word, len, offset, {}});
    }
  }
  outcome->codewords_failed = int(std::min<uint64_t>(failing.size(), INT32_MAX));
  if (failing.empty()) return -1;

  double deadline = monotonic_seconds() + std::max(0.0, budget_seconds);
  bool ok = false;
  for (auto &w : failing)
    outcome->single_results +=
        collect(&w, code, deadline, &outcome->timed_out, bch_list_decode_single);
  ok = try_combinations(failing, blob, blob_size, blob_crc16, compressed, digest, max_content,
                        deadline, &outcome->timed_out, content, content_len);
  if (!ok && !past(deadline)) {
    for (auto &w : failing)
      outcome->pair_results +=
          collect(&w, code, deadline, &outcome->timed_out, bch_list_decode_pairs);
    if (outcome->pair_results > 0)
      ok = try_combinations(failing, blob, blob_size, blob_crc16, compressed, digest, max_content,
                            deadline, &outcome->timed_out, content, content_len);
  }
  if (!ok) {
    content->clear();
    *content_len = 0;
    return -1;
  }
  outcome->corrected_bits = stored_bit_errors(stored, stored_len, blob.data(), blob_size, code);
  return 0;
}
