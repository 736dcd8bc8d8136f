// tavix -c -g SNAPSHOT: the state of the tree at the last run of an incremental series, what
// changed since, and the entry that names what was deleted (applied by -x --incremental).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/external_sort.h"
#include "tools/tavix/walk.h"

// The entry of an incremental archive that lists, NUL-terminated, the names deleted since the
// run before; written first, so that -x --incremental removes them before it extracts the rest.
inline constexpr char kDeletedEntry[] = ".tavix-incremental/deleted";
bool is_incremental_entry(const std::string &path);

class Snapshot {
 public:
  // Reads the snapshot file; a missing one starts a new series (everything is stored). 0, or
  // the exit status after a diagnostic.
  int load(const std::string &path);
  // Drops the items that did not change since the snapshot (directories always stay, so that
  // every run restores the tree's directories and their times) and notes the new state of
  // every item; the names the snapshot had and the walk did not find (or found as another
  // kind) are returned sorted, children before their directories.
  std::vector<std::string> changes(std::vector<InputItem> *items);
  // changes() a batch of the walk at a time: note() for each batch in walk order (it drops
  // nothing), then deleted() once the walk is over, then unchanged() for each item noted, in
  // the same order: true for the ones changes() would have dropped.
  void note(const std::vector<InputItem> &items);
  std::vector<std::string> deleted();
  bool unchanged();
  // An item that could not be stored: its old state is kept, so the next run tries again.
  void forget(const std::string &path);
  // Writes the new state (a temporary file renamed over the old). 0, or the exit status.
  int save(const std::string &path);
  // 0, or the exit status once a temporary file failed (note() and deleted() said so).
  int status() const { return status_; }

 private:
  struct Record {
    char kind;  // 'd', 'f', 'l', 'p'
    uint32_t mode;
    uint64_t size;
    int64_t mtime_ns, ctime_ns;
    uint64_t dev, ino;
    bool operator==(const Record &) const = default;
  };
  static Record record_of(const InputItem &item);
  // The old snapshot's records in path order, one a path (the last of a name given twice).
  bool open_old();
  bool next_old(std::string *path, Record *r);
  bool temp_failed(int error);

  // Memory stays bounded whatever the count of paths: the old snapshot is read in order from
  // its file (or, when it is not in order, from a sorted copy), the new states, the items
  // found unchanged and the forgotten names go through sorters that spill to a temporary file.
  std::string old_path_;
  bool old_sorted_ = true;
  FILE *old_file_ = nullptr;
  char *line_ = nullptr;  // getdelim's buffer for the old file's records
  size_t line_cap_ = 0;
  std::unique_ptr<ExternalSorter> old_copy_;
  std::unique_ptr<ExternalSorter> noted_;
  std::unique_ptr<ExternalSorter> states_;     // the new state of each path, in order
  std::unique_ptr<ExternalSorter> unchanged_;  // walk indices, big-endian
  std::unique_ptr<ExternalSorter> forgotten_;
  uint64_t noted_count_ = 0, checked_count_ = 0;
  std::string next_unchanged_;
  bool have_unchanged_ = false;
  std::string old_pending_;  // the sorted copy's next record
  bool have_old_pending_ = false;
  int status_ = 0;

 public:
  Snapshot();
  ~Snapshot();
  Snapshot(const Snapshot &) = delete;
  Snapshot &operator=(const Snapshot &) = delete;
};
