// Hand-off of large blobs and batches to an optional accelerated BCH back end, the process-wide
// back-end mode and the size thresholds. This system's back end is a stub that is never available.
#pragma once

#include <cstdint>

#include "ecc/code_table.h"
#include "ecc/encoder.h"

inline constexpr int BCH_BACKEND_AUTO = 0;   // try the back end for large inputs only
inline constexpr int BCH_BACKEND_FORCE = 1;  // try it whatever the size
inline constexpr int BCH_BACKEND_OFF = 2;    // never try it

// The stub back end's entry points.
int bch_backend_available();  // 0: not available
uint64_t bch_backend_encode_blob(const uint8_t *data, uint64_t len, const BchCode *code,
                                 uint8_t *out);  // 0: did not encode
int bch_backend_decode_blob(const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                            const BchCode *code, uint8_t *out, int *corrected_total);  // -2
int bch_backend_encode_batch(BchJob *jobs, int count);                                 // -2
int bch_backend_decode_batch(BchJob *jobs, int count);                                 // -2
// 0, or -1 for a mode above 2 (taken as unsigned), which leaves the mode unchanged.
int bch_backend_set_mode(int mode);
int bch_backend_get_mode();

// The entry points the codec looks up before each call. Any of them may be null (absent); they
// point at the stub above unless replaced (tests replace them to watch the hand-off).
struct BchBackendEntries {
  int (*available)();
  uint64_t (*encode_blob)(const uint8_t *data, uint64_t len, const BchCode *code, uint8_t *out);
  int (*decode_blob)(const uint8_t *stored, uint64_t stored_size, uint64_t data_size,
                     const BchCode *code, uint8_t *out, int *corrected_total);
  int (*encode_batch)(BchJob *jobs, int count);
  int (*decode_batch)(BchJob *jobs, int count);
  int (*get_mode)();
};
BchBackendEntries *bch_backend_entries();
// Restores the stub's entry points.
void bch_backend_reset_entries();

// Data sizes (bytes) at or above which a blob or a batch of strength t is large.
uint64_t bch_backend_blob_threshold(unsigned t);
uint64_t bch_backend_batch_threshold(unsigned t);

// The codec's decisions: nonzero when the back end should be called for this blob (batch), that
// is when the mode and size say "try" and the availability entry exists and answers nonzero.
// The batch form also needs the batch entry point named by `decoding`.
int bch_backend_use_for_blob(uint64_t size, unsigned t);
int bch_backend_use_for_batch(uint64_t size, unsigned t, int decoding);
