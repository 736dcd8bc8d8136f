// Deep repair trials: t + E wrong bits in one random codeword of a blob, how many blobs
// deep_repair_blob recovers and how long it takes (bench/deep_repair.sh runs it before and after).
//
//   deep_repair_trials CODE_ID EXTRA TRIALS BUDGET_SECONDS [BLOB_BYTES [THREADS]]
// prints: id m t extra trials recovered mean_s max_s
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "codec/pack.h"
#include "codec/repair.h"

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s CODE_ID EXTRA TRIALS BUDGET [BLOB_BYTES]\n", argv[0]);
    return 1;
  }
  const uint16_t id = uint16_t(std::atoi(argv[1]));
  const int extra = std::atoi(argv[2]), trials = std::atoi(argv[3]);
  const double budget = std::atof(argv[4]);
  const BchCode *code = bch_code_by_id(id);
  if (!code) return 1;
  const uint64_t k = bch_data_bytes(code), L = (code->parity_bits + 7) / 8;
  // Default: two full codewords, so the damaged one has a neighbour.
  const uint64_t size =
      argc > 5 && std::atoll(argv[5]) > 0 ? std::strtoull(argv[5], nullptr, 10) : 2 * k;
  const int threads = argc > 6 ? std::atoi(argv[6]) : 0;  // 0: deep repair's own choice

  std::mt19937_64 rng(uint64_t(id) * 1000 + uint64_t(extra));
  std::vector<uint8_t> content(size);
  for (auto &b : content) b = uint8_t(rng());
  EccPolicy policy;
  policy.code = code;
  std::vector<uint8_t> stored;
  uint64_t stored_len = 0, blob_len = 0;
  uint16_t code_id = 0, crc = 0;
  int has_ecc = 0, level = 0;
  uint8_t digest[32];
  if (pack_blob(content.data(), size, 0, &policy, &stored, &stored_len, &blob_len, &code_id,
                &has_ecc, &level, digest, &crc) != 0)
    return 2;
  const uint64_t words = (blob_len + k - 1) / k;

  int recovered = 0;
  double total = 0, worst = 0;
  for (int i = 0; i < trials; i++) {
    std::vector<uint8_t> damaged = stored;
    uint64_t j = rng() % words;
    uint64_t len = std::min(k, blob_len - j * k);
    uint64_t bits = 8 * len + code->parity_bits;
    std::set<uint64_t> at;
    while (int(at.size()) < code->t + extra) at.insert(rng() % bits);
    for (uint64_t b : at) damaged[j * (k + L) + b / 8] ^= uint8_t(0x80u >> (b % 8));
    std::vector<uint8_t> out;
    uint64_t out_len = 0;
    RepairOutcome o;
    auto t0 = std::chrono::steady_clock::now();
    int rc = deep_repair_blob(damaged.data(), damaged.size(), 0, code_id, digest, blob_len, crc,
                              size, budget, &out, &out_len, &o, threads);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += s;
    worst = std::max(worst, s);
    if (rc == 0 && out == content) recovered++;
  }
  std::printf("%u %d %d %d %d %d %.4f %.4f\n", unsigned(id), int(code->m), int(code->t), extra,
              trials, recovered, trials ? total / trials : 0.0, worst);
  return 0;
}
