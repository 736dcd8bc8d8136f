// tavix -r and --delete over the archive writer: a temporary file beside the archive, renamed
// over it once it is complete and checked, so an interrupted run leaves the old archive or the
// new one.
#include "tools/tavix/update.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "archive/attributes.h"
#include "archive/entry_kind.h"
#include "archive/entry_reader.h"
#include "archive/scan.h"
#include "archive/select.h"
#include "common/display.h"
#include "tools/tavix/archive_name.h"
#include "tools/tavix/listing.h"
#include "tools/tavix/records.h"
#include "tools/tavix/recovery.h"
#include "tools/tavix/walk.h"
#include "tools/tavix/write_report.h"

namespace {

// The strict scan of the archive open in `f`, each entry to `visit`; 0, or the exit status after
// a diagnostic.
int scan_for_update(const TavixOptions &o, FILE *f, ScanResult *scan, const ScanVisitor &visit) {
  *scan = scan_archive_stream(f, visit);
  if (scan->ok()) return 0;
  std::string message = scan_report(o.archive, *scan);
  if (!message.empty()) diag("%s", message.c_str());
  bool damage = scan->status == ScanStatus::CorruptHeader ||
                scan->status == ScanStatus::Truncated || scan->status == ScanStatus::TrailingBytes;
  if (damage)
    diag("%s: not changed: the archive is damaged (tavix --repair writes what can be saved)\n",
         quote_name(o.archive).c_str());
  return damage ? EXIT_DAMAGED : EXIT_IO;
}

uint64_t span_of(const EntryInfo &info) {
  return info.stored_size + info.path.size() + ENTRY_HEADER_SIZE;
}

// The recovery entries of a scan, for recovery_share_of: they alone, not every entry.
void note_recovery_entry(const EntryInfo &info, int64_t at, EntryIndex *recovery) {
  EntryIndexItem item;
  item.header_offset = at;
  item.span = span_of(info);
  item.path = info.path;
  recovery->items.push_back(std::move(item));
}

// The entries of an archive the strict scan passed, read again one header at a time through
// its stream, with a look-ahead of as many as the caller peeks at: what a rewrite holds does
// not grow with the archive.
class EntryCursor {
 public:
  struct Entry {
    int64_t offset;
    uint64_t span;
    std::string path;
    bool is_dir;
  };
  EntryCursor(FILE *f, int64_t end) : f_(f), next_(ARCHIVE_HEADER_SIZE), end_(end) {
    if (fseeko(f_, ARCHIVE_HEADER_SIZE, SEEK_SET) != 0) error_ = errno ? errno : EIO;
  }
  // The k-th entry from here; null after the last one or when a header cannot be read (error()).
  const Entry *peek(size_t k) {
    while (ahead_.size() <= k && error_ == 0) {
      if (next_ >= end_) return nullptr;
      EntryInfo info;
      if (read_entry_header(f_, &info) != 0 || !skip(info.stored_size)) {
        error_ = errno ? errno : EIO;
        return nullptr;
      }
      ahead_.push_back(
          {next_, span_of(info), std::move(info.path), (info.flags & ENTRY_FLAG_DIR) != 0});
      next_ += int64_t(ahead_.back().span);
    }
    return k < ahead_.size() ? &ahead_[k] : nullptr;
  }
  void pop() { ahead_.pop_front(); }
  int error() const { return error_; }

 private:
  // Small blobs are read past through the stream's buffer: a seek costs a system call.
  bool skip(uint64_t n) {
    if (n > sizeof scratch_) return fseeko(f_, off_t(n), SEEK_CUR) == 0;
    return std::fread(scratch_, 1, size_t(n), f_) == n;
  }
  FILE *f_;
  int64_t next_, end_;
  int error_ = 0;
  std::deque<Entry> ahead_;
  char scratch_[16384];
};

int open_checked(const TavixOptions &o, FilePtr *file, struct stat *st) {
  file->reset(std::fopen(o.archive.c_str(), "rb"));
  if (!*file || fstat(fileno(file->get()), st) != 0) {
    diag("cannot open %s: %s\n", quote_name(o.archive).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  if (!S_ISREG(st->st_mode)) {
    diag("%s is not a regular file\n", quote_name(o.archive).c_str());
    return EXIT_IO;
  }
  return 0;
}

}  // namespace

// Recovery data covers the archive it was made for: -r and --delete write it again over the
// changed archive at the share it had; when its index cannot be read it is left out and the
// user told.
void note_recovery_dropped(const TavixOptions &o) {
  diag(
      "%s: its recovery data does not cover the changed archive and is left out; tavix "
      "--add-recovery PERCENT %s writes it again\n",
      quote_name(o.archive).c_str(), quote_name(o.archive).c_str());
}

namespace {

uint64_t path_hash(const std::string &path) { return std::hash<std::string>()(path); }

}  // namespace

void LastCopies::add(const std::string &path, int64_t header_offset) {
  slots_.emplace_back(path_hash(path), header_offset);
}

void LastCopies::seal() {
  std::sort(slots_.begin(), slots_.end());
  slots_.shrink_to_fit();
}

bool LastCopies::find(int fd, const std::string &path, EntryInfo *info) const {
  uint64_t h = path_hash(path);
  auto from = std::lower_bound(slots_.begin(), slots_.end(), std::make_pair(h, INT64_MIN));
  auto to = std::upper_bound(from, slots_.end(), std::make_pair(h, INT64_MAX));
  // The latest copy first: the first whose path is this one is the last copy.
  for (auto it = to; it != from;) {
    --it;
    if (read_entry_at(fd, it->second, info).ok() && info->path == path) return true;
  }
  return false;
}

void drop_unchanged(const AppendSource &src, std::vector<InputItem> *items, size_t from) {
  size_t kept = from;
  for (size_t i = from; i < items->size(); i++) {
    const InputItem &item = (*items)[i];
    EntryInfo c;
    bool same = false;
    if (src.file && src.last.find(fileno(src.file.get()), item.entry_path, &c)) {
      EntryKind kind = item.is_dir ? EntryKind::kDirectory : item.kind;
      same = entry_mode_word(entry_kind(c), c.mode & 07777) ==
                 entry_mode_word(kind, uint32_t(item.st.st_mode & 07777)) &&
             c.mtime == int64_t(item.st.st_mtime) &&
             (item.is_dir || c.original_size == item.size_hint);
    }
    if (same) continue;
    if (kept != i) (*items)[kept] = std::move((*items)[i]);
    kept++;
  }
  items->resize(kept);
}

int open_append_source(const TavixOptions &o, AppendSource *src) {
  struct stat st;
  if (stat(o.archive.c_str(), &st) != 0 && errno == ENOENT) return 0;  // created as by -c
  if (int r = open_checked(o, &src->file, &st)) return r;
  EntryIndex recovery;
  ScanResult scan;
  // The kept entries go straight into runs; no list of them is made.
  auto visit = [&](const EntryInfo &info, int64_t at) {
    src->entries++;
    if (o.update) src->last.add(info.path, at);
    if (is_recovery_entry(info.path)) {
      src->had_recovery = true;
      note_recovery_entry(info, at, &recovery);
      return;
    }
    AppendSource::Run *last = src->runs.empty() ? nullptr : &src->runs.back();
    if (last && last->offset + int64_t(last->bytes) == at) {
      last->bytes += span_of(info);
      last->entries++;
    } else {
      src->runs.push_back({at, span_of(info), 1});
    }
  };
  if (int r = scan_for_update(o, src->file.get(), &scan, visit)) return r;
  src->last.seal();
  src->archive_param = scan.archive_param;
  src->entries_end = scan.marker_offset;
  src->mode = st.st_mode & 07777;
  if (src->had_recovery && o.recovery <= 0 && !o.no_recovery) {
    src->recovery_share = recovery_share_of(fileno(src->file.get()), recovery);
    // -u tells once it knows that it changes the archive.
    if (src->recovery_share <= 0 && !o.update) note_recovery_dropped(o);
  }
  return 0;
}

int copy_old_entries(const AppendSource &src, ArchiveWriter *w) {
  if (!src.file || src.entries == 0) return 0;
  WriteResult r;
  for (const AppendSource::Run &run : src.runs) {
    r = w->copy_entries(fileno(src.file.get()), run.offset, run.bytes, run.entries);
    if (!r.ok()) break;
  }
  if (!r.ok()) {
    diag("cannot copy the entries of %s: %s\n", w->target().c_str(),
         std::strerror(r.error ? r.error : EIO));
    return EXIT_IO;
  }
  return 0;
}

int delete_entries(const TavixOptions &o) {
  FilePtr file;
  struct stat st;
  if (int r = open_checked(o, &file, &st)) return r;

  std::vector<bool> matched(o.operands.size(), false);
  auto doomed = [&](const std::string &path) {
    bool any = false;
    for (size_t i = 0; i < o.operands.size(); i++) {
      const char *s = o.operands[i].c_str();
      if (o.wildcards ? wildcard_selector_matches(s, path.c_str())
                      : selector_matches(s, path.c_str()))
        any = matched[i] = true;
    }
    return any;
  };
  // What goes is decided again as the entries are copied: the scan keeps no list of them.
  auto gone = [&](const std::string &path) { return doomed(path) || is_recovery_entry(path); };
  uint64_t removed = 0;
  bool had_recovery = false;
  EntryIndex recovery;
  ScanResult scan;
  auto visit = [&](const EntryInfo &info, int64_t at) {
    if (doomed(info.path)) removed++;
    if (is_recovery_entry(info.path)) {
      had_recovery = true;
      note_recovery_entry(info, at, &recovery);
    }
  };
  if (int r = scan_for_update(o, file.get(), &scan, visit)) return r;
  int status = EXIT_OK;
  bool hint = false;
  for (size_t i = 0; i < o.operands.size(); i++) {
    if (matched[i]) continue;
    diag("%s: not found in archive\n", quote_name(o.operands[i]).c_str());
    status = EXIT_IO;
    hint |= !o.wildcards && o.operands[i].find_first_of("*?[") != std::string::npos;
  }
  if (hint) diag("selectors are names, not patterns: --wildcards reads them as patterns\n");
  if (removed == 0) return status;  // nothing to do: the archive is left as it was
  int fd = fileno(file.get());
  auto unreadable = [&](int e) {
    diag("cannot read %s: %s\n", quote_name(o.archive).c_str(), std::strerror(e));
    return EXIT_IO;
  };
  double share = had_recovery && !o.no_recovery ? recovery_share_of(fd, recovery) : 0;
  if (had_recovery && !o.no_recovery && share <= 0) note_recovery_dropped(o);
  if (share > 0) {
    std::vector<std::pair<int64_t, uint64_t>> kept;
    EntryCursor entries(file.get(), scan.marker_offset);
    for (const EntryCursor::Entry *e; (e = entries.peek(0)); entries.pop()) {
      if (!gone(e->path))
        kept.emplace_back(e->offset, e->span);
      else if (o.verbose && !is_recovery_entry(e->path))
        verbose_entry(e->path, e->is_dir, stdout);
    }
    if (entries.error()) return unreadable(entries.error());
    int r = write_with_recovery(o.archive, fd, kept, scan.archive_param, st.st_mode & 07777, share,
                                nullptr, o.progress, o.jobs);
    return r ? r : status;
  }

  std::string target;
  if (int rc = regular_target(o.archive, &target)) return rc;
  sweep_temps_of(target);
  ArchiveWriter w;
  w.set_keep_index(false);
  WriteResult r = w.open(target, scan.archive_param);
  // Runs of kept entries go over in one copy each; the run in front of the first deleted entry
  // sits where it was, so its blocks can be cloned. An attribute record loses the items of the
  // entries deleted after it (their names and attributes go with them).
  EntryCursor entries(file.get(), scan.marker_offset);
  int64_t copy_at = 0;  // the kept entries not copied yet: from here, so many bytes and entries
  uint64_t copy_bytes = 0, copy_count = 0;
  auto flush = [&] {
    if (copy_count > 0 && r.ok()) r = w.copy_entries(fd, copy_at, copy_bytes, copy_count);
    copy_bytes = copy_count = 0;
  };
  for (const EntryCursor::Entry *e; r.ok() && (e = entries.peek(0)); entries.pop()) {
    bool drop = gone(e->path);
    if (!drop && is_attribute_entry(e->path)) {
      // The entries up to the next record, as far as the record may describe them (a record
      // describes at most kAttrRunEntries entries, in their order).
      std::vector<std::string> run;
      std::vector<bool> run_gone;
      bool any = false;
      for (size_t k = 1; k <= 4 * kAttrRunEntries; k++) {
        const EntryCursor::Entry *n = entries.peek(k);
        if (!n || is_attribute_entry(n->path)) break;
        run.push_back(n->path);
        run_gone.push_back(gone(n->path));
        any = any || run_gone.back();
      }
      if (entries.error()) break;
      e = entries.peek(0);  // the look-ahead may have moved the entries it holds
      EntryInfo old, info;
      std::vector<uint8_t> stored;
      int pr = 1;
      if (any && read_entry_at(fd, e->offset, &old).ok())
        pr = prune_record(fd, uint64_t(stored_offset(e->offset, old)), old, run, run_gone, &info,
                          &stored);
      if (pr < 0) {
        diag("cannot pack the attribute record %s\n", e->path.c_str());
        return EXIT_IO;
      }
      if (pr != 1) {
        flush();
        if (pr == 0 && r.ok()) r = w.append(info, stored.data(), stored.size());
        continue;
      }
    }
    if (drop) {
      flush();
      if (o.verbose && !is_recovery_entry(e->path)) verbose_entry(e->path, e->is_dir, stdout);
      continue;
    }
    if (copy_count > 0 && copy_at + int64_t(copy_bytes) != e->offset) flush();
    if (copy_count == 0) copy_at = e->offset;
    copy_bytes += e->span;
    copy_count++;
  }
  flush();
  if (entries.error()) return unreadable(entries.error());
  if (r.ok()) r = w.commit(st.st_mode & 07777);
  if (!r.ok()) {
    report_write_failure(
        w, r, o.archive,
        "the new archive did not pass its check; " + quote_name(o.archive) + " was not changed");
    return EXIT_IO;
  }
  return status;
}
