// Bounded-distance BCH decoding: syndromes from the remainder, Berlekamp–Massey for the error
// locator, a Chien search over the positions of the shortened codeword, blob and batch decoding.
#include "ecc/decoder.h"

#include <cstdlib>
#include <cstring>

#include "ecc/backend.h"
#include "ecc/decoder_internal.h"
#include "ecc/encoder_internal.h"

namespace {
int parity_bytes_of(const BchCode *code) { return (code->parity_bits + 7) / 8; }

bool all_zero(const uint8_t *p, int n) {
  for (int i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// α^(-e) in the field.
uint32_t alpha_neg(uint64_t e, const GfTables *field) {
  uint64_t n = field->n;
  return field->exp[(n - e % n) % n];
}
}  // namespace

void bch_syndromes_from_remainder(const uint8_t *R, int m, int t, int r, const GfTables *field,
                                  uint32_t *S) {
  uint32_t poly = field->poly;
  for (int j = 1; j <= 2 * t; j++) {
    uint32_t x = field->exp[uint64_t(j) % field->n];
    uint32_t v = gf_poly_eval(R, uint64_t(r), x, poly, m);
    S[j - 1] = gf_mul(v, alpha_neg(uint64_t(r) * j, field), field);
  }
}

int bch_syndromes(const uint8_t *cw, uint64_t size, uint64_t len, uint8_t m, uint8_t t, uint16_t r,
                  const BchEncoder *enc, const GfTables *field, uint32_t *S) {
  int L = (r + 7) / 8;
  if (size != len + uint64_t(L)) return -1;
  uint8_t *R = static_cast<uint8_t *>(std::malloc(size_t(L) ? size_t(L) : 1));
  if (!R) return -1;
  bch_remainder(cw, len, cw + len, enc, R);
  if (all_zero(R, L)) {
    std::free(R);
    return 1;
  }
  bch_syndromes_from_remainder(R, m, t, r, field, S);
  std::free(R);
  return 0;
}

int bch_error_locator(const uint32_t *S, int t, uint32_t poly, int m, uint32_t *lambda) {
  const GfTables *field = gf_field(m);
  uint32_t C[BCH_LOCATOR_MAX] = {1}, B[BCH_LOCATOR_MAX] = {1}, T[BCH_LOCATOR_MAX];
  int L_err = 0, s = 1;
  uint32_t b = 1;
  for (int k = 0; k < 2 * t; k++) {
    uint32_t d = S[k];
    for (int i = 1; i <= L_err && i < BCH_LOCATOR_MAX; i++)
      if (C[i] && k - i >= 0 && S[k - i]) d ^= gf_mul_bits(C[i], S[k - i], poly, m);
    if (d == 0) {
      s++;
      continue;
    }
    std::memcpy(T, C, sizeof C);
    uint32_t q = gf_div(d, b, field);
    for (int j = s; j < BCH_LOCATOR_MAX; j++)
      if (B[j - s]) C[j] ^= gf_mul_bits(q, B[j - s], poly, m);
    if (2 * L_err > k) {
      s++;
    } else {
      L_err = k + 1 - L_err;
      std::memcpy(B, T, sizeof B);
      b = d;
      s = 1;
    }
  }
  int top = L_err < BCH_LOCATOR_MAX - 1 ? L_err : BCH_LOCATOR_MAX - 1;
  for (int i = 0; i <= top; i++) lambda[i] = C[i];
  return L_err;
}

int bch_root_search(const uint32_t *lambda, int L_err, uint64_t N, const GfTables *field,
                    uint64_t *positions) {
  // A locator longer than the coefficient array cannot be searched.
  if (L_err <= 0 || L_err >= BCH_LOCATOR_MAX || N == 0) return 0;
  uint32_t poly = field->poly;
  int m = field->m;
  uint32_t start = alpha_neg(N - 1, field);
  uint32_t term[BCH_LOCATOR_MAX], step[BCH_LOCATOR_MAX];
  term[0] = lambda[0];
  for (int k = 1; k <= L_err; k++)
    term[k] = lambda[k] ? gf_mul(lambda[k], gf_pow(start, uint64_t(k), poly, m), field) : 0;
  for (int k = 0; k <= L_err; k++) step[k] = field->exp[uint64_t(k) % field->n];
  int found = 0;
  for (uint64_t p = 0; p < N && found < L_err; p++) {
    uint32_t sum = 0;
    for (int k = 0; k <= L_err; k++) sum ^= term[k];
    if (sum == 0) positions[found++] = p;
    for (int k = 1; k <= L_err; k++)
      if (term[k]) term[k] = gf_mul(term[k], step[k], field);
  }
  return found;
}

int bch_decode_codeword_with(const BchEncoder *enc, const uint8_t *cw, uint64_t size, uint64_t len,
                             uint8_t *out, int *corrected) {
  const BchCode *code = enc->code;
  int L = enc->parity_bytes, r = enc->parity_bits, t = code->t, m = code->m;
  if (corrected) *corrected = 0;
  if (size != len + uint64_t(L)) return -1;
  uint8_t R[96];
  bch_remainder(cw, len, cw + len, enc, R);
  if (all_zero(R, L)) {
    if (len) std::memmove(out, cw, len);
    return 0;
  }
  uint8_t *work = static_cast<uint8_t *>(std::malloc(size_t(size)));
  if (!work) return -1;
  int rc = -1;
  const GfTables *field = gf_field(m);
  if (field) {
    std::memcpy(work, cw, size_t(size));
    uint32_t S[64], lambda[BCH_LOCATOR_MAX];
    bch_syndromes_from_remainder(R, m, t, r, field, S);
    int L_err = bch_error_locator(S, t, field->poly, m, lambda);
    if (L_err > 0 && L_err <= t) {
      uint64_t positions[BCH_LOCATOR_MAX];
      int found = bch_root_search(lambda, L_err, 8 * len + uint64_t(r), field, positions);
      for (int i = 0; i < found; i++) work[positions[i] / 8] ^= uint8_t(0x80u >> (positions[i] % 8));
      if (found == L_err) {
        if (corrected) *corrected = L_err;
        bch_remainder(work, len, work + len, enc, R);
        if (all_zero(R, L)) {
          if (len) std::memcpy(out, work, size_t(len));
          rc = 0;
        }
      }
    }
  }
  std::free(work);
  return rc;
}

int bch_decode_codeword(const uint8_t *cw, uint64_t size, uint64_t len, const BchCode *code,
                        uint8_t *out, int *corrected) {
  if (corrected) *corrected = 0;
  if (size != len + uint64_t(parity_bytes_of(code))) return -1;
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc) return -1;
  int rc = bch_decode_codeword_with(enc, cw, size, len, out, corrected);
  bch_encoder_free(enc);
  return rc;
}

int bch_decode_blob_with(const BchEncoder *enc, const uint8_t *stored, uint64_t stored_size,
                         uint64_t data_size, uint8_t *out, int *corrected_total) {
  if (corrected_total) *corrected_total = 0;
  const BchCode *code = enc->code;
  uint64_t L = uint64_t(enc->parity_bytes);
  if (data_size == 0) {
    if (stored_size != L) return -1;
    int c = 0;
    if (bch_decode_codeword_with(enc, stored, L, 0, out, &c) != 0) return -1;
    if (corrected_total) *corrected_total = c;
    return 0;
  }
  uint64_t k = bch_data_bytes(code);
  uint64_t pos = 0, done = 0;
  int64_t sum = 0;
  while (done < data_size) {
    uint64_t chunk = data_size - done < k ? data_size - done : k;
    uint64_t need = chunk + L;
    if (stored_size - pos < need) return -1;
    int c = 0;
    if (bch_decode_codeword_with(enc, stored + pos, need, chunk, out + done, &c) != 0) return -1;
    sum += c;
    pos += need;
    done += chunk;
  }
  if (pos != stored_size) return -1;
  if (corrected_total) *corrected_total = int(sum);
  return 0;
}

int bch_decode_blob(const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                    const BchCode *code, uint8_t *out, int *corrected_total) {
  if (corrected_total) *corrected_total = 0;
  if (data_size != 0 && bch_backend_use_for_blob(data_size, code->t)) {
    if (bch_backend_entries()->decode_blob(stored, stored_size, data_size, code, out,
                                           corrected_total) == 0)
      return 0;
    if (corrected_total) *corrected_total = 0;
  }
  if (data_size == 0 && stored_size != uint64_t(parity_bytes_of(code))) return -1;
  BchEncoder *enc = bch_encoder_new(code);
  if (!enc) return -1;
  int rc = bch_decode_blob_with(enc, stored, stored_size, data_size, out, corrected_total);
  bch_encoder_free(enc);
  return rc;
}

int bch_decode_batch(BchJob *jobs, int count) {
  if (!jobs || count < 0) return -1;
  if (count == 0) return 0;
  uint64_t total = 0;
  unsigned max_t = 0;
  for (int i = 0; i < count; i++) {
    jobs[i].output_size = 0;
    jobs[i].corrected_bits = 0;
    jobs[i].status = 0;
    total += jobs[i].data_size;
    if (jobs[i].code && jobs[i].code->t > max_t) max_t = jobs[i].code->t;
  }
  if (bch_backend_use_for_batch(total, max_t, 1)) {
    int rc = bch_backend_entries()->decode_batch(jobs, count);
    if (rc == 0 || rc == 1) return rc;
    for (int i = 0; i < count; i++) {
      jobs[i].output_size = 0;
      jobs[i].corrected_bits = 0;
      jobs[i].status = 0;
    }
  }
  int failed = 0;
  for (int i = 0; i < count; i++) {
    BchJob &job = jobs[i];
    int rc = -1, c = 0;
    if (job.code && job.input && job.output && job.output_capacity >= job.data_size &&
        job.input_size == bch_stored_size(job.data_size, job.code)) {
      BchEncoder *enc = bch_encoder_new(job.code);
      if (enc) {
        rc = bch_decode_blob_with(enc, job.input, job.input_size, job.data_size, job.output, &c);
        bch_encoder_free(enc);
      }
    }
    if (rc != 0) {
      job.status = -1;
      failed = 1;
      continue;
    }
    job.corrected_bits = c;
    job.output_size = job.data_size;
  }
  return failed;
}
