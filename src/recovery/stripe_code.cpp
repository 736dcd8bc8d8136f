// Reed-Solomon codewords of one stripe through ISA-L's erasure code (a Cauchy matrix, so every
// k rows of it are invertible and any m lost blocks of a codeword can be rebuilt).
#include <isa-l/erasure_code.h>

#include "recovery_internal.h"

StripeCode::StripeCode(uint32_t k, uint32_t m)
    : k_(k), m_(m), matrix_(size_t{k + m} * k), tables_(size_t{32} * k * m) {
  gf_gen_cauchy1_matrix(matrix_.data(), int(k + m), int(k));
  ec_init_tables(int(k), int(m), matrix_.data() + size_t{k} * k, tables_.data());
}

void StripeCode::encode(size_t len, uint8_t **data, uint8_t **parity) const {
  ec_encode_data(int(len), int(k_), int(m_), const_cast<uint8_t *>(tables_.data()), data, parity);
}

void StripeCode::encode_plain(size_t len, uint8_t **data, uint8_t **parity) const {
  ec_encode_data_base(int(len), int(k_), int(m_), const_cast<uint8_t *>(tables_.data()), data,
                      parity);
}

bool StripeCode::decode(size_t len, const std::vector<uint32_t> &sources, uint8_t **src,
                        const std::vector<uint32_t> &erased, uint8_t **out) const {
  if (sources.size() != k_ || erased.empty()) return erased.empty();
  // The surviving data rows are rows of the identity, so only the e x e system of the parity
  // rows over the erased columns needs inverting: d_E = M^-1 (p + B d_S), where B holds the
  // parity rows over the surviving columns. That is O(e^2 k), against O(k^3) for the whole.
  const size_t e = erased.size();
  std::vector<uint32_t> parity_rows;  // matrix rows of the parity sources, in source order
  std::vector<size_t> parity_source;
  for (size_t i = 0; i < sources.size(); i++)
    if (sources[i] >= k_) {
      parity_rows.push_back(sources[i]);
      parity_source.push_back(i);
    }
  if (parity_rows.size() != e) return decode_plain(len, sources, src, erased, out);
  std::vector<uint8_t> m(e * e), inv(e * e);
  for (size_t j = 0; j < e; j++)
    for (size_t i = 0; i < e; i++) m[j * e + i] = matrix_[size_t{parity_rows[j]} * k_ + erased[i]];
  if (gf_invert_matrix(m.data(), inv.data(), int(e)) != 0) return false;
  std::vector<uint8_t> rows(e * k_, 0);
  for (size_t i = 0; i < e; i++) {
    uint8_t *row = rows.data() + i * k_;
    for (size_t c = 0; c < k_; c++) {
      uint8_t coef = 0;
      if (sources[c] >= k_) continue;
      for (size_t j = 0; j < e; j++)
        coef ^= gf_mul(inv[i * e + j], matrix_[size_t{parity_rows[j]} * k_ + sources[c]]);
      row[c] = coef;
    }
    for (size_t j = 0; j < e; j++) row[parity_source[j]] = inv[i * e + j];
  }
  std::vector<uint8_t> tables(size_t{32} * k_ * e);
  ec_init_tables(int(k_), int(e), rows.data(), tables.data());
  ec_encode_data(int(len), int(k_), int(e), tables.data(), src, out);
  return true;
}

bool StripeCode::decode_plain(size_t len, const std::vector<uint32_t> &sources, uint8_t **src,
                              const std::vector<uint32_t> &erased, uint8_t **out) const {
  if (sources.size() != k_ || erased.empty()) return erased.empty();
  std::vector<uint8_t> b(size_t{k_} * k_), inv(size_t{k_} * k_);
  for (uint32_t i = 0; i < k_; i++)
    std::copy_n(matrix_.data() + size_t{sources[i]} * k_, k_, b.data() + size_t{i} * k_);
  if (gf_invert_matrix(b.data(), inv.data(), int(k_)) != 0) return false;
  // Row e of the inverse expresses data block e in the chosen sources.
  std::vector<uint8_t> rows(erased.size() * k_);
  for (size_t i = 0; i < erased.size(); i++)
    std::copy_n(inv.data() + size_t{erased[i]} * k_, k_, rows.data() + i * k_);
  std::vector<uint8_t> tables(size_t{32} * k_ * erased.size());
  ec_init_tables(int(k_), int(erased.size()), rows.data(), tables.data());
  ec_encode_data_base(int(len), int(k_), int(erased.size()), tables.data(), src, out);
  return true;
}
