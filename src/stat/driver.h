// The tavix_stat program: classification of the path, the walk over the entry headers
// and the choice of the closing lines.
#pragma once

// What the given path turned out to be; decides which entries are shown.
enum class SelectionMode {
  direct_archive,   // an archive file: entries matching the selectors
  mount_root,       // a mount point: entries matching the selectors
  mount_directory,  // a directory in a mount: entries at or below it
  mount_file,       // anything else in a mount: entries with exactly its path
};

// The whole run; returns the exit status (0 done, 1 usage, 2 not found / cannot open /
// write error, 3 damaged archive).
int stat_main(int argc, char **argv);
