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
#include "codec/entry_packer.h"
#include "codec/packing_budget.h"
#include "codec/record_pack.h"
#include "common/display.h"
#include "common/fd.h"
#include "common/io.h"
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

// Items the walk runs ahead of the packing: a batch packed at a time. Each batch drains the
// packing threads once, so fewer, larger batches keep them busier (16,384 items: about 27 MiB
// at the most for tiny files, against 18 MiB for 4,096, and -c -j 8 of 100,000 of them ~6%
// faster).
constexpr size_t kWalkLookAhead = 16384;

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

ContentState state_of(const struct stat &st) {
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

EccPolicy ecc_policy(const TavixOptions &o) { return ecc_policy_for_level(o.ecc_level, o.code); }

// Packs content held in memory into `stored`, storing it raw when lzip does not shrink it.
bool pack_in_memory(const uint8_t *content, uint64_t len, const TavixOptions &o,
                    LzMemberEncoder *encoder, std::vector<uint8_t> *stored, BlobResult *result) {
  return pack_whole(content, len, o.level, ecc_policy(o), encoder, stored, result, o.member_size);
}

// What the consumer thread packs itself (attribute records, the list of deleted files): its
// encoder stays from one to the next.
thread_local LzMemberEncoder t_encoder;

// A regular file's input (not a hard link's later name nor a device): its content is read.
bool has_file_content(const InputItem &item) {
  return !item.is_dir && item.kind != EntryKind::kSymlink && item.kind != EntryKind::kFifo &&
         item.attrs.hard_link.empty() && !item.device();
}

// An input's content as the packer reads it: a regular file through the walk's descriptor,
// opened by the first slice that runs and closed once its entry is done, so that every slice
// (and a second reading of its content) reads the same file even when its name is removed or
// reused; a whole small file opened, read and closed at once; a link's target; or nothing.
class InputContent : public EntryContent {
 public:
  explicit InputContent(const InputItem &item) : item_(item) {}

  bool read(uint64_t offset, uint64_t len, std::vector<uint8_t> *out, ContentRead *how,
            std::string *error) override {
    if (!has_file_content(item_)) {
      // A link's content is its target, a FIFO's nothing; a hard link's later name and a
      // device have none: the record says what they are.
      if (!item_.attrs.hard_link.empty() || item_.device())
        out->clear();
      else
        out->assign(item_.link_target.begin(), item_.link_target.end());
      return true;
    }
    return len == kWholeContent ? read_file(out, how, error)
                                : read_slice(offset, len, out, how, error);
  }
  bool read_head(uint64_t len, std::vector<uint8_t> *out) override {
    int fd = descriptor();
    return fd >= 0 && read_at(fd, 0, len, out);
  }
  ContentState state() override {
    int fd = descriptor();
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) return ContentState();
    return state_of(st);
  }

 private:
  bool read_failed(int e, std::string *error) const {
    *error = "cannot read " + quote_name(item_.fs_path) + ": " + std::strerror(e ? e : EIO);
    return false;
  }
  // A small file, whole.
  bool read_file(std::vector<uint8_t> *out, ContentRead *how, std::string *error) const {
    struct stat st, after;
    UniqueFd fd(open_walked(item_, &st));
    if (!fd) {
      *error = open_error(item_, errno);
      return false;
    }
    bool ok = item_.attrs.sparse ? read_content_at(fd.get(), item_, 0, item_.size_hint, out)
                                 : read_whole(fd.get(), uint64_t(st.st_size), out);
    if (ok) stop_after_read_for_tests(item_);
    ok = ok && fstat(fd.get(), &after) == 0;
    if (!ok) return read_failed(errno, error);
    stamp(st, how);
    how->after = state_of(after);
    return true;
  }
  // A slice of a large file.
  bool read_slice(uint64_t offset, uint64_t len, std::vector<uint8_t> *out, ContentRead *how,
                  std::string *error) {
    int fd = descriptor();
    if (fd < 0) {
      *error = open_error(item_, errno);
      return false;
    }
    struct stat st, after;
    bool ok = fstat(fd, &st) == 0 && read_content_at(fd, item_, offset, len, out);
    if (ok) stop_after_read_for_tests(item_);
    ok = ok && fstat(fd, &after) == 0;
    if (!ok) return read_failed(errno, error);
    stamp(st, how);
    how->after = state_of(after);
    return true;
  }
  static void stamp(const struct stat &st, ContentRead *how) {
    how->before = state_of(st);
    how->stamped = true;
    how->mode = uint32_t(st.st_mode & 07777);
  }
  // The walked file's descriptor, opened on first use; -1 with errno set.
  int descriptor() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) {
      fd_.reset(open_walked(item_));
      open_errno_ = errno;
      opened_ = true;
    }
    if (!fd_) errno = open_errno_;
    return fd_.get();
  }

  const InputItem &item_;
  std::mutex mutex_;
  bool opened_ = false;
  UniqueFd fd_;
  int open_errno_ = 0;
};

int write_failed(const WriteResult &r) {
  diag("cannot write %s: %s\n", quote_name(r.detail).c_str(),
       std::strerror(r.error ? r.error : EIO));
  return EXIT_IO;
}

// Forgets the signal-time removal on every way out; the writer removes its own file.
struct CleanupGuard {
  ~CleanupGuard() { cleanup_clear(); }
};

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

// What the packer tells of each input, printed here in input order, with what the run's status
// and summary count.
class CreateEvents : public PackEvents {
 public:
  CreateEvents(const TavixOptions &o, Walk &walk, Snapshot *snapshot, Progress &progress,
               RecordWriter &records)
      : o_(o), walk_(walk), snapshot_(snapshot), progress_(progress), records_(records) {}

  int before_entry(const PackEntry &e, ArchiveWriter *w) override {
    int status = records_.before(size_t(e.id), walk_.items, o_, w);
    if (status) progress_.clear();
    return status;
  }
  int entry_failed(const PackEntry &e, const EntryFailure &f) override {
    const InputItem &item = walk_.items[e.id];
    progress_.clear();
    if (f.kind == EntryFailure::Kind::kRead)
      diag("%s\n", f.message.c_str());
    else if (f.kind == EntryFailure::Kind::kShrank)
      diag("cannot read %s: file shrank as we read it\n", quote_name(item.fs_path).c_str());
    else
      diag("cannot pack %s\n", quote_name(item.fs_path).c_str());
    walk_.failed.add(item.fs_path, item.entry_path);
    if (snapshot_) snapshot_->forget(item.entry_path);
    return EXIT_OK;  // left out; the rest goes on
  }
  void entry_written(const PackEntry &e, const EntryWritten &w) override {
    const InputItem &item = walk_.items[e.id];
    added++;
    if (w.whole) bytes += w.info.original_size;
    if (has_file_content(item)) {
      std::string warning = change_warning(item, w.whole ? uint64_t(w.first.size) : item.size_hint,
                                           w.changed, w.last_size, w.content_read);
      if (!warning.empty()) {
        progress_.clear();
        diag("%s\n", warning.c_str());
        changed++;
      }
    }
    if (o_.verbose) {
      progress_.clear();
      verbose_entry(w.info.path, (w.info.flags & ENTRY_FLAG_DIR) != 0, verbose_stream(o_));
    }
    progress_.update(walked + e.id + 1, bytes);
  }
  void slice_written(const PackEntry &e, uint64_t n, bool) override {
    bytes += n;
    progress_.update(walked + e.id, bytes);
  }

  uint64_t walked = 0;   // items of the batches before the one being packed
  uint64_t bytes = 0;    // content bytes of this run's inputs written
  uint64_t added = 0;    // entries of this run's inputs written
  uint64_t changed = 0;  // of them, files that changed while they were read

 private:
  const TavixOptions &o_;
  Walk &walk_;
  Snapshot *snapshot_;  // -g: what is stored or failed
  Progress &progress_;
  RecordWriter &records_;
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
  EntryInfo info;
  std::vector<uint8_t> stored;
  info.path = kDeletedEntry;
  info.mode = 0644;
  info.mtime = int64_t(std::time(nullptr));
  BlobResult r;
  if (!pack_in_memory(reinterpret_cast<const uint8_t *>(list.data()), list.size(), o, &t_encoder,
                      &stored, &r)) {
    diag("cannot pack the list of deleted files\n");
    return EXIT_IO;
  }
  set_packed_fields(&info, r);
  WriteResult wr = w->append(info, stored.data(), stored.size());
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
  Snapshot snapshot;
  auto walk_ended = [&] { return spilled ? spill.ended() : stream.ended(); };
  // Walks on until the batch holds `look_ahead` items that -u and --newer keep, or the walk
  // is over.
  auto fill_batch = [&] {
    while (spilled && walk.items.size() < look_ahead) {
      InputItem item;
      if (!spill.get(&item)) break;
      if (snapshot.unchanged()) continue;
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
  std::vector<std::string> deleted;
  if (!o.snapshot.empty()) {
    if (int r = snapshot.load(o.snapshot)) return r;
    if (stream.ended()) {
      deleted = snapshot.changes(&walk.items);
      if (int r = snapshot.status()) return r;
    } else {
      std::string tmpdir = temp_dir();
      if (!spill.open()) {
        diag("cannot create a temporary file in %s: %s\n", quote_name(tmpdir).c_str(),
             std::strerror(errno));
        return EXIT_IO;
      }
      for (;;) {
        snapshot.note(walk.items);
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
      if (int r = snapshot.status()) return r;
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
  RecordWriter records;
  CreateEvents events(o, walk, o.snapshot.empty() ? nullptr : &snapshot, progress, records);
  PackSetting setting{o.level, ecc_policy(o), o.member_size};
  // A batch of the walk at a time: its items up to `limit` are packed and written, the rest
  // go to the front of the next batch.
  for (;;) {
    // Every item before `limit` has the items its record may describe in the batch.
    size_t limit = walk_ended() ? walk.items.size()
                                : walk.items.size() - std::min(walk.items.size(), kAttrRunEntries);
    events.walked = walked;
    size_t next = 0;
    PackSource source = [&](PackEntry *e) {
      if (next == limit) return false;
      const InputItem &item = walk.items[next];
      e->id = next++;
      e->info.path = item.entry_path;
      e->info.mode = uint32_t(item.st.st_mode & 07777);
      e->info.mtime = int64_t(item.st.st_mtime);
      if (item.is_dir) {
        e->kind = PackEntry::Kind::kDir;
        return true;
      }
      e->size = item.size_hint;
      e->setting = setting;
      e->content = std::make_shared<InputContent>(item);
      if (!has_file_content(item)) {
        // The type bits say what the content is (a link's target, a FIFO's nothing).
        e->info.mode = entry_mode_word(item.kind, e->info.mode);
        if (item.device()) e->info.mode |= uint32_t(item.st.st_mode & S_IFMT);
      }
      return true;
    };
    // --memory bounds the threads and the tasks in flight.
    PackOutcome packed = pack_entries(source, &w, &events, {o.jobs, o.level, o.memory});
    if (!packed.ok()) {
      progress.clear();
      if (packed.status == PackOutcome::Status::kStopped) return packed.stopped;
      if (packed.status == PackOutcome::Status::kWriteFailed) return write_failed(packed.write);
      diag("cannot pack %s\n", quote_name(walk.items[packed.id].fs_path).c_str());
      return EXIT_IO;
    }
    walk.items.erase(walk.items.begin(), walk.items.begin() + ptrdiff_t(limit));
    records.shift(limit);
    walked += limit;
    if (walk_ended() && walk.items.empty()) break;
    fill_batch();
    if (int r = snapshot.status()) {
      progress.clear();
      return r;
    }
    if (spill.error()) {
      progress.clear();
      diag("cannot read back a temporary file: %s\n", std::strerror(spill.error()));
      return EXIT_IO;
    }
  }
  progress.clear();
  if (events.added == 0 && walk.failed.count > 0 && !target.stream) {
    // Nothing of this run's inputs: an archive that exists stays as it is.
    walk.failed.report();
    diag("nothing could be archived; %s was not %s\n", quote_name(o.archive).c_str(),
         old.file || walk.archive_exists ? "changed" : "written");
    return EXIT_IO;
  }
  // tar's statuses: 1 when a file changed while it was read, 2 when one could not be read.
  int status = events.changed ? EXIT_CHANGED : EXIT_OK;
  if (walk.failed.count > 0 && !o.ignore_failed_read) status = EXIT_IO;
  if (walk.skipped_special) status = EXIT_IO;

  mode_t mask = umask(0);
  umask(mask);
  // Attributes that could not be read or kept: the archive is written, the status says so.
  int late_status = std::max(walk.attrs_unread ? EXIT_IO : EXIT_OK, records.status());
  // -r keeps the share of recovery data the archive had.
  double share = o.recovery > 0 ? o.recovery : old.recovery_share;
  w.set_keep_index(false);  // the check counts the entries; recovery data takes them as one run
  WriteResult done = w.finish(old.file ? old.mode : 0666 & ~mask);
  uint64_t old_bytes = 0;  // -r, -u: the entries copied over
  for (const AppendSource::Run &run : old.runs) old_bytes += run.bytes;
  auto summary = [&] { progress.summary(walked, events.bytes, w.size() - old_bytes); };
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
