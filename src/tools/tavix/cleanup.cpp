// Signal-time removal of the temporary file in progress (and of those in the registry).
#include "tools/tavix/cleanup.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <initializer_list>

#include "common/temp_files.h"

namespace {

char g_name[4096];
volatile sig_atomic_t g_dirfd = AT_FDCWD;
volatile sig_atomic_t g_active = 0;
int g_slot = -1;  // the same file in the registry the out-of-memory exit empties

void on_signal(int sig) {
  if (g_active) unlinkat(g_dirfd, g_name, 0);
  temp_files_remove_all();  // -x: the files its workers are writing
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void install_cleanup_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void cleanup_register(int dirfd, const char *name) {
  g_active = 0;
  temp_file_unregister(g_slot);
  g_slot = temp_file_register(dirfd, name);
  size_t n = std::strlen(name);
  if (n >= sizeof g_name) return;
  std::memcpy(g_name, name, n + 1);
  g_dirfd = dirfd;
  g_active = 1;
}

void cleanup_clear() {
  g_active = 0;
  temp_file_unregister(g_slot);
  g_slot = -1;
}
