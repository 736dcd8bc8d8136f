// GF(2^16) region multiply-add by each kernel, and the wide code's parity of k blocks into m
// (bytes of data a second), against ISA-L's GF(2^8) parity of one 255-block stripe per the same
// data: the cost per byte of the wide layout and of the interleaved one.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "ecc/gf16.h"
#include "recovery/recovery_internal.h"

namespace {

std::vector<uint8_t> noise(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::vector<uint8_t> v(n);
  for (auto &c : v) c = uint8_t(g());
  return v;
}

void BM_MulAdd(benchmark::State &state) {
  Gf16Kernel k = Gf16Kernel(state.range(0));
  if (!gf16_kernel_supported(k)) return state.SkipWithError("not on this CPU");
  const size_t n = size_t(state.range(1));
  auto src = noise(n, 1), dst = noise(n, 2);
  uint16_t c = 0x1234;
  for (auto _ : state) {
    gf16_mul_add_region_with(k, c++ | 1, src.data(), dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * n));
}
BENCHMARK(BM_MulAdd)->ArgsProduct({{0, 1, 2, 3, 4}, {4096, 65536, 1 << 20}});

// One sum of 16 sources of 16 KiB (in the cache): the kernels' arithmetic alone.
void BM_Dot(benchmark::State &state) {
  Gf16Kernel k = Gf16Kernel(state.range(0));
  if (!gf16_kernel_supported(k)) return state.SkipWithError("not on this CPU");
  const size_t n = 16384, count = 16;
  auto data = noise(n * count, 5), dst = noise(n, 6);
  std::vector<const uint8_t *> src;
  std::vector<uint16_t> c;
  for (size_t s = 0; s < count; s++)
    src.push_back(data.data() + s * n), c.push_back(uint16_t(7 + s));
  for (auto _ : state) {
    gf16_dot_region_with(k, c.data(), src.data(), count, dst.data(), n);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * n * count));
}
BENCHMARK(BM_Dot)->DenseRange(1, 4);

// Parity of k data blocks of `bs` bytes into m, one thread: bytes of data a second.
void BM_WideEncode(benchmark::State &state) {
  const uint32_t k = uint32_t(state.range(0)), m = uint32_t(state.range(1));
  const size_t bs = 16384;
  auto data = noise(size_t{k} * bs, 3);
  std::vector<uint8_t> parity(size_t{m} * bs);
  std::vector<const uint8_t *> src(k);
  std::vector<uint8_t *> dst(m);
  std::vector<uint32_t> rows(m), cols(k);
  for (uint32_t i = 0; i < k; i++) src[i] = data.data() + size_t{i} * bs, cols[i] = i;
  for (uint32_t j = 0; j < m; j++) dst[j] = parity.data() + size_t{j} * bs, rows[j] = j;
  if (!gf16_kernel_supported(Gf16Kernel(state.range(3)))) return state.SkipWithError("no kernel");
  WideCode code{Gf16Kernel(state.range(3))};
  for (auto _ : state) {
    code.accumulate(rows, cols, src.data(), dst.data(), bs, int(state.range(2)));
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * k * bs));
}
BENCHMARK(BM_WideEncode)
    ->ArgsProduct({{1000}, {50}, {1, 4}, {2, 3, 4}})
    ->Args({4000, 200, 4, 3})
    ->Args({4000, 200, 4, 4})
    ->UseRealTime();

// ISA-L over GF(2^8): stripes of 243 + 12 blocks (5%), bytes of data a second.
void BM_StripeEncode(benchmark::State &state) {
  const uint32_t k = uint32_t(state.range(0)), m = uint32_t(state.range(1));
  const size_t bs = 4096;
  auto data = noise(size_t{k} * bs, 4);
  std::vector<uint8_t> parity(size_t{m} * bs);
  std::vector<uint8_t *> dp(k), pp(m);
  for (uint32_t i = 0; i < k; i++) dp[i] = data.data() + size_t{i} * bs;
  for (uint32_t j = 0; j < m; j++) pp[j] = parity.data() + size_t{j} * bs;
  StripeCode code(k, m);
  for (auto _ : state) {
    code.encode(bs, dp.data(), pp.data());
    benchmark::DoNotOptimize(parity.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * k * bs));
}
BENCHMARK(BM_StripeEncode)->Args({243, 12})->Args({232, 23});

}  // namespace

BENCHMARK_MAIN();
