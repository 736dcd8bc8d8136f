// tavix -r and --delete over the archive writer: a temporary file beside the archive, renamed
// over it once it is complete and checked, so an interrupted run leaves the old archive or the
// new one.
#include "tools/tavix/update.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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

// The strict scan of the archive open in `f`; 0, or the exit status after a diagnostic. With
// `last`, the last copy of every path is noted there.
int scan_for_update(const TavixOptions &o, FILE *f, EntryIndex *index, ScanResult *scan,
                    std::unordered_map<std::string, AppendSource::LastCopy> *last = nullptr) {
  if (last) {
    *scan = scan_archive_stream(f, [&](const EntryInfo &info, int64_t at) {
      EntryIndexItem item;
      item.header_offset = at;
      item.span = info.stored_size + info.path.size() + ENTRY_HEADER_SIZE;
      item.is_dir = (info.flags & ENTRY_FLAG_DIR) ? 1 : 0;
      item.path = info.path;
      index->items.push_back(std::move(item));
      uint32_t mode = entry_mode_word(entry_kind(info), info.mode & 07777);
      (*last)[info.path] = AppendSource::LastCopy{info.mtime, info.original_size, mode};
    });
    if (!scan->ok()) index->items.clear();
  } else {
    *scan = scan_archive_stream(f, index);
  }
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

void drop_unchanged(const AppendSource &src, std::vector<InputItem> *items) {
  size_t kept = 0;
  for (size_t i = 0; i < items->size(); i++) {
    const InputItem &item = (*items)[i];
    auto it = src.last.find(item.entry_path);
    bool same = false;
    if (it != src.last.end()) {
      const AppendSource::LastCopy &c = it->second;
      EntryKind kind = item.is_dir ? EntryKind::kDirectory : item.kind;
      same = c.mode == entry_mode_word(kind, uint32_t(item.st.st_mode & 07777)) &&
             c.mtime == int64_t(item.st.st_mtime) && (item.is_dir || c.size == item.size_hint);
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
  EntryIndex index;
  ScanResult scan;
  if (int r = scan_for_update(o, src->file.get(), &index, &scan, o.update ? &src->last : nullptr))
    return r;
  src->archive_param = scan.archive_param;
  src->entries_end = scan.marker_offset;
  src->entries = index.count();
  src->mode = st.st_mode & 07777;
  for (const EntryIndexItem &item : index.items) {
    if (is_recovery_entry(item.path)) {
      src->had_recovery = true;
      continue;
    }
    AppendSource::Run *last = src->runs.empty() ? nullptr : &src->runs.back();
    if (last && last->offset + int64_t(last->bytes) == item.header_offset) {
      last->bytes += item.span;
      last->entries++;
    } else {
      src->runs.push_back({item.header_offset, item.span, 1});
    }
  }
  if (src->had_recovery && o.recovery <= 0 && !o.no_recovery) {
    src->recovery_share = recovery_share_of(fileno(src->file.get()), index);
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
  EntryIndex index;
  ScanResult scan;
  if (int r = scan_for_update(o, file.get(), &index, &scan)) return r;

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
  std::vector<bool> gone(index.items.size());
  uint64_t removed = 0;
  bool had_recovery = false;
  for (size_t i = 0; i < index.items.size(); i++) {
    if ((gone[i] = doomed(index.items[i].path))) removed++;
    if (is_recovery_entry(index.items[i].path)) had_recovery = gone[i] = true;
  }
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
  double share = had_recovery && !o.no_recovery ? recovery_share_of(fileno(file.get()), index) : 0;
  if (had_recovery && !o.no_recovery && share <= 0) note_recovery_dropped(o);
  if (share > 0) {
    std::vector<std::pair<int64_t, uint64_t>> kept;
    for (size_t i = 0; i < index.items.size(); i++) {
      if (!gone[i])
        kept.emplace_back(index.items[i].header_offset, index.items[i].span);
      else if (o.verbose && !is_recovery_entry(index.items[i].path))
        verbose_entry(index.items[i].path, index.items[i].is_dir, stdout);
    }
    int r = write_with_recovery(o.archive, fileno(file.get()), kept, scan.archive_param,
                                st.st_mode & 07777, share, nullptr, o.progress, o.jobs);
    return r ? r : status;
  }

  std::string target;
  if (int rc = regular_target(o.archive, &target)) return rc;
  sweep_temps_of(target);
  ArchiveWriter w;
  WriteResult r = w.open(target, scan.archive_param);
  // Runs of kept entries go over in one copy each; the run in front of the first deleted entry
  // sits where it was, so its blocks can be cloned. An attribute record loses the items of the
  // entries deleted after it (their names and attributes go with them).
  int fd = fileno(file.get());
  size_t i = 0;
  while (r.ok() && i < index.items.size()) {
    if (!gone[i] && is_attribute_entry(index.items[i].path)) {
      std::vector<std::string> run;
      std::vector<bool> run_gone;
      bool any = false;
      for (size_t k = i + 1; k < index.items.size() && !is_attribute_entry(index.items[k].path);
           k++) {
        run.push_back(index.items[k].path);
        run_gone.push_back(gone[k]);
        any = any || gone[k];
      }
      EntryInfo old, info;
      std::vector<uint8_t> stored;
      int pr = 1;
      if (any && read_entry_at(fd, index.items[i].header_offset, &old).ok())
        pr = prune_record(fd, uint64_t(stored_offset(index.items[i].header_offset, old)), old, run,
                          run_gone, &info, &stored);
      if (pr < 0) {
        diag("cannot pack the attribute record %s\n", index.items[i].path.c_str());
        return EXIT_IO;
      }
      if (pr == 0) r = w.append(info, stored.data(), stored.size());
      if (pr != 1) {
        i++;
        continue;
      }
    }
    if (gone[i]) {
      if (o.verbose && !is_recovery_entry(index.items[i].path))
        verbose_entry(index.items[i].path, index.items[i].is_dir, stdout);
      i++;
      continue;
    }
    size_t j = i;
    uint64_t bytes = 0;
    // A record stops the copy: it may need rewriting.
    do bytes += index.items[j++].span;
    while (j < index.items.size() && !gone[j] && !is_attribute_entry(index.items[j].path));
    r = w.copy_entries(fd, index.items[i].header_offset, bytes, j - i);
    i = j;
  }
  if (r.ok()) r = w.commit(st.st_mode & 07777);
  if (!r.ok()) {
    report_write_failure(
        w, r, o.archive,
        "the new archive did not pass its check; " + quote_name(o.archive) + " was not changed");
    return EXIT_IO;
  }
  return status;
}
