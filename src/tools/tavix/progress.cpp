// Progress line: "tavix: <verb> N/M entries, P% of X MiB, R MiB/s, M:SS left", redrawn in place.
#include "tools/tavix/progress.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/program.h"

namespace {
// Monotonic, so setting the system clock during a run cannot distort the elapsed time, the rate or
// the redraw interval.
double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string clock_text(double seconds) {
  long s = long(seconds + 0.5);
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}
}  // namespace

std::string progress_size(double bytes) {
  static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int u = 0;
  // Stops at the last unit, so larger values stay in PiB and the index stays within kUnits.
  while (bytes >= 1024 && u < 5) {
    bytes /= 1024;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u ? "%.1f %s" : "%.0f %s", bytes, kUnits[u]);
  return buf;
}

// Keeps the `verb` pointer, so the string must outlive the object. The terminal test is made once,
// here.
Progress::Progress(const char *verb, uint64_t total, uint64_t total_bytes, int mode)
    : verb_(verb),
      total_(total),
      total_bytes_(total_bytes),
      enabled_(mode > 0 || (mode < 0 && isatty(STDERR_FILENO) == 1)),
      start_(now()) {
  // Undocumented: TAVIX_TEST_PROGRESS draws every update, so that tests need no long runs.
  at_once_ = std::getenv("TAVIX_TEST_PROGRESS") != nullptr;
}

// Covers early returns, such as a read error in repair_archive, which would otherwise leave the
// line on screen.
Progress::~Progress() { clear(); }

void Progress::update(uint64_t done, uint64_t bytes) {
  if (!enabled_) return;
  double t = now();
  // last_ moves only when a line is drawn, so skipped calls do not delay the next redraw.
  if (!at_once_ && (t - start_ < 0.5 || t - last_ < 0.25)) return;
  last_ = t;
  double elapsed = t - start_;
  // A stream's count is not known before its end.
  std::string line = std::string(program_name()) + ": " + verb_ + " " + std::to_string(done) +
                     (total_ ? "/" + std::to_string(total_) : std::string()) + " entries";
  char buf[128];
  if (total_bytes_ > 0) {
    double share = double(bytes) / double(total_bytes_);
    std::snprintf(buf, sizeof buf, ", %.1f%% of %s", 100.0 * (share > 1 ? 1 : share),
                  progress_size(double(total_bytes_)).c_str());
    line += buf;
  } else {
    line += ", " + progress_size(double(bytes));
  }
  if (elapsed > 0 && bytes > 0) {
    double rate = double(bytes) / elapsed;
    line += ", " + progress_size(rate) + "/s";
    // Also keeps the unsigned subtraction from wrapping. With 100 of 300 MiB done in 10 s, the
    // rate is 10 MiB/s and "0:20 left" is shown.
    if (total_bytes_ > bytes)
      line += ", " + clock_text(double(total_bytes_ - bytes) / rate) + " left";
  }
  // The escape erases what a longer previous line left behind.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  shown_ = true;
}

void Progress::clear() {
  // With nothing drawn, no control codes reach a redirected standard error.
  if (!shown_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  shown_ = false;
}

void Progress::summary(uint64_t entries, uint64_t bytes_in, uint64_t bytes_out) {
  if (!enabled_) return;
  clear();
  char ratio[32] = "";
  // Empty input leaves the ratio out instead of dividing by zero. On extraction it can pass 100%:
  // 1 MiB stored and 3 MiB of content give 300.0%.
  if (bytes_in > 0)
    std::snprintf(ratio, sizeof ratio, " (%.1f%%)", 100.0 * double(bytes_out) / double(bytes_in));
  std::fprintf(stderr, "%s: %llu entries, %s in, %s out%s, %.1f s\n", program_name(),
               static_cast<unsigned long long>(entries), progress_size(double(bytes_in)).c_str(),
               progress_size(double(bytes_out)).c_str(), ratio, now() - start_);
}
