// tavix -c's walk of its inputs: directory descriptors (openat, fstatat, fdopendir), so that
// a path is limited only by the archive's 65,535 bytes, never by PATH_MAX.
#pragma once

#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  // fs_path up to here is the operand, opened as it was named; every component below it is
  // opened relative to the one above, never through a link.
  size_t base_len = 0;
};

// Inputs that could not be archived: each is named when it fails and once more at the end.
// Only the first kNamed names are kept for the end; with keep_entries (-g) the entry names of
// all of them are kept so that -g records none of them as deleted or as stored.
struct FailedInputs {
  static constexpr size_t kNamed = 100;
  std::vector<std::string> names;
  std::vector<std::string> entries;
  bool keep_entries = true;
  uint64_t count = 0;
  void add(const std::string &fs_path, const std::string &entry_name);
  // True for the entry name of an input that failed, or one below a directory that failed.
  bool covers(const std::string &entry_name) const;
  // The closing lines: nothing when no input failed.
  void report() const;
};

struct Walk {
  std::vector<InputItem> items;  // the walked inputs in hand (WalkStream: the current batch)
  dev_t archive_dev = 0;
  ino_t archive_ino = 0;
  bool archive_exists = false;
  uint64_t skipped_special = 0;  // sockets and devices, each reported
  FailedInputs failed;           // what could not be read, or vanished, during the walk and after
  bool attrs_unread = false;     // some input's extended attributes could not be read (each named)
};

// Every input (operands, then the names of -T) with what is below it, children in byte order
// of their names; paths relative to -C's directory. An input that cannot be read is named and
// left out (walk->failed), with what is below it. Returns the exit status to stop with after
// the diagnostic (EXIT_OK: go on).
int walk_inputs(const TavixOptions &options, Walk *walk);

// The same walk handed out a batch at a time, so that memory does not grow with the tree: the
// walk runs on a thread of its own, but only while fill() waits for it, so that its
// diagnostics, walk->failed and the other counters come in the order of a walk done in one go
// and nothing is shared while it runs. Without a thread it walks everything at the first fill.
class WalkStream {
 public:
  WalkStream(const TavixOptions &options, Walk *walk) : o_(options), w_(walk) {}
  ~WalkStream();
  WalkStream(const WalkStream &) = delete;
  WalkStream &operator=(const WalkStream &) = delete;
  // Reads the names of -T and starts the walk. The exit status to stop with after the
  // diagnostic (EXIT_OK: go on).
  int start();
  // Walks on until walk->items holds `want` items (SIZE_MAX: the whole walk) or the walk is over.
  void fill(size_t want);
  bool ended() const { return ended_; }
  // The walker's side: one item walked. False when the walk is to stop.
  bool emit(InputItem &&item);

 private:
  void run();

  const TavixOptions &o_;
  Walk *w_;
  std::vector<std::string> inputs_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool walker_turn_ = false;  // the walker runs; the caller waits
  bool stop_ = false;         // the caller is gone: the walker unwinds
  bool ended_ = false;
  size_t want_ = 0;
};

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
