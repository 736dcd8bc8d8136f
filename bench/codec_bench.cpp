// The blob codec's own cost beside the lzip coding it wraps, on 4 MiB of text-like content:
// pack_blob (digest, CRC-16, with and without t = 8 parity) against compress_blob alone, and
// unpack_blob (CRC-16, digest, BCH decoding of a clean or damaged blob) against decompress_blob.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/compress.h"
#include "codec/pack.h"
#include "codec/unpack.h"
#include "ecc/code_table.h"

namespace {

constexpr size_t kSize = size_t{4} << 20;

const std::vector<uint8_t> &content() {
  static const std::vector<uint8_t> v = [] {
    std::mt19937 rng(7);
    std::vector<std::string> words;
    for (int i = 0; i < 2000; i++) {
      std::string w;
      // The bound is drawn afresh at each step, so a word has 2 to 9 letters: k = 0 and 1 always
      // pass, and k = 9 never does, since the bound is at most 9. Short words are more likely than
      // long ones.
      for (int k = 0; k < 2 + int(rng() % 8); k++) w += char('a' + rng() % 26);
      words.push_back(w);
    }
    std::vector<uint8_t> out;
    while (out.size() < kSize) {
      // Taking the smaller of two draws favours low indices, so some words recur far more often
      // than others, which gives the compressor text-like repetition.
      const std::string &w = words[std::min<size_t>(rng() % 2000, rng() % 2000)];
      out.insert(out.end(), w.begin(), w.end());
      out.push_back(rng() % 12 ? ' ' : '\n');
    }
    // The last word usually overshoots, so the tail is trimmed to exactly kSize.
    out.resize(kSize);
    return out;
  }();
  return v;
}

// Collects the output parameters of pack_blob, which BM_UnpackBlob later hands back to
// unpack_blob.
struct Packed {
  std::vector<uint8_t> stored;
  uint64_t stored_len = 0, blob_len = 0;
  uint16_t code_id = 0, crc = 0;
  int has_ecc = 0, level = 0;
  uint8_t digest[32];
};

Packed pack(int level, int strength) {
  Packed p;
  EccPolicy policy;
  policy.strength = strength;
  pack_blob(content().data(), kSize, level, &policy, &p.stored, &p.stored_len, &p.blob_len,
            &p.code_id, &p.has_ecc, &p.level, p.digest, &p.crc);
  return p;
}

void BM_CompressBlob(benchmark::State &state) {
  int level = int(state.range(0));
  for (auto _ : state) {
    // A fresh vector per iteration, so its allocation is timed here just as it is inside pack().
    std::vector<uint8_t> out;
    uint64_t len = 0;
    benchmark::DoNotOptimize(compress_blob(content().data(), kSize, level, &out, &len));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_PackBlob(benchmark::State &state) {
  int level = int(state.range(0)), strength = int(state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(pack(level, strength).stored_len);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_DecompressBlob(benchmark::State &state) {
  // Strength 0 adds no parity, so the stored bytes are the compressed stream that decompress_blob
  // reads directly.
  Packed p = pack(6, 0);
  for (auto _ : state) {
    std::vector<uint8_t> out;
    uint64_t len = 0;
    benchmark::DoNotOptimize(decompress_blob(p.stored.data(), p.stored_len, &out, &len));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// range(0): strength; range(1): data bits flipped in every codeword (distinct bytes).
void BM_UnpackBlob(benchmark::State &state) {
  Packed p = pack(6, int(state.range(0)));
  std::vector<uint8_t> stored = p.stored;
  if (const BchCode *code = bch_code_by_id(p.code_id); code && p.has_ecc) {
    // Stored codewords lie `cw` bytes apart, while the blob offset `at` advances by k, so codeword
    // at / k starts at at / k * cw.
    uint64_t k = bch_data_bytes(code), cw = k + (code->parity_bits + 7) / 8;
    std::mt19937 rng(1);
    for (uint64_t at = 0; at < p.blob_len; at += k) {
      // Slices the data so that each flip gets its own slice. With len = 1000 and 4 flips, step is
      // 200 and the flips fall in bytes 0-199, 200-399, 400-599 and 600-799, so no two can share a
      // byte or cancel out, and the parity stays untouched.
      uint64_t len = std::min<uint64_t>(k, p.blob_len - at),
               step = len / uint64_t(state.range(1) + 1);
      for (int i = 0; i < state.range(1); i++)
        stored[at / k * cw + uint64_t(i) * step + rng() % step] ^= uint8_t(1u << (rng() % 8));
    }
  }
  for (auto _ : state) {
    std::vector<uint8_t> out;
    uint64_t len = 0;
    int corrected = 0;
    int rc = unpack_blob(stored.data(), stored.size(), 1, p.has_ecc, p.code_id, p.digest,
                         p.blob_len, &out, &len, &corrected, p.crc, kSize);
    if (rc != 0) state.SkipWithError("unpack failed");
  }
  // Counts the unpacked size, not the stored one, so the rate compares directly with
  // BM_DecompressBlob.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_CompressBlob)->Arg(1)->Arg(6)->Unit(benchmark::kMillisecond);
// Arguments are level, then strength.
BENCHMARK(BM_PackBlob)
    ->Args({1, 0})
    ->Args({6, 0})
    ->Args({6, 8})
    ->Args({6, 32})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecompressBlob)->Unit(benchmark::kMillisecond);
// The damaged cases flip half as many bits per codeword as the strength, so decoding is expected
// to succeed; {8, 0} times the parity check on clean data.
BENCHMARK(BM_UnpackBlob)
    ->Args({0, 0})
    ->Args({8, 0})
    ->Args({8, 4})
    ->Args({32, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
