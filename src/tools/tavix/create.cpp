// tavix -c: walks the inputs, packs entries (and the members of large files) on worker threads
// and streams them in input order through the archive writer, which puts the file in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "archive/attributes.h"
#include "archive/header.h"
#include "archive/writer.h"
#include "codec/blob_writer.h"
#include "codec/entry_pack.h"
#include "codec/packing_budget.h"
#include "codec/record_pack.h"
#include "common/display.h"
#include "common/io.h"
#include "common/ordered_pipeline.h"
#include "common/program.h"
#include "common/temp_files.h"
#include "integrity/sha256.h"
#include "tools/tavix/archive_name.h"
#include "tools/tavix/attrs_fs.h"
#include "tools/tavix/cleanup.h"
#include "tools/tavix/item_spill.h"
#include "tools/tavix/listing.h"
#include "tools/tavix/progress.h"
#include "tools/tavix/recovery.h"
#include "tools/tavix/snapshot.h"
#include "tools/tavix/tavix.h"
#include "tools/tavix/update.h"
#include "tools/tavix/walk.h"
#include "tools/tavix/write_report.h"

namespace {

// Small entries handed to a thread at once: at most this many, of at most this many bytes.
constexpr size_t kRunEntries = 64;
constexpr uint64_t kRunBytes = uint64_t(1) << 20;
// Items the walk runs ahead of the packing: a batch packed at a time.
constexpr size_t kWalkLookAhead = 4096;

// One spare byte lets a file of the expected size end without growing the buffer.
bool read_whole(int fd, uint64_t hint, std::vector<uint8_t> *out) {
  out->resize(hint + 1);
  uint64_t have = 0;
  for (;;) {
    if (have == out->size()) out->resize(out->size() * 2);
    ssize_t got = read(fd, out->data() + have, out->size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    have += uint64_t(got);
    // The size fstat gave, in a read that asked for more: the end, without one more call.
    if (have == hint && have < out->size()) break;
  }
  out->resize(have);
  return true;
}

// Up to `len` bytes from `offset`; fewer only at the end of the file. False with errno set.
bool read_at(int fd, uint64_t offset, uint64_t len, std::vector<uint8_t> *out) {
  out->resize(len);
  ssize_t got = pread_all(fd, out->data(), size_t(len), offset);
  if (got < 0) return false;
  out->resize(size_t(got));
  return true;
}

// Up to `len` bytes of an item's stored content from `offset`: a sparse file's data segments
// only, as its record maps them.
bool read_content_at(int fd, const InputItem &item, uint64_t offset, uint64_t len,
                     std::vector<uint8_t> *out) {
  if (item.attrs.sparse) return read_sparse_content(fd, item.attrs.segments, offset, len, out);
  return read_at(fd, offset, len, out);
}

// What fstat says of an input at one moment. Two that differ around a read mean that the bytes
// read may mix two states of the file.
struct FileState {
  int64_t size = -1;
  int64_t mtime = 0;
  long mtime_ns = 0;
  bool operator==(const FileState &) const = default;
};

FileState state_of(const struct stat &st) {
  return {int64_t(st.st_size), int64_t(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

// The warning for an input whose entry holds `stored` bytes, when they are not the whole file
// in one state: it was `expected` bytes long when its reading began, `last_size` at its end.
// Empty when the entry is the whole file.
std::string change_warning(const InputItem &item, uint64_t expected, bool changed,
                           int64_t last_size, uint64_t stored) {
  if (item.attrs.sparse && last_size == int64_t(item.attrs.sparse_size)) {
    expected = item.size_hint;  // the holes are not stored: the data is the whole file
    last_size = int64_t(item.size_hint);
  }
  if (!changed && int64_t(stored) == last_size) return "";
  char text[160];
  if (stored < expected && last_size < int64_t(expected))
    std::snprintf(text, sizeof text,
                  ": file shrank by %llu bytes; the entry holds its first %llu bytes",
                  (unsigned long long)(expected - stored), (unsigned long long)stored);
  else
    std::snprintf(text, sizeof text,
                  ": file changed as we read it; the entry holds the %llu bytes read",
                  (unsigned long long)stored);
  return quote_name(item.fs_path) + text;
}

std::string open_error(const InputItem &item, int e) {
  if (e == ESTALE)
    return "cannot open " + quote_name(item.fs_path) +
           ": it is no longer what was walked (not followed)";
  return "cannot open " + quote_name(item.fs_path) + ": " + std::strerror(e);
}

// Undocumented: with TAVIX_TEST_STOP_AFTER_WALK set the process stops itself (SIGSTOP) once the
// walk is done, and TAVIX_TEST_STOP_AFTER_READ=PATH after the first read of that input (a whole
// file or a large file's first slice), so that tests change the tree at those moments; with
// TAVIX_TEST_LOOK_AHEAD=N the walk runs ahead by N items (at least one record's run and one)
// instead of kWalkLookAhead, so that small trees are packed in several batches.
void stop_after_read_for_tests(const InputItem &item) {
  static const char *const path = std::getenv("TAVIX_TEST_STOP_AFTER_READ");
  static std::atomic<bool> stopped{false};
  if (path && item.fs_path == path && !stopped.exchange(true)) raise(SIGSTOP);
}

void set_times_and_mode(EntryInfo *info, const struct stat &st) {
  info->mode = uint32_t(st.st_mode & 07777);
  info->mtime = int64_t(st.st_mtime);
}

EccPolicy ecc_policy(const TavixOptions &o) { return ecc_policy_for_level(o.ecc_level, o.code); }

// Packs content held in memory into `stored`, storing it raw when lzip does not shrink it.
bool pack_in_memory(const uint8_t *content, uint64_t len, const TavixOptions &o,
                    LzMemberEncoder *encoder, std::vector<uint8_t> *stored, BlobResult *result) {
  return pack_whole(content, len, o.level, ecc_policy(o), encoder, stored, result, o.member_size);
}

// One piece of work: `count` whole entries from `item` on, or one member-sized slice of a
// large file. Small entries go in runs so that threads hand over work less often.
struct Task {
  size_t item = 0;
  size_t count = 1;
  uint64_t offset = 0;
  uint64_t len = 0;  // slices only
  bool slice = false;
  bool first = true;
  bool last = true;
};

// One packed entry waiting to be written, or the reason it could not be packed.
struct PackedEntry {
  EntryInfo info;
  std::vector<uint8_t> stored;
  std::string error;    // non-empty: the diagnostic, without the program name
  std::string warning;  // non-empty: the file changed while it was read (stored all the same)
};

// A task's outcome, waiting to be written.
struct TaskResult {
  std::vector<PackedEntry> entries;  // whole entries, up to the first that failed
  EntryInfo info;                    // a first slice: mode and time
  std::vector<uint8_t> content;      // slices: the content read
  PackedSlice packed;                // slices: its lzip member, or at level 0 its codewords
  FileState before, after;           // slices: the file around the read
  std::string error;                 // non-empty: the diagnostic, without the program name
};

// Per worker thread: the lzlib encoder and the read buffer stay from entry to entry, so that
// small entries cost neither a fresh dictionary nor fresh pages.
thread_local LzMemberEncoder t_encoder;
thread_local std::vector<uint8_t> t_content;

// Reads and packs one whole entry; runs on a worker thread and prints nothing.
void pack_entry(const InputItem &item, const TavixOptions &o, PackedEntry *out) {
  EntryInfo &info = out->info;
  info.path = item.entry_path;
  if (item.is_dir) {
    info.flags = ENTRY_FLAG_DIR;
    set_times_and_mode(&info, item.st);
    sha256(nullptr, 0, info.digest);
    info.blob_crc16 = 0xFFFF;
    return;
  }
  // A hard link's later name and a device have no content: the record says what they are.
  bool empty = !item.attrs.hard_link.empty() || item.device();
  if (item.kind == EntryKind::kSymlink || item.kind == EntryKind::kFifo || empty) {
    // A link's content is its target, a FIFO's nothing; the type bits say which.
    set_times_and_mode(&info, item.st);
    info.mode = entry_mode_word(item.kind, info.mode);
    if (item.device()) info.mode |= uint32_t(item.st.st_mode & S_IFMT);
    const std::string &c = empty ? std::string() : item.link_target;
    BlobResult r;
    if (!pack_in_memory(reinterpret_cast<const uint8_t *>(c.data()), c.size(), o, &t_encoder,
                        &out->stored, &r)) {
      out->error = "cannot pack " + quote_name(item.fs_path);
      return;
    }
    set_packed_fields(&info, r);
    return;
  }
  struct stat st, after;
  int fd = open_walked(item, &st);
  if (fd < 0) {
    out->error = open_error(item, errno);
    return;
  }
  std::vector<uint8_t> &content = t_content;
  bool ok = item.attrs.sparse ? read_content_at(fd, item, 0, item.size_hint, &content)
                              : read_whole(fd, uint64_t(st.st_size), &content);
  if (ok) stop_after_read_for_tests(item);
  ok = ok && fstat(fd, &after) == 0;
  int e = errno;
  close(fd);
  if (!ok) {
    out->error = "cannot read " + quote_name(item.fs_path) + ": " + std::strerror(e ? e : EIO);
    return;
  }
  set_times_and_mode(&info, st);
  out->warning = change_warning(item, uint64_t(st.st_size), !(state_of(st) == state_of(after)),
                                int64_t(after.st_size), content.size());
  BlobResult r;
  if (!pack_in_memory(content.data(), content.size(), o, &t_encoder, &out->stored, &r)) {
    out->error = "cannot pack " + quote_name(item.fs_path);
    return;
  }
  set_packed_fields(&info, r);
}

void pack_run(const std::vector<InputItem> &items, const Task &task, const TavixOptions &o,
              TaskResult *out) {
  out->entries.resize(task.count);
  for (size_t k = 0; k < task.count; k++) pack_entry(items[task.item + k], o, &out->entries[k]);
}

// The descriptors of the large files read slice by slice: one per file, opened by the first of
// its slices that runs and closed once its entry is written, so that every slice (and a second
// reading of its content) reads the same file, even when its name is removed or reused.
class OpenInputs {
 public:
  OpenInputs() = default;
  OpenInputs(const OpenInputs &) = delete;
  OpenInputs &operator=(const OpenInputs &) = delete;
  ~OpenInputs() {
    for (auto &slot : open_)
      if (slot.second.fd >= 0) close(slot.second.fd);
  }
  // Walk item `i`'s descriptor, opened on first use; -1 with errno set.
  int get(size_t i, const InputItem &item) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = open_.try_emplace(i);
    if (fresh) {
      it->second.fd = open_walked(item);
      it->second.error = errno;
    }
    if (it->second.fd < 0) errno = it->second.error;
    return it->second.fd;
  }
  void release(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(i);
    if (it == open_.end()) return;
    if (it->second.fd >= 0) close(it->second.fd);
    open_.erase(it);
  }

 private:
  struct Slot {
    int fd = -1;
    int error = 0;
  };
  std::mutex mutex_;
  std::map<size_t, Slot> open_;  // only the large files in flight
};

// Reads one slice of a large file and compresses it into one member (at level 0: makes its
// codewords); on a worker thread.
void pack_slice(const InputItem &item, const Task &task, const TavixOptions &o, OpenInputs *inputs,
                RawDecision *decision, TaskResult *out) {
  int fd = inputs->get(task.item, item);
  if (fd < 0) {
    out->error = open_error(item, errno);
    return;
  }
  struct stat st, after;
  bool ok = fstat(fd, &st) == 0 && read_content_at(fd, item, task.offset, task.len, &out->content);
  if (ok) stop_after_read_for_tests(item);
  ok = ok && fstat(fd, &after) == 0;
  int e = errno;
  out->before = state_of(st);
  out->after = state_of(after);
  if (ok && o.level != 0 && decision)
    out->packed.raw = decision->raw(
        entry_blob_params(o.level, item.size_hint, o.member_size),
        [&](std::vector<uint8_t> *head) {
          if (!task.first) return read_at(fd, 0, kCompressProbeBytes, head);
          head->assign(out->content.begin(),
                       out->content.begin() +
                           std::min<size_t>(out->content.size(), size_t(kCompressProbeBytes)));
          return true;
        },
        &t_encoder);
  if (!ok) {
    out->error = "cannot read " + quote_name(item.fs_path) + ": " + std::strerror(e ? e : EIO);
    return;
  }
  if (task.first) set_times_and_mode(&out->info, st);
  if (pack_entry_slice(out->content.data(), out->content.size(), o.level, item.size_hint,
                       ecc_policy(o), &t_encoder, &out->packed, o.member_size, task.offset) != 0)
    out->error = "cannot pack " + quote_name(item.fs_path);
}

// Entries up to one member are packed whole; larger files become one task per member.
std::vector<Task> plan_tasks(const std::vector<InputItem> &items, size_t limit,
                             const TavixOptions &o, std::vector<uint64_t> *held) {
  // Raw slices end on codeword boundaries, so that workers can make their parity.
  // Stored entries have no members: their slices only share out the work.
  const uint64_t member = o.level == 0 ? BLOB_MEMBER_SIZE : o.member_size;
  const uint64_t slice = entry_slice_size(o.level, ecc_policy(o), o.member_size);
  auto small = [&](size_t i) { return items[i].is_dir || items[i].size_hint <= member; };
  std::vector<Task> tasks;
  for (size_t i = 0; i < limit; i++) {
    const InputItem &item = items[i];
    if (small(i)) {
      Task t;
      t.item = i;
      uint64_t bytes = item.size_hint;
      while (i + 1 < limit && t.count < kRunEntries && small(i + 1) &&
             bytes + items[i + 1].size_hint <= kRunBytes) {
        i++;
        t.count++;
        bytes += items[i].size_hint;
      }
      tasks.push_back(t);
      held->push_back(2 * bytes);  // content and stored bytes
      continue;
    }
    for (uint64_t off = 0; off < item.size_hint; off += slice) {
      Task t;
      t.item = i;
      t.slice = true;
      t.offset = off;
      t.len = std::min(slice, item.size_hint - off);
      t.first = off == 0;
      t.last = off + t.len >= item.size_hint;
      tasks.push_back(t);
      held->push_back(2 * t.len);
    }
  }
  return tasks;
}

int write_failed(const WriteResult &r) {
  diag("cannot write %s: %s\n", quote_name(r.detail).c_str(),
       std::strerror(r.error ? r.error : EIO));
  return EXIT_IO;
}

// Forgets the signal-time removal on every way out; the writer removes its own file.
struct CleanupGuard {
  ~CleanupGuard() { cleanup_clear(); }
};

// A large entry being written slice by slice through the archive writer.
struct BigEntry {
  EntryInfo info;
  std::unique_ptr<BlobWriter> blob;
  WriteResult sink_result;
  uint64_t content_read = 0;
  FileState first;        // the file when its first slice was read
  int64_t last_size = 0;  // its size after the latest slice
  bool changed = false;   // a slice saw another state of the file than the first
  bool cut = false;       // a slice came up short: what follows it is not stored
  bool dropped = false;   // a slice failed: the entry is left out
};

StoredSink writer_sink(ArchiveWriter *w, WriteResult *result) {
  return [w, result](const uint8_t *d, uint64_t n) {
    *result = w->write_stored(d, size_t(n));
    return result->ok();
  };
}

// store_raw: the file could not be read again; the entry is to be left out.
constexpr int kEntryFailed = -1;

// The content again, raw, when its lzip stream did not come out shorter. 0, kEntryFailed, or
// the exit status.
int store_raw(const InputItem &item, size_t index, const TavixOptions &o, OpenInputs *inputs,
              ArchiveWriter *w, BigEntry *big, BlobResult *r) {
  int fd = inputs->get(index, item);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !(state_of(st) == big->first) ||
      uint64_t(st.st_size) < big->content_read) {
    // The file is not as it was read: its lzip stream, though not shorter, is what is stored.
    big->changed = true;
    if (big->blob->finish(r, false) == 0) return EXIT_OK;
    return big->sink_result.ok() ? EXIT_IO : write_failed(big->sink_result);
  }
  WriteResult rw = w->rewind_entry();
  if (!rw.ok()) return write_failed(rw);
  BlobWriter raw(blob_params_for_level(0), ecc_policy(o), writer_sink(w, &big->sink_result));
  std::vector<uint8_t> piece;
  uint64_t pos = 0;
  int status = EXIT_OK;
  while (pos < big->content_read) {
    uint64_t want = std::min<uint64_t>(uint64_t(1) << 20, big->content_read - pos);
    errno = 0;
    if (!read_content_at(fd, item, pos, want, &piece) || piece.size() != want) {
      // Shorter now than at its first reading: the content is not there to store again.
      diag("cannot read %s: %s\n", quote_name(item.fs_path).c_str(),
           errno ? std::strerror(errno) : "file shrank as we read it");
      status = kEntryFailed;
      break;
    }
    if (raw.write(piece.data(), want) != 0) {
      status = big->sink_result.ok() ? EXIT_IO : write_failed(big->sink_result);
      break;
    }
    pos += want;
  }
  if (status == EXIT_OK && (fstat(fd, &st) != 0 || !(state_of(st) == big->first)))
    big->changed = true;
  if (status != EXIT_OK) return status;
  if (raw.finish(r) != 0) return big->sink_result.ok() ? EXIT_IO : write_failed(big->sink_result);
  return EXIT_OK;
}

// Attribute records go before the entries they describe, one for each run of items, so that
// a reader knows them before the content and the writer holds one run's record at a time.
class RecordWriter {
 public:
  // The record of the run that starts at item `i`, when `i` has none yet. 0, or the exit status.
  int before(size_t i, const std::vector<InputItem> &items, const TavixOptions &o,
             ArchiveWriter *w) {
    if (i < next_ || !o.attributes) return EXIT_OK;
    RecordRun run = gather_record_run(i, items.size(), [&](size_t k) { return &items[k].attrs; });
    for (size_t k : run.refused) {
      diag("%s: attributes too large to keep\n", quote_name(items[k].fs_path).c_str());
      status_ = EXIT_IO;
    }
    next_ = run.end;
    if (run.items == 0) return EXIT_OK;
    std::vector<uint8_t> stored;
    EntryInfo info;
    if (!pack_record_entry(run.content, w->entry_count() + 1, run.newest, o.level, ecc_policy(o),
                           o.member_size, &t_encoder, &info, &stored)) {
      diag("cannot pack the attribute record %s\n",
           attribute_entry_path(w->entry_count() + 1).c_str());
      return EXIT_IO;
    }
    WriteResult wr = w->append(info, stored.data(), stored.size());
    return wr.ok() ? EXIT_OK : write_failed(wr);
  }
  int status() const { return status_; }
  // The first `n` items are done with and dropped: what follows them is numbered from 0.
  void shift(size_t n) { next_ = next_ > n ? next_ - n : 0; }

 private:
  size_t next_ = 0;  // the first item no record describes yet
  int status_ = EXIT_OK;
};

}  // namespace

// The archive is in place; what it lacks of the tree is named once more. Returns `status`.
static int report_end(const Walk &walk, int status) {
  walk.failed.report();
  // The archive is complete without the sockets and devices the walk skipped, but not a copy
  // of the tree: the status (2) says so.
  if (walk.skipped_special)
    diag("%llu sockets or devices not archived\n", (unsigned long long)walk.skipped_special);
  return status;
}

// --newer, --newer-mtime: files (links, FIFOs) older than the date are left out; directories
// stay, as tar keeps them, so that the tree's shape comes back.
static void drop_older(const TavixOptions &o, std::vector<InputItem> *items, size_t from) {
  items->erase(std::remove_if(items->begin() + ptrdiff_t(from), items->end(),
                              [&](const InputItem &item) {
                                if (item.is_dir) return false;
                                int64_t t = int64_t(item.st.st_mtime);
                                if (!o.newer_mtime_only) t = std::max(t, int64_t(item.st.st_ctime));
                                return t < o.newer;
                              }),
               items->end());
}

// -g: the entry that lists what was deleted since the snapshot, first in the archive. 0, or the
// exit status.
static int write_deleted_entry(const std::vector<std::string> &deleted, const TavixOptions &o,
                               ArchiveWriter *w) {
  std::string list;
  for (const std::string &name : deleted) list.append(name.c_str(), name.size() + 1);
  PackedEntry pe;
  pe.info.path = kDeletedEntry;
  pe.info.mode = 0644;
  pe.info.mtime = int64_t(std::time(nullptr));
  BlobResult r;
  if (!pack_in_memory(reinterpret_cast<const uint8_t *>(list.data()), list.size(), o, &t_encoder,
                      &pe.stored, &r)) {
    diag("cannot pack the list of deleted files\n");
    return EXIT_IO;
  }
  set_packed_fields(&pe.info, r);
  WriteResult wr = w->append(pe.info, pe.stored.data(), pe.stored.size());
  return wr.ok() ? EXIT_OK : write_failed(wr);
}

int create_archive(const TavixOptions &o) {
  Walk walk;
  ArchiveTarget target;
  if (int r = resolve_archive_target(o.archive, &target)) return r;
  struct stat ast;
  if (target.stream ? fstat(target.fd, &ast) == 0 : stat(o.archive.c_str(), &ast) == 0) {
    if (S_ISDIR(ast.st_mode)) {
      diag("%s is a directory\n", quote_name(o.archive).c_str());
      return EXIT_IO;
    }
    walk.archive_exists = true;
    walk.archive_dev = ast.st_dev;
    walk.archive_ino = ast.st_ino;
  }
  walk.failed.keep_entries = !o.snapshot.empty();  // -g's alone: none kept per failure else
  WalkStream stream(o, &walk);
  if (int r = stream.start()) return r;
  AppendSource old;  // -r: the archive whose entries come first
  // The checks of -r's archive, before the walk with -u (which drops what the archive has)
  // and after it otherwise.
  auto open_old = [&]() -> int {
    if (target.stream && o.recovery > 0) {
      diag("cannot add recovery data to %s: not a regular file\n", quote_name(o.archive).c_str());
      return EXIT_USAGE;
    }
    if (o.mode != 'a') return EXIT_OK;
    if (target.stream) {
      diag("cannot append to %s: not a regular file\n", quote_name(o.archive).c_str());
      return EXIT_USAGE;
    }
    return open_append_source(o, &old);
  };
  bool old_opened = o.update && o.mode == 'a';
  if (old_opened)
    if (int r = open_old()) return r;
  // The walk runs ahead of the packing by a bounded number of items: enough for a run of
  // small entries and for the attribute record of the run that starts at any item packed
  // from a batch. A test that changes the tree after the walk stops once it is done.
  const char *look_ahead_env = std::getenv("TAVIX_TEST_LOOK_AHEAD");
  size_t look_ahead = look_ahead_env ? std::max<size_t>(std::strtoul(look_ahead_env, nullptr, 10),
                                                        kAttrRunEntries + 1)
                                     : kWalkLookAhead;
  bool stop_after_walk = std::getenv("TAVIX_TEST_STOP_AFTER_WALK") != nullptr;
  if (stop_after_walk) look_ahead = SIZE_MAX;
  // -g needs the whole walk before it writes its first entry (the names deleted since the
  // snapshot): beyond one batch the walk goes to a spill file, and the packing reads it back.
  ItemSpill spill;
  bool spilled = false;
  auto walk_ended = [&] { return spilled ? spill.ended() : stream.ended(); };
  // Walks on until the batch holds `look_ahead` items that -u and --newer keep, or the walk
  // is over.
  auto fill_batch = [&] {
    while (spilled && walk.items.size() < look_ahead) {
      InputItem item;
      if (!spill.get(&item)) break;
      walk.items.push_back(std::move(item));
    }
    while (!spilled && !stream.ended() && walk.items.size() < look_ahead) {
      size_t from = walk.items.size();
      stream.fill(look_ahead);
      if (o.have_newer) drop_older(o, &walk.items, from);
      if (o.update && old_opened) drop_unchanged(old, &walk.items, from);
    }
  };
  fill_batch();
  if (stop_after_walk) raise(SIGSTOP);
  Snapshot snapshot;
  std::vector<std::string> deleted;
  if (!o.snapshot.empty()) {
    if (int r = snapshot.load(o.snapshot)) return r;
    if (stream.ended()) {
      deleted = snapshot.changes(&walk.items);
    } else {
      std::string tmpdir = temp_dir();
      if (!spill.open()) {
        diag("cannot create a temporary file in %s: %s\n", quote_name(tmpdir).c_str(),
             std::strerror(errno));
        return EXIT_IO;
      }
      for (;;) {
        snapshot.note(&walk.items);
        for (const InputItem &item : walk.items)
          if (!spill.put(item)) {
            diag("cannot write a temporary file in %s: %s\n", quote_name(tmpdir).c_str(),
                 std::strerror(errno ? errno : EIO));
            return EXIT_IO;
          }
        walk.items.clear();
        if (stream.ended()) break;
        fill_batch();
      }
      deleted = snapshot.deleted();
      if (!spill.rewind()) {
        diag("cannot write a temporary file in %s: %s\n", quote_name(tmpdir).c_str(),
             std::strerror(errno ? errno : EIO));
        return EXIT_IO;
      }
      spilled = true;
      fill_batch();
    }
    // What could not be read is neither deleted nor stored: its old state stays, so that the
    // next run tries it again.
    std::erase_if(deleted, [&](const std::string &name) {
      if (!walk.failed.covers(name)) return false;
      snapshot.forget(name);
      return true;
    });
    for (const std::string &name : walk.failed.entries) snapshot.forget(name);
  }

  if (!old_opened)
    if (int r = open_old()) return r;
  if (o.mode == 'a' && !target.stream) {
    if (o.update) {
      // Nothing changed: the archive is left as it is, not written again.
      if (walk.items.empty())
        return report_end(walk,
                          walk.skipped_special || (walk.failed.count > 0 && !o.ignore_failed_read)
                              ? EXIT_IO
                              : EXIT_OK);
      if (old.had_recovery && o.recovery <= 0 && !o.no_recovery && old.recovery_share <= 0)
        note_recovery_dropped(o);
    }
  }
  if (!target.stream) sweep_temps_of(target.path);
  ArchiveWriter w;
  // A stream gets the archive in order; a file (a link's target) a temporary file renamed over it.
  WriteResult opened = target.stream ? w.open_stream(target.fd, target.shown, old.archive_param)
                                     : w.open(target.path, old.archive_param);
  if (!opened.ok()) {
    diag("cannot create temp file %s: %s\n", quote_name(opened.detail).c_str(),
         std::strerror(opened.error));
    return EXIT_IO;
  }
  CleanupGuard cleanup_guard;
  if (!target.stream) cleanup_register(AT_FDCWD, w.temp_path().c_str());
  if (int r = copy_old_entries(old, &w)) return r;
  if (!o.snapshot.empty())
    if (int r = write_deleted_entry(deleted, o, &w)) return r;

  // The totals are known when the walk fits in one batch; beyond, the line shows no share.
  uint64_t total_bytes = 0;
  for (const InputItem &item : walk.items) total_bytes += item.size_hint;
  Progress progress("packing", walk_ended() ? walk.items.size() : 0, walk_ended() ? total_bytes : 0,
                    o.progress);
  uint64_t walked = 0;  // items of the batches before this one
  uint64_t bytes = 0;
  RecordWriter records;
  uint64_t added = 0;    // entries of this run's inputs written
  uint64_t changed = 0;  // of them, files that changed while they were read
  auto fail_item = [&](const InputItem &item) {
    walk.failed.add(item.fs_path, item.entry_path);
    if (!o.snapshot.empty()) snapshot.forget(item.entry_path);
  };
  auto warn_changed = [&](const std::string &warning) {
    progress.clear();
    diag("%s\n", warning.c_str());
    changed++;
  };
  // A batch of the walk at a time: its items up to `limit` are packed and written, the rest
  // go to the front of the next batch.
  for (;;) {
    // Every item before `limit` has the items its record may describe in the batch.
    size_t limit = walk_ended() ? walk.items.size()
                                : walk.items.size() - std::min(walk.items.size(), kAttrRunEntries);
    {
      std::vector<uint64_t> held;
      std::vector<Task> tasks = plan_tasks(walk.items, limit, o, &held);
      std::vector<std::unique_ptr<RawDecision>> decisions(tasks.size());  // at first slices
      std::vector<size_t> first_slice(tasks.size());
      for (size_t i = 0; i < tasks.size(); i++) {
        first_slice[i] = tasks[i].first ? i : first_slice[i - 1];
        if (tasks[i].slice && tasks[i].first) decisions[i] = std::make_unique<RawDecision>();
      }
      OpenInputs inputs;  // outlives the pipeline's workers
      // Even -j 1 packs on a thread of its own, so that reading, compression and parity overlap
      // the digest and the writing here. --memory bounds the threads and the tasks in flight
      // (claimed but unwritten tasks hold content and stored bytes; one may exceed the bound).
      PackingPlan plan = plan_packing(o.jobs, o.level, o.memory);
      OrderedPipeline<TaskResult> pipeline(
          std::move(held), plan.threads, plan.in_flight,
          [&](size_t i, TaskResult *out) {
            const Task &t = tasks[i];
            if (t.slice)
              pack_slice(walk.items[t.item], t, o, &inputs, decisions[first_slice[i]].get(), out);
            else
              pack_run(walk.items, t, o, out);
          },
          true);
      BigEntry big;
      for (size_t i = 0; i < tasks.size(); i++) {
        const Task &t = tasks[i];
        const InputItem &item = walk.items[t.item];
        std::unique_ptr<TaskResult> e = pipeline.next(i);
        if (!t.slice) {
          for (size_t k = 0; k < e->entries.size(); k++) {
            const PackedEntry &pe = e->entries[k];
            if (!pe.error.empty()) {
              progress.clear();
              diag("%s\n", pe.error.c_str());
              fail_item(walk.items[t.item + k]);
              continue;
            }
            if (int rs = records.before(t.item + k, walk.items, o, &w)) {
              progress.clear();
              return rs;
            }
            if (!pe.warning.empty()) warn_changed(pe.warning);
            WriteResult r = w.append(pe.info, pe.stored.data(), pe.stored.size());
            if (!r.ok()) {
              progress.clear();
              return write_failed(r);
            }
            added++;
            bytes += pe.info.original_size;
            if (o.verbose) {
              progress.clear();
              verbose_entry(pe.info.path, (pe.info.flags & ENTRY_FLAG_DIR) != 0, verbose_stream(o));
            }
            progress.update(walked + t.item + k + 1, bytes);
          }
          continue;
        }
        // The file's descriptor goes once its last slice is dealt with, whichever way.
        struct ReleaseAtLast {
          OpenInputs &inputs;
          size_t item;
          bool last;
          ~ReleaseAtLast() {
            if (last) inputs.release(item);
          }
        } release{inputs, t.item, t.last};
        if (t.first) big = BigEntry();
        if (big.dropped) continue;
        if (!e->error.empty()) {
          // Left out whole: the slices stored so far are taken back.
          progress.clear();
          diag("%s\n", e->error.c_str());
          fail_item(item);
          big.dropped = true;
          if (!t.first) {
            WriteResult r = w.drop_entry();
            if (!r.ok()) return write_failed(r);
          }
          continue;
        }
        if (t.first) {
          big.info = e->info;
          big.info.path = item.entry_path;
          if (int rs = records.before(t.item, walk.items, o, &w)) {
            progress.clear();
            return rs;
          }
          big.first = e->before;
          WriteResult r = w.begin_entry(item.entry_path);
          if (!r.ok()) {
            progress.clear();
            return write_failed(r);
          }
          big.blob = std::make_unique<BlobWriter>(
              e->packed.raw ? blob_params_for_level(0)
                            : entry_blob_params(o.level, item.size_hint, o.member_size),
              ecc_policy(o), writer_sink(&w, &big.sink_result));
        }
        if (!(e->before == big.first) || !(e->after == big.first)) big.changed = true;
        big.last_size = e->after.size;
        int rc = 0;
        // After a short slice the file's later bytes, if any came back, are not stored: what the
        // entry holds stays one run of the file from its start.
        bool take = !big.cut && !e->content.empty();
        if (big.cut && !e->content.empty()) big.changed = true;
        if (take)
          rc = write_entry_slice(big.blob.get(), o.level, ecc_policy(o), e->content.data(),
                                 e->content.size(), e->packed);
        if (e->content.size() < t.len) big.cut = true;
        if (take) {
          big.content_read += e->content.size();
          bytes += e->content.size();
        }
        progress.update(walked + t.item, bytes);
        BlobResult result;
        if (rc == 0 && t.last) rc = big.blob->finish(&result);
        if (rc == 1) {
          int status = store_raw(item, t.item, o, &inputs, &w, &big, &result);
          if (status == kEntryFailed) {
            fail_item(item);
            big.dropped = true;
            WriteResult r = w.drop_entry();
            if (!r.ok()) return write_failed(r);
            continue;
          }
          if (status != EXIT_OK) {
            progress.clear();
            return status;
          }
          rc = 0;
        }
        if (rc != 0) {
          progress.clear();
          if (!big.sink_result.ok()) return write_failed(big.sink_result);
          diag("cannot pack %s\n", quote_name(item.fs_path).c_str());
          return EXIT_IO;
        }
        if (!t.last) continue;
        set_packed_fields(&big.info, result);
        WriteResult r = w.end_entry(big.info);
        if (!r.ok()) {
          progress.clear();
          return write_failed(r);
        }
        big.blob.reset();
        added++;
        std::string warning =
            change_warning(item, item.size_hint, big.changed, big.last_size, big.content_read);
        if (!warning.empty()) warn_changed(warning);
        if (o.verbose) {
          progress.clear();
          verbose_entry(big.info.path, false, verbose_stream(o));
        }
        progress.update(walked + t.item + 1, bytes);
      }
    }
    walk.items.erase(walk.items.begin(), walk.items.begin() + ptrdiff_t(limit));
    records.shift(limit);
    walked += limit;
    if (walk_ended() && walk.items.empty()) break;
    fill_batch();
    if (spill.error()) {
      progress.clear();
      diag("cannot read back a temporary file: %s\n", std::strerror(spill.error()));
      return EXIT_IO;
    }
  }
  progress.clear();
  if (added == 0 && walk.failed.count > 0 && !target.stream) {
    // Nothing of this run's inputs: an archive that exists stays as it is.
    walk.failed.report();
    diag("nothing could be archived; %s was not %s\n", quote_name(o.archive).c_str(),
         old.file || walk.archive_exists ? "changed" : "written");
    return EXIT_IO;
  }
  // tar's statuses: 1 when a file changed while it was read, 2 when one could not be read.
  int status = changed ? EXIT_CHANGED : EXIT_OK;
  if (walk.failed.count > 0 && !o.ignore_failed_read) status = EXIT_IO;
  if (walk.skipped_special) status = EXIT_IO;

  mode_t mask = umask(0);
  umask(mask);
  // Attributes that could not be read or kept: the archive is written, the status says so.
  int late_status = std::max(walk.attrs_unread ? EXIT_IO : EXIT_OK, records.status());
  // -r keeps the share of recovery data the archive had.
  double share = o.recovery > 0 ? o.recovery : old.recovery_share;
  w.set_keep_index(share > 0);  // recovery data is made over the entries the check lists
  WriteResult done = w.finish(old.file ? old.mode : 0666 & ~mask);
  uint64_t old_bytes = 0;  // -r, -u: the entries copied over
  for (const AppendSource::Run &run : old.runs) old_bytes += run.bytes;
  auto summary = [&] { progress.summary(walked, bytes, w.size() - old_bytes); };
  if (!done.ok()) {
    if (done.status == WriteStatus::CheckFailed || done.status == WriteStatus::CountMismatch) {
      diag("the new archive did not pass its check; %s was not written\n",
           quote_name(o.archive).c_str());
      return EXIT_IO;
    }
    return write_failed(done);
  }
  if (share > 0) {
    if (int r = install_with_recovery(&w, old.archive_param, old.file ? old.mode : 0666 & ~mask,
                                      share, o.progress, o.jobs))
      return r;
    if (!o.snapshot.empty())
      if (int r = snapshot.save(o.snapshot)) return r;
    summary();
    return report_end(walk, std::max(status, late_status));
  }
  std::string temp = w.temp_path();
  WriteResult put = w.install();
  if (put.status == WriteStatus::RenameFailed) {
    diag("cannot rename %s to %s: %s\n", quote_name(temp).c_str(), quote_name(o.archive).c_str(),
         std::strerror(put.error));
    return EXIT_IO;
  }
  if (!put.ok()) {
    diag("cannot sync directory %s: %s\n", quote_name(put.detail).c_str(),
         std::strerror(put.error));
    return EXIT_IO;
  }
  if (!o.snapshot.empty())
    if (int r = snapshot.save(o.snapshot)) return r;
  summary();
  return report_end(walk, std::max(status, late_status));
}
