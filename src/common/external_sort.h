// Byte strings sorted in bounded memory: runs sorted in memory and, beyond the budget, written
// to an unnamed temporary file and merged as they are read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

class ExternalSorter {
 public:
  // `run_bytes`: about how much the records held in memory may take before a run is written.
  explicit ExternalSorter(size_t run_bytes = size_t(4) << 20) : run_bytes_(run_bytes) {}
  ExternalSorter(const ExternalSorter &) = delete;
  ExternalSorter &operator=(const ExternalSorter &) = delete;

  // Adds one record. False with errno set (the temporary file could not be made or written).
  bool add(std::string_view record);
  // Ends the adding; the records are then read in byte order (equal ones all kept) from the
  // start, as many times as rewind() asks. False with errno set.
  bool finish();
  bool rewind();
  // The next record into `out`; false at the end or on a read error (error() then).
  bool next(std::string *out);
  int error() const { return error_; }

 private:
  struct Run {
    uint64_t begin, end;  // in the file
    uint64_t at;          // the next read
    std::string buffer;
    size_t used = 0;
    std::string head;  // the record it offers
  };
  bool write_run();
  bool fetch(Run *run);  // the run's next record into head; false at its end or on an error

  size_t run_bytes_;
  size_t held_bytes_ = 0;
  std::vector<std::string> held_;
  size_t served_ = 0;  // of held_, when nothing went to the file
  UniqueFd file_;
  uint64_t file_end_ = 0;
  std::vector<Run> runs_;
  std::vector<size_t> heap_;  // runs with a record, smallest head first
  int error_ = 0;
};
