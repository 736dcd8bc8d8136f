// tavix -c -g SNAPSHOT: the state of the tree at the last run of an incremental series, what
// changed since, and the entry that names what was deleted (applied by -x --incremental).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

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
  // changes() a batch of the walk at a time: note() for each batch in walk order, then
  // deleted() once the walk is over.
  void note(std::vector<InputItem> *items);
  std::vector<std::string> deleted() const;
  // An item that could not be stored: its old state is kept, so the next run tries again.
  void forget(const std::string &path);
  // Writes the new state (a temporary file renamed over the old). 0, or the exit status.
  int save(const std::string &path) const;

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
  std::unordered_map<std::string, Record> old_, new_;
};
