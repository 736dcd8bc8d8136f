// tavix -l, -t, -x and --repair: the strict scan (the salvage reader when it fails on damage), then
// per selected entry its header and content streamed through the blob reader, deep repair on
// request, and for --repair the archive written again with the recovered stored forms.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/attributes.h"
#include "archive/entry_kind.h"
#include "archive/entry_reader.h"
#include "archive/header.h"
#include "archive/le.h"
#include "archive/path_check.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "archive/select.h"
#include "archive/writer.h"
#include "codec/blob_range.h"
#include "codec/blob_reader.h"
#include "codec/blob_writer.h"
#include "codec/compress.h"
#include "codec/repair.h"
#include "codec/unpack.h"
#include "common/display.h"
#include "common/io.h"
#include "common/ordered_pipeline.h"
#include "common/program.h"
#include "ecc/decoder.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"
#include "tools/tavix/archive_name.h"
#include "tools/tavix/extract.h"
#include "tools/tavix/keep_damaged.h"
#include "tools/tavix/link_target.h"
#include "tools/tavix/listing.h"
#include "tools/tavix/progress.h"
#include "tools/tavix/records.h"
#include "tools/tavix/recovery.h"
#include "tools/tavix/snapshot.h"
#include "tools/tavix/stream_input.h"
#include "tools/tavix/tavix.h"
#include "tools/tavix/write_report.h"

namespace {

// The selectors of the command line and which of them picked at least one entry, so that a
// mistyped name fails the run instead of passing silently.
class Selection {
 public:
  void set(const TavixOptions &o) {
    wildcards_ = o.wildcards;
    selectors_.clear();
    for (const std::string &op : o.operands) selectors_.push_back(op.c_str());
    matched_.assign(selectors_.size(), false);
  }
  // path_selected, marking every selector that picks `path`.
  bool selects(const char *path) {
    if (wildcards_) return selects_by_pattern(path);
    if (!path_selected(path, selectors_.data(), int(selectors_.size()))) return false;
    for (size_t i = 0; i < selectors_.size(); i++)
      if (selector_matches(selectors_[i], path)) matched_[i] = true;
    return true;
  }
  // One line per selector that picked nothing; EXIT_IO if there was one (a damaged archive's
  // status wins), else `status`.
  int report_unmatched(int status) const {
    bool hint = false;  // a selector with pattern characters matched nothing, as tar hints
    for (size_t i = 0; i < selectors_.size(); i++) {
      if (matched_[i]) continue;
      diag("%s: not found in archive\n", quote_name(selectors_[i]).c_str());
      status = std::max(status, EXIT_IO);
      hint |= !wildcards_ && std::strpbrk(selectors_[i], "*?[") != nullptr;
    }
    if (hint) diag("selectors are names, not patterns: --wildcards reads them as patterns\n");
    return status;
  }

 private:
  // --wildcards: the selectors are shell patterns, matched as tar matches member names.
  bool selects_by_pattern(const char *path) {
    bool any = selectors_.empty();
    for (size_t i = 0; i < selectors_.size(); i++)
      if (wildcard_selector_matches(selectors_[i], path)) any = matched_[i] = true;
    return any;
  }

  bool wildcards_ = false;
  std::vector<const char *> selectors_;
  std::vector<bool> matched_;
};

// The selected entries of an archive, in file order, from the strict scan or, when that fails
// on damage, from the salvage reader (`salvaged`, whose findings have then been reported; `lost`
// unless it mended all it met).
struct OpenArchive {
  FilePtr file;
  std::vector<SalvageEntry> entries;
  bool salvaged = false;
  bool lost = false;                // places the salvage reader skipped or could not read
  bool archive_header_bad = false;  // read past by the salvage reader
  uint32_t archive_param = 0;       // of the archive header (as stored when it is damaged)
  Selection selection;              // the command line's selectors, and which of them matched
  // Per entry: how its path met the check in its mode word (repaired paths already in place).
  std::vector<PathCheckStatus> path_status;
  bool path_failed = false;      // some entry's path failed its check
  std::vector<int> header_bits;  // per entry: bits its header's CRC-32 mended (0: none)
  RecoveryPass recovery;         // -t, -x, --repair: what the recovery data found and rebuilt
};

// One line to stderr per thing the salvage reader found; the truncated entry named when its
// header was read.
void report_salvage(const std::string &archive, const SalvageReport &rep,
                    const std::vector<SalvageEntry> &entries) {
  const char *a = archive.c_str();
  for (const SalvageEvent &e : rep.events) {
    long long at = (long long)e.offset;
    unsigned long long len = (unsigned long long)e.length;
    switch (e.kind) {
      case SalvageEventKind::kBadArchiveHeader:
        diag("%s: bad archive header (magic or version); the entries after it are read\n", a);
        break;
      case SalvageEventKind::kRepairedHeader:
        diag("%s: entry '%s' at offset %lld: header repaired by its CRC-32 (%llu %s)\n", a,
             quote_name(e.path).c_str(), at, len, len == 1 ? "bit" : "bits");
        break;
      case SalvageEventKind::kSkippedRegion:
        diag("%s: skipped %llu bytes at offset %lld (no readable entry)\n", a, len, at);
        break;
      case SalvageEventKind::kUnsafePath:
        diag("%s: entry '%s' at offset %lld refused: unsafe path\n", a, quote_name(e.path).c_str(),
             at);
        break;
      case SalvageEventKind::kTruncatedEntry: {
        std::string name;
        for (const SalvageEntry &s : entries)
          if (s.header_offset == e.offset) name = " '" + quote_name(s.info.path) + "'";
        diag("%s: entry%s at offset %lld is truncated (%llu bytes left): not read\n", a,
             name.c_str(), at, len);
        break;
      }
      case SalvageEventKind::kBadEndMarker:
        diag("%s: missing or damaged end marker at offset %lld\n", a, at);
        break;
      case SalvageEventKind::kTrailingBytes:
        diag("%s: %llu trailing bytes at offset %lld\n", a, len, at);
        break;
      case SalvageEventKind::kReadError:
        diag("%s: read error at offset %lld; the rest was not read\n", a, at);
        break;
    }
  }
  if (rep.events_dropped)
    diag("%s: %llu more damaged places not listed\n", a, (unsigned long long)rep.events_dropped);
}

size_t flipped_bits(const std::string &a, const std::string &b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    n += size_t(__builtin_popcount(unsigned(uint8_t(a[i] ^ b[i]))));
  return n;
}

// An entry's path against the check in its mode word: a repaired path takes the damaged one's
// place (`damaged_path`, when the salvage reader already repaired a path made unsafe, is the one
// read), one that fails is reported.
PathCheckStatus check_entry_path(const std::string &archive, int64_t header_offset,
                                 const std::string &damaged_path, EntryInfo *info) {
  PathCheckResult r = verify_entry_path(info->path, info->mode);
  if (!damaged_path.empty()) {
    r.status = PathCheckStatus::Repaired;
    r.path = info->path;
    r.bits = int(flipped_bits(damaged_path, info->path));
    info->path = damaged_path;
  }
  long long at = (long long)header_offset;
  if (r.status == PathCheckStatus::Repaired) {
    diag("%s: entry at offset %lld: path '%s' repaired to '%s' by its check (%d %s)\n",
         archive.c_str(), at, quote_name(info->path).c_str(), quote_name(r.path).c_str(), r.bits,
         r.bits == 1 ? "bit" : "bits");
    info->path = std::move(r.path);
  } else if (r.status == PathCheckStatus::Failed) {
    diag("%s: entry at offset %lld: path '%s' fails its check and cannot be repaired\n",
         archive.c_str(), at, quote_name(info->path).c_str());
  }
  return r.status;
}

// The path an entry is selected by: the one its check repairs it to, or the one stored (the
// check itself is reported by check_paths, for the selected entries only).
std::string checked_path(const EntryInfo &info, const std::string &damaged_path) {
  if (!damaged_path.empty()) return info.path;  // repaired by the salvage reader already
  PathCheckResult r = verify_entry_path(info.path, info.mode);
  return r.status == PathCheckStatus::Repaired ? r.path : info.path;
}

// check_entry_path for every entry opened.
void check_paths(const std::string &archive, OpenArchive *a) {
  a->path_status.assign(a->entries.size(), PathCheckStatus::Absent);
  a->header_bits.assign(a->entries.size(), 0);
  for (size_t i = 0; i < a->entries.size(); i++) {
    SalvageEntry &e = a->entries[i];
    a->header_bits[i] = e.header_bits;
    a->path_status[i] = check_entry_path(archive, e.header_offset, e.damaged_path, &e.info);
    if (a->path_status[i] == PathCheckStatus::Failed) a->path_failed = true;
  }
}

bool archive_header_failed(const ScanResult &scan) {
  return scan.status == ScanStatus::NotArchive || scan.status == ScanStatus::BadVersion ||
         scan.status == ScanStatus::OldVersion;
}

// Whether the salvage reader reads past what failed the strict scan: a damaged or cut entry,
// bytes after the end marker, or a bad archive header with an entry right after it. A file that
// is no archive (or an empty archive, which has nothing to give back) stays refused. The scan's
// diagnostic is printed unless the salvage reader is to report the archive header itself.
bool report_scan_failure(const std::string &path, int fd, const ScanResult &scan) {
  bool header = archive_header_failed(scan);
  bool damage = scan.status == ScanStatus::CorruptHeader || scan.status == ScanStatus::Truncated ||
                scan.status == ScanStatus::TrailingBytes ||
                (header && salvage_entry_at(fd, ARCHIVE_HEADER_SIZE));
  if (!damage || !header) {
    std::string message = scan_report(path, scan);
    if (!message.empty()) diag("%s", message.c_str());
  }
  return damage;
}

// The archive header's parameter as stored, even when its magic or version is damaged.
uint32_t stored_archive_param(int fd) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  return pread(fd, h, sizeof h, 0) == ssize_t(sizeof h) ? load_le32(h + 6) : 0;
}

// Undocumented: TAVIX_TEST_REPLACE_AFTER_OPEN names a file that is renamed over the archive
// right after it was opened, so that tests replace it at the worst moment deterministically.
void replace_after_open_for_tests(const std::string &archive) {
  const char *from = std::getenv("TAVIX_TEST_REPLACE_AFTER_OPEN");
  if (from && *from && std::rename(from, archive.c_str()) != 0)
    diag("test hook: cannot rename %s: %s\n", from, std::strerror(errno));
}

// Opened once: every later read goes through this stream's descriptor, so that an archive
// renamed over the path meanwhile (as tavix -c and the mount's commits do) is never mixed with
// this one. 0, or the exit status after a diagnostic.
int open_archive_file(const TavixOptions &o, FilePtr *file) {
  const std::string &path = o.archive;
  file->reset(std::fopen(path.c_str(), "rb"));
  if (!*file) {
    diag("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  struct stat st;
  if (fstat(fileno(file->get()), &st) != 0) {
    diag("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  if (S_ISDIR(st.st_mode)) {
    diag("%s is a directory\n", quote_name(path).c_str());
    return EXIT_IO;
  }
  replace_after_open_for_tests(path);
  return 0;
}

// Strict scan, or salvage when it fails on damage; then the selected entries' headers.
// 0, or the exit status. The bad magic or version of a file that is no archive stays fatal.
int open_archive(const TavixOptions &o, OpenArchive *a) {
  const std::string &path = o.archive;
  if (int r = open_archive_file(o, &a->file)) return r;
  a->selection.set(o);
  // Attribute records are read whatever the selectors: they describe the entries after them.
  auto selected = [&](const EntryInfo &info, const std::string &damaged_path) {
    std::string path = checked_path(info, damaged_path);
    if (is_attribute_entry(path)) return true;  // describes the entries after it
    // -x -G: the list of deletions whatever the selectors (it applies those they pick).
    if (o.incremental && is_incremental_entry(path)) return true;
    return a->selection.selects(path.c_str());
  };
  // Each header as the scan reads it, so that selectors meet the paths as their checks repair
  // them; an entry's stored bytes follow its header and path. Every entry goes to `index`, for
  // the recovery data.
  EntryIndex index;
  auto visit = [&](const EntryInfo &info, int64_t at) {
    EntryIndexItem item;
    item.header_offset = at;
    item.span = info.stored_size + info.path.size() + ENTRY_HEADER_SIZE;
    item.is_dir = (info.flags & ENTRY_FLAG_DIR) ? 1 : 0;
    item.path = info.path;
    index.items.push_back(std::move(item));
    if (!selected(info, std::string())) return;
    SalvageEntry e;
    e.header_offset = at;
    e.info = info;
    e.blob_offset = at + ENTRY_HEADER_SIZE + int64_t(info.path.size());
    e.blob_available = info.stored_size;
    a->entries.push_back(std::move(e));
  };
  ScanResult scan = scan_archive_stream(a->file.get(), visit);
  if (o.mode != 'l') {
    // Damage the recovery data rebuilds is rebuilt first, into a copy read from here on.
    if (int r = a->recovery.run(o, a->file.get(), scan, index)) return r;
    if (a->recovery.rebuilt()) {
      a->file.reset(fdopen(dup(a->recovery.copy_fd()), "rb"));
      if (!a->file) {
        diag("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
        return EXIT_IO;
      }
      index = EntryIndex();
      a->entries.clear();
      a->selection.set(o);
      scan = scan_archive_stream(a->file.get(), visit);
    }
  }
  if (!scan.ok()) {
    a->entries.clear();
    a->selection.set(o);  // what the strict scan matched before it failed does not count
    if (!report_scan_failure(path, fileno(a->file.get()), scan)) return scan_failure_status(scan);
    diag("%s: reading the entries that can be salvaged\n", quote_name(path).c_str());
    std::vector<SalvageEntry> found;
    SalvageReport rep;
    if (salvage_archive_entries(fileno(a->file.get()), &found, &rep) != 0) {
      diag("cannot read %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
      return EXIT_IO;
    }
    report_salvage(path, rep, found);
    a->archive_param = stored_archive_param(fileno(a->file.get()));
    for (SalvageEntry &e : found)
      if (!e.truncated && selected(e.info, e.damaged_path)) a->entries.push_back(std::move(e));
    a->salvaged = true;
    a->lost = !rep.lossless();
    for (const SalvageEvent &e : rep.events)
      a->archive_header_bad |= e.kind == SalvageEventKind::kBadArchiveHeader;
    check_paths(path, a);
    return 0;
  }
  a->archive_param = scan.archive_param;
  check_paths(path, a);
  return 0;
}

struct DecodedRecord;

// How an entry's content was obtained, or why it was not.
struct Recovered {
  int status = 0;  // 0, or EXIT_DAMAGED
  UnpackTrace trace;
  bool deep = false;
  uint64_t bits = 0;
  RepairOutcome repair;
  Extractor::Temp temp;                         // -x: the content, written while it was decoded
  std::string link_target;                      // a symbolic link's content, kept in memory
  std::shared_ptr<const DecodedRecord> record;  // an attribute record, decoded and parsed
  bool deferred = false;                        // -x: not decoded yet, left to the consumer
  bool have_margin = false;
  CodewordMargin margin;  // -t, an entry repaired: how close its worst codeword came
};

// Deep repair holds the whole stored form and content in memory: it is skipped for entries
// whose stored form is larger (they are reported damaged as without it).
constexpr uint64_t kDeepRepairMaxStored = uint64_t(256) << 20;

// Content of one entry on its way to a temporary file (-x) or nowhere (-t).
class EntrySink : public ContentSink {
 public:
  explicit EntrySink(Extractor::Temp *temp) : temp_(temp) {}
  // A failed write is kept in the temp for place() to report once the entry is verified.
  bool write(const uint8_t *data, size_t len) override {
    if (temp_) Extractor::temp_write(temp_, data, len);
    return true;
  }
  bool restart() override {
    if (temp_) Extractor::temp_restart(temp_);
    return true;
  }

 private:
  Extractor::Temp *temp_;
};

// The stored bytes at `offset` of descriptor `fd` (pread, so several threads may read at once).
StoredSource stored_source(int fd, uint64_t offset, uint64_t stored_size) {
  return [=](uint64_t at, uint8_t *out, size_t n) {
    if (at > stored_size || n > stored_size - at) return false;
    // The scan saw these bytes; a short read means the file changed.
    return read_stored_into(fd, int64_t(offset + at), n, out).ok();
  };
}

// Streams the stored bytes at `offset` of descriptor `fd` (pread, so several threads may read at
// once; or from `held`, those bytes already read) through the blob reader into `sink`, then deep
// repair when asked for. Prints nothing.
void recover_entry(int fd, uint64_t offset, const EntryInfo &info, double deep_budget,
                   const BlobReadOptions &options, ContentSink *sink, Recovered *r,
                   const StoredSource *held = nullptr) {
  r->status = EXIT_DAMAGED;
  bool ecc = (info.flags & ENTRY_FLAG_ECC) != 0;
  StoredSource own;
  if (!held) own = stored_source(fd, offset, info.stored_size);
  const StoredSource &source = held ? *held : own;
  BlobReadResult res;
  int rc = read_blob(stored_blob_of(info), source, sink, options, &res);
  r->trace = res.trace;
  if (rc == BLOB_READ_OK) {
    if (res.content_len == info.original_size) {
      r->bits = r->trace.bits_fixed;
      r->status = 0;
    }
    return;
  }
  if (rc != BLOB_READ_FAILED || !ecc || deep_budget < 0 || info.stored_size > kDeepRepairMaxStored)
    return;
  std::vector<uint8_t> stored, content;
  uint64_t len = 0;
  if (!read_stored(fd, int64_t(offset), info.stored_size, &stored).ok()) return;
  if (deep_repair_blob(stored.data(), stored.size(), info.level != 0, info.code_id(), info.digest,
                       info.blob_size, info.blob_crc16, info.original_size, deep_budget, &content,
                       &len, &r->repair) != 0 ||
      len != info.original_size)
    return;
  sink->restart();
  sink->write(content.data(), size_t(len));
  r->deep = true;
  r->bits = r->repair.corrected_bits;
  r->status = 0;
}

// Where -t and -x say what they repaired or kept: standard output, unless -O puts the content
// there.
FILE *notes = stdout;

const char *bits_word(uint64_t n) { return n == 1 ? "bit" : "bits"; }

void report_recovery(const EntryInfo &info, const Recovered &r) {
  if (r.deep)
    std::fprintf(notes,
                 "%s: recovered by deep repair, %" PRIu64
                 " %s corrected (%d of %d codewords "
                 "beyond the normal decoder)\n",
                 quote_name(info.path).c_str(), r.bits, bits_word(r.bits),
                 r.repair.codewords_beyond, r.repair.codewords);
  else if (r.trace.source == UNPACK_CANDIDATE)
    std::fprintf(notes, "%s: repaired by candidate decoding, %" PRIu64 " %s corrected\n",
                 quote_name(info.path).c_str(), r.bits, bits_word(r.bits));
  else if (r.trace.source == UNPACK_CORRECTED)
    std::fprintf(notes, "%s: repaired, %" PRIu64 " %s corrected\n", quote_name(info.path).c_str(),
                 r.bits, bits_word(r.bits));
}

// How close a repaired entry came to what its code corrects, so users know when to repair.
void report_margin(const EntryInfo &info, const CodewordMargin &m) {
  if (m.failed)
    std::fprintf(notes,
                 "%s: worst codeword: more than %d bits wrong (%" PRIu64 " of %" PRIu64
                 " codewords beyond the normal decoder); tavix --repair writes the "
                 "repair back\n",
                 quote_name(info.path).c_str(), m.t, m.failed, m.codewords);
  else
    std::fprintf(notes,
                 "%s: worst codeword: %d of %d correctable bits wrong; tavix --repair writes the "
                 "repair back\n",
                 quote_name(info.path).c_str(), m.worst, m.t);
}

// -x of one proven entry: a file moved into place, a FIFO made, a link noted for the end; with
// -O a file's content written out, nothing else. -1 after a diagnostic. `attrs`, when given, is
// the entry's attribute record: a hard link or a device is made as such (its empty content
// dropped). `unique`: no other entry has its name or one below it.
int place_entry(Extractor *x, const EntryInfo &info, Recovered *r, const EntryAttributes *attrs,
                bool unique = false) {
  EntryKind kind = entry_kind(info);
  if (x->to_stdout()) return kind == EntryKind::kFile ? x->emit(info, &r->temp, attrs) : 0;
  bool in_place = false;
  if (int k = x->before_placing(info, &in_place)) {  // an existing file stays
    x->discard(&r->temp);
    return k < 0 ? -1 : 0;
  }
  // A hard link or a device replaces the file there; other content is written into it.
  bool made = attrs && (!attrs->hard_link.empty() || attrs->has_device);
  if (in_place && !made) return x->overwrite(info, &r->temp, attrs);
  switch (kind) {
    case EntryKind::kSymlink:
      return x->symlink(info, r->link_target, attrs, unique);
    case EntryKind::kFifo:
      return x->fifo(info, attrs);
    default:
      if (made) {
        x->discard(&r->temp);
        return attrs->has_device ? x->device(info, *attrs) : x->hard_link(info, *attrs);
      }
      return x->place(info, &r->temp, attrs);
  }
}

AttrRestoreOptions restore_options(const TavixOptions &o) {
  AttrRestoreOptions r;
  r.same_owner = o.same_owner < 0 ? geteuid() == 0 : o.same_owner == 1;
  r.numeric_owner = o.numeric_owner;
  r.xattrs = o.xattrs;
  r.acls = o.acls;
  return r;
}

// --strip-components N: the name without its first N components; false when nothing is left
// (tar leaves such entries out).
bool strip_components(std::string *path, int n) {
  size_t at = 0;
  for (int k = 0; k < n; k++) {
    while (at < path->size() && (*path)[at] == '/') at++;
    size_t slash = path->find('/', at);
    if (slash == std::string::npos) return false;
    at = slash + 1;
  }
  while (at < path->size() && (*path)[at] == '/') at++;
  if (at >= path->size()) return false;
  path->erase(0, at);
  return true;
}

// The names attribute records are matched by, as -x --strip-components gives them to entries.
std::function<bool(std::string *)> strip_for(const TavixOptions &o) {
  if (o.mode != 'x' || o.strip_components <= 0) return nullptr;
  int n = o.strip_components;
  return [n](std::string *path) { return strip_components(path, n); };
}

// -x --incremental: the names an incremental archive lists as deleted (NUL-terminated, in the
// proven content of `temp`) removed from the target. 0, or EXIT_IO after a diagnostic.
int apply_deletions(const TavixOptions &o, Extractor *x, Extractor::Temp *temp) {
  std::string list;
  bool ok = temp->fd >= 0 && temp->write_error == 0 && lseek(temp->fd, 0, SEEK_SET) == 0 &&
            read_to_end(temp->fd, &list);
  x->discard(temp);
  if (!ok) {
    diag("cannot read the list of deleted files: %s\n", std::strerror(errno ? errno : EIO));
    return EXIT_IO;
  }
  // With selectors, only the deletions they pick: the rest of the tree is not being restored.
  std::vector<const char *> selectors;
  for (const std::string &op : o.operands) selectors.push_back(op.c_str());
  auto picked = [&](const std::string &name) {
    if (selectors.empty()) return true;
    if (!o.wildcards)
      return path_selected(name.c_str(), selectors.data(), int(selectors.size())) != 0;
    for (const char *p : selectors)
      if (wildcard_selector_matches(p, name.c_str())) return true;
    return false;
  };
  int status = EXIT_OK;
  for (size_t at = 0; at < list.size();) {
    size_t end = list.find('\0', at);
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(at, end - at);
    at = end + 1;
    if (x->to_stdout() || !picked(name) ||
        (o.strip_components > 0 && !strip_components(&name, o.strip_components)))
      continue;
    if (x->remove(name) != 0) status = EXIT_IO;
  }
  return status;
}

// The target of -x: the directory, or standard output with -O. 0, or the exit status.
int open_extractor(const TavixOptions &o, Extractor *x) {
  if (o.to_stdout ? x->open_to_stdout() != 0
                  : x->open(o.directory.empty() ? "." : o.directory) != 0)
    return EXIT_IO;
  x->restore_set_id_bits(o.same_permissions);
  x->set_old_files(o.old_files);
  return 0;
}

// -l ('l'), -t ('t') or -x ('x') of an archive read front to back from a pipe or stdin.
int read_stream_archive(const TavixOptions &o, char mode);

}  // namespace

int list_archive(const TavixOptions &o) {
  if (is_stream_name(o.archive)) return read_stream_archive(o, 'l');
  // Streamed: each entry is printed as the scan reads its header, so memory stays the same
  // whatever the number of entries.
  FilePtr file;
  if (int r = open_archive_file(o, &file)) return r;
  const std::string &path = o.archive;
  Selection selection;
  selection.set(o);
  const TimeFilter *filter = time_filter_active(&o.filter) ? &o.filter : nullptr;
  Lister lister(o, fileno(file.get()));
  bool path_failed = false;
  std::vector<std::pair<int64_t, uint64_t>> recovery;
  struct stat st;
  if (fstat(fileno(file.get()), &st) != 0) {
    diag("cannot read %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  // Attribute records are not listed; -v and --json show what they hold with their entries.
  RecordReader records;
  int record_status = EXIT_OK;
  bool want_records = o.verbose || o.json;
  auto show = [&](EntryInfo info, int64_t at, const std::string &damaged_path) {
    bool failed = check_entry_path(path, at, damaged_path, &info) == PathCheckStatus::Failed;
    if (failed) path_failed = true;
    if (is_attribute_entry(info.path)) {
      std::vector<uint8_t> content;
      bool decoded =
          !failed && want_records &&
          read_record_content(fileno(file.get()),
                              uint64_t(at) + ENTRY_HEADER_SIZE + info.path.size(), info, &content);
      if (want_records)
        record_status = std::max(record_status, records.record(info, decoded, content));
      return;
    }
    if (!selection.selects(info.path.c_str())) return;
    if (!time_filter_matches_in(filter, info.mtime, !o.utc)) return;
    const EntryAttributes *attrs = want_records ? records.entry(info, &record_status) : nullptr;
    lister.entry(info, at, attrs);
    if (is_recovery_entry(info.path))
      recovery.emplace_back(at + int64_t(ENTRY_HEADER_SIZE + info.path.size()), info.stored_size);
  };
  // The recovery entries listed (where their stored bytes start, and how many), for the note on
  // what they can rebuild.
  auto recovery_note = [&] {
    if (!recovery.empty() && !o.json)
      std::fputs(recovery_listing_note(file.get(), recovery, uint64_t(st.st_size)).c_str(), stdout);
  };
  // An entry is shown once the scan moved past its stored bytes, and only when they are all in
  // the file: the last one read before damage may be truncated, and then the salvage reader
  // leaves it out.
  EntryInfo pending;
  int64_t pending_at = -1, shown_until = -1;
  auto show_pending = [&] {
    if (pending_at < 0) return;
    uint64_t size = uint64_t(st.st_size);
    uint64_t end = uint64_t(pending_at) + ENTRY_HEADER_SIZE + pending.path.size();
    if (end > size || pending.stored_size > size - end) return;
    show(pending, pending_at, std::string());
    shown_until = pending_at;
  };
  ScanResult scan = scan_archive_stream(file.get(), [&](const EntryInfo &info, int64_t at) {
    show_pending();
    pending = info;
    pending_at = at;
  });
  // After damage the last entry read is left to the salvage reader: its stored bytes may run
  // into a hole, which only the walk after it can tell.
  if (scan.ok()) show_pending();
  if (scan.ok()) {
    recovery_note();
    lister.finish(false);
    return selection.report_unmatched(path_failed ? EXIT_DAMAGED : record_status);
  }
  if (!report_scan_failure(path, fileno(file.get()), scan)) return scan_failure_status(scan);
  diag("%s: reading the entries that can be salvaged\n", quote_name(path).c_str());
  // The entries in front of the damage were shown already; the salvage reader finds them again.
  std::vector<SalvageEntry> truncated;
  SalvageReport rep;
  auto visit = [&](const SalvageEntry &e) {
    if (e.truncated)
      truncated.push_back(e);
    else if (e.header_offset > shown_until)
      show(e.info, e.header_offset, e.damaged_path);
    return true;
  };
  if (salvage_archive(fileno(file.get()), visit, &rep) != 0) {
    diag("cannot read %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  report_salvage(path, rep, truncated);
  recovery_note();
  lister.finish(true);
  // Every damaged place mended: the listing is whole.
  return selection.report_unmatched(rep.lossless() && !path_failed ? EXIT_OK : EXIT_DAMAGED);
}

// What the pipeline counts for an entry in flight: its decoding holds a few codewords and, for a
// stream of several members, at most kMemberBudget of them, whatever its size.
constexpr uint64_t kInFlightBytes = uint64_t(256) << 20;
constexpr uint64_t kMemberBudget = uint64_t(96) << 20;
constexpr uint64_t kEntryHeld = kMemberBudget + (uint64_t(16) << 20);
// With more threads, more members in flight: 32 MiB a thread (a member of 16 MiB content, as
// plzip -6 makes them, costs about 26 MiB), from kMemberBudget up to 256 MiB, so that -j 8
// keeps eight such members decoding and memory stays bounded whatever the entry's size.
uint64_t member_budget_for(int jobs) {
  return std::clamp<uint64_t>(uint64_t(std::max(jobs, 1)) * (uint64_t(32) << 20), kMemberBudget,
                              uint64_t(256) << 20);
}

namespace {

// Small entries go to the workers in runs, as tavix -c packs them: one read of a run's stored
// bytes, one hand-over of its results.
constexpr size_t kRunEntries = 64;
constexpr uint64_t kRunBytes = uint64_t(1) << 20;

// No attribute record before an entry.
constexpr size_t kNoRecord = SIZE_MAX;

// Entries [first, first + count) of the selected ones, decoded by one worker; `record`: the
// attribute record entry the first of them comes after.
struct EntryRun {
  size_t first = 0, count = 1;
  size_t record = kNoRecord;
};
struct RunResult {
  std::vector<Recovered> entries;
};

// The files (and symbolic links) no other selected entry can meet by name: no other entry of the
// same path, none below it, no file or link where one of its directories is, a path that passes
// its check. A worker writes those files and moves them into place as soon as they are proven;
// the others are decoded and placed in entry order where they are handed out, so that the later
// entry of a name wins whatever the kinds (such links need not wait under their names for one
// either). Compared by 64-bit hashes of the paths as the target sees them: a collision only
// costs the order.
std::vector<char> placed_by_workers(const std::vector<EntryInfo> &infos,
                                    const std::vector<PathCheckStatus> &status) {
  const size_t n = infos.size();
  std::hash<std::string_view> hash;
  std::vector<std::pair<uint64_t, size_t>> by_hash(n);
  for (size_t i = 0; i < n; i++) by_hash[i] = {hash(Extractor::normal_path(infos[i].path)), i};
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<char> free(n);
  for (size_t i = 0; i < n; i++)
    free[i] =
        (entry_kind(infos[i]) == EntryKind::kFile || entry_kind(infos[i]) == EntryKind::kSymlink) &&
        status[i] != PathCheckStatus::Failed;
  for (size_t a = 0; a < n;) {
    size_t b = a + 1;
    while (b < n && by_hash[b].first == by_hash[a].first) b++;
    if (b - a > 1)
      for (size_t k = a; k < b; k++) free[by_hash[k].second] = 0;
    a = b;
  }
  for (size_t i = 0; i < n; i++) {
    std::string path = Extractor::normal_path(infos[i].path);
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      uint64_t h = hash(std::string_view(path).substr(0, slash));
      auto it = std::lower_bound(by_hash.begin(), by_hash.end(), std::make_pair(h, size_t(0)));
      for (; it != by_hash.end() && it->first == h; ++it)
        if (!(infos[it->second].flags & ENTRY_FLAG_DIR))  // a file or link where a directory is
          free[it->second] = free[i] = 0;
    }
  }
  return free;
}

// An attribute record of -t or -x: how its content was obtained, and its run looked up.
struct DecodedRecord {
  Recovered recovered;
  std::unique_ptr<RecordRun> run;
};

// The attribute records of the entries in flight, each decoded and looked up once by the first
// thread that needs it (the worker of its own run, or one writing a file after it) and dropped
// once the consumer has left its run.
class RecordRuns {
 public:
  using Make = std::function<std::shared_ptr<const DecodedRecord>(size_t)>;
  explicit RecordRuns(Make make) : make_(std::move(make)) {}
  // The record entry `i`.
  std::shared_ptr<const DecodedRecord> get(size_t i) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> hold(lock_);
      std::shared_ptr<Slot> &at = slots_[i];
      if (!at) at = std::make_shared<Slot>();
      slot = at;
    }
    std::lock_guard<std::mutex> hold(slot->lock);  // the others wait for the one decoding it
    if (!slot->value) slot->value = make_(i);
    return slot->value;
  }
  void drop(size_t i) {
    std::lock_guard<std::mutex> hold(lock_);
    slots_.erase(i);
  }

 private:
  struct Slot {
    std::mutex lock;
    std::shared_ptr<const DecodedRecord> value;
  };
  Make make_;
  std::mutex lock_;
  std::map<size_t, std::shared_ptr<Slot>> slots_;
};

}  // namespace

namespace {

// Keeps the entries of `a` for which `keep` (which may change them) is true, with their path
// checks and header mends, in order.
template <typename Keep>
void keep_entries(OpenArchive *a, Keep keep) {
  size_t kept = 0;
  for (size_t i = 0; i < a->entries.size(); i++) {
    if (!keep(a->entries[i])) continue;
    if (kept != i) {
      a->entries[kept] = std::move(a->entries[i]);
      a->path_status[kept] = a->path_status[i];
      a->header_bits[kept] = a->header_bits[i];
    }
    kept++;
  }
  a->entries.resize(kept);
  a->path_status.resize(kept);
  a->header_bits.resize(kept);
}

}  // namespace

int read_archive(const TavixOptions &o, bool extract) {
  if (is_stream_name(o.archive)) return read_stream_archive(o, extract ? 'x' : 't');
  OpenArchive a;
  if (int r = open_archive(o, &a)) return r;
  if (extract) {  // recovery entries are never extracted as files (nor their path checks kept)
    keep_entries(&a, [&](SalvageEntry &e) {
      const std::string &path = e.info.path;
      return !is_recovery_entry(path) && (!is_incremental_entry(path) || o.incremental);
    });
    if (o.strip_components > 0)
      keep_entries(&a, [&](SalvageEntry &e) {
        return is_incremental_entry(e.info.path) || is_attribute_entry(e.info.path) ||
               strip_components(&e.info.path, o.strip_components);
      });
  }
  Extractor extractor;
  if (extract)
    if (int r = open_extractor(o, &extractor)) return r;
  notes = o.to_stdout ? stderr : stdout;
  extractor.restore_attributes(restore_options(o));
  uint64_t records_seen = 0;  // attribute records: tested, not counted as entries
  FILE *f = a.file.get();

  // The stored bytes are read by the workers.
  const uint64_t entry_held = member_budget_for(o.jobs) + (uint64_t(16) << 20);
  std::vector<EntryInfo> infos;
  std::vector<uint64_t> offsets, entry_sizes;
  for (SalvageEntry &e : a.entries) {
    offsets.push_back(uint64_t(e.blob_offset));
    bool dir = (e.info.flags & ENTRY_FLAG_DIR) != 0;
    entry_sizes.push_back(dir ? 0
                              : std::min(e.info.stored_size + e.info.original_size, entry_held));
    infos.push_back(std::move(e.info));
  }
  a.entries.clear();
  std::vector<EntryRun> runs;
  std::vector<uint64_t> sizes;
  // Files placed in entry order keep their temporary files open until then (-O, --overwrite):
  // one entry a job, so that few are open at once.
  const size_t run_entries = extract && extractor.places_in_order() ? 1 : kRunEntries;
  for (size_t i = 0, record = kNoRecord; i < infos.size(); i++) {
    EntryRun run{i, 1, record};
    uint64_t bytes = entry_sizes[i];
    if (infos[i].stored_size <= kRunBytes)
      while (i + 1 < infos.size() && run.count < run_entries &&
             infos[i + 1].stored_size <= kRunBytes && bytes + entry_sizes[i + 1] <= kRunBytes) {
        i++;
        run.count++;
        bytes += entry_sizes[i];
      }
    for (size_t j = run.first; j <= i; j++)
      if (is_attribute_entry(infos[j].path)) record = j;
    runs.push_back(run);
    sizes.push_back(bytes);
  }
  std::vector<char> on_workers;
  if (extract) {
    on_workers = placed_by_workers(infos, a.path_status);
    // An incremental restore removes names before it makes others: everything in entry order.
    for (size_t i = 0; i < infos.size(); i++)
      if (extractor.places_in_order() || o.incremental || is_incremental_entry(infos[i].path))
        on_workers[i] = 0;
  }

  int fd = fileno(f);
  // Content bytes produced so far by all workers, for the progress line.
  std::atomic<uint64_t> produced{0};
  uint64_t total_content = 0, total_stored = 0;
  size_t record_entries = 0;  // attribute records: read, not counted as entries
  for (const EntryInfo &info : infos)
    if (is_attribute_entry(info.path))
      record_entries++;
    else if (!(info.flags & ENTRY_FLAG_DIR))
      total_content += info.original_size, total_stored += info.stored_size;
  Progress progress(extract ? "extracting" : "testing", infos.size() - record_entries,
                    total_content, o.progress);
  size_t taken = 0;  // entries handed out so far
  auto tick = [&] { progress.update(taken, produced.load(std::memory_order_relaxed)); };
  // A worker writing a file after an attribute record applies its attributes; the consumer
  // reports their loss and makes hard links and devices.
  RecordRuns record_runs([&](size_t i) {
    auto d = std::make_shared<DecodedRecord>();
    RecordSink sink;
    BlobReadOptions options;  // small: decoded on the thread that needs it
    options.member_budget = member_budget_for(1);
    recover_entry(fd, offsets[i], infos[i], o.deep_repair, options, &sink, &d->recovered);
    bool decoded = d->recovered.status == 0 && a.path_status[i] != PathCheckStatus::Failed;
    size_t end = i + 1;
    while (end < infos.size() && !is_attribute_entry(infos[end].path)) end++;
    d->run = std::make_unique<RecordRun>(strip_for(o), infos[i], decoded, sink.content,
                                         infos.data() + i + 1, end - i - 1);
    return std::shared_ptr<const DecodedRecord>(std::move(d));
  });
  Extractor::DirCache own;  // the consumer's, for the entries it decodes itself
  // Entry i, which comes after the attribute record entry `record` (or kNoRecord).
  auto decode = [&](size_t i, size_t record, const StoredSource *held, Extractor::DirCache *cache,
                    Recovered *r) {
    const EntryInfo &info = infos[i];
    if (info.flags & ENTRY_FLAG_DIR) return;
    if (is_attribute_entry(info.path)) {
      r->record = record_runs.get(i);
      return;
    }
    EntryKind kind = entry_kind(info);
    bool file = extract && kind == EntryKind::kFile;
    bool path_failed = a.path_status[i] == PathCheckStatus::Failed;
    // -x --incremental's list of deletions is read back where it is handed out, never placed.
    bool scratch = file && is_incremental_entry(info.path);
    if (file && !path_failed && !on_workers[i] && !scratch && !extractor.to_stdout() &&
        cache != &own) {
      r->deferred = true;  // another entry meets its name: decoded where it is handed out
      return;
    }
    // A file placed here gets its record's attributes here; a hard link or a device has no
    // content to write: the consumer makes it.
    std::shared_ptr<const DecodedRecord> rec;
    const EntryAttributes *attrs = nullptr;
    if (file && on_workers[i] && record != kNoRecord && !path_failed) {
      rec = record_runs.get(record);
      attrs = rec->run->attributes(i - record - 1);
    }
    bool made = attrs && (!attrs->hard_link.empty() || attrs->has_device);
    if (file && !made && (!path_failed || o.keep_damaged))
      scratch ? extractor.create_scratch(&r->temp)
              : extractor.create_temp(info, cache, &r->temp, on_workers[i]);
    EntrySink file_sink(extract && r->temp.fd >= 0 ? &r->temp : nullptr);
    TargetSink link_sink;
    ContentSink &sink = kind == EntryKind::kSymlink ? static_cast<ContentSink &>(link_sink)
                                                    : static_cast<ContentSink &>(file_sink);
    BlobReadOptions options;
    options.threads = o.jobs;
    options.member_budget = member_budget_for(o.jobs);
    options.overlap_output = o.jobs <= 1;  // -j 1: digest and writes beside the decoding
    uint64_t seen = 0;
    options.progress = [&](uint64_t bytes) {
      if (bytes > seen) produced.fetch_add(bytes - seen, std::memory_order_relaxed);
      seen = std::max(seen, bytes);
      if (o.jobs <= 1) tick();  // the job runs on the thread that draws
    };
    recover_entry(fd, offsets[i], info, o.deep_repair, options, &sink, r, held);
    r->link_target = std::move(link_sink.target);
    if (extract && r->status != 0) extractor.discard(&r->temp);
    if (extract && r->status == 0 && r->temp.dir) {
      if (on_workers[i])
        extractor.commit(info, &r->temp, attrs);
      else if (record == kNoRecord)  // else place() settles it after the record's parts
        extractor.settle(info, &r->temp);
    }
    if (!extract && r->status == 0 && (info.flags & ENTRY_FLAG_ECC) &&
        (r->trace.source != UNPACK_INTACT || r->deep))
      r->have_margin =
          codeword_margin(stored_source(fd, offsets[i], info.stored_size), info.stored_size,
                          info.code_id(), info.blob_size, &r->margin) == 0;
    // The normal decoder "corrects" a codeword t + 1 bits off into a wrong one: deep
    // repair knows it was beyond.
    if (r->have_margin && r->deep)
      r->margin.failed = std::max<uint64_t>(r->margin.failed, uint64_t(r->repair.codewords_beyond));
  };
  OrderedPipeline<RunResult> pipeline(
      std::move(sizes), o.jobs, kInFlightBytes, [&](size_t k, RunResult *out) {
        const EntryRun &run = runs[k];
        out->entries.resize(run.count);
        size_t record = run.record;
        Extractor::DirCache cache;  // the run's entries mostly share a directory
        // The run's stored bytes in one read (they follow one another in the archive).
        std::vector<uint8_t> bytes;
        const size_t last = run.first + run.count - 1;
        const uint64_t base = offsets[run.first];
        const uint64_t span = offsets[last] + infos[last].stored_size - base;
        bool have = run.count > 1 && span <= 2 * kRunBytes;
        if (have) {
          bytes.resize(size_t(span));
          have = read_stored_into(fd, int64_t(base), span, bytes.data()).ok();
        }
        for (size_t j = 0; j < run.count; j++) {
          const size_t i = run.first + j;
          const uint64_t at0 = offsets[i] - base, stored = infos[i].stored_size;
          StoredSource held = [&](uint64_t at, uint8_t *p, size_t n) {
            if (at > stored || n > stored - at) return false;
            std::memcpy(p, bytes.data() + at0 + at, n);
            return true;
          };
          decode(i, record, have ? &held : nullptr, &cache, &out->entries[j]);
          if (is_attribute_entry(infos[i].path)) record = i;
        }
      });
  int status = a.lost ? EXIT_DAMAGED : EXIT_OK;
  uint64_t repaired = 0, damaged = 0;
  Extractor::NameSet entry_paths;               // --keep-damaged: names its files must not take
  std::shared_ptr<const DecodedRecord> record;  // of the entries being handed out
  size_t record_at = kNoRecord;
  if (extract && o.keep_damaged)
    for (const EntryInfo &info : infos) note_entry_name(info.path, &entry_paths);
  for (size_t k = 0; k < runs.size(); k++) {
    std::unique_ptr<RunResult> result = pipeline.next(k, tick, std::chrono::milliseconds(250));
    for (size_t j = 0; j < runs[k].count; j++) {
      const size_t i = runs[k].first + j;
      const EntryInfo &info = infos[i];
      Recovered *r = &result->entries[j];
      if (r->deferred) {
        *r = Recovered();
        decode(i, record_at, nullptr, &own, r);
      }
      if (is_attribute_entry(info.path)) {  // never extracted; describes the entries after it
        records_seen++;
        if (record_at != kNoRecord) record_runs.drop(record_at);
        record = r->record ? r->record : record_runs.get(i);
        record_at = i;
        const Recovered &rr = record->recovered;
        bool decoded = rr.status == 0 && a.path_status[i] != PathCheckStatus::Failed;
        if (rr.trace.crc_report || !decoded) progress.clear();
        if (rr.trace.crc_report) report_crc16_mismatch(rr.trace.stored_crc, rr.trace.computed_crc);
        if (!record->run->message().empty()) diag("%s", record->run->message().c_str());
        status = std::max(status, record->run->status());
        if (decoded && (rr.trace.source != UNPACK_INTACT || rr.deep)) report_recovery(info, rr);
        continue;
      }
      taken = i + 1 - records_seen;
      const EntryAttributes *attrs =
          record ? record->run->entry(i - record_at - 1, &status) : nullptr;
      if (a.path_status[i] == PathCheckStatus::Failed) {
        // Never under a name that may be another one's.
        damaged++;
        progress.clear();
        diag("%s: path fails its check%s\n", quote_name(info.path).c_str(),
             extract ? "; not extracted" : "");
        status = std::max(status, EXIT_DAMAGED);
        if (extract && o.keep_damaged && !(info.flags & ENTRY_FLAG_DIR) && r->status == 0) {
          EntryInfo kept = info;
          kept.path = damaged_name(info.path, entry_paths);
          if (extractor.place(kept, &r->temp) == 0)
            std::fprintf(notes, "%s: kept as %s\n", quote_name(info.path).c_str(),
                         quote_name(kept.path).c_str());
        } else if (extract) {
          extractor.discard(&r->temp);
        }
        continue;
      }
      bool path_repaired = a.path_status[i] == PathCheckStatus::Repaired || a.header_bits[i] > 0;
      if (info.flags & ENTRY_FLAG_DIR) {
        repaired += path_repaired;
        if (extract && extractor.directory(info, attrs) != 0)
          status = std::max(status, EXIT_IO);
        else if (o.verbose)
          verbose_entry(info.path, true, notes);
        continue;
      }
      if (r->trace.crc_report || r->status != 0 || r->trace.source != UNPACK_INTACT || r->deep)
        progress.clear();
      if (r->status != 0 && is_recovery_entry(info.path) && a.recovery.needs_refresh()) {
        // The data it protects checked intact: --repair writes it again, nothing is lost.
        repaired++;
        std::fprintf(notes, "%s: damaged recovery entry; tavix --repair writes it again\n",
                     quote_name(info.path).c_str());
        continue;
      }
      if (r->trace.crc_report) report_crc16_mismatch(r->trace.stored_crc, r->trace.computed_crc);
      if (r->status != 0) {
        damaged++;
        diag("%s: damaged, cannot be recovered%s\n", quote_name(info.path).c_str(),
             extract ? "; not extracted" : "");
        status = std::max(status, r->status);
        if (extract) extractor.discard(&r->temp);
        if (extract && o.keep_damaged)
          keep_damaged(fd, offsets[i], info, damaged_name(info.path, entry_paths), &extractor);
        continue;
      }
      if (r->trace.source != UNPACK_INTACT || r->deep) {
        repaired++;
        report_recovery(info, *r);
        if (r->have_margin) report_margin(info, r->margin);
      } else if (path_repaired) {
        repaired++;
      }
      if (extract && is_incremental_entry(info.path)) {
        status = std::max(status, apply_deletions(o, &extractor, &r->temp));
        continue;
      }
      if (extract && place_entry(&extractor, info, r, attrs, on_workers[i]) != 0) {
        status = std::max(status, EXIT_IO);
      } else if (o.verbose) {
        progress.clear();
        verbose_entry(info.path, false, notes);
      }
    }
    tick();
  }
  progress.clear();
  if (extract && extractor.finish() != 0) status = std::max(status, EXIT_IO);
  if (a.recovery.outside_damaged()) status = std::max(status, EXIT_DAMAGED);
  if (extract) progress.summary(infos.size() - record_entries, total_stored, produced.load());
  if (!extract)
    std::printf("%" PRIu64 " entries tested: %" PRIu64 " intact, %" PRIu64 " repaired, %" PRIu64
                " damaged\n",
                uint64_t(infos.size()) - records_seen,
                uint64_t(infos.size()) - records_seen - repaired - damaged, repaired, damaged);
  // A salvage that lost nothing mended what it met (headers, the archive header): repairs too.
  return with_repairs(a.selection.report_unmatched(status), repaired > 0 || a.salvaged ||
                                                                a.recovery.rebuilt() ||
                                                                a.recovery.needs_refresh());
}

namespace {

// Entries come one at a time, in order: each is spooled whole, then decoded (its members on -j
// threads) and placed before the next is read. Listing reads past the stored bytes.
int read_stream_archive(const TavixOptions &o, char mode) {
  StreamArchive in;
  if (int r = in.open(o.archive)) return r;
  Selection selection;
  selection.set(o);
  bool extract = mode == 'x';
  Extractor extractor;
  if (extract)
    if (int r = open_extractor(o, &extractor)) return r;
  Extractor::DirCache dir_cache;
  notes = o.to_stdout ? stderr : stdout;
  extractor.restore_attributes(restore_options(o));
  RecordReader records(strip_for(o));
  const TimeFilter *filter = time_filter_active(&o.filter) ? &o.filter : nullptr;
  int status = EXIT_OK;
  uint64_t tested = 0, repaired = 0, damaged = 0;
  bool path_repaired = false;  // a path repaired by its check (not counted as an entry repaired)
  Progress progress(extract ? "extracting" : "testing", 0, 0, mode == 'l' ? 0 : o.progress);
  uint64_t content_bytes = 0, stored_bytes = 0;
  Lister lister(o);
  // --keep-damaged: the names read so far, which its files must not take (a later entry of
  // such a name is extracted over the kept file: a verified file wins).
  Extractor::NameSet entry_paths;
  for (;;) {
    EntryInfo info;
    int got = in.next(&info);
    if (got == 0) break;
    if (got < 0) {
      status = EXIT_DAMAGED;
      break;
    }
    if (extract && o.keep_damaged) note_entry_name(info.path, &entry_paths);
    const bool header_mended = in.header_bits() > 0;
    if (header_mended) progress.clear();
    if (header_mended)
      diag("%s: entry '%s' at offset %lld: header repaired by its CRC-32 (%d %s)\n",
           in.name().c_str(), quote_name(info.path).c_str(), (long long)in.header_offset(),
           in.header_bits(), in.header_bits() == 1 ? "bit" : "bits");
    // A path that fails its check is never used as a name: listed as read, not decoded.
    PathCheckStatus path_check =
        check_entry_path(in.name(), in.header_offset(), std::string(), &info);
    bool path_failed = path_check == PathCheckStatus::Failed;
    if (path_failed) status = std::max(status, EXIT_DAMAGED);
    if (is_attribute_entry(info.path)) {  // describes the entries after it, whatever is chosen
      bool want = mode != 'l' || o.verbose || o.json;
      int fd = want ? in.spool(info) : -1;
      if (want ? fd < 0 : !in.skip(info)) {
        status = EXIT_DAMAGED;
        break;
      }
      if (!want) continue;
      std::vector<uint8_t> content;
      bool decoded = !path_failed && read_record_content(fd, 0, info, &content);
      status = std::max(status, records.record(info, decoded, content));
      continue;
    }
    if (path_check == PathCheckStatus::Repaired && mode != 'l') path_repaired = true;
    bool chosen = (o.incremental && is_incremental_entry(info.path)) ||
                  (selection.selects(info.path.c_str()) &&
                   (mode != 'l' || time_filter_matches_in(filter, info.mtime, !o.utc)));
    bool deletions = is_incremental_entry(info.path);
    if (extract && (is_recovery_entry(info.path) ||  // never extracted as a file
                    (deletions && !o.incremental) ||
                    (o.strip_components > 0 && !deletions &&
                     !strip_components(&info.path, o.strip_components)))) {
      if (!in.skip(info)) break;
      continue;
    }
    const EntryAttributes *attrs = chosen ? records.entry(info, &status) : nullptr;
    if (path_failed && mode != 'l') {
      if (chosen) tested++, damaged++;
      if (!in.skip(info)) break;
      continue;
    }
    EntryKind kind = entry_kind(info);
    bool decode =
        chosen && (mode != 'l' || kind == EntryKind::kSymlink) && kind != EntryKind::kDirectory;
    int fd = -1;
    if (decode ? (fd = in.spool(info)) < 0 : !in.skip(info)) {
      // A spool that cannot be written is trouble here, not damage of the archive.
      status = fd == StreamArchive::kSpoolFailed ? EXIT_IO : EXIT_DAMAGED;
      break;
    }
    if (!chosen) continue;
    if (mode == 'l') {
      std::string target;
      bool have_target = kind == EntryKind::kSymlink && read_link_target(fd, 0, info, &target);
      lister.entry(info, in.header_offset(), have_target ? &target : nullptr, attrs);
      continue;
    }
    tested++;
    content_bytes += info.original_size;
    stored_bytes += info.stored_size;
    if (!o.verbose) progress.update(tested, content_bytes);  // -v lines say as much
    if (kind == EntryKind::kDirectory) {
      repaired += header_mended;
      if (extract && extractor.directory(info, attrs) != 0)
        status = std::max(status, EXIT_IO);
      else if (o.verbose)
        verbose_entry(info.path, true, notes);
      continue;
    }
    Recovered r;
    if (extract && kind == EntryKind::kFile) {
      if (is_incremental_entry(info.path))  // read back, never placed
        extractor.create_scratch(&r.temp);
      else
        extractor.create_temp(info, &dir_cache, &r.temp);
    }
    EntrySink file_sink(extract && r.temp.fd >= 0 ? &r.temp : nullptr);
    TargetSink link_sink;
    ContentSink &sink = kind == EntryKind::kSymlink ? static_cast<ContentSink &>(link_sink)
                                                    : static_cast<ContentSink &>(file_sink);
    BlobReadOptions options;
    options.threads = o.jobs;
    options.member_budget = member_budget_for(o.jobs);
    recover_entry(fd, 0, info, o.deep_repair, options, &sink, &r);
    r.link_target = std::move(link_sink.target);
    if (!extract && r.status == 0 && (info.flags & ENTRY_FLAG_ECC) &&
        (r.trace.source != UNPACK_INTACT || r.deep))
      r.have_margin = codeword_margin(stored_source(fd, 0, info.stored_size), info.stored_size,
                                      info.code_id(), info.blob_size, &r.margin) == 0;
    if (r.trace.crc_report || r.status != 0 || r.trace.source != UNPACK_INTACT || r.deep ||
        o.verbose)
      progress.clear();
    if (r.trace.crc_report) report_crc16_mismatch(r.trace.stored_crc, r.trace.computed_crc);
    if (r.status != 0) {
      damaged++;
      diag("%s: damaged, cannot be recovered%s\n", quote_name(info.path).c_str(),
           extract ? "; not extracted" : "");
      status = std::max(status, r.status);
      if (extract) extractor.discard(&r.temp);
      if (extract && o.keep_damaged)
        keep_damaged(fd, 0, info, damaged_name(info.path, entry_paths), &extractor);
      continue;
    }
    if (r.trace.source != UNPACK_INTACT || r.deep) {
      repaired++;
      report_recovery(info, r);
      if (r.have_margin) report_margin(info, r.margin);
    } else if (header_mended) {
      repaired++;
    }
    if (extract && deletions) {
      status = std::max(status, apply_deletions(o, &extractor, &r.temp));
      continue;
    }
    if (extract && place_entry(&extractor, info, &r, attrs) != 0)
      status = std::max(status, EXIT_IO);
    else if (o.verbose)
      verbose_entry(info.path, false, notes);
  }
  if (extract && extractor.finish() != 0) status = std::max(status, EXIT_IO);
  progress.clear();
  if (extract) progress.summary(tested, stored_bytes, content_bytes);
  if (mode == 'l') lister.finish(status == EXIT_DAMAGED);
  if (mode == 't')
    std::printf("%" PRIu64 " entries tested: %" PRIu64 " intact, %" PRIu64 " repaired, %" PRIu64
                " damaged\n",
                tested, tested - repaired - damaged, repaired, damaged);
  return with_repairs(selection.report_unmatched(status),
                      repaired > 0 || path_repaired || in.archive_header_bad());
}

// The stored form of an entry rebuilt from its proven content: the blob (the stored bytes
// decoded by the normal decoder; the content itself when uncompressed; else the content
// compressed again at the entry's level) encoded again with the entry's code. The blob must have
// the entry's size and CRC-16 and unpack to its digest. False when none does.
bool restore_stored(const std::vector<uint8_t> &stored, const EntryInfo &info,
                    const uint8_t *content, uint64_t content_len, std::vector<uint8_t> *out) {
  const BchCode *code = bch_code_by_id(info.code_id());
  if (!code || bch_stored_size(info.blob_size, code) != info.stored_size) return false;
  auto fits = [&](const std::vector<uint8_t> &blob) {
    std::vector<uint8_t> check;
    uint64_t len = 0;
    return blob.size() == info.blob_size &&
           crc16_buf(blob.data(), blob.size()) == info.blob_crc16 &&
           verify_content(blob.data(), blob.size(), info.level != 0, info.digest, &check, &len,
                          info.original_size) &&
           len == content_len;
  };
  std::vector<uint8_t> blob(size_t(info.blob_size));
  int corrected = 0;
  bool found = bch_decode_blob(stored.data(), stored.size(), info.blob_size, code, blob.data(),
                               &corrected) == 0 &&
               fits(blob);
  if (!found && info.level == 0) {
    blob.assign(content, content + content_len);
    found = fits(blob);
  }
  if (!found && info.level != 0) {
    // As tavix -c compresses (members of the size the trailers tell, else the default, with
    // the dictionary they need), then as one whole-buffer member (archives of earlier versions
    // and of the mount's whole-file packing).
    StoredSource source = [&stored](uint64_t at, uint8_t *p, size_t n) {
      if (at > stored.size() || n > stored.size() - at) return false;
      std::memcpy(p, stored.data() + at, n);
      return true;
    };
    uint64_t member = blob_member_size(stored_blob_of(info), source, content_len);
    BlobParams params =
        blob_params_sized(info.level, content_len, member ? member : BLOB_MEMBER_SIZE);
    EccPolicy none;
    std::vector<uint8_t> members;
    BlobWriter writer(params, none, [&](const uint8_t *p, uint64_t n) {
      members.insert(members.end(), p, p + n);
      return true;
    });
    BlobResult res;
    found = writer.write(content, content_len) == 0 && writer.finish(&res) == 0 && fits(members);
    if (found) {
      blob.swap(members);
    } else {
      uint64_t len = 0;
      found = compress_blob(content, content_len, info.level, &blob, &len) == 0 &&
              (blob.resize(size_t(len)), fits(blob));
    }
  }
  if (!found) return false;
  out->assign(size_t(info.stored_size), 0);
  return bch_encode_blob(blob.data(), blob.size(), code, out->data()) == info.stored_size;
}

}  // namespace

int repair_archive(const TavixOptions &o) {
  if (is_stream_name(o.archive)) {
    diag("%s: --repair rewrites an archive file; a stream cannot be rewritten\n",
         quote_name(o.archive).c_str());
    return EXIT_IO;
  }
  // Written through a symbolic link: the repair replaces the link's target, not the link.
  ArchiveTarget target;
  if (int r = resolve_archive_target(o.archive, &target)) return r;
  OpenArchive a;
  if (int r = open_archive(o, &a)) return r;
  struct stat st;
  if (fstat(fileno(a.file.get()), &st) != 0) {
    diag("cannot read %s: %s\n", quote_name(o.archive).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  int fd = fileno(a.file.get());
  if (a.recovery.rebuilt() || a.recovery.needs_refresh()) {
    std::vector<std::pair<int64_t, uint64_t>> keep;
    for (const SalvageEntry &e : a.entries)
      if (!is_recovery_entry(e.info.path))
        keep.emplace_back(e.header_offset,
                          uint64_t(ENTRY_HEADER_SIZE) + e.info.path.size() + e.info.stored_size);
    int status = repair_with_recovery(o, fd, keep, a.archive_param, a.recovery.set());
    return status == EXIT_OK && a.recovery.outside_damaged() ? EXIT_DAMAGED : status;
  }

  // Each entry's fate, decided before anything is written: the original stays untouched when
  // there is nothing to repair. Entries are decided on -j workers; their lines are printed in
  // entry order, so the output and the archive written are the same for every -j.
  enum class Fate { kCopy, kRestored, kDamaged, kRenamed };  // kRenamed: its path repaired
  struct Planned {
    Fate fate = Fate::kCopy;
    std::vector<uint8_t> stored;  // kRestored: the stored form rebuilt
    std::string out, err;         // what to print to stdout and as diagnostics
    int read_error = 0;           // the stored bytes could not be read (errno)
  };
  std::vector<uint64_t> sizes;
  for (const SalvageEntry &e : a.entries)
    sizes.push_back((e.info.flags & ENTRY_FLAG_DIR) ? 0
                    : e.info.stored_size > kDeepRepairMaxStored
                        ? kEntryHeld
                        : 2 * e.info.stored_size + e.info.original_size);
  auto decide = [&](size_t i, Planned *p) {
    const SalvageEntry &e = a.entries[i];
    const EntryInfo &info = e.info;
    if (a.path_status[i] == PathCheckStatus::Failed) {
      p->fate = Fate::kDamaged;
      p->err = quote_name(info.path) + ": path fails its check; " +
               (o.drop_damaged ? "dropped" : "kept as stored") + "\n";
      return;
    }
    if (a.header_bits[i] > 0) {
      p->fate = Fate::kRenamed;  // written with a correct header
      p->out = quote_name(info.path) + ": header restored\n";
    }
    if (a.path_status[i] == PathCheckStatus::Repaired) {
      p->fate = Fate::kRenamed;  // the stored bytes are copied unless restored below
      p->out += quote_name(info.path) + ": path restored\n";
    }
    if (info.flags & ENTRY_FLAG_DIR) return;
    Recovered r;
    if (info.stored_size > kDeepRepairMaxStored) {
      // Too large to hold: copied when intact, else kept as it is.
      EntrySink sink(nullptr);
      recover_entry(fd, uint64_t(e.blob_offset), info, -1, BlobReadOptions(), &sink, &r);
      if (r.status != 0 || r.trace.source != UNPACK_INTACT) {
        p->fate = Fate::kDamaged;
        p->err = quote_name(info.path) + ": " + (r.status ? "damaged" : "repairable") +
                 ", too large to be rewritten; kept as stored\n";
      }
      return;
    }
    std::vector<uint8_t> stored, content;
    if (!read_stored(fd, e.blob_offset, info.stored_size, &stored).ok()) {
      p->read_error = errno ? errno : EIO;
      return;
    }
    uint64_t len = 0;
    int bits = 0;
    bool ecc = (info.flags & ENTRY_FLAG_ECC) != 0;
    int rc = unpack_blob_traced(stored.data(), stored.size(), info.level != 0, ecc, info.code_id(),
                                info.digest, info.blob_size, &content, &len, &bits, info.blob_crc16,
                                info.original_size, &r.trace);
    bool ok = rc == 0 && len == info.original_size;
    if (ok && r.trace.source == UNPACK_INTACT) return;
    if (!ok && ecc && o.deep_repair >= 0)
      ok = deep_repair_blob(stored.data(), stored.size(), info.level != 0, info.code_id(),
                            info.digest, info.blob_size, info.blob_crc16, info.original_size,
                            o.deep_repair, &content, &len, &r.repair) == 0 &&
           len == info.original_size;
    if (ok && ecc && restore_stored(stored, info, content.data(), len, &p->stored)) {
      p->fate = Fate::kRestored;
      uint64_t fixed = stored_bit_errors(stored.data(), stored.size(), p->stored.data(),
                                         p->stored.size(), nullptr);
      p->out += quote_name(info.path) + ": restored, " + std::to_string(fixed) + " " +
                bits_word(fixed) + " corrected\n";
      return;
    }
    p->fate = Fate::kDamaged;
    p->err =
        quote_name(info.path) + ": " +
        (ok ? "recovered but its stored form cannot be rebuilt" : "damaged, cannot be recovered") +
        "; " + (o.drop_damaged ? "dropped" : "kept as stored") + "\n";
  };
  std::vector<Planned> plan(a.entries.size());
  uint64_t restored = 0, damaged = 0;
  {
    uint64_t total_stored = 0, checked = 0;
    for (const SalvageEntry &e : a.entries) total_stored += e.info.stored_size;
    Progress progress("checking", a.entries.size(), total_stored, o.progress);
    OrderedPipeline<Planned> pipeline(std::move(sizes), o.jobs, kInFlightBytes, decide);
    for (size_t i = 0; i < a.entries.size(); i++) {
      std::unique_ptr<Planned> p = pipeline.next(i);
      checked += a.entries[i].info.stored_size;
      if (!p->out.empty() || !p->err.empty() || p->read_error) progress.clear();
      if (p->read_error) {
        diag("cannot read %s: %s\n", quote_name(o.archive).c_str(), std::strerror(p->read_error));
        return EXIT_IO;
      }
      progress.update(i + 1, checked);
      std::fputs(p->out.c_str(), stdout);
      if (!p->err.empty()) diag("%s", p->err.c_str());
      restored += p->fate == Fate::kRestored || p->fate == Fate::kRenamed;
      damaged += p->fate == Fate::kDamaged;
      plan[i] = std::move(*p);
    }
  }

  // Attribute records are written back like any entry but not counted as one.
  size_t records =
      size_t(std::count_if(a.entries.begin(), a.entries.end(),
                           [](const SalvageEntry &e) { return is_attribute_entry(e.info.path); }));
  // Recovery entries are written again over the repaired entries at the share they had (or left
  // out with --no-recovery, or when their index cannot be read).
  bool had_recovery = false;
  for (const SalvageEntry &e : a.entries) had_recovery |= is_recovery_entry(e.info.path);
  // Recovery entries whose set could not be used (stale, or beyond what it rebuilds) are written
  // again too.
  bool refresh = had_recovery && (o.no_recovery || !a.recovery.have_set());
  if (!a.salvaged && restored == 0 && (damaged == 0 || !o.drop_damaged) && !refresh) {
    std::printf("%zu entries: %s\n", a.entries.size() - records,
                damaged ? "nothing that can be repaired" : "nothing to repair");
    return damaged ? EXIT_DAMAGED : EXIT_OK;
  }
  double share = had_recovery && !o.no_recovery ? a.recovery.percent() : 0;
  if (had_recovery && !o.no_recovery && share <= 0)
    diag(
        "%s: its recovery data cannot be read and is left out; tavix --add-recovery PERCENT %s "
        "writes it again\n",
        quote_name(o.archive).c_str(), quote_name(o.archive).c_str());
  if (a.archive_header_bad)
    std::printf("%s: archive header restored\n", quote_name(o.archive).c_str());
  sweep_temps_of(target.path);
  ArchiveWriter w;
  WriteResult wr = w.open(target.path, a.archive_param);
  uint64_t dropped = 0;
  for (size_t i = 0; wr.ok() && i < a.entries.size(); i++) {
    const SalvageEntry &e = a.entries[i];
    if (had_recovery && is_recovery_entry(e.info.path)) continue;
    if (plan[i].fate == Fate::kRestored)
      wr = w.append(e.info, plan[i].stored.data(), plan[i].stored.size());
    else if (plan[i].fate == Fate::kDamaged && o.drop_damaged)
      dropped++;
    else if (a.path_status[i] == PathCheckStatus::Repaired || a.header_bits[i] > 0)
      wr = w.append_copied(e.info, fd, e.blob_offset);  // stored bytes as they are
    else
      wr = w.copy_entry(fd, e.header_offset,
                        uint64_t(ENTRY_HEADER_SIZE) + e.info.path.size() + e.info.stored_size);
  }
  if (wr.ok()) wr = share > 0 ? w.finish(0600) : w.commit(st.st_mode & 07777);
  if (!wr.ok()) {
    report_write_failure(w, wr, w.target(),
                         "the repaired archive did not pass its check; the original is left as it "
                         "was");
    return EXIT_IO;
  }
  if (share > 0)
    if (int r = install_with_recovery(&w, a.archive_param, st.st_mode & 07777, share, o.progress,
                                      o.jobs))
      return r;
  std::printf("%s: %zu entries written: %" PRIu64 " restored, %" PRIu64 " damaged kept, %" PRIu64
              " dropped%s\n",
              quote_name(o.archive).c_str(), a.entries.size() - records - dropped, restored,
              damaged - dropped, dropped,
              a.lost ? "; the damaged places reported above are left out" : "");
  return a.lost || damaged ? EXIT_DAMAGED : EXIT_OK;
}
