// BCH throughput: encoding and clean decoding (MB/s of data) and decoding of codewords with
// exactly t errors (codewords/s), each fast path beside its plain twin measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ecc/context.h"
#include "ecc/decoder.h"
#include "ecc/decoder_internal.h"
#include "ecc/encoder_internal.h"

namespace {
using Bytes = std::vector<uint8_t>;
// A multiple of 8, which random_data() relies on when it fills the buffer in 8-byte steps.
constexpr uint64_t kTotal = uint64_t(64) << 20;

const BchCode *code_mt(int m, int t) {
  // The grid's rows start at m = 7, so m = 13 reads row 6. Callers must pass an (m, t) pair that
  // the grid holds.
  return bch_code_by_id(BchCodeGrid[m - 7][bch_t_column(unsigned(t))]);
}

// Built on the first call and then shared by all benchmarks here. The fixed seed gives the same
// bytes in each run, and the callers fetch the buffer before their timed loop, so generating it is
// not measured.
const Bytes &random_data() {
  static Bytes data = [] {
    Bytes d(kTotal);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < d.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&d[i], &v, 8);
    }
    return d;
  }();
  return data;
}

// Codeword data length: 0 stands for the full length k of the code.
uint64_t chunk_of(const BchCode *c, int64_t arg) {
  uint64_t k = bch_data_bytes(c);
  // A request longer than the code can carry is cut down to k, so one codeword always suffices for
  // a chunk.
  return arg == 0 ? k : std::min<uint64_t>(k, uint64_t(arg));
}

// The 64 MiB cut into codewords of `chunk` data bytes, encoded.
struct Stored {
  // The jobs point into this buffer, so it must not be resized once they exist. Moving the struct
  // is fine, as a moved vector keeps its heap block.
  Bytes bytes;
  std::vector<BchJob> jobs;  // decoding jobs, one per codeword
};

Stored encode_all(const BchCode *c, uint64_t chunk, Bytes *out_data = nullptr) {
  const Bytes &data = random_data();
  uint64_t L = (c->parity_bits + 7) / 8;
  // Rounded up, so a short tail gets its own codeword: with chunk = 1010 there are 66445
  // codewords, and the last one carries 424 data bytes.
  uint64_t count = (kTotal + chunk - 1) / chunk;
  Stored s;
  // Sized in full before the loop takes addresses into it; growing it later would leave the
  // earlier jobs dangling. Each codeword adds L parity bytes to its data.
  s.bytes.resize(kTotal + count * L);
  BchEncoder *enc = bch_encoder_new(c);
  bch_encoder_prepare(enc, 1);
  uint64_t pos = 0;
  for (uint64_t done = 0; done < kTotal; done += chunk) {
    uint64_t len = std::min(chunk, kTotal - done);
    std::memcpy(&s.bytes[pos], &data[done], len);
    bch_parity_with(enc, &data[done], len, &s.bytes[pos + len]);
    // The output pointer stays null here because only BM_DecodeClean knows the destination; it
    // fills the pointer in before the jobs are run.
    s.jobs.push_back({&s.bytes[pos], len + L, len, c, nullptr, len, 0, 0, 0});
    pos += len + L;
  }
  bch_encoder_free(enc);
  if (out_data) out_data->resize(kTotal);
  return s;
}

// Encoding: the codec's batch of codewords (full length: one blob), against the plain byte step
// with an encoder built once.
void BM_Encode(benchmark::State &state, int m, int t, bool plain) {
  const BchCode *c = code_mt(m, t);
  uint64_t chunk = chunk_of(c, state.range(0));
  const Bytes &data = random_data();
  uint64_t L = (c->parity_bits + 7) / 8;
  uint64_t count = (kTotal + chunk - 1) / chunk;
  Bytes out(kTotal + count * L);
  std::vector<BchJob> jobs;
  uint64_t pos = 0;
  for (uint64_t done = 0; done < kTotal; done += chunk) {
    uint64_t len = std::min(chunk, kTotal - done);
    // For encoding, the input is the bare data and the output needs room for the data followed by
    // its L parity bytes. The jobs write back to back, so together they fill `out` exactly.
    jobs.push_back({&data[done], len, 0, c, &out[pos], len + L, 0, 0, 0});
    pos += len + L;
  }
  for (auto _ : state) {
    // The plain side builds its encoder inside the timed loop, but once per pass over the 64 MiB,
    // so the cost is spread over all the codewords.
    if (plain) {
      BchEncoder *enc = bch_encoder_new(c);
      for (BchJob &j : jobs) {
        std::memcpy(j.output, j.input, j.input_size);
        bch_parity_plain(enc, j.input, j.input_size, j.output + j.input_size);
      }
      bch_encoder_free(enc);
    } else if (chunk == bch_data_bytes(c)) {
      // Usable only when chunk equals k, since this call takes no chunk length. Its return value
      // is compared with the buffer size computed above, which also checks that both sides agree
      // on the layout.
      if (bch_encode_blob(data.data(), kTotal, c, out.data()) != out.size())
        state.SkipWithError("encode");
    } else if (bch_encode_batch(jobs.data(), int(jobs.size())) != 0) {
      state.SkipWithError("encode");
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Counts data bytes only, without parity, so that rates of codes with different overhead can be
  // compared.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.counters["cw_bytes"] = double(chunk);
}

// Full-length blobs with the shared encoder: whole chunks two at a time with interleaved
// registers (bch_encode_blob), against the same encoder one codeword at a time.
void BM_EncodeBlob(benchmark::State &state, int m, int t, bool paired) {
  const BchCode *c = code_mt(m, t);
  // Fetched before the loop, so neither variant is charged for obtaining it. Unlike the encoders
  // from bch_encoder_new, it is not freed here.
  const BchEncoder *enc = bch_shared_encoder(c);
  const Bytes &data = random_data();
  const uint64_t k = bch_data_bytes(c), L = (c->parity_bits + 7) / 8;
  Bytes out(bch_stored_size(kTotal, c));
  for (auto _ : state) {
    if (paired) {
      if (bch_encode_blob_prepared(enc, data.data(), kTotal, out.data()) != out.size())
        state.SkipWithError("encode");
    } else {
      uint64_t pos = 0;
      for (uint64_t done = 0; done < kTotal; done += k) {
        // Input advances by k and output by len + L, so the codewords land back to back, and only
        // the last one may be shorter than k.
        uint64_t len = std::min(k, kTotal - done);
        bch_encode_codeword_with(enc, &data[done], len, &out[pos]);
        pos += len + L;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
}

// Clean decoding: every codeword's remainder is zero and its data is copied out.
void BM_DecodeClean(benchmark::State &state, int m, int t, bool plain) {
  const BchCode *c = code_mt(m, t);
  uint64_t chunk = chunk_of(c, state.range(0));
  Stored s = encode_all(c, chunk);
  Bytes out(kTotal);
  uint64_t done = 0;
  for (BchJob &j : s.jobs) {
    // Outputs are packed without the parity between them: with chunk = 512, job 2 writes at byte
    // 1024. The data sizes add up to kTotal, so the last job ends exactly at the end of `out`.
    j.output = &out[done];
    done += j.data_size;
  }
  for (auto _ : state) {
    if (plain) {
      BchEncoder *enc = bch_encoder_new(c);
      for (BchJob &j : s.jobs)
        if (bch_decode_codeword_plain(enc, j.input, j.input_size, j.data_size, j.output, nullptr))
          state.SkipWithError("decode");
      bch_encoder_free(enc);
    } else if (chunk == bch_data_bytes(c)) {
      // As in BM_Encode, the whole-blob call fits only full-length codewords; shorter ones go
      // through the batch of jobs.
      if (bch_decode_blob(s.bytes.data(), s.bytes.size(), kTotal, c, out.data(), nullptr) != 0)
        state.SkipWithError("decode");
    } else if (bch_decode_batch(s.jobs.data(), int(s.jobs.size())) != 0) {
      state.SkipWithError("decode");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kTotal));
  state.counters["cw_bytes"] = double(chunk);
}

enum class Way { Plain, Prepared, Public };

// Codewords with exactly t errors at random positions, decoded one after another.
void BM_DecodeErrors(benchmark::State &state, int m, int t, uint64_t len, Way way) {
  const BchCode *c = code_mt(m, t);
  // N counts the bits of the codeword that carry data or parity. Drawing positions below N leaves
  // the unused low bits of the last parity byte alone, as flipping those would not be an error in
  // the codeword.
  uint64_t L = (c->parity_bits + 7) / 8, N = 8 * len + c->parity_bits;
  const int kWords = 16;
  std::vector<Bytes> words;
  std::mt19937_64 rng(3);
  for (int w = 0; w < kWords; w++) {
    Bytes cw(len + L);
    // Each word takes its own window of the random data. The modulus keeps the start below kTotal
    // - len, so a window never runs past the end of the buffer.
    bch_encode_codeword(&random_data()[w * len % (kTotal - len)], len, c, cw.data());
    // A set, because the same position drawn twice would flip the bit back and leave fewer than t
    // errors.
    std::set<uint64_t> pos;
    while (int(pos.size()) < t) pos.insert(rng() % N);
    // Bit 0 is the most significant bit of byte 0: p = 10 flips 0x20 in byte 1.
    for (uint64_t p : pos) cw[p / 8] ^= uint8_t(0x80u >> (p % 8));
    words.push_back(cw);
  }
  BchEncoder *enc = bch_encoder_new(c);
  // Only the prepared variant gets this step, before timing starts. Plain runs on the encoder as
  // built, and the public call takes the code instead of an encoder.
  if (way == Way::Prepared) bch_encoder_prepare(enc, 1);
  Bytes out(len);
  int64_t n = 0;
  for (auto _ : state) {
    // Cycling through 16 words averages over several error patterns instead of timing a single
    // one.
    const Bytes &w = words[size_t(n++ % kWords)];
    int corrected = 0, rc;
    if (way == Way::Public)
      rc = bch_decode_codeword(w.data(), w.size(), len, c, out.data(), &corrected);
    else if (way == Way::Prepared)
      rc = bch_decode_codeword_with(enc, w.data(), w.size(), len, out.data(), &corrected);
    else
      rc = bch_decode_codeword_plain(enc, w.data(), w.size(), len, out.data(), &corrected);
    // Checking the count as well as the return code catches a decoder that reports success after
    // correcting some other number of bits.
    if (rc != 0 || corrected != t) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
  bch_encoder_free(enc);
  // kIsRate divides the iteration count by the elapsed time, and one iteration is one codeword.
  state.counters["cw/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void register_all() {
  struct Code {
    int m, t;
    std::vector<int64_t> chunks;  // 0: full length
  } codes[] = {
      {13, 8, {512, 0}}, {16, 8, {512, 4096, 0}}, {15, 32, {512, 0}}, {22, 32, {512, 4096, 0}}};
  for (const Code &c : codes) {
    for (bool plain : {false, true}) {
      std::string tag = "(" + std::to_string(c.m) + "," + std::to_string(c.t) + ")" +
                        (plain ? "/plain" : "/fast");
      auto *e = benchmark::RegisterBenchmark(("Encode" + tag).c_str(), BM_Encode, c.m, c.t, plain);
      auto *d = benchmark::RegisterBenchmark(("DecodeClean" + tag).c_str(), BM_DecodeClean, c.m,
                                             c.t, plain);
      for (auto *b : {e, d}) {
        // Each length becomes a separate run and reaches chunk_of() through state.range(0).
        for (int64_t ch : c.chunks) b->Arg(ch);
        b->Unit(benchmark::kMillisecond)->MinTime(0.3)->UseRealTime();
      }
    }
  }
  for (const Code &c : codes)
    for (bool paired : {true, false})
      benchmark::RegisterBenchmark(("EncodeBlob(" + std::to_string(c.m) + "," +
                                    std::to_string(c.t) + ")/" + (paired ? "paired" : "single"))
                                       .c_str(),
                                   BM_EncodeBlob, c.m, c.t, paired)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.3)
          ->UseRealTime();
  struct Err {
    int m, t;
    uint64_t len;
  } errs[] = {{13, 8, 512}, {15, 32, 2048}, {22, 32, 262144}};
  for (const Err &e : errs) {
    for (Way w : {Way::Prepared, Way::Public, Way::Plain}) {
      const char *name = w == Way::Plain ? "plain" : w == Way::Prepared ? "fast" : "fast_public";
      std::string tag = "DecodeErrors(" + std::to_string(e.m) + "," + std::to_string(e.t) + "," +
                        std::to_string(e.len) + "B)/" + name;
      auto *b = benchmark::RegisterBenchmark(tag.c_str(), BM_DecodeErrors, e.m, e.t, e.len, w);
      b->Unit(benchmark::kMicrosecond)->UseRealTime();
      // Applies only to the (22,32) code with 262144 data bytes, where a fixed two iterations
      // bound the run time. The library does not allow Iterations and MinTime together, hence the
      // either-or.
      if (w == Way::Plain && e.m > 16)
        b->Iterations(2);
      else
        b->MinTime(0.3);
    }
  }
}
}  // namespace

int main(int argc, char **argv) {
  // Must come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
