// What an archive name on the command line stands for, as users of tar expect: "-" is standard
// input or output, a symbolic link is written through to its target, and a pipe, terminal or
// device is read or written in order instead of being replaced by a file.
#pragma once

#include <string>

struct ArchiveTarget {
  bool stream = false;  // "-" or not a regular file: read or written in order, never renamed
  int fd = -1;          // stream: the descriptor to write to
  bool own_fd = false;  // stream: fd was opened here and is closed with the target
  std::string path;     // file: where the archive goes (the last link's target, maybe new)
  std::string shown;    // the name messages use ("standard output" for "-")
  ArchiveTarget() = default;
  ArchiveTarget(const ArchiveTarget &) = delete;
  ArchiveTarget &operator=(const ArchiveTarget &) = delete;
  ~ArchiveTarget();
};

// True for "-" and for a name whose file (links followed) is neither regular nor a directory.
bool is_stream_name(const std::string &name);
// Resolves an archive name to be written. 0, or the exit status after a diagnostic (a
// directory, a loop of links, a stream that cannot be opened).
int resolve_archive_target(const std::string &name, ArchiveTarget *out);
// The file an existing archive's name leads to (links followed as resolve_archive_target
// does), for the commands that rewrite it. 0, or the exit status after a diagnostic (the
// name leads to no regular file).
int regular_target(const std::string &name, std::string *path);
