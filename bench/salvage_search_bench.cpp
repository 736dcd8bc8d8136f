// The salvage reader's forward search over 256 MiB of random bytes (a damaged region of
// compressed data), beside its peer: the rolling CRC-32 that stops only where a header checks,
// which is all the search did before it also stopped at one- and two-bit errors. Both walk the
// whole buffer, each stop resumed one byte on, the way the salvage walk goes on past a position
// it does not accept.
//   build/salvage_search_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "archive/crc32.h"
#include "archive/header.h"
#include "archive/header_mend.h"
#include "archive/le.h"
#include "archive/salvage.h"
#include "ecc/code_table.h"

namespace {

constexpr size_t kBig = size_t{256} << 20;

const std::vector<uint8_t> &buffer() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> v(kBig);
    std::mt19937_64 gen(42);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t r = gen();
      std::memcpy(&v[i], &r, 8);
    }
    return v;
  }();
  return buf;
}

// The peer: a rolling CRC-32 over the 76 checked bytes, stopping where it matches the stored one
// and the fields check.
struct Rolling {
  uint32_t table[256], out[256], zeros;
  Rolling() {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      table[i] = c;
    }
    for (uint32_t b = 0; b < 256; b++) {
      uint32_t r = step(0, uint8_t(b));
      for (int k = 0; k < 76; k++) r = step(r, 0);
      out[b] = r;
    }
    const uint8_t none[76] = {};
    zeros = crc32_buf(none, sizeof none);
  }
  uint32_t step(uint32_t r, uint8_t b) const { return (r >> 8) ^ table[(r ^ b) & 0xFF]; }
};

bool fields_check(const uint8_t *h) {
  if (h[2] > 9 || load_le16(h) == 0) return false;
  if (h[4] & ENTRY_FLAG_ECC) {
    unsigned id = unsigned(h[5]) * 256 + h[3];
    if (id < 1 || id > unsigned(BCH_CODE_COUNT)) return false;
  }
  return true;
}

int64_t crc_only_search(const uint8_t *buf, size_t n) {
  static const Rolling rc;
  if (n < size_t(ENTRY_HEADER_SIZE)) return -1;
  uint32_t r = 0;
  for (int k = 0; k < 76; k++) r = rc.step(r, buf[k]);
  const size_t last = n - ENTRY_HEADER_SIZE;
  for (size_t i = 0;; i++) {
    const uint8_t *h = buf + i;
    if ((r ^ rc.zeros) == load_le32(h + 76) && fields_check(h)) return int64_t(i);
    if (i == last) return -1;
    r = rc.step(r, h[76]) ^ rc.out[h[0]];
  }
}

template <int64_t (*Search)(const uint8_t *, size_t)>
void BM_Search(benchmark::State &state) {
  const std::vector<uint8_t> &b = buffer();
  header_syndrome_filter();  // built once per process, as in a salvage walk
  for (auto _ : state) {
    size_t stops = 0;
    for (size_t at = 0;;) {
      int64_t i = Search(b.data() + at, b.size() - at);
      if (i < 0) break;
      stops++;
      at += size_t(i) + 1;
    }
    benchmark::DoNotOptimize(stops);
    state.counters["stops"] = double(stops);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}

BENCHMARK_TEMPLATE(BM_Search, salvage_find_header)->Name("search")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Search, crc_only_search)
    ->Name("peer: CRC-32 only")
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
