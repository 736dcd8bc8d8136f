// libFuzzer target: parses arbitrary bytes as a recovery packet stream and checks the parser's
// promises about the set it keeps.
#include <cstdint>
#include <cstdlib>

#include "recovery/recovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RecoveryParseResult r = parse_recovery_packets(data, size);
  if (!r.ok()) return 0;
  const RecoveryLayout &l = r.set.layout;
  if (l.data_per_stripe + l.parity_per_stripe > kRecoveryMaxCodeword) std::abort();
  if (r.set.crcs.size() != l.blocks() || r.set.crc_known.size() != l.blocks()) std::abort();
  for (const auto &[key, block] : r.set.parity)
    if (key.first >= l.stripes || key.second >= l.stripe_parity(key.first) ||
        block.size() != l.block_size)
      std::abort();
  return 0;
}
