// tavix's recovery entries: written around the protected entries (-c --recovery, --add-recovery,
// --repair), and used to rebuild damaged blocks before an archive is tested or extracted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/scan.h"
#include "archive/writer.h"
#include "common/fd.h"
#include "recovery/archive_set.h"
#include "recovery/recovery.h"
#include "tools/tavix/tavix.h"

// The archive written from `src_fd` with the entries at `entries` (header offset, span) between
// fresh recovery entries (`reuse`: see write_entries_with_recovery); 0 or the exit status after
// a diagnostic. The parity is made on `threads` threads (0: the machine's, up to 8).
int write_with_recovery(const std::string &target, int src_fd,
                        const std::vector<std::pair<int64_t, uint64_t>> &entries,
                        uint32_t archive_param, mode_t mode, double percent,
                        const RecoverySet *reuse, int progress_mode, int threads = 0);

// -c --recovery: `w` has finished its draft (every entry, no recovery data); the draft is
// written again as the archive with recovery entries around its entries and then removed.
int install_with_recovery(ArchiveWriter *w, uint32_t archive_param, mode_t mode, double percent,
                          int progress_mode, int threads = 0);
// --add-recovery PERCENT ARCHIVE: the archive written again with fresh recovery entries (old
// ones dropped).
int add_recovery(const TavixOptions &o);

// What the recovery data found before an archive is read, and the rebuilt copy read in its place.
class RecoveryPass {
 public:
  RecoveryPass() = default;
  RecoveryPass(const RecoveryPass &) = delete;
  RecoveryPass &operator=(const RecoveryPass &) = delete;

  // Looks for recovery data when the scan found recovery entries or failed on anything but
  // opening; checks the protected range block by block, reports damage and, when it can be
  // rebuilt, rebuilds it into an unnamed copy ([header][protected entries][end marker]) that
  // is read instead. Prints its findings. Returns 0 or an exit status for a failed read.
  int run(const TavixOptions &o, FILE *archive, const ScanResult &scan, const EntryIndex &index);

  bool rebuilt() const { return copy_fd_.valid(); }
  // The copy: its descriptor and a path that opens it.
  int copy_fd() const { return copy_fd_.get(); }
  std::string copy_path() const;
  // A set whose range checks (intact, or rebuilt) was found.
  bool have_set() const { return have_set_; }
  const RecoverySet &set() const { return set_; }
  // Recovery entries missing or not matching their digest while the range is good: --repair
  // writes them again.
  bool needs_refresh() const { return needs_refresh_; }
  // Bytes the set does not cover hold no readable entry: the archive is damaged there.
  bool outside_damaged() const { return outside_damaged_; }
  // The share of parity of the set found, used or not (0: none).
  double percent() const { return percent_; }

 private:
  UniqueFd copy_fd_;
  bool have_set_ = false;
  bool needs_refresh_ = false;
  bool outside_damaged_ = false;
  double percent_ = 0;
  RecoverySet set_;
};

// --repair, when the recovery data rebuilt the range or the recovery entries need writing
// again: the archive written from `src_fd` (the copy, or the archive itself) with the
// entries at `entries` (header offset, span; recovery entries left out) and new recovery
// entries of the same layout.
int repair_with_recovery(const TavixOptions &o, int src_fd,
                         const std::vector<std::pair<int64_t, uint64_t>> &entries,
                         uint32_t archive_param, const RecoverySet &set);

// -l: the line after the listing on what the recovery entries can rebuild ("" when none).
std::string recovery_listing_note(FILE *archive,
                                  const std::vector<std::pair<int64_t, uint64_t>> &recovery,
                                  uint64_t file_size);
