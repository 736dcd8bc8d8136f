// Attempts per second of the single and pair list searches, beside the naive way of trying a flip
// (flip a copy and run the normal decoder), and one bch_blob_candidates call on a 64 KiB blob
// with one damaged chunk, beside the normal decoding of the same blob.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ecc/candidates.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "ecc/list_decode.h"

namespace {
using Bytes = std::vector<uint8_t>;

const BchCode *code_mt(int m, int t) {
  return bch_code_by_id(BchCodeGrid[m - 7][bch_t_column(unsigned(t))]);
}

void flip(Bytes &w, uint64_t p) { w[p / 8] ^= uint8_t(0x80u >> (p % 8)); }

// Flips `errors` random bits of the codeword `w` (a fresh draw each time) until the normal
// decoder rejects it.
Bytes reject(const Bytes &w, const BchCode *code, uint64_t len, int errors, std::mt19937 &rng) {
  const uint64_t N = 8 * len + code->parity_bits;
  Bytes dec(len ? len : 1);
  for (;;) {
    Bytes x = w;
    std::set<uint64_t> pos;
    while (int(pos.size()) < errors) pos.insert(rng() % N);
    for (uint64_t p : pos) flip(x, p);
    if (bch_decode_codeword(x.data(), x.size(), len, code, dec.data(), nullptr) != 0) return x;
  }
}

// A codeword of `len` random data bytes with `errors` wrong bits the normal decoder rejects.
Bytes damaged_word(const BchCode *code, uint64_t len, int errors, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(len), w(bch_codeword_size(len, code));
  for (auto &b : data) b = uint8_t(rng());
  bch_encode_codeword(data.data(), len, code, w.data());
  return reject(w, code, len, errors, rng);
}

// Args: m, t, data bytes. t + 3 errors: nothing is found, so every call runs to the end.
template <bool kPairs>
void BM_ListSearch(benchmark::State &state) {
  const BchCode *code = code_mt(int(state.range(0)), int(state.range(1)));
  const uint64_t len = uint64_t(state.range(2));
  Bytes w = damaged_word(code, len, code->t + 3, 7);
  Bytes out(64 * len);
  int64_t attempts = 0, roots = 0;
  for (auto _ : state) {
    ListDecodeStatus st;
    int rc = kPairs ? bch_list_decode_pairs(w.data(), w.size(), len, code, out.data(), 64,
                                            nullptr, 0, &st, -1.0)
                    : bch_list_decode_single(w.data(), w.size(), len, code, out.data(), 64,
                                             nullptr, 0, &st, -1.0);
    benchmark::DoNotOptimize(rc);
    attempts += st.attempts;
    roots += st.root_searches;
  }
  state.counters["attempts/s"] = benchmark::Counter(double(attempts), benchmark::Counter::kIsRate);
  state.counters["root_search_share"] = attempts ? double(roots) / double(attempts) : 0.0;
}

// The peer: each attempt flips one bit of a copy and runs the normal decoder over it.
void BM_FlipAndDecode(benchmark::State &state) {
  const BchCode *code = code_mt(int(state.range(0)), int(state.range(1)));
  const uint64_t len = uint64_t(state.range(2));
  const uint64_t N = 8 * len + code->parity_bits;
  Bytes w = damaged_word(code, len, code->t + 3, 7);
  Bytes x = w, dec(len);
  int64_t attempts = 0;
  uint64_t q = 0;
  for (auto _ : state) {
    for (int i = 0; i < 256; i++, q = (q + 1) % N) {
      flip(x, q);
      benchmark::DoNotOptimize(
          bch_decode_codeword(x.data(), x.size(), len, code, dec.data(), nullptr));
      flip(x, q);
    }
    attempts += 256;
  }
  state.counters["attempts/s"] = benchmark::Counter(double(attempts), benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(BM_ListSearch, false)->Args({13, 8, 1010})->Args({20, 8, 256})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlipAndDecode)->Args({13, 8, 1010})->Args({20, 8, 256})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_ListSearch, true)->Args({13, 8, 128})->Args({20, 8, 32})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlipAndDecode)->Args({13, 8, 128})->Args({20, 8, 32})
    ->Unit(benchmark::kMillisecond);

// A 64 KiB blob under code (m, t); chunk `bad` gets t + 1 errors the decoder rejects.
struct DamagedBlob {
  const BchCode *code;
  Bytes data, stored;
};
DamagedBlob damaged_blob(int m, int t) {
  DamagedBlob b{code_mt(m, t), Bytes(64 * 1024), {}};
  std::mt19937 rng(9);
  for (auto &x : b.data) x = uint8_t(rng());
  b.stored.resize(bch_stored_size(b.data.size(), b.code));
  bch_encode_blob(b.data.data(), b.data.size(), b.code, b.stored.data());
  const uint64_t k = bch_data_bytes(b.code), L = (b.code->parity_bits + 7) / 8;
  const uint64_t chunks = (b.data.size() + k - 1) / k, bad = chunks / 2;
  const uint64_t klen = std::min<uint64_t>(k, b.data.size() - bad * k);
  auto at = b.stored.begin() + long(bad * (k + L));
  Bytes cw = reject(Bytes(at, at + long(klen + L)), b.code, klen, t + 1, rng);
  std::copy(cw.begin(), cw.end(), at);
  return b;
}

void BM_BlobCandidates(benchmark::State &state) {
  DamagedBlob b = damaged_blob(int(state.range(0)), int(state.range(1)));
  Bytes out(16 * b.data.size());
  int c = 0;
  for (auto _ : state) {
    c = bch_blob_candidates(b.stored.data(), b.stored.size(), b.data.size(), b.code, out.data(),
                            16);
    benchmark::DoNotOptimize(c);
  }
  state.counters["candidates"] = c;
}

void BM_DecodeBlob(benchmark::State &state) {
  DamagedBlob b = damaged_blob(int(state.range(0)), int(state.range(1)));
  Bytes out(b.data.size());
  for (auto _ : state)
    benchmark::DoNotOptimize(bch_decode_blob(b.stored.data(), b.stored.size(), b.data.size(),
                                             b.code, out.data(), nullptr));
}

// (13, 8): 65 chunks of 1010 bytes. (20, 8): the code the packer picks, one codeword.
BENCHMARK(BM_BlobCandidates)->Args({13, 8})->Args({20, 8})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBlob)->Args({13, 8})->Args({20, 8})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
