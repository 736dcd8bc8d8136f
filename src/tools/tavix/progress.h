// A progress line on standard error for long runs: by default only when it is a terminal,
// forced on or off by --progress / --no-progress.
#pragma once

#include <cstdint>
#include <string>

class Progress {
 public:
  // `total`, `total_bytes`: the entries and what update()'s `bytes` reach at the end (0:
  // unknown, as on a stream: no count, share or time left). `mode`: 1 always, 0 never, -1 when
  // standard error is a terminal.
  Progress(const char *verb, uint64_t total, uint64_t total_bytes = 0, int mode = -1);
  ~Progress();
  // Called after each entry (and within large ones); redraws at most four times a second,
  // after the first half second: entries, share of the bytes, rate and time left.
  void update(uint64_t done, uint64_t bytes);
  // Clears the line so that a diagnostic can follow on a clean line.
  void clear();
  bool enabled() const { return enabled_; }
  // The line that ends -c and -x when progress is shown: "tavix: 12 entries, 3.0 MiB in,
  // 1.0 MiB out (33.3%), 0.4 s".
  void summary(uint64_t entries, uint64_t bytes_in, uint64_t bytes_out);

 private:
  const char *verb_;
  uint64_t total_;
  uint64_t total_bytes_;
  bool enabled_;
  bool shown_ = false;
  bool at_once_ = false;  // tests: every update is drawn
  double start_;
  double last_ = 0;
};

// "1.5 GiB", "340.2 MiB", "12 B": binary units, one decimal.
std::string progress_size(double bytes);
