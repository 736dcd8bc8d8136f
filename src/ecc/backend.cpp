// Back-end mode, thresholds and the stub back end; the codec asks here before each blob or batch.
#include "ecc/backend.h"

#include <atomic>

namespace {
// Read by encoders on worker threads, so kept atomic; nothing else is shared.
std::atomic<int> g_mode{BCH_BACKEND_AUTO};

// The initializers are positional and must keep the field order of BchBackendEntries.
constexpr BchBackendEntries kStubEntries = {
    bch_backend_available,    bch_backend_encode_blob,  bch_backend_decode_blob,
    bch_backend_encode_batch, bch_backend_decode_batch, bch_backend_get_mode,
};
// These are plain pointers without a lock, so they may be replaced or reset only while no other
// thread is using them.
BchBackendEntries g_entries = kStubEntries;

// The mode is read through the table, so a replaced get_mode takes precedence over g_mode; a null
// one means AUTO.
int current_mode() { return g_entries.get_mode ? g_entries.get_mode() : BCH_BACKEND_AUTO; }

bool mode_says_try(uint64_t size, uint64_t threshold) {
  int mode = current_mode();
  if (mode == BCH_BACKEND_OFF) return false;
  // FORCE skips only the size test; the callers still ask whether the back end is available.
  if (mode == BCH_BACKEND_FORCE) return true;
  return size >= threshold;
}
}  // namespace

// This answer alone keeps the codec off the stub, even under FORCE.
int bch_backend_available() { return 0; }

uint64_t bch_backend_encode_blob(const uint8_t *, uint64_t, const BchCode *, uint8_t *) {
  return 0;
}

int bch_backend_decode_blob(const uint8_t *, uint64_t, uint64_t, const BchCode *, uint8_t *,
                            int *) {
  return -2;
}

int bch_backend_encode_batch(BchJob *, int) { return -2; }
int bch_backend_decode_batch(BchJob *, int) { return -2; }

int bch_backend_set_mode(int mode) {
  // The cast turns negative modes into large values, so one comparison rejects both ends.
  if (unsigned(mode) > 2u) return -1;
  g_mode.store(mode, std::memory_order_relaxed);
  return 0;
}

int bch_backend_get_mode() { return g_mode.load(std::memory_order_relaxed); }

BchBackendEntries *bch_backend_entries() { return &g_entries; }
void bch_backend_reset_entries() { g_entries = kStubEntries; }

uint64_t bch_backend_blob_threshold(unsigned t) {
  if (t >= 32) return uint64_t(4) << 20;
  if (t >= 16) return uint64_t(8) << 20;
  return uint64_t(16) << 20;
}

uint64_t bch_backend_batch_threshold(unsigned t) {
  // Half the blob threshold at each strength: for t = 16, 4 MiB against 8 MiB.
  if (t >= 32) return uint64_t(2) << 20;
  if (t >= 16) return uint64_t(4) << 20;
  return uint64_t(8) << 20;
}

int bch_backend_use_for_blob(uint64_t size, unsigned t) {
  // Mode and size come first, so availability is not queried for inputs that would not be handed
  // over anyway.
  if (!mode_says_try(size, bch_backend_blob_threshold(t))) return 0;
  return g_entries.available && g_entries.available() != 0;
}

int bch_backend_use_for_batch(uint64_t size, unsigned t, int decoding) {
  if (!mode_says_try(size, bch_backend_batch_threshold(t))) return 0;
  bool have_entry =
      decoding ? g_entries.decode_batch != nullptr : g_entries.encode_batch != nullptr;
  if (!have_entry || !g_entries.available) return 0;
  return g_entries.available() != 0;
}
