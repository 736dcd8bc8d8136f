// tavix -c's walk of its inputs: directory descriptors (openat, fstatat, fdopendir), so that
// a path is limited only by the archive's 65,535 bytes, never by PATH_MAX.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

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
  // fs_path up to here is the operand, opened as it was named; every component below it is
  // opened relative to the one above, never through a link.
  size_t base_len = 0;
};

// Inputs that could not be archived: each is named when it fails and once more at the end.
// Only the first kNamed names are kept for the end; the entry names of all of them are kept so
// that -g records none of them as deleted or as stored.
struct FailedInputs {
  static constexpr size_t kNamed = 100;
  std::vector<std::string> names;
  std::vector<std::string> entries;
  uint64_t count = 0;
  void add(const std::string &fs_path, const std::string &entry_name);
  // True for the entry name of an input that failed, or one below a directory that failed.
  bool covers(const std::string &entry_name) const;
  // The closing lines: nothing when no input failed.
  void report() const;
};

struct Walk {
  std::vector<InputItem> items;
  dev_t archive_dev = 0;
  ino_t archive_ino = 0;
  bool archive_exists = false;
  uint64_t skipped_special = 0;  // sockets and devices, each reported
  FailedInputs failed;           // what could not be read, or vanished, during the walk and after
};

// Every input (operands, then the names of -T) with what is below it, children in byte order
// of their names; paths relative to -C's directory. An input that cannot be read is named and
// left out (walk->failed), with what is below it. Returns the exit status to stop with after
// the diagnostic (EXIT_OK: go on).
int walk_inputs(const TavixOptions &options, Walk *walk);

// Opens the regular file the walk found as `item` for reading: each directory below its operand
// relative to the one above and the file itself with O_NOFOLLOW (a link swapped in is never
// followed) and O_NONBLOCK (a FIFO swapped in cannot hang the open, cleared once it is open),
// and checks that it is the file walked (device, inode, regular). -1 with errno set: ESTALE
// when something else is there now (a link, another file or another kind of node). `opened`,
// when given, receives the open file's fstat.
int open_walked(const InputItem &item, struct stat *opened = nullptr);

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
