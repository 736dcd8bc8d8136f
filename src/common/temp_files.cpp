// Unnamed temporary files, and the temporary-file registry: fixed slots claimed with atomics, so
// that the removal needs no lock and no allocation and may run from a signal or out-of-memory
// handler.
#include "common/temp_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

const char *temp_dir() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

UniqueFd open_unnamed_temp(const char *dir) {
  int fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return UniqueFd(fd);
  std::string name = std::string(dir) + "/.tavix-spool-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return UniqueFd(fd);
}

namespace {

constexpr int kSlots = 64;
constexpr size_t kNameMax = 4096;

// state: 0 free, 1 being filled or emptied, 2 registered.
struct Slot {
  std::atomic<int> state{0};
  int dirfd = AT_FDCWD;
  char name[kNameMax];
};

Slot g_slots[kSlots];

}  // namespace

int temp_file_register(int dirfd, const char *name) {
  size_t n = std::strlen(name);
  if (n >= kNameMax) return -1;
  for (int i = 0; i < kSlots; i++) {
    int expected = 0;
    if (!g_slots[i].state.compare_exchange_strong(expected, 1)) continue;
    g_slots[i].dirfd = dirfd;
    std::memcpy(g_slots[i].name, name, n + 1);
    g_slots[i].state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void temp_file_unregister(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  g_slots[slot].state.store(0, std::memory_order_release);
}

void temp_files_remove_all() {
  for (Slot &s : g_slots)
    if (s.state.load(std::memory_order_acquire) == 2) unlinkat(s.dirfd, s.name, 0);
}
