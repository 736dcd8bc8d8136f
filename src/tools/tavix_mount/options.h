// tavix_mount's command line: the options, the archive and the mount point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ecc/code_table.h"

struct MountOptions {
  std::string archive;
  std::string mount_point;
  std::vector<std::string> fuse_options;  // the FUSE options of every -o list, in order
  int ecc_level = -1;                     // -e; -1: the archive's most common
  int level = -1;                         // -0 ... -9; -1: the archive's most common
  const BchCode *code = nullptr;          // --poly ID
  uint64_t cache_mib = 64;                // --cache
  int jobs = 0;                           // -j N; 0: the usable processors
  bool foreground = false;                // -f (and -d)
  bool single_thread = false;             // -s
  bool debug = false;                     // -d
  bool help = false;                      // -h, --help
  bool version = false;                   // --version
  bool unmount = false;                   // -u MOUNTPOINT (taken as the archive argument)
  bool read_only = false;                 // "ro" among the -o values
  bool default_permissions = true;        // off with -o no_default_permissions
  bool drop_damaged = false;              // -o drop_damaged, --drop-damaged
};

extern const char kMountUsage[];

// 0 with `o` filled; -1 after a one-line diagnostic. The options that take a value
// (mount_option_takes_value) take the next argument, or a joined one ("-j4", "--jobs=4");
// other arguments that begin with '-' stand alone; "poly=ID" is not positional; after "--"
// every argument is. The first two positional arguments are the archive and the mount point
// (the order in which the mount lookups of tavix_stat read them). With -u the one positional
// argument is the mount point. Our own options inside -o lists (NAME=VALUE, and
// "no_default_permissions") are taken out of them: FUSE knows none of them.
int parse_mount_options(int argc, char **argv, MountOptions *o);
