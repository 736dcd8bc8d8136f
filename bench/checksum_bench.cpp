// Throughput of the CRC-32, CRC-16 and SHA-256 paths over a 256 MiB buffer,
// each beside its peer (zlib's crc32, the byte-at-a-time table, OpenSSL).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "archive/crc32.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "integrity/sha256_internal.h"

namespace {

constexpr size_t kBig = size_t{256} << 20;

const std::vector<uint8_t> &buffer() {
  // Filled once, on the first call, which run() makes before its timed loop.
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> v(kBig);
    std::mt19937_64 gen(42);
    for (size_t i = 0; i < v.size(); i += 8) {
      uint64_t r = gen();
      // Storing the low byte first by shifts gives the same contents on any byte order.
      for (int k = 0; k < 8; k++) v[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return v;
  }();
  return buf;
}

// Runs `fn` over the first state.range(0) bytes of the buffer.
template <typename Fn>
void run(benchmark::State &state, Fn fn) {
  const auto &buf = buffer();
  // Must not exceed kBig, as the functions read straight from the shared buffer.
  size_t len = static_cast<size_t>(state.range(0));
  // Both initialisers run before the loop so that their work stays out of the measured time.
  crc32_init();
  crc16_init();
  // Consuming the result keeps the compiler from dropping the call as dead code.
  for (auto _ : state) benchmark::DoNotOptimize(fn(buf.data(), len));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(len));
}

void BM_crc32_buf(benchmark::State &s) { run(s, crc32_buf); }
void BM_crc32_zlib(benchmark::State &s) {
  // The cast loses nothing: the largest length is 2^28, and zlib's uInt holds 32 bits. The leading
  // 0 is zlib's starting CRC.
  run(s, [](const uint8_t *p, size_t n) { return crc32(0, p, static_cast<uInt>(n)); });
}
void BM_crc32_slice8(benchmark::State &s) { run(s, crc32_buf_slice8); }
void BM_crc32_plain(benchmark::State &s) { run(s, crc32_buf_plain); }

void BM_crc16_buf(benchmark::State &s) { run(s, crc16_buf); }
void BM_crc16_plain(benchmark::State &s) { run(s, crc16_buf_plain); }
void BM_crc16_slice8(benchmark::State &s) { run(s, crc16_buf_slice8); }

void BM_sha256(benchmark::State &s) {
  run(s, [](const uint8_t *p, size_t n) {
    uint8_t out[32];
    sha256(p, n, out);
    // One digest byte is enough to give run() a value to keep alive.
    return out[0];
  });
}
void BM_sha256_openssl(benchmark::State &s) {
  run(s, [](const uint8_t *p, size_t n) {
    uint8_t out[32];
    unsigned int out_len = 0;
    EVP_Digest(p, n, out, &out_len, EVP_sha256(), nullptr);
    return out[0];
  });
}
void BM_sha256_portable(benchmark::State &s) {
  run(s, [](const uint8_t *p, size_t n) {
    // Starts from a zero state and adds no padding, so the result is not a real SHA-256 digest;
    // only the compression of whole 64-byte blocks is timed.
    uint32_t st[8] = {};
    sha256_compress_portable(st, p, n / 64);
    return st[0];
  });
}

// The big buffer, and an entry header's 76 checked bytes.
#define SIZES Arg(kBig)->Arg(76)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_crc32_buf)->SIZES;
BENCHMARK(BM_crc32_zlib)->SIZES;
BENCHMARK(BM_crc32_slice8)->SIZES;
BENCHMARK(BM_crc32_plain)->Arg(kBig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_crc16_buf)->SIZES;
BENCHMARK(BM_crc16_plain)->SIZES;
BENCHMARK(BM_crc16_slice8)->SIZES;
BENCHMARK(BM_sha256)->SIZES;
BENCHMARK(BM_sha256_openssl)->SIZES;
// Runs on the big buffer only. With 76 bytes, n / 64 would compress a single block while run()
// still counted all 76.
BENCHMARK(BM_sha256_portable)->Arg(kBig)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
