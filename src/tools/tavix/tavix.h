// The tavix archiver's commands and the options they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/select.h"
#include "codec/blob_writer.h"
#include "common/exit_status.h"
#include "ecc/code_table.h"
#include "ecc/levels.h"

// Exit statuses (common/exit_status.h), as the commands hold them; worst_code combines them.
inline constexpr int EXIT_OK = exit_code(ExitStatus::kOk);
inline constexpr int EXIT_USAGE = exit_code(ExitStatus::kUsage);
// -c, -r: a file changed while it was read (as tar)
inline constexpr int EXIT_CHANGED = exit_code(ExitStatus::kUsage);
inline constexpr int EXIT_IO = exit_code(ExitStatus::kTrouble);
inline constexpr int EXIT_DAMAGED = exit_code(ExitStatus::kDamaged);
// -t and -x: everything read is proven intact, but only after repairs made in memory (error
// correction, rebuilt blocks, a path repaired by its check, damaged recovery entries): the
// archive decays and --repair should write the repairs back. Ranks below 2 and 3.
inline constexpr int EXIT_REPAIRED = exit_code(ExitStatus::kRepaired);

// What -x does with a name that exists already, as tar's options say.
enum class OldFiles {
  kReplace,     // default: the new file renamed over the old name
  kKeep,        // -k: an error per existing file, the file left as it is
  kSkip,        // --skip-old-files: left as it is, silently
  kKeepNewer,   // --keep-newer-files: left when it is as new as the entry or newer
  kOverwrite,   // --overwrite: a regular file written again in place (its inode and links stay)
  kUnlinkFirst  // --unlink-first: the old name removed before the new one is made
};

struct TavixOptions {
  char mode =
      0;  // 'c', 'l', 't', 'x', 'r' (--repair), 'a' (-r), 'D' (--delete) or 'R' (--add-recovery)
  int level = 6;
  int ecc_level = ECC_DEFAULT_LEVEL;
  const BchCode *code = nullptr;  // --poly
  int jobs = 1;
  uint64_t memory = uint64_t(512) << 20;    // -c, -r: bytes packing may take (--memory MIB)
  uint64_t member_size = BLOB_MEMBER_SIZE;  // -c, -r: content bytes per lzip member
  std::string directory;                    // -C
  double deep_repair = -1;                  // seconds; negative: off
  bool drop_damaged = false;                // --repair: leave out what cannot be recovered
  bool keep_damaged = false;  // -x: what can be recovered of a damaged entry, as NAME.damaged
  double recovery = 0;        // -c --recovery, --add-recovery: percent; 0: none
  bool no_recovery = false;   // -r, --delete, --repair: drop the recovery data it had
  TimeFilter filter;
  bool verbose = false;           // -v: a line per entry created, tested or extracted
  bool wildcards = false;         // selectors are shell patterns
  bool same_permissions = false;  // -x -p: setuid, setgid and sticky restored too
  // Attribute records: -c takes, -x restores extended attributes and ACLs unless turned off.
  bool xattrs = true;
  bool acls = true;
  bool numeric_owner = false;  // -c: no owner names; -x: ids as stored; -l: ids shown
  int same_owner = -1;         // -x: owners restored; -1: when run as root
  bool devices = false;        // -c: device nodes archived (else skipped)
  bool attributes = true;      // -c: attribute records written (--no-attributes: none)
  bool atime = false;          // -c: access times recorded too (-x restores recorded ones)
  bool utc = false;            // -l: times (and the date filters) in UTC, not local time
  bool human = false;          // -l -h: sizes in K, M, G ...
  bool json = false;           // -l: a JSON object per entry and a summary object
  bool totals = false;         // -l: a totals line at the end
  std::string archive;
  std::vector<std::string> operands;  // paths for -c, selectors otherwise
  // -c only: the names of a file list (-T, NUL-terminated with --null) and --exclude patterns.
  std::string files_from;
  bool null_names = false;
  std::vector<std::string> excludes;
  bool one_file_system = false;  // -c: no descent into directories of other file systems
  // -r -u: only files new or changed since their last copy in the archive.
  bool update = false;
  // -c, -r: only files modified (or, without --newer-mtime, changed) after this time.
  bool have_newer = false;
  int64_t newer = 0;
  bool newer_mtime_only = false;
  std::string snapshot;  // -c -g: the snapshot file of an incremental series
  // -x: what to do with existing files; -O: contents to standard output instead.
  OldFiles old_files = OldFiles::kReplace;
  bool to_stdout = false;
  int strip_components = 0;         // -x: leading components removed from the names
  bool incremental = false;         // -x -G: the deletions an incremental archive records applied
  int progress = -1;                // 1 --progress, 0 --no-progress, -1 on a terminal only
  bool ignore_failed_read = false;  // inputs that cannot be read leave the status 0
};

int create_archive(const TavixOptions &options);
int list_archive(const TavixOptions &options);
// -t when `extract` is false, -x when true.
int read_archive(const TavixOptions &options, bool extract);
// --repair: the archive rewritten with every recoverable entry restored to its stored form.
int repair_archive(const TavixOptions &options);
