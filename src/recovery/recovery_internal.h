// Pieces shared by the recovery set's builder, parser and rebuilder: stream geometry, packet
// encoding and the Reed-Solomon codeword of one stripe.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ecc/gf16.h"
#include "recovery/recovery.h"

inline constexpr uint8_t kRecoveryMagic[8] = {'T', 'V', 'X', 'R', 'E', 'C', 'V', '\n'};
inline constexpr size_t kMainBody = 72;      // the stripes' main packet body
inline constexpr size_t kMainBodyWide = 80;  // the wide layout's: the same and its code number
size_t main_body_size(const RecoveryLayout &l);

bool layout_valid(const RecoveryLayout &l);
uint64_t checksum_packet_count(const RecoveryLayout &l);
// Bytes of one copy of the index (main packet and every checksum packet).
uint64_t index_size(const RecoveryLayout &l);
uint64_t parity_packet_size(const RecoveryLayout &l);
// Index copy g of `copies` stands just before parity packet index_copy_at(...) in the stream.
uint64_t index_copy_at(uint64_t parity_count, int copies, int g);
// Stream offset of the parity packet that is `order`-th in the stream (order = j * S + s).
uint64_t parity_stream_offset(const RecoveryLayout &l, int copies, uint64_t order);

// Reads `n` bytes at `at`, zero-filling what lies past the end of the file. -1 with errno set
// when a read fails; else the bytes that were really in the file.
ssize_t read_zero_filled(int fd, uint64_t at, uint8_t *p, size_t n);
// Bytes [at, at + len) of `block` of the range that starts at `range_at` of `fd`, zeros past
// the range or the file; -1 with errno when a read fails.
ssize_t read_block_slice(int fd, uint64_t range_at, const RecoveryLayout &l, uint64_t block,
                         size_t at, size_t len, uint8_t *p);
// The bytes of each block the wide code works on at once, for `rows` rows of slices within
// `memory` bytes (a multiple of kGf16Chunk, at most the block size).
size_t wide_slice(const RecoveryLayout &l, uint64_t rows, size_t memory);
// build_recovery and rebuild_recovery_range with the wide code's slices within `memory` bytes
// instead of kRecoveryWideMemory (tests take several passes over small blocks so).
RecoveryBuildResult build_recovery_in(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                      const RecoverySink &sink, int index_copies, int threads,
                                      size_t memory);
RecoveryRebuildResult rebuild_recovery_range_in(int in, int out, const RecoverySet &set,
                                                int threads, size_t memory);

// One copy of the index; sets `id` to the set id.
std::vector<uint8_t> index_bytes(const RecoveryLayout &l, const uint8_t sha[32],
                                 const std::vector<uint32_t> &crcs, uint8_t id[16]);
// Fills parity_packet_size(l) bytes at `packet`.
void parity_packet(const RecoveryLayout &l, const uint8_t id[16], uint32_t stripe, uint32_t index,
                   const uint8_t *block, uint8_t *packet);

// The set id of a main packet's body of `len` bytes.
void set_id_of(const uint8_t *body, size_t len, uint8_t id[16]);
// A packet whose magic is at p: its length when its header and checksum hold, else 0.
uint64_t good_packet_at(const uint8_t *p, size_t avail);
// Takes a good packet of `set` (its `len` bytes at `packet`; the set's id already checked) into
// its checksums or parity (the parity's bytes only when `with_parity`); false when its body
// does not fit the set's layout.
bool take_set_packet(RecoverySet *set, const uint8_t *packet, uint64_t len, bool with_parity);
// The first magic in [p, end), or nullptr.
const uint8_t *find_magic(const uint8_t *p, const uint8_t *end);
// The layout and digest of a main packet's body of `len` bytes (kMainBody or kMainBodyWide);
// false when the layout does not hold.
bool main_from_body(const uint8_t *b, size_t len, RecoverySet *set);

// The CRC-32 (crc32_buf's) of a window of `window` bytes sliding over a buffer one byte a step,
// at the cost of two table lookups a step: start() on its first bytes, then roll() with the byte
// that leaves and the one that enters.
class RollingCrc32 {
 public:
  explicit RollingCrc32(size_t window);
  void start(const uint8_t *p);
  void roll(uint8_t leaving, uint8_t entering) { reg_ = step(reg_, entering) ^ leave_[leaving]; }
  uint32_t crc() const { return reg_ ^ zero_crc_; }

 private:
  uint32_t step(uint32_t r, uint8_t b) const { return table_[(r ^ b) & 0xff] ^ (r >> 8); }
  size_t window_;
  uint32_t table_[256], leave_[256];
  uint32_t zero_crc_ = 0;  // the CRC-32 of `window` zero bytes: what the register lacks of it
  uint32_t reg_ = 0;       // the window's register, started at 0 with no final inversion
};

// Reed-Solomon over GF(2^8) with ISA-L's systematic Cauchy matrix, k data and m parity blocks.
class StripeCode {
 public:
  StripeCode(uint32_t k, uint32_t m);
  // parity[j] = the j-th parity block of data[0..k).
  void encode(size_t len, uint8_t **data, uint8_t **parity) const;
  // The same through ISA-L's baseline code, the plain twin of its vector kernels.
  void encode_plain(size_t len, uint8_t **data, uint8_t **parity) const;
  // Rebuilds the data blocks `erased` (positions in 0..k) into out[] from the k blocks
  // `sources` (data positions below k, parity j as k + j) with contents src[]. False when
  // the sources do not make an invertible system. Sources that are not every surviving data
  // block and as many parity blocks as erasures are left to decode_plain.
  bool decode(size_t len, const std::vector<uint32_t> &sources, uint8_t **src,
              const std::vector<uint32_t> &erased, uint8_t **out) const;
  // The same by inverting the whole k x k system and ISA-L's baseline code: the plain twin.
  bool decode_plain(size_t len, const std::vector<uint32_t> &sources, uint8_t **src,
                    const std::vector<uint32_t> &erased, uint8_t **out) const;

 private:
  uint32_t k_, m_;
  std::vector<uint8_t> matrix_;  // (k + m) x k, identity on top
  std::vector<uint8_t> tables_;  // ec_init_tables of the parity rows
};

// Reed-Solomon over GF(2^16) with a Cauchy matrix, the one codeword of the wide layout: data
// block i is the point y_i = i, parity block j the point x_j = 65535 - j, and parity j is the
// sum of coef(j, i) * data i. Every square submatrix of a Cauchy matrix is invertible, so any
// erasures up to the parity blocks left are rebuilt. k + m <= 65536 keeps the points distinct.
class WideCode {
 public:
  explicit WideCode(Gf16Kernel kernel = gf16_best_kernel()) : kernel_(kernel) {}
  static uint16_t coef(uint32_t j, uint32_t i) { return gf16_inv(uint16_t((65535 - j) ^ i)); }
  // dst[r] ^= the sum over c of coef(rows[r], cols[c]) * src[c], `len` bytes each (a multiple
  // of kGf16Chunk), shared out over up to `threads` threads (a thread that cannot start leaves
  // its share to the others).
  void accumulate(const std::vector<uint32_t> &rows, const std::vector<uint32_t> &cols,
                  const uint8_t *const *src, uint8_t *const *dst, size_t len, int threads) const;
  // out[c] ^= the sum over r of m[c * e + r] * src[r] (e = src.size()), as accumulate.
  void combine(const std::vector<uint16_t> &m, size_t e, const uint8_t *const *src,
               uint8_t *const *out, size_t len, int threads) const;

 private:
  Gf16Kernel kernel_;
};

// The inverse (e x e, inv[c * e + r]) of the Cauchy matrix coef(rows[r], cols[c]) (e = both
// sizes): d_cols = inv * (the parity rows less the known data). By the closed form of a
// Cauchy matrix's inverse, O(e^2); false when the sizes differ or the points repeat.
bool wide_cauchy_inverse(const std::vector<uint32_t> &rows, const std::vector<uint32_t> &cols,
                         std::vector<uint16_t> *inv);
// The same by Gauss-Jordan elimination, O(e^3): the plain twin.
bool wide_cauchy_inverse_plain(const std::vector<uint32_t> &rows, const std::vector<uint32_t> &cols,
                               std::vector<uint16_t> *inv);

// Calls work() on up to `threads` threads (this one included) until it returns false; a thread
// that cannot start leaves its share to the others.
void recovery_share_out(int threads, const std::function<bool()> &work);

// Threads for the wide code's work when the caller gives none (0): the machine's, up to 8.
int recovery_threads(int threads);
