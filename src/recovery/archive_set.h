// The recovery entries of an archive: where they stand, how they are written around the entries
// they protect, how their set is found, and the rules that decide when it may rebuild damage.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"
#include "archive/writer.h"
#include "recovery/recovery.h"

// Recovery entries are ordinary level-0 entries without error correction: ".tavix-recovery/0"
// just after the archive header and ".tavix-recovery/1" just before the end marker, with every
// other entry between them. Other names under the directory are a user's own files.
inline constexpr char kRecoveryDir[] = ".tavix-recovery/";
inline constexpr const char *kRecoveryEntryPaths[2] = {".tavix-recovery/0", ".tavix-recovery/1"};
bool is_recovery_entry(const std::string &path);

// Three copies of the index, two in entry 0 (with two thirds of the parity) and one in entry 1:
// zeroed blocks that take the same checksum packet from every copy become far rarer than with
// two, and a cut tail that takes entry 1 leaves two thirds of the parity.
inline constexpr int kArchiveIndexCopies = 3;

// Whether a layout read from a file of `file_size` bytes can describe it: its checksums and
// some parity must sit in the file, and the range reach no further past its end than the
// parity rebuilds. A main packet that claims more (forged, not damaged) is not taken, so that
// no work or memory follows from its claims.
bool recovery_layout_fits(const RecoveryLayout &l, uint64_t file_size);

// The share of parity the set was planned with, as near as its layout tells: the roundest
// percentage that plans the same parity for the same range. A refresh over a changed range
// takes it, so that repeated rewrites do not drift.
double recovery_percent_of(const RecoveryLayout &l);

// (offset, length) byte ranges of a file.
using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;

struct RecoveryFindResult {
  RecoveryStatus status = RecoveryStatus::Ok;  // Ok, NoIndex, ReadFailed (errno in error)
  int error = 0;
  RecoverySet set;  // parity blocks present but empty unless with_parity
  uint64_t packets_good = 0;
  uint64_t packets_bad = 0;
  bool ok() const { return status == RecoveryStatus::Ok; }
};

// Searches the `pieces` of `fd` (in order, as one stream) for the packets of one set: the set of
// the first good main packet whose layout fits a file of `file_size` bytes. Reads with a window
// of about a megabyte and one packet, so memory does not grow with the pieces; the parity
// blocks are kept only `with_parity` (else their places are marked with empty blocks).
RecoveryFindResult find_recovery_set(int fd, const ByteRanges &pieces, uint64_t file_size,
                                     bool with_parity);

// The share of parity of the recovery set of the archive open on `fd` (its entries in `index`,
// from the strict scan), for a rewrite that keeps it; 0 when it has none readable.
double recovery_share_of(int fd, const EntryIndex &index);

// An entry of an archive: header offset, whole span, path.
struct ArchiveSpan {
  uint64_t header_offset = 0;
  uint64_t span = 0;
  std::string path;
};

enum class RecoveryWriteStatus {
  Ok,
  BadShare,     // percent not in (0, 100]
  TempFailed,   // no temporary file for the stream (error)
  BuildFailed,  // reading the entries to build the set failed (build)
  Misplaced,    // the entries did not land where the set says
  WriteFailed,  // the archive writer failed (write)
};

struct RecoveryWriteResult {
  RecoveryWriteStatus status = RecoveryWriteStatus::Ok;
  int error = 0;
  RecoveryBuildResult build;
  WriteResult write;
  bool ok() const { return status == RecoveryWriteStatus::Ok; }
};

// Writes into `w` (opened, nothing written yet) recovery entry 0, the entries at `entries`
// (header offset, span) of `src_fd` copied byte for byte, and recovery entry 1; the caller then
// commits or finishes `w`. Entries that do not follow each other in `src_fd` are first gathered
// into an unnamed file beside `near`. `reuse` (the range proven to match it): its layout is kept
// when it covers as many bytes, and its stream written without reading the range when it lands
// at the same offset and is complete; else a layout is planned for `percent`. With no entries,
// nothing is written (an archive without recovery data). `progress`, when given, hears how
// far the packet stream has come; the parity is made on `threads` threads (0: the machine's, up
// to 8). Prints nothing.
using RecoveryProgress = std::function<void(uint64_t made, uint64_t total)>;
RecoveryWriteResult write_entries_with_recovery(
    ArchiveWriter *w, int src_fd, const std::vector<std::pair<int64_t, uint64_t>> &entries,
    double percent, const RecoverySet *reuse, const std::string &near,
    const RecoveryProgress &progress = nullptr, int threads = 0);

// Whether the entry whose header is at `header_offset` of `fd` passes every check of its own
// (header CRC-32, path check, CRC-16 and SHA-256 of what its stored bytes decode to); `info`
// receives its header when it reads. Supplied by the caller, who holds the decoders.
enum class EntryVerdict {
  Fails,
  Corrected,  // passes once its error correction mended the stored bytes
  AsStored,   // passes with its stored bytes as they are
};
using EntryCheck = std::function<EntryVerdict(int fd, uint64_t header_offset, EntryInfo *info)>;

// What recover_archive found, for the program to print and act on.
struct ArchiveRecovery {
  int status = 0;  // 0, or errno of a failed read or write (the program's I/O exit status)
  std::vector<std::string> errors;  // diagnostic lines (with their newline)
  std::vector<std::string> notes;   // lines for standard output
  bool have_set = false;            // a set whose range checks (intact, or rebuilt) was found
  bool needs_refresh = false;       // --repair writes the recovery entries again
  bool outside_damaged = false;
  double percent = 0;  // the share of parity of the set found, used or not (0: none found)     //
                       // damaged bytes the set does not cover: the archive is damaged
  int copy_fd = -1;    // the rebuilt copy ([header][range][end marker]) or -1
  RecoverySet set;     // have_set: the set (its parity loaded when rebuilt)
};

struct RecoveryInputs {
  std::string name;                  // the archive's name in messages
  std::string near;                  // where temporary files go
  bool scan_ok = false;              // the strict scan passed; `entries` are its entries
  std::vector<ArchiveSpan> entries;  // the strict scan's entries (scan_ok)
  bool testing = false;              // -t: the notes say what --repair does
  int threads = 0;                   // for the wide code's decode (0: the machine's, up to 8)
};

// Looks for the archive's recovery set (`fd` open on it), checks the protected range block by
// block and, when damage is found and the parity rebuilds it, rebuilds it into an unnamed copy.
// The set is taken only while it holds to the entries: it must cover every entry before it and
// its last entry be the archive's last; an entry that passes its own checks (`check`) must
// come out of the rebuild as it is, and every entry the rebuild changed must pass them; else the
// set is reported stale or unusable and nothing rebuilt is used. Prints nothing.
ArchiveRecovery recover_archive(int fd, const RecoveryInputs &in, const EntryCheck &check);
