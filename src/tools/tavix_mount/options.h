// tavix_mount's command line: the options, the archive and the mount point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ecc/code_table.h"

struct MountOptions {
  std::string archive;
  std::string mount_point;
  std::vector<std::string> fuse_options;  // the values of every -o, in order
  int ecc_level = 0;                      // -e
  const BchCode *code = nullptr;          // poly=ID
  uint64_t cache_mib = 64;                // -cache
  bool foreground = false;                // -f (and -d)
  bool debug = false;                     // -d
  bool help = false;                      // -h, --help
};

extern const char kMountUsage[];

// 0 with `o` filled; -1 after a one-line diagnostic. "-o", "-e" and "-cache" take the next
// argument as their value, other arguments that begin with '-' stand alone, "poly=ID" is
// not positional, and the first two positional arguments are the archive and the mount
// point (the order in which the mount lookups of tavix_stat read them).
int parse_mount_options(int argc, char **argv, MountOptions *o);
