// tavix -r and --delete: an existing archive rewritten through the archive writer, its
// untouched entries copied verbatim (cloned where the file system offers it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/writer.h"
#include "common/program.h"
#include "tools/tavix/tavix.h"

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
  // -u: what the last copy of each path says (later copies are the ones extracted).
  struct LastCopy {
    int64_t mtime;
    uint64_t size;
    uint32_t mode;  // the permission bits and the kind's type bits
  };
  std::unordered_map<std::string, LastCopy> last;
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
