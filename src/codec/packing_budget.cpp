// The packing threads a memory budget allows.
#include "codec/packing_budget.h"

#include <algorithm>

#include "codec/blob_writer.h"
#include "codec/compress.h"

namespace {
constexpr uint64_t kMiB = uint64_t(1) << 20;
// The run's own share (the walk, the archive writer, buffers of the writing thread).
constexpr uint64_t kBase = 32 * kMiB;
// Tasks in flight: enough for two members a thread up to here.
constexpr uint64_t kInFlightMax = 96 * kMiB;
}  // namespace

PackingPlan plan_packing(int jobs, int level, uint64_t budget) {
  PackingPlan p;
  p.in_flight = std::min(kInFlightMax, std::max(4 * BLOB_MEMBER_SIZE, budget / 4));
  // No dictionary exceeds a member: larger files are cut into members.
  uint64_t dict =
      level > 0 ? std::min<uint64_t>(uint64_t(COMPRESS_DICTIONARY_SIZE[level]), BLOB_MEMBER_SIZE)
                : 0;
  uint64_t per_thread = 10 * dict + BLOB_MEMBER_SIZE;
  uint64_t fixed = kBase + p.in_flight;
  uint64_t fit = budget > fixed ? (budget - fixed) / per_thread : 0;
  p.threads = int(std::clamp<uint64_t>(fit, 1, uint64_t(std::max(jobs, 1))));
  return p;
}
