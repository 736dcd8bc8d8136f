// Per-codeword BCH against the Linux kernel's lib/bch.c, same data and error positions on both
// sides: encoding, clean decoding and decoding with t errors, codewords/s. Built only when
// bench/kernel_bch.sh has built the peer into the build dir; the peer never reaches the library.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "ecc/code_table.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "ecc/gf.h"

extern "C" {
#include <linux/bch.h>
// The m ≤ 22 build renames its entry points; its control block starts with the same public
// fields (m, n, t, ecc_bits, ecc_bytes), the only ones read here.
bch_control *bch22_init(int m, int t, unsigned int prim_poly, bool swap_bits);
void bch22_free(bch_control *bch);
void bch22_encode(bch_control *bch, const uint8_t *data, unsigned int len, uint8_t *ecc);
int bch22_decode(bch_control *bch, const uint8_t *data, unsigned int len, const uint8_t *recv_ecc,
                 const uint8_t *calc_ecc, const unsigned int *syn, unsigned int *errloc);
}

namespace {
using Bytes = std::vector<uint8_t>;
constexpr int kWords = 64;  // codewords cycled through, each with its own data and errors

struct Peer {
  bch_control *bch = nullptr;
  bool wide = false;  // the m ≤ 22 build
  explicit Peer(int m, int t) : wide(m > 15) {
    bch = wide ? bch22_init(m, t, gf_primitive_poly[m], false)
               : bch_init(m, t, gf_primitive_poly[m], false);
  }
  ~Peer() {
    if (!bch) return;
    if (wide)
      bch22_free(bch);
    else
      bch_free(bch);
  }
  void encode(const uint8_t *data, unsigned len, uint8_t *ecc) const {
    std::memset(ecc, 0, bch->ecc_bytes);
    if (wide)
      bch22_encode(bch, data, len, ecc);
    else
      bch_encode(bch, data, len, ecc);
  }
  int decode(const uint8_t *data, unsigned len, const uint8_t *ecc, unsigned *errloc) const {
    return wide ? bch22_decode(bch, data, len, ecc, nullptr, nullptr, errloc)
                : bch_decode(bch, data, len, ecc, nullptr, nullptr, errloc);
  }
  // Decodes and writes the corrected data to `out`, as bch_decode_codeword does: the number of
  // errors, or negative.
  int correct(const uint8_t *data, unsigned len, const uint8_t *ecc, uint8_t *out) const {
    unsigned errloc[64];
    int n = decode(data, len, ecc, errloc);
    std::memcpy(out, data, len);
    for (int i = 0; i < n; i++)
      if (errloc[i] < 8 * len) out[errloc[i] / 8] ^= uint8_t(1u << (errloc[i] % 8));
    return n;
  }
};

const BchCode *code_mt(int m, int t) {
  int col = bch_t_column(unsigned(t));
  return col < 0 ? nullptr : bch_code_by_id(BchCodeGrid[m - 7][col]);
}

// Data, our codewords and the peer's parity, clean and with t errors at the same data bits.
struct Set {
  const BchCode *code;
  uint64_t len, L;
  Peer peer;
  std::vector<Bytes> data, ours, ours_bad, theirs_data_bad, theirs_ecc;
  Set(int m, int t, uint64_t want_len) : code(code_mt(m, t)), peer(m, t) {
    len = std::min<uint64_t>(want_len, bch_data_bytes(code));
    L = (code->parity_bits + 7) / 8;
    std::mt19937_64 rng(uint64_t(m) * 100 + uint64_t(t));
    for (int w = 0; w < kWords; w++) {
      Bytes d(len);
      for (auto &b : d) b = uint8_t(rng());
      Bytes cw(len + L);
      bch_encode_codeword(d.data(), len, code, cw.data());
      Bytes ecc(peer.bch ? peer.bch->ecc_bytes : 0);
      if (peer.bch) peer.encode(d.data(), unsigned(len), ecc.data());
      // Errors in the data bits, where both sides lay out the bits alike (bit p is the
      // (p mod 8)-th most significant of byte p / 8).
      std::set<uint64_t> pos;
      while (int(pos.size()) < t) pos.insert(rng() % (8 * len));
      Bytes bad = cw, tbad = d;
      for (uint64_t p : pos) {
        bad[p / 8] ^= uint8_t(0x80u >> (p % 8));
        tbad[p / 8] ^= uint8_t(0x80u >> (p % 8));
      }
      data.push_back(d);
      ours.push_back(cw);
      ours_bad.push_back(bad);
      theirs_data_bad.push_back(tbad);
      theirs_ecc.push_back(ecc);
    }
  }
  // Both sides decode every pattern to the data, clean and damaged.
  bool check() const {
    if (!peer.bch || len == 0) return false;
    Bytes out(len);
    for (int w = 0; w < kWords; w++) {
      int c = -1;
      if (bch_decode_codeword(ours_bad[w].data(), len + L, len, code, out.data(), &c) != 0 ||
          out != data[w] || c != code->t)
        return false;
      if (bch_decode_codeword(ours[w].data(), len + L, len, code, out.data(), &c) != 0 ||
          out != data[w] || c != 0)
        return false;
      if (peer.correct(theirs_data_bad[w].data(), unsigned(len), theirs_ecc[w].data(),
                       out.data()) != code->t ||
          out != data[w])
        return false;
      if (peer.correct(data[w].data(), unsigned(len), theirs_ecc[w].data(), out.data()) != 0 ||
          out != data[w])
        return false;
    }
    return true;
  }
};

enum Op { kEncode, kClean, kErrors };

void BM_Side(benchmark::State &state, int m, int t, uint64_t want_len, Op op, bool kernel) {
  Set s(m, t, want_len);
  if (!s.check()) {
    state.SkipWithError("a side failed to decode a pattern");
    return;
  }
  Bytes out(s.len + s.L + 128);
  int w = 0;
  for (auto _ : state) {
    int rc;
    if (kernel) {
      switch (op) {
        case kEncode:
          s.peer.encode(s.data[w].data(), unsigned(s.len), out.data());
          rc = 0;
          break;
        case kClean:
          rc =
              s.peer.correct(s.data[w].data(), unsigned(s.len), s.theirs_ecc[w].data(), out.data());
          break;
        default:
          rc = s.peer.correct(s.theirs_data_bad[w].data(), unsigned(s.len), s.theirs_ecc[w].data(),
                              out.data());
      }
    } else {
      switch (op) {
        case kEncode:
          rc = bch_encode_codeword(s.data[w].data(), s.len, s.code, out.data());
          break;
        case kClean:
          rc = bch_decode_codeword(s.ours[w].data(), s.len + s.L, s.len, s.code, out.data(),
                                   nullptr);
          break;
        default:
          rc = bch_decode_codeword(s.ours_bad[w].data(), s.len + s.L, s.len, s.code, out.data(),
                                   nullptr);
      }
    }
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
    w = (w + 1) % kWords;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// The strongest t up to 16 that the grid has for m.
int t_for(int m) {
  for (int t : {16, 8, 4, 2, 1})
    if (code_mt(m, t)) return t;
  return 1;
}

void register_all() {
  const char *ops[] = {"encode", "clean", "errors"};
  auto add = [&](int m, int t, Op op) {
    for (bool kernel : {false, true}) {
      char name[96];
      std::snprintf(name, sizeof name, "BM_%s/m%d_t%d/%s", kernel ? "Kernel" : "Ours", m, t,
                    ops[op]);
      benchmark::RegisterBenchmark(name, BM_Side, m, t, uint64_t(512), op, kernel);
    }
  };
  for (Op op : {kEncode, kClean, kErrors}) add(13, 8, op);
  add(7, 2, kClean);
  for (int m = 7; m <= 22; m++) add(m, t_for(m), kErrors);
}
}  // namespace

int main(int argc, char **argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
