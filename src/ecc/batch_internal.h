// The steps both batch drivers share: results cleared, the batch offered to the back end, and
// the built-in run that keeps one encoder while consecutive jobs use the same code.
#pragma once

#include <cstdint>

#include "ecc/backend.h"
#include "ecc/encoder.h"
#include "ecc/encoder_internal.h"

inline void bch_batch_clear_results(BchJob *jobs, int count) {
  for (int i = 0; i < count; i++) {
    jobs[i].output_size = 0;
    jobs[i].corrected_bits = 0;
    jobs[i].status = 0;
  }
}

// Runs `count` jobs; `Step` gives `uint64_t bytes(const BchJob &)`, the job's share of the
// batch size, `bool accepts(const BchJob &)`, its argument checks, and
// `bool run(BchEncoder *, BchJob &)`, which does the job and fills its results. A job
// that is refused or fails gets status -1. -1 for bad arguments, else 1 when any job failed.
template <class Step>
int bch_run_batch(BchJob *jobs, int count, int decoding, const Step &step) {
  if (!jobs || count < 0) return -1;
  if (count == 0) return 0;
  bch_batch_clear_results(jobs, count);
  uint64_t total = 0;
  unsigned max_t = 0;
  for (int i = 0; i < count; i++) {
    total += step.bytes(jobs[i]);
    if (jobs[i].code && jobs[i].code->t > max_t) max_t = jobs[i].code->t;
  }
  if (bch_backend_use_for_batch(total, max_t, decoding)) {
    const BchBackendEntries *backend = bch_backend_entries();
    int rc = decoding ? backend->decode_batch(jobs, count) : backend->encode_batch(jobs, count);
    if (rc == 0 || rc == 1) return rc;
    bch_batch_clear_results(jobs, count);
  }
  int failed = 0;
  BchEncoder *enc = nullptr;  // kept while the jobs use the same code
  for (int i = 0; i < count; i++) {
    BchJob &job = jobs[i];
    bool ok = false;
    if (step.accepts(job)) {
      if (enc && enc->code != job.code) {
        bch_encoder_free(enc);
        enc = nullptr;
      }
      if (!enc) {
        enc = bch_encoder_new(job.code);
        // Many small jobs of one code pay for the eight-byte tables together.
        if (enc) bch_encoder_prepare_for(enc, total);
      }
      if (enc) ok = step.run(enc, job);
    }
    if (!ok) {
      job.status = -1;
      failed = 1;
    }
  }
  bch_encoder_free(enc);
  return failed;
}
