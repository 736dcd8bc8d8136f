// tavix -c's walk of its inputs: directory descriptors (openat, fstatat, fdopendir), so that
// a path is limited only by the archive's 65,535 bytes, never by PATH_MAX.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/attributes.h"
#include "archive/entry_kind.h"
#include "tools/tavix/tavix.h"

struct InputItem {
  std::string fs_path;
  std::string entry_path;
  bool is_dir = false;
  EntryKind kind = EntryKind::kFile;
  std::string link_target;  // kSymlink: the content stored
  uint64_t size_hint = 0;
  struct stat st {};
  EntryAttributes attrs;  // the record's item: owner, times, hard link, sparse map, xattrs
  bool device() const { return attrs.has_device; }
};

struct Walk {
  std::vector<InputItem> items;
  dev_t archive_dev = 0;
  ino_t archive_ino = 0;
  bool archive_exists = false;
  int status = EXIT_OK;
  uint64_t skipped_special = 0;  // sockets and devices, each reported
};

// Every input (operands, then the names of -T) with what is below it, children in byte order
// of their names; paths relative to -C's directory. Returns the exit status to stop with
// after the diagnostic (EXIT_OK: go on; walk->status may still say a file was skipped).
int walk_inputs(const TavixOptions &options, Walk *walk);

// open(2) of a path of any length: a path longer than PATH_MAX is opened piece by piece with
// openat. -1 with errno set.
int open_input(const std::string &path, int flags);

// The stored form of a path argument as tar makes it: "." and empty components dropped, and
// every leading "/" and everything up to a last ".." component removed; `removed` receives
// what was taken off the front ("/", "../", "a/../"), empty when nothing.
std::string strip_entry_name(const std::string &arg, std::string *removed);
// --exclude's match, as tar's default: fnmatch with '*' matching '/', tried on the whole name
// and on every tail that starts after a '/'.
bool excluded(const std::vector<std::string> &patterns, const std::string &name);
