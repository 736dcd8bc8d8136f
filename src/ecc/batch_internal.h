// The steps both batch drivers share: results cleared, the batch offered to the back end, and
// the built-in run over the jobs with their codes' shared state.
#pragma once

#include <cstdint>

#include "ecc/backend.h"
#include "ecc/encoder.h"

inline void bch_batch_clear_results(BchJob *jobs, int count) {
  for (int i = 0; i < count; i++) {
    jobs[i].output_size = 0;
    jobs[i].corrected_bits = 0;
    jobs[i].status = 0;
  }
}

// Runs `count` jobs; `Step` gives `uint64_t bytes(const BchJob &)`, the job's share of the
// batch size, `bool accepts(const BchJob &)`, its argument checks, and `bool run(BchJob &)`,
// which does the job with its code's shared state and fills its results. A job that is refused
// or fails gets status -1. -1 for bad arguments, else 1 when any job failed.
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
  for (int i = 0; i < count; i++) {
    BchJob &job = jobs[i];
    if (!step.accepts(job) || !step.run(job)) {
      job.status = -1;
      failed = 1;
    }
  }
  return failed;
}
