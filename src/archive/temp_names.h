// The names of archive writers' temporaries, ".tavix-tmp-PID-TAG-XXXXXX" beside the archive
// (TAG from the archive's file name), and the sweep that removes those of killed writers.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// ".tavix-tmp-PID-TAG-", the prefix of the temporaries this process makes for `target`.
std::string temp_prefix_for(const std::string &target);

// A temporary of an earlier writer of the same archive.
struct LeftTemp {
  std::string path;  // in the archive's directory
  long pid = 0;      // its writer; 0 for a name without one (made by an older version)
  bool removed = false;
  int error = 0;  // errno of a removal that failed
};

// The temporaries of `target`'s earlier writers in its directory (this process's own
// excepted; only regular files). Each whose writer is provably gone (no process has its pid)
// is removed, relative to the directory's descriptor; the others (a writer that may still run,
// a name without pid) are listed only. Prints nothing.
std::vector<LeftTemp> sweep_left_temps(const std::string &target);
