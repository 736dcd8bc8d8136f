// The tavix_stat program: classification of the path, the walk over the entry headers
// and the choice of the closing lines.
#pragma once

#include <string>

#include "stat/report.h"

// What the given path turned out to be; decides which entries are shown.
enum class SelectionMode {
  direct_archive,   // an archive file: entries matching the selectors
  mount_root,       // a mount point: entries matching the selectors
  mount_directory,  // a directory in a mount: entries at or below it
  mount_file,       // anything else in a mount: entries with exactly its path
};

// The classification of the path, fixed before the archive is opened.
struct StatTarget {
  SelectionMode mode = SelectionMode::direct_archive;
  std::string archive_path;
  std::string mount_point;  // empty when there is none
  std::string inner_path;   // mount modes only: relative to the mount point, no leading '/'
};

// Whether the entry at `path` gets a row: the mode's own test first (at or below the inner
// path for mount_directory, exactly the inner path for mount_file), then the selectors.
bool stat_entry_selected(const StatTarget &target, const std::string &path,
                         const char *const *selectors, int selector_count);
// The lines that end the table once the end marker has been read.
void stat_closing_lines(const StatTarget &target, const StatTotals &totals, int selector_count);

// The whole run; returns the exit status (0 done, 1 usage, 2 not found / cannot open /
// write error, 3 damaged archive).
int stat_main(int argc, char **argv);
