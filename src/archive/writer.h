// ArchiveWriter: builds a new archive in a temporary file beside its target and puts it in
// place only once it is complete, synced and passes the strict scan.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"
#include "common/fd.h"

// Why a writer call failed. Every failure but DirSyncFailed leaves no temporary file behind.
enum class WriteStatus {
  Ok,
  CreateFailed,   // the temporary file could not be made; detail: the name template
  WriteFailed,    // a write, flush, fsync or close of the temporary file failed
  CopyFailed,     // reading the source of a copied entry failed or met its end too early
  BadEntry,       // a path empty or longer than ENTRY_PATH_MAX, a size that does not match
  BadState,       // a call out of order (entry begun twice, commit inside an entry, ...)
  CheckFailed,    // the finished file failed the strict scan; scan holds why
  CountMismatch,  // the scan found another number of entries than were appended
  ModeFailed,     // fchmod of the finished file failed
  RenameFailed,   // the rename over the target failed
  DirSyncFailed,  // the archive is in place, but its directory could not be synced
};

struct WriteResult {
  WriteStatus status = WriteStatus::Ok;
  int error = 0;       // errno of the failing call, 0 when none applies
  std::string detail;  // the file the failure concerns (temporary file or template)
  ScanResult scan;     // CheckFailed: what the scan found wrong
  bool ok() const { return status == WriteStatus::Ok; }
};

// The programs print these as (temp = detail, e = error, EIO when 0):
//   CreateFailed   "cannot create temp file <detail>: <e>"
//   WriteFailed, BadEntry   "cannot write <temp>: <e>"
//   CopyFailed     the mount: "cannot copy <entry path> from <archive>"
//   CheckFailed, CountMismatch   scan_message(temp, scan) when not empty, then the program's
//                  own line ("the new archive did not pass its check; ..." for -c)
//   ModeFailed     "cannot set the mode of <temp>: <e>"
//   RenameFailed   -c: "cannot rename <temp> to <target>: <e>"; the mount: "cannot replace ..."

// One archive being written. Typical use:
//   ArchiveWriter w;
//   if (!(r = w.open(target)).ok()) ...;
//   w.append(info, stored, n);                      // complete entry from memory
//   w.copy_entry(fd, header_offset, span);          // entry taken verbatim from another archive
//   w.begin_entry(path); w.write_stored(p, n)...;   // streamed entry; w.rewind_entry() starts
//   w.end_entry(info);                              // its stored bytes over; end fills the header
//   w.commit(mode);
// After any failure the writer is spent: the temporary file is gone and later calls return
// BadState. Destroying a writer that was not committed (or kept) removes its temporary file.
// The temporary file is registered for removal by the out-of-memory exit while it exists.
class ArchiveWriter {
 public:
  ArchiveWriter() = default;
  ~ArchiveWriter();
  ArchiveWriter(const ArchiveWriter &) = delete;
  ArchiveWriter &operator=(const ArchiveWriter &) = delete;

  // Creates "<dir of target>/.tavix-tmp-PID-TAG-XXXXXX" (temp_names.h) and writes the archive
  // header.
  WriteResult open(const std::string &target, uint32_t archive_param = 0);
  // The streaming sink: the archive written in order to `fd` (a pipe, terminal, device or
  // standard output; not owned, never seeked), `name` naming it in results. Complete and
  // copied entries go out as they come; a streamed entry's stored bytes are held (in memory,
  // beyond kStreamHeld in an unnamed file in $TMPDIR) until end_entry has its header. There is
  // no temporary file: finish() writes the end marker without scanning what cannot be read
  // back (scan() stays empty), install() and keep() do nothing, and a failure leaves what
  // was written so far in the stream.
  WriteResult open_stream(int fd, const std::string &name, uint32_t archive_param = 0);
  static constexpr size_t kStreamHeld = size_t(8) << 20;
  bool streaming() const { return stream_; }

  // A complete entry: header from `info` (whose stored_size must be `n`), path, stored bytes.
  WriteResult append(const EntryInfo &info, const uint8_t *stored, size_t n);
  // An entry copied byte for byte: `span` bytes (header, path and stored bytes) from offset
  // `header_offset` of descriptor `fd`, which is read with pread only.
  WriteResult copy_entry(int fd, int64_t header_offset, uint64_t span);
  // `count` whole entries in a row copied byte for byte: the `n` bytes at `offset` of `fd`. As
  // every copy, whole file-system blocks that sit at the same place within a block in both
  // files are cloned (FICLONERANGE) where the file system offers it, so that appending to an
  // archive or deleting from its end shares the old archive's blocks instead of copying them.
  WriteResult copy_entries(int fd, int64_t offset, uint64_t n, uint64_t count);
  // An entry whose header comes from `info` and whose info.stored_size stored bytes are
  // copied from offset `stored_offset` of `fd` (an existing blob under a new path or mode).
  WriteResult append_copied(const EntryInfo &info, int fd, int64_t stored_offset);

  // A streamed entry: begin_entry reserves the 80-byte header and writes `path`;
  // write_stored adds stored bytes in pieces; rewind_entry drops every stored byte written
  // since begin_entry (to store the content another way); drop_entry takes the begun entry
  // back whole, as if begin_entry had not been called; end_entry writes the header from
  // `info`, whose path must be the begun one and whose stored_size must equal the bytes
  // written.
  WriteResult begin_entry(const std::string &path);
  WriteResult write_stored(const uint8_t *p, size_t n);
  WriteResult rewind_entry();
  WriteResult drop_entry();
  WriteResult end_entry(const EntryInfo &info);

  // Writes the end marker, flushes and syncs, scans the file strictly (checking that it holds
  // entry_count() entries), gives it the owner and group of the file it replaces (where that
  // is permitted), sets `mode`, renames it over the target and syncs the directory.
  WriteResult commit(mode_t mode);
  // commit() in two steps, for callers that decide between them whether to put the file in
  // place: finish() stops before the rename, leaving the finished, checked file under
  // temp_path(); install() renames it over the target and syncs the directory, keep() leaves
  // it where it is (no longer removed by the writer) and returns its name. A finished file
  // that is neither installed nor kept is removed with the writer.
  WriteResult finish(mode_t mode);
  WriteResult install();
  std::string keep();

  // Copies go through the bounded buffer (pread, pwrite) only, never a clone or
  // copy_file_range: the plain twin of the fast copy, for tests and for file systems that
  // misreport it.
  void set_plain_copy(bool plain) { plain_copy_ = plain; }
  // Bytes of copies that were cloned rather than copied.
  uint64_t cloned_bytes() const { return cloned_; }

  const std::string &temp_path() const { return temp_path_; }
  const std::string &target() const { return target_; }
  uint64_t entry_count() const { return entries_; }
  // Bytes in the file so far (the offset the next entry's header goes to).
  uint64_t size() const { return pos_; }
  // After finish() or commit(): what the scan of the finished file found.
  const ScanResult &scan() const { return scan_; }
  // The entries of the finished file, listed by its scan; with set_keep_index(false) the scan
  // only counts them, so that the check costs no memory per entry and index() stays empty.
  const EntryIndex &index() const { return index_; }
  void set_keep_index(bool keep) { keep_index_ = keep; }

 private:
  enum class State { Closed, Open, InEntry, Finished, Done, Failed };
  WriteResult fail(WriteStatus status, int error);
  WriteResult put(const void *p, size_t n);
  bool flush_buffer();
  void start_writeback(uint64_t end);
  WriteResult copy_from(int fd, int64_t offset, uint64_t n);
  WriteResult copy_bytes(int fd, loff_t *in, loff_t *out, uint64_t n);
  WriteResult cut_back(uint64_t keep);
  void keep_owner_of_target();
  void discard();
  bool hold(const uint8_t *p, size_t n);
  WriteResult release_held();

  // The streaming sink: the output, and a streamed entry's stored bytes held until its end.
  bool stream_ = false;
  std::vector<uint8_t> held_;
  UniqueFd held_fd_;  // beyond kStreamHeld: an unnamed spool file
  uint64_t held_size_ = 0;

  State state_ = State::Closed;
  int fd_ = -1;
  bool temp_exists_ = false;
  bool plain_copy_ = false;  // temp_path_ names a file this writer made and still owns
  int registry_slot_ = -1;
  std::string target_;
  std::string temp_path_;
  uint64_t pos_ = 0;           // logical end of the file, buffered bytes included
  uint64_t buf_start_ = 0;     // file offset of buf_[0]
  uint64_t writeback_to_ = 0;  // bytes below this offset were handed to writeback
  std::vector<uint8_t> buf_;
  uint64_t entries_ = 0;
  uint64_t clone_block_ = 4096;  // the block size clones need; 0 once a clone failed
  uint64_t cloned_ = 0;
  // The streamed entry in progress.
  std::string entry_path_;
  uint64_t entry_at_ = 0;
  uint64_t entry_stored_ = 0;
  ScanResult scan_;
  EntryIndex index_;
  bool keep_index_ = true;
};
