// Progress line: "tavix: <verb> N/M entries, X MiB", redrawn in place on a terminal.
#include "tools/tavix/progress.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "common/program.h"

namespace {
// Seconds on the monotonic clock, so that setting the system time cannot stall or hurry the
// redraws; only differences between two calls mean anything.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
}  // namespace

Progress::Progress(const char *verb, uint64_t total)
    : verb_(verb), total_(total), enabled_(isatty(STDERR_FILENO) == 1), start_(now()) {}

Progress::~Progress() { clear(); }

void Progress::update(uint64_t done, uint64_t bytes) {
  if (!enabled_) return;
  double t = now();
  // A draw 1.0 s after the start makes a call at 1.2 s return and one at 1.3 s draw again.
  if (t - start_ < 1.0 || t - last_ < 0.25) return;
  last_ = t;
  // The carriage return starts over the old line, and the closing erase removes what a longer one
  // left behind.
  std::fprintf(stderr, "\r%s: %s %llu/%llu entries, %.1f MiB\033[K", program_name(), verb_,
               static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
               double(bytes) / 1048576.0);
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  // Set only by a draw, so output that is no terminal gets no escape codes and repeated calls, the
  // destructor's included, write nothing.
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}
