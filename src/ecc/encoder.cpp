// Systematic BCH encoder: the parity register (bit step and 256-row byte step), the remainder of
// a received word, and codeword, blob and batch encoding.
#include "ecc/encoder.h"

#include <cstdlib>
#include <cstring>

#include "ecc/backend.h"
#include "ecc/encoder_internal.h"

namespace {
int parity_bytes_of(const BchCode *code) { return (code->parity_bits + 7) / 8; }
}  // namespace

BchEncoder *bch_encoder_new(const BchCode *code) {
  BchEncoder *enc = static_cast<BchEncoder *>(std::calloc(1, sizeof(BchEncoder)));
  if (!enc) return nullptr;
  enc->code = code;
  enc->parity_bits = code->parity_bits;
  enc->parity_bytes = parity_bytes_of(code);
  int r = enc->parity_bits, L = enc->parity_bytes;
  enc->table = static_cast<uint8_t *>(std::malloc(size_t(256) * L));
  if (!enc->table) {
    std::free(enc);
    return nullptr;
  }
  const uint8_t *g = BchGeneratorBytes + code->gen_offset;
  for (int i = 0; i < r; i++) {
    if ((g[i / 8] >> (i % 8)) & 1u) {
      int j = r - 1 - i;
      enc->gen[j / 8] |= uint8_t(0x80u >> (j % 8));
    }
  }
  // Rows for the single bits by the bit step; the register is linear in its input, so every
  // other row is the XOR of the rows of its bits.
  uint8_t *rows = enc->table;
  std::memset(rows, 0, size_t(256) * L);
  for (int b = 0; b < 8; b++) {
    uint8_t *row = rows + (size_t(1) << b) * L;
    for (int i = 7; i >= 0; i--) bch_lfsr_bit(row, (1 << b) >> i & 1, enc->gen, L);
  }
  for (int v = 3; v < 256; v++) {
    int low = v & -v;
    if (low == v) continue;
    const uint8_t *a = rows + size_t(low) * L;
    const uint8_t *c = rows + size_t(v ^ low) * L;
    uint8_t *row = rows + size_t(v) * L;
    for (int i = 0; i < L; i++) row[i] = a[i] ^ c[i];
  }
  return enc;
}

void bch_encoder_free(BchEncoder *enc) {
  if (!enc) return;
  std::free(enc->slices);
  std::free(enc->table);
  std::free(enc);
}

void bch_lfsr_bit(uint8_t *reg, int bit, const uint8_t *gen, int L) {
  if (L <= 0) return;
  int feedback = reg[0] >> 7;
  for (int i = 0; i < L - 1; i++) reg[i] = uint8_t(reg[i] << 1 | reg[i + 1] >> 7);
  reg[L - 1] = uint8_t(reg[L - 1] << 1);
  if (feedback != (bit != 0))
    for (int i = 0; i < L; i++) reg[i] ^= gen[i];
}

void bch_lfsr_byte(uint8_t *reg, uint8_t byte, const BchEncoder *enc) {
  int L = enc->parity_bytes;
  if (L <= 0) return;
  const uint8_t *row = enc->table + size_t(byte ^ reg[0]) * L;
  for (int i = 0; i < L - 1; i++) reg[i] = reg[i + 1] ^ row[i];
  reg[L - 1] = row[L - 1];
}

void bch_remainder_plain(const uint8_t *data, uint64_t len, const uint8_t *parity,
                         const BchEncoder *enc, uint8_t *out) {
  int r = enc->parity_bits, L = enc->parity_bytes;
  std::memset(out, 0, size_t(L));
  for (uint64_t i = 0; i < len; i++) bch_lfsr_byte(out, data[i], enc);
  for (int i = 0; i < r / 8; i++) bch_lfsr_byte(out, parity[i], enc);
  for (int b = 0; b < r % 8; b++) bch_lfsr_bit(out, (parity[r / 8] >> (7 - b)) & 1, enc->gen, L);
}

// Word-at-a-time register. The register is W big-endian 64-bit words, its first bit the top bit
// of word 0; as with the byte step, its content is added to the bits still to come. Eight input
// bytes are XORed onto word 0 and each of the eight resulting bytes selects a row of its own
// table (row v of table b: byte v followed by 7 − b zero bytes, clocked into a zero register),
// the rest of the register moving up by one word. Table 7 alone is the one-byte step.
namespace {
inline uint64_t load_be64(const uint8_t *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

template <int W>
void clock_bytes(const uint64_t *slices, int count, uint64_t *reg, const uint8_t *p, uint64_t n) {
  uint64_t R[W];
  for (int i = 0; i < W; i++) R[i] = reg[i];
  const uint64_t *one = slices + size_t(count - 1) * 256 * W;
  if (count == 8) {
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t x = R[0] ^ load_be64(p);
      for (int i = 0; i < W - 1; i++) R[i] = R[i + 1];
      R[W - 1] = 0;
      for (int b = 0; b < 8; b++) {
        const uint64_t *row = slices + (size_t(b) * 256 + ((x >> (56 - 8 * b)) & 0xff)) * W;
        for (int i = 0; i < W; i++) R[i] ^= row[i];
      }
    }
  }
  for (; n > 0; n--, p++) {
    const uint64_t *row = one + ((R[0] >> 56) ^ *p) * W;
    for (int i = 0; i < W - 1; i++) R[i] = (R[i] << 8 | R[i + 1] >> 56) ^ row[i];
    R[W - 1] = (R[W - 1] << 8) ^ row[W - 1];
  }
  for (int i = 0; i < W; i++) reg[i] = R[i];
}

using ClockFn = void (*)(const uint64_t *, int, uint64_t *, const uint8_t *, uint64_t);
constexpr ClockFn kClock[12] = {nullptr,         clock_bytes<1>, clock_bytes<2>,  clock_bytes<3>,
                                clock_bytes<4>,  clock_bytes<5>, clock_bytes<6>,  clock_bytes<7>,
                                clock_bytes<8>,  clock_bytes<9>, clock_bytes<10>, clock_bytes<11>};

void words_to_bytes(const uint64_t *R, int L, uint8_t *out) {
  for (int i = 0; i < L; i++) out[i] = uint8_t(R[i / 8] >> (56 - 8 * (i % 8)));
}

// Runs the byte strings a and b through the word register of a prepared encoder into `out`.
void clock_prepared(const BchEncoder *enc, const uint8_t *a, uint64_t alen, const uint8_t *b,
                    uint64_t blen, uint8_t *out) {
  uint64_t R[12] = {};
  ClockFn fn = kClock[enc->slice_words];
  if (blen == 0 || b == a + alen) {
    fn(enc->slices, enc->slice_count, R, a, alen + blen);
  } else {
    fn(enc->slices, enc->slice_count, R, a, alen);
    fn(enc->slices, enc->slice_count, R, b, blen);
  }
  words_to_bytes(R, enc->parity_bytes, out);
}
}  // namespace

int bch_encoder_prepare(BchEncoder *enc, int eight) {
  int count = eight ? 8 : 1;
  if (enc->slices && enc->slice_count >= count) return 0;
  int L = enc->parity_bytes, W = (enc->parity_bits + 63) / 64;
  if (W < 1 || W > 11) return -1;
  uint64_t *slices = static_cast<uint64_t *>(std::malloc(size_t(count) * 256 * W * 8));
  if (!slices) return -1;
  uint64_t *one = slices + size_t(count - 1) * 256 * W;
  for (int v = 0; v < 256; v++) {
    uint64_t *row = one + size_t(v) * W;
    for (int i = 0; i < W; i++) row[i] = 0;
    for (int i = 0; i < L; i++)
      row[i / 8] |= uint64_t(enc->table[size_t(v) * L + i]) << (56 - 8 * (i % 8));
  }
  // Table b is table b + 1 followed by one more zero byte.
  for (int b = count - 2; b >= 0; b--) {
    for (int v = 0; v < 256; v++) {
      const uint64_t *src = slices + (size_t(b + 1) * 256 + v) * W;
      uint64_t *dst = slices + (size_t(b) * 256 + v) * W;
      const uint64_t *row = one + (src[0] >> 56) * W;
      for (int i = 0; i < W - 1; i++) dst[i] = (src[i] << 8 | src[i + 1] >> 56) ^ row[i];
      dst[W - 1] = (src[W - 1] << 8) ^ row[W - 1];
    }
  }
  std::free(enc->slices);
  enc->slices = slices;
  enc->slice_words = W;
  enc->slice_count = count;
  return 0;
}

void bch_remainder(const uint8_t *data, uint64_t len, const uint8_t *parity, const BchEncoder *enc,
                   uint8_t *out) {
  if (!enc->slices) {
    bch_remainder_plain(data, len, parity, enc, out);
    return;
  }
  int r = enc->parity_bits, L = enc->parity_bytes;
  clock_prepared(enc, data, len, parity, uint64_t(r / 8), out);
  for (int b = 0; b < r % 8; b++) bch_lfsr_bit(out, (parity[r / 8] >> (7 - b)) & 1, enc->gen, L);
}

void bch_parity_plain(const BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *parity) {
  std::memset(parity, 0, size_t(enc->parity_bytes));
  for (uint64_t i = 0; i < len; i++) bch_lfsr_byte(parity, data[i], enc);
}

void bch_parity_with(const BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *parity) {
  if (!enc->slices) {
    bch_parity_plain(enc, data, len, parity);
    return;
  }
  clock_prepared(enc, data, len, nullptr, 0, parity);
}

int bch_encode_codeword(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc) return -1;
  uint8_t *reg = static_cast<uint8_t *>(std::malloc(size_t(enc->parity_bytes)));
  if (!reg) {
    bch_encoder_free(enc);
    return -1;
  }
  bch_parity_with(enc, data, len, reg);
  if (len) std::memmove(out, data, len);
  std::memcpy(out + len, reg, size_t(enc->parity_bytes));
  std::free(reg);
  bch_encoder_free(enc);
  return 0;
}

int bch_parity_bitwise(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc) return -1;
  int L = enc->parity_bytes;
  uint8_t *reg = static_cast<uint8_t *>(std::calloc(size_t(L), 1));
  if (!reg) {
    bch_encoder_free(enc);
    return -1;
  }
  for (uint64_t i = 0; i < len; i++)
    for (int b = 7; b >= 0; b--) bch_lfsr_bit(reg, (data[i] >> b) & 1, enc->gen, L);
  std::memcpy(out, reg, size_t(L));
  std::free(reg);
  bch_encoder_free(enc);
  return 0;
}

uint64_t bch_encode_blob_with(const BchEncoder *enc, const uint8_t *data, uint64_t len,
                              uint8_t *out) {
  uint64_t k = bch_data_bytes(enc->code);
  uint64_t L = uint64_t(enc->parity_bytes);
  uint64_t written = 0;
  for (uint64_t done = 0; done < len;) {
    uint64_t chunk = len - done < k ? len - done : k;
    std::memmove(out + written, data + done, chunk);
    bch_parity_with(enc, data + done, chunk, out + written + chunk);
    written += chunk + L;
    done += chunk;
  }
  return written;
}

namespace {
// The built-in encoding of a whole blob, the empty blob included, with an encoder of its code;
// 0 when memory runs out.
uint64_t encode_with(BchEncoder *enc, const uint8_t *data, uint64_t len, uint8_t *out) {
  if (len == 0) {
    std::memset(out, 0, size_t(enc->parity_bytes));  // the parity of no data
    return uint64_t(enc->parity_bytes);
  }
  // Without the word tables the byte step gives the same bytes, only slower.
  if (len >= BCH_SLICE_MIN_BYTES) bch_encoder_prepare(enc, 1);
  return bch_encode_blob_with(enc, data, len, out);
}

uint64_t encode_blob_builtin(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc) return 0;
  uint64_t written = encode_with(enc, data, len, out);
  bch_encoder_free(enc);
  return written;
}
}  // namespace

uint64_t bch_encode_blob(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out) {
  if (len != 0 && bch_backend_use_for_blob(len, code->t)) {
    uint64_t n = bch_backend_entries()->encode_blob(data, len, code, out);
    if (n != 0) return n;
  }
  return encode_blob_builtin(data, len, code, out);
}

int bch_encode_batch(BchJob *jobs, int count) {
  if (!jobs || count < 0) return -1;
  if (count == 0) return 0;
  uint64_t total = 0;
  unsigned max_t = 0;
  for (int i = 0; i < count; i++) {
    jobs[i].output_size = 0;
    jobs[i].corrected_bits = 0;
    jobs[i].status = 0;
    total += jobs[i].input_size;
    if (jobs[i].code && jobs[i].code->t > max_t) max_t = jobs[i].code->t;
  }
  if (bch_backend_use_for_batch(total, max_t, 0)) {
    int rc = bch_backend_entries()->encode_batch(jobs, count);
    if (rc == 0 || rc == 1) return rc;
    for (int i = 0; i < count; i++) {
      jobs[i].output_size = 0;
      jobs[i].corrected_bits = 0;
      jobs[i].status = 0;
    }
  }
  int failed = 0;
  BchEncoder *enc = nullptr;  // kept while the jobs use the same code
  for (int i = 0; i < count; i++) {
    BchJob &job = jobs[i];
    uint64_t n = 0;
    if (job.code && (job.input || job.input_size == 0) && job.output &&
        job.output_capacity >= bch_stored_size(job.input_size, job.code)) {
      if (enc && enc->code != job.code) {
        bch_encoder_free(enc);
        enc = nullptr;
      }
      if (!enc) enc = bch_encoder_new(job.code);
      if (enc) n = encode_with(enc, job.input, job.input_size, job.output);
    }
    if (n == 0) {
      job.status = -1;
      failed = 1;
      continue;
    }
    job.output_size = n;
  }
  bch_encoder_free(enc);
  return failed;
}
