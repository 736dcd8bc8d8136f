// tavix -r and --delete: an existing archive rewritten through the archive writer, its
// untouched entries copied verbatim (cloned where the file system offers it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/writer.h"
#include "common/program.h"
#include "tools/tavix/tavix.h"

// -u: where each path's last copy is in an archive, as a sorted table of (hash of the path,
// header offset), 16 bytes an entry whatever the path; the header is read back from the
// archive when a hash matches, so that a path is only ever taken for itself.
class LastCopies {
 public:
  void add(const std::string &path, int64_t header_offset);
  void seal();  // after the last add(): sorts the table
  // The header of the last copy of `path` in the archive open on `fd`; false when it has none.
  bool find(int fd, const std::string &path, EntryInfo *info) const;

 private:
  std::vector<std::pair<uint64_t, int64_t>> slots_;
};

// The archive -r appends to, opened once and checked.
struct AppendSource {
  FilePtr file;  // null when the archive does not exist yet (-r then creates it)
  uint32_t archive_param = 0;
  int64_t entries_end = 0;  // where the end marker begins
  uint64_t entries = 0;
  mode_t mode = 0;  // the archive's permission bits, kept by the new one
  // The entries kept, as runs (header offset, bytes, entries): recovery entries are left out,
  // since they cover the old archive only.
  struct Run {
    int64_t offset;
    uint64_t bytes, entries;
  };
  std::vector<Run> runs;
  bool had_recovery = false;
  double recovery_share = 0;  // had_recovery: the share of parity its set has (0: unreadable)
  // -u: where the last copy of each path is (later copies are the ones extracted).
  LastCopies last;
};

// Opens and strictly scans the archive of -r. 0, or the exit status after a diagnostic (a
// damaged archive is refused: tavix --repair it first).
int open_append_source(const TavixOptions &o, AppendSource *src);
// -u: the inputs whose last copy in the archive has their modification time, size, kind and
// mode are dropped (their contents are never read); the rest stay, in order. Items before
// `from` are kept as they are.
struct InputItem;
void drop_unchanged(const AppendSource &src, std::vector<InputItem> *items, size_t from = 0);
// -r, -u: the note that the archive's recovery data is left out.
void note_recovery_dropped(const TavixOptions &o);
// The old archive's entries, verbatim, into the writer just opened. 0, or the exit status.
int copy_old_entries(const AppendSource &src, ArchiveWriter *w);
// --delete: the archive written again without the entries the selectors pick.
int delete_entries(const TavixOptions &o);
