// A progress line on standard error for long runs, shown only when it is a terminal.
#pragma once

#include <cstdint>

class Progress {
 public:
  Progress(const char *verb, uint64_t total);
  ~Progress();
  // Called after each entry; redraws at most a few times a second, after the first second.
  void update(uint64_t done, uint64_t bytes);
  // Clears the line so that a diagnostic can follow on a clean line.
  void clear();

 private:
  const char *verb_;
  uint64_t total_;
  bool enabled_;
  bool shown_ = false;
  double start_;
  double last_ = 0;
};
