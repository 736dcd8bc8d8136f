// Unpacking: BCH decoding, candidate decodings, the CRC-16 check, decompression and the digest.
#include "codec/unpack.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/compress.h"
#include "common/program.h"
#include "ecc/candidates.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"

namespace {

// Hands out the content when the blob's CRC matches and its content proves right.
bool accept_blob(const uint8_t *blob, uint64_t blob_size, uint16_t blob_crc16, int compressed,
                 const uint8_t digest[32], uint64_t max_content, uint16_t *crc_out,
                 std::vector<uint8_t> *content, uint64_t *content_len) {
  // The CRC goes out through crc_out before it is compared, so a caller whose blob is refused can
  // still report the value computed for it.
  uint16_t crc = crc16_buf(blob, blob_size);
  *crc_out = crc;
  if (crc != blob_crc16) return false;
  // The CRC is the cheap filter: only a blob that passes it is decompressed and hashed, which
  // matters when several candidates are tried in turn.
  return verify_content(blob, blob_size, compressed, digest, content, content_len, max_content);
}

// A mismatch whose CRC equals the stored one means decompression or the digest failed; the
// diagnostic would name two equal values, so nothing is said.
void report_if_differs(UnpackTrace *trace, uint16_t stored_crc, uint16_t computed_crc) {
  if (stored_crc == computed_crc) return;
  trace->crc_report = true;
  trace->stored_crc = stored_crc;
  trace->computed_crc = computed_crc;
}

std::mutex g_decoder_mutex;

}  // namespace

bool verify_content(const uint8_t *blob, uint64_t len, int compressed, const uint8_t digest[32],
                    std::vector<uint8_t> *content, uint64_t *content_len, uint64_t max_content) {
  // Everything is built in a local buffer, so a failure at any step leaves *content and
  // *content_len as the caller had them.
  std::vector<uint8_t> out;
  uint64_t out_len = 0;
  if (compressed) {
    if (decompress_blob(blob, len, &out, &out_len, max_content) != 0) return false;
  } else {
    // A plain blob obeys the same limit as decompressed output: with max_content 10, an 11-byte
    // blob is refused before it is copied.
    if (len > max_content) return false;
    out.assign(blob, blob + len);
    out_len = len;
  }
  uint8_t check[32];
  sha256(out.data(), out_len, check);
  if (std::memcmp(check, digest, 32) != 0) return false;
  // The swap hands the buffer over without a copy; whatever *content held before is freed with
  // `out` on return.
  content->swap(out);
  *content_len = out_len;
  return true;
}

std::mutex &bch_decoder_mutex() { return g_decoder_mutex; }

uint64_t stored_bit_errors(const uint8_t *stored, uint64_t stored_len, const uint8_t *blob,
                           uint64_t blob_size, const BchCode *code) {
  std::vector<uint8_t> encoded;
  const uint8_t *expect = blob;
  if (code) {
    uint64_t size = bch_stored_size(blob_size, code);
    // A result of 0 is ambiguous: it means either no differing bits or forms that could not be
    // compared.
    if (size != stored_len) return 0;
    encoded.resize(size);
    if (bch_encode_blob(blob, blob_size, code, encoded.data()) != size) return 0;
    expect = encoded.data();
  } else if (blob_size != stored_len) {
    return 0;
  }
  uint64_t bits = 0;
  // XOR leaves a 1 for each differing bit, so 0xb5 against 0xb4 gives 0x01 and adds one. With a
  // code, the whole encoded form is compared, so wrong parity bits count too.
  for (uint64_t i = 0; i < stored_len; i++)
    bits += uint64_t(__builtin_popcount(unsigned(stored[i] ^ expect[i])));
  return bits;
}

void report_crc16_mismatch(uint16_t stored_crc, uint16_t computed_crc) {
  // A stored zero changes only the wording. accept_blob makes no exception for it, so a blob
  // computing to anything else is still refused.
  if (stored_crc == 0)
    diag(
        "entry CRC16 is 0000 but the decoded blob computes to %04x: this archive predates the "
        "CRC16 migration, or the data is corrupt; re-create it\n",
        computed_crc);
  else
    diag("entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n", stored_crc,
         computed_crc);
}

int unpack_blob(const uint8_t *stored, uint64_t stored_len, int compressed, int has_ecc,
                uint16_t code_id, const uint8_t digest[32], uint64_t blob_size,
                std::vector<uint8_t> *content, uint64_t *content_len, int *corrected_bits,
                uint16_t blob_crc16, uint64_t max_content) {
  UnpackTrace trace;
  int r = unpack_blob_traced(stored, stored_len, compressed, has_ecc, code_id, digest, blob_size,
                             content, content_len, corrected_bits, blob_crc16, max_content, &trace);
  // The trace asks for a report only on failing paths, so a first decoding that fails its CRC
  // prints nothing if a candidate is then accepted.
  if (trace.crc_report) report_crc16_mismatch(trace.stored_crc, trace.computed_crc);
  return r;
}

int unpack_blob_traced(const uint8_t *stored, uint64_t stored_len, int compressed, int has_ecc,
                       uint16_t code_id, const uint8_t digest[32], uint64_t blob_size,
                       std::vector<uint8_t> *content, uint64_t *content_len, int *corrected_bits,
                       uint16_t blob_crc16, uint64_t max_content, UnpackTrace *trace) {
  *trace = UnpackTrace();
  // The outputs are reset before the first check, so every -1 leaves the content empty.
  // *corrected_bits can still be nonzero then, if the first decoding succeeded but its blob was
  // refused.
  content->clear();
  *content_len = 0;
  *corrected_bits = 0;
  uint16_t crc = 0;

  if (!has_ecc) {
    if (stored_len != blob_size) return -1;
    if (accept_blob(stored, blob_size, blob_crc16, compressed, digest, max_content, &crc, content,
                    content_len)) {
      trace->source = UNPACK_INTACT;
      trace->bits_fixed = 0;
      return 0;
    }
    report_if_differs(trace, blob_crc16, crc);
    return -1;
  }

  const BchCode *code = bch_code_by_id(code_id);
  if (!code) return -1;
  if (bch_stored_size(blob_size, code) != stored_len) return -1;
  // An empty blob still gets a one-byte slot: the candidate area is then never malloc(0), whose
  // permitted null result would read as a failed allocation.
  uint64_t slot = blob_size ? blob_size : 1;
  std::vector<uint8_t> blob(slot);

  bool have_crc = false;
  int corrected = 0;
  int decoded;
  {
    decoded = bch_decode_blob(stored, stored_len, blob_size, code, blob.data(), &corrected);
  }
  // A decoder success is not proof, since too many errors can lead to a different valid codeword.
  // The CRC and digest decide, and a refused blob falls through to the candidate search.
  if (decoded == 0) {
    *corrected_bits = corrected;
    // Without this flag, a failed decoding followed by no candidates would report the initial crc
    // of 0 as if it had been computed.
    have_crc = true;
    if (accept_blob(blob.data(), blob_size, blob_crc16, compressed, digest, max_content, &crc,
                    content, content_len)) {
      trace->source = corrected ? UNPACK_CORRECTED : UNPACK_INTACT;
      trace->bits_fixed = uint64_t(corrected);
      return 0;
    }
  }
  // Swapping with an empty vector releases the memory, which clear() need not do, before the much
  // larger candidate area is allocated.
  std::vector<uint8_t>().swap(blob);

  // The candidate area is the one allocation here whose failure is an ordinary, silent -1, so
  // it bypasses the checked allocation.
  uint64_t area = slot * BCH_CANDIDATES_MAX;
  // A product that wrapped does not divide back to slot. With a factor of 4, for instance, a slot
  // of 2^62 wraps to 0, and 0 / 4 is not 2^62.
  if (area / BCH_CANDIDATES_MAX != slot) return -1;
  auto *candidates = static_cast<uint8_t *>(std::malloc(area));
  if (!candidates) return -1;
  std::unique_ptr<uint8_t, decltype(&std::free)> owner(candidates, &std::free);
  int found;
  {
    found =
        bch_blob_candidates(stored, stored_len, blob_size, code, candidates, BCH_CANDIDATES_MAX);
  }
  if (found <= 0) {
    if (have_crc) report_if_differs(trace, blob_crc16, crc);
    return -1;
  }
  // Candidates lie slot bytes apart and the first to pass both checks wins. Each attempt
  // overwrites crc, so the report after the loop describes the last candidate.
  for (int i = 0; i < found; i++) {
    if (accept_blob(candidates + uint64_t(i) * slot, blob_size, blob_crc16, compressed, digest,
                    max_content, &crc, content, content_len)) {
      trace->source = UNPACK_CANDIDATE;
      // The search returns no bit counts, so the accepted candidate is encoded again and compared
      // with the stored bytes.
      trace->bits_fixed =
          stored_bit_errors(stored, stored_len, candidates + uint64_t(i) * slot, blob_size, code);
      return 0;
    }
  }
  report_if_differs(trace, blob_crc16, crc);
  return -1;
}
