// What --repair does with each entry of an archive: copied as it is, written again with its
// header or path restored, its stored form restored, or kept damaged or dropped, with the reason.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/header.h"
#include "archive/path_check.h"

enum class RepairFate {
  kKeep,           // intact: copied byte for byte
  kRewriteHeader,  // its header and path written afresh (mended, repaired), its stored bytes copied
  kRestore,        // its stored form rebuilt from the proven content (header and path afresh)
  kKeepDamaged,    // not repaired: copied as stored (its header afresh when that was mended)
  kDrop,           // not repaired and, as asked, left out
  kReadFailed,     // its stored bytes could not be read (error): nothing may be written
};

enum class RepairReason {
  kNone,
  kPathFails,           // its path fails its check and cannot be repaired
  kUnrecoverable,       // its content cannot be recovered
  kNotRebuildable,      // its content was recovered, but not a stored form that matches its header
  kTooLargeDamaged,     // too large to be rewritten, and its content cannot be recovered
  kTooLargeRepairable,  // too large to be rewritten, and its error correction repairs it
};

// An entry as the archive reader found it.
struct RepairEntryState {
  const EntryInfo *info = nullptr;  // the header as mended, the path as its check repairs it
  int64_t blob_offset = 0;          // its stored bytes in the archive
  PathCheckStatus path_status = PathCheckStatus::Absent;
  int header_bits = 0;  // bits its header's CRC-32 mended
};

struct RepairPlanOptions {
  bool drop_damaged = false;  // what cannot be repaired is dropped rather than kept
  double deep_repair = -1;    // seconds of deep repair per entry; negative: none
  // Entries whose stored form is larger are checked but never rewritten: restoring one holds
  // its stored form and content in memory.
  uint64_t max_rewritten = uint64_t(256) << 20;
};

struct RepairPlan {
  RepairFate fate = RepairFate::kKeep;
  RepairReason reason = RepairReason::kNone;
  bool header_restored = false;  // its header failed its CRC-32 and was mended
  bool path_restored = false;    // its path failed its check and was repaired
  uint64_t bits_corrected = 0;   // kRestore: bits the stored form was off by
  std::vector<uint8_t> stored;   // kRestore: the stored form rebuilt
  int error = 0;                 // kReadFailed: errno
  // Counted as restored: written with something repaired.
  bool restored() const {
    return fate == RepairFate::kRewriteHeader || fate == RepairFate::kRestore;
  }
  bool damaged() const { return fate == RepairFate::kKeepDamaged || fate == RepairFate::kDrop; }
  // Its header written afresh rather than copied (when it is written at all).
  bool new_header() const { return header_restored || path_restored; }
};

// The fate of one entry whose stored bytes are read from `fd` (pread: entries may be planned on
// several threads at once). Prints nothing.
RepairPlan plan_entry_repair(int fd, const RepairEntryState &entry, const RepairPlanOptions &o);

// The stored form of an entry rebuilt from its proven content: the blob (the stored bytes
// decoded by the normal decoder; the content itself when uncompressed; else the content
// compressed again at the entry's level) encoded again with the entry's code. The blob must have
// the entry's size and CRC-16 and unpack to its digest. False when none does.
bool restore_stored_form(const std::vector<uint8_t> &stored, const EntryInfo &info,
                         const uint8_t *content, uint64_t content_len, std::vector<uint8_t> *out);
