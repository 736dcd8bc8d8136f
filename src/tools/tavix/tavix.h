// The tavix archiver's commands and the options they share.
#pragma once

#include <string>
#include <vector>

#include "archive/select.h"
#include "ecc/code_table.h"

// Exit statuses.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 1;
inline constexpr int EXIT_IO = 2;
inline constexpr int EXIT_DAMAGED = 3;

struct TavixOptions {
  char mode = 0;  // 'c', 'l', 't', 'x', 'r' (--repair) or 'a' (--add-recovery)
  int level = 6;
  int ecc_level = 0;
  const BchCode *code = nullptr;  // --poly
  int jobs = 1;
  std::string directory;      // -C
  double deep_repair = -1;    // seconds; negative: off
  bool drop_damaged = false;  // --repair: leave out what cannot be recovered
  double recovery = 0;        // -c --recovery, --add-recovery: percent; 0: none
  TimeFilter filter;
  std::string archive;
  std::vector<std::string> operands;  // paths for -c, selectors otherwise
};

int create_archive(const TavixOptions &options);
int list_archive(const TavixOptions &options);
// -t when `extract` is false, -x when true.
int read_archive(const TavixOptions &options, bool extract);
// --repair: the archive rewritten with every recoverable entry restored to its stored form.
int repair_archive(const TavixOptions &options);
