// tavix -l, -t, -x and --repair over the archive reader (the strict scan, the salvage reader when
// it fails on damage): per selected entry its header and content streamed through the blob
// reader, a window of entries at a time, deep repair on request, and for --repair the plan of
// every entry and the archive written again with the recovered stored forms.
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

#include "archive/archive_reader.h"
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
#include "codec/repair_plan.h"
#include "codec/unpack.h"
#include "common/display.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/ordered_pipeline.h"
#include "common/path_name.h"
#include "common/program.h"
#include "common/temp_files.h"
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

bool strip_components(std::string *path, int n);

// One line to stderr per thing the salvage reader found.
void report_salvage(const std::string &archive, const SalvageReport &rep) {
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
        std::string name = e.path.empty() ? "" : " '" + quote_name(e.path) + "'";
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

// What the reader found of an entry's path against its check: a repair, or a failure.
void report_path_check(const std::string &archive, const ReaderEntry &e) {
  long long at = (long long)e.header_offset;
  if (e.path_status == PathCheckStatus::Repaired)
    diag("%s: entry at offset %lld: path '%s' repaired to '%s' by its check (%d %s)\n",
         archive.c_str(), at, quote_name(e.stored_path).c_str(), quote_name(e.info.path).c_str(),
         e.path_bits, e.path_bits == 1 ? "bit" : "bits");
  else if (e.path_status == PathCheckStatus::Failed)
    diag("%s: entry at offset %lld: path '%s' fails its check and cannot be repaired\n",
         archive.c_str(), at, quote_name(e.info.path).c_str());
}

// An entry's path against the check in its mode word, for an archive read as a stream: a
// repaired path takes the damaged one's place, one that fails is reported.
PathCheckStatus check_entry_path(const std::string &archive, int64_t header_offset,
                                 EntryInfo *info) {
  ReaderEntry e;
  e.header_offset = header_offset;
  PathCheckResult r = verify_entry_path(info->path, info->mode);
  e.path_status = r.status;
  e.path_bits = r.bits;
  e.info.path = r.status == PathCheckStatus::Repaired ? r.path : info->path;
  e.stored_path = info->path;
  report_path_check(archive, e);
  if (r.status == PathCheckStatus::Repaired) info->path = std::move(r.path);
  return r.status;
}

// The strict scan's diagnostic, unless the salvage reader is to report the archive header
// itself.
void report_scan_failure(const std::string &path, const ScanResult &scan, bool salvaging) {
  if (salvaging && archive_header_failed(scan)) return;
  std::string message = scan_report(path, scan);
  if (!message.empty()) diag("%s", message.c_str());
}

// Undocumented: TAVIX_TEST_REPLACE_AFTER_OPEN names a file that is renamed over the archive
// right after it was opened, so that tests replace it at the worst moment deterministically.
void replace_after_open_for_tests(const std::string &archive) {
  const char *from = std::getenv("TAVIX_TEST_REPLACE_AFTER_OPEN");
  if (from && *from && std::rename(from, archive.c_str()) != 0)
    diag("test hook: cannot rename %s: %s\n", from, std::strerror(errno));
}

// Opened once: every later read goes through the reader's descriptor, so that an archive
// renamed over the path meanwhile (as tavix -c and the mount's commits do) is never mixed with
// this one. 0, or the exit status after a diagnostic.
int open_reader(const TavixOptions &o, ArchiveReader *reader) {
  const std::string &path = o.archive;
  if (int e = reader->open(path)) {
    if (e == EISDIR)
      diag("%s is a directory\n", quote_name(path).c_str());
    else
      diag("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(e));
    return EXIT_IO;
  }
  replace_after_open_for_tests(path);
  return 0;
}

// What -t, -x and --repair learn of the entries they read before the first is decoded (counts,
// names), from the pass over the archive that settles how it is read.
class EntryFacts {
 public:
  virtual ~EntryFacts() = default;
  virtual void clear() = 0;
  virtual void add(const ReaderEntry &e) = 0;
};

// An archive for -t, -x and --repair: opened once, the recovery data's rebuild read in its place,
// then read entry by entry as that settled (the strict scan, or the salvage reader), as often
// as a command needs. Nothing is kept per entry here.
class OpenArchive {
 public:
  // The strict scan; the recovery data's findings (a rebuilt copy taking the archive's place);
  // the salvage reader when the scan fails on damage, its findings and the path checks of the
  // selected entries reported. `facts` hears every entry chosen, in the pass that settles.
  // 0, or the exit status.
  int open(const TavixOptions &o, EntryFacts *facts);
  // Every entry chosen, again, as open() settled (reporting nothing); `each` returning false
  // stops. 0, or EXIT_IO after a diagnostic.
  int visit(const std::function<bool(const ReaderEntry &)> &each);
  int fd() const { return reader_.fd(); }

  bool salvaged = false;
  bool lost = false;                // places the salvage reader skipped or could not read
  bool archive_header_bad = false;  // read past by the salvage reader
  uint32_t archive_param = 0;       // of the archive header (as stored when it is damaged)
  uint64_t chosen = 0;              // entries chosen
  Selection selection;              // the command line's selectors, and which of them matched
  RecoveryPass recovery;            // what the recovery data found and rebuilt

 private:
  // Whether the entry goes to the command, as `chosen` (-x: its name stripped).
  bool choose(const ReaderEntry &e, ReaderEntry *chosen);
  // The path checks of the chosen entries, reported in file order.
  int report_paths();

  const TavixOptions *o_ = nullptr;
  ArchiveReader reader_;
};

bool OpenArchive::choose(const ReaderEntry &e, ReaderEntry *out) {
  const TavixOptions &o = *o_;
  const std::string &path = e.info.path;
  // Attribute records are read whatever the selectors: they describe the entries after them.
  // -x -G: the list of deletions too (it applies those the selectors pick).
  bool selected = is_attribute_entry(path) || (o.incremental && is_incremental_entry(path)) ||
                  selection.selects(path.c_str());
  if (!selected) return false;
  if (o.mode == 'x') {
    // Recovery entries are never extracted as files, nor the deletions without -G.
    if (is_recovery_entry(path) || (is_incremental_entry(path) && !o.incremental)) return false;
    *out = e;
    return o.strip_components <= 0 || is_incremental_entry(path) || is_attribute_entry(path) ||
           strip_components(&out->info.path, o.strip_components);
  }
  *out = e;
  return true;
}

int OpenArchive::open(const TavixOptions &o, EntryFacts *facts) {
  o_ = &o;
  const std::string &path = o.archive;
  if (int r = open_reader(o, &reader_)) return r;
  selection.set(o);
  bool has_recovery = false;
  uint64_t path_events = 0;  // among the entries chosen
  ReaderEntry c;
  auto restart = [&] {
    facts->clear();
    selection.set(o);  // what a pass that did not settle matched does not count
    chosen = path_events = 0;
  };
  ReaderVisitor visitor;
  ArchiveSpan first_recovery;  // the first recovery entry the scan read
  visitor.entry = [&](const ReaderEntry &e) {
    const std::string &stored = e.stored_path.empty() ? e.info.path : e.stored_path;
    if (!has_recovery && is_recovery_entry(stored)) {
      has_recovery = true;
      first_recovery = {uint64_t(e.header_offset), e.span(), stored};
    }
    if (!choose(e, &c)) return true;
    chosen++;
    path_events +=
        e.path_status == PathCheckStatus::Repaired || e.path_status == PathCheckStatus::Failed;
    facts->add(c);
    return true;
  };
  ReaderOutcome out = reader_.read(visitor, false);
  // Damage the recovery data rebuilds is rebuilt first, into a copy read from here on.
  std::vector<ArchiveSpan> spans;  // what the recovery data needs of an intact archive
  if (out.ok() && has_recovery) {
    ReaderVisitor span_visitor;
    span_visitor.entry = [&](const ReaderEntry &e) {
      spans.push_back({uint64_t(e.header_offset), e.span(),
                       e.stored_path.empty() ? e.info.path : e.stored_path});
      return true;
    };
    reader_.read(span_visitor, false);
  } else if (has_recovery) {
    // The scan failed: the recovery data looks for its set itself, told that it has entries.
    spans.push_back(first_recovery);
  }
  if (out.status != ReaderStatus::ReadFailed)
    if (int r = recovery.run(o, reader_.fd(), out.scan, spans)) return r;
  std::vector<ArchiveSpan>().swap(spans);
  if (recovery.rebuilt()) {
    int copy = fcntl(recovery.copy_fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0 || reader_.adopt(copy) != 0) {
      diag("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
      return EXIT_IO;
    }
    restart();
    out = reader_.read(visitor, false);
  }
  if (out.status == ReaderStatus::ReadFailed) {
    diag("cannot read %s: %s\n", quote_name(path).c_str(), std::strerror(out.error));
    return EXIT_IO;
  }
  if (!out.ok()) {
    restart();
    visitor.salvaging = [&](const ScanResult &scan) {
      report_scan_failure(path, scan, true);
      diag("%s: reading the entries that can be salvaged\n", quote_name(path).c_str());
    };
    out = reader_.read(visitor);
    if (out.status == ReaderStatus::ScanFailed) {
      report_scan_failure(path, out.scan, false);
      return scan_failure_status(out.scan);
    }
    if (out.status == ReaderStatus::ReadFailed) {
      diag("cannot read %s: %s\n", quote_name(path).c_str(), std::strerror(out.error));
      return EXIT_IO;
    }
    report_salvage(path, out.salvage);
    salvaged = true;
    lost = out.lost();
    archive_header_bad = out.archive_header_bad;
  }
  archive_param = out.archive_param;
  return path_events ? report_paths() : 0;
}

int OpenArchive::visit(const std::function<bool(const ReaderEntry &)> &each) {
  ReaderEntry c;
  ReaderVisitor visitor;
  visitor.entry = [&](const ReaderEntry &e) { return !choose(e, &c) || each(c); };
  ReaderOutcome out = reader_.read(visitor, salvaged);
  if (out.status == ReaderStatus::ReadFailed) {
    diag("cannot read %s: %s\n", quote_name(o_->archive).c_str(), std::strerror(out.error));
    return EXIT_IO;
  }
  return 0;
}

int OpenArchive::report_paths() {
  return visit([&](const ReaderEntry &e) {
    report_path_check(o_->archive, e);
    return true;
  });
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
  // Streamed: each entry is printed as the reader hands it on, so memory stays the same
  // whatever the number of entries.
  ArchiveReader reader;
  if (int r = open_reader(o, &reader)) return r;
  const std::string &path = o.archive;
  const int fd = reader.fd();
  Selection selection;
  selection.set(o);
  const TimeFilter *filter = time_filter_active(&o.filter) ? &o.filter : nullptr;
  Lister lister(o, fd);
  bool path_failed = false;
  std::vector<std::pair<int64_t, uint64_t>> recovery;
  // Attribute records are not listed; -v and --json show what they hold with their entries.
  RecordReader records;
  int record_status = EXIT_OK;
  bool want_records = o.verbose || o.json;
  ReaderVisitor visitor;
  visitor.entry = [&](const ReaderEntry &e) {
    const EntryInfo &info = e.info;
    const int64_t at = e.header_offset;
    report_path_check(path, e);
    bool failed = e.path_status == PathCheckStatus::Failed;
    if (failed) path_failed = true;
    if (is_attribute_entry(info.path)) {
      std::vector<uint8_t> content;
      bool decoded = !failed && want_records &&
                     read_record_content(fd, uint64_t(e.blob_offset), info, &content);
      if (want_records)
        record_status = std::max(record_status, records.record(info, decoded, content));
      return true;
    }
    if (!selection.selects(info.path.c_str())) return true;
    if (!time_filter_matches_in(filter, info.mtime, !o.utc)) return true;
    const EntryAttributes *attrs = want_records ? records.entry(info, &record_status) : nullptr;
    lister.entry(info, at, attrs);
    if (is_recovery_entry(info.path)) recovery.emplace_back(e.blob_offset, info.stored_size);
    return true;
  };
  visitor.salvaging = [&](const ScanResult &scan) {
    report_scan_failure(path, scan, true);
    diag("%s: reading the entries that can be salvaged\n", quote_name(path).c_str());
  };
  ReaderOutcome out = reader.read(visitor);
  if (out.status == ReaderStatus::ReadFailed) {
    diag("cannot read %s: %s\n", quote_name(path).c_str(), std::strerror(out.error));
    return EXIT_IO;
  }
  if (out.status == ReaderStatus::ScanFailed) {
    report_scan_failure(path, out.scan, false);
    return scan_failure_status(out.scan);
  }
  if (out.salvaged()) report_salvage(path, out.salvage);
  // What the recovery entries listed can rebuild.
  if (!recovery.empty() && !o.json)
    std::fputs(recovery_listing_note(fd, recovery, uint64_t(reader.size())).c_str(), stdout);
  lister.finish(out.salvaged());
  if (out.ok()) return selection.report_unmatched(path_failed ? EXIT_DAMAGED : record_status);
  // Every damaged place mended: the listing is whole.
  return selection.report_unmatched(!out.lost() && !path_failed ? EXIT_OK : EXIT_DAMAGED);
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

// No attribute record before an entry; the record a window's first entries come after, which
// came in the window before.
constexpr size_t kNoRecord = SIZE_MAX;
constexpr size_t kCarried = SIZE_MAX - 1;

// Entries [first, first + count) of the selected ones, decoded by one worker; `record`: the
// attribute record entry the first of them comes after.
struct EntryRun {
  size_t first = 0, count = 1;
  size_t record = kNoRecord;
};
struct RunResult {
  std::vector<Recovered> entries;
};

// The files (and symbolic links) no other chosen entry can meet by name: no other entry of the
// same path, none below it, no file or link where one of its directories is, a path that passes
// its check. A worker writes those files and moves them into place as soon as they are proven;
// the others are decoded and placed in entry order where they are handed out, so that the later
// entry of a name wins whatever the kinds (such links need not wait under their names for one
// either). Learnt in the pass before the entries are decoded, as sorted 64-bit hashes
// of the paths as the target sees them (8 bytes an entry and one a directory): a collision only
// costs the order.
class NameFacts {
 public:
  void clear() {
    names_.clear();
    non_dirs_.clear();
    prefixes_.clear();
    unique_prefixes_ = 0;
  }
  void add(const EntryInfo &info) {
    std::string path = Extractor::normal_path(info.path);
    uint64_t h = hash_(path);
    names_.push(h);
    if (!(info.flags & ENTRY_FLAG_DIR)) non_dirs_.push(h);
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      prefixes_.push(hash_(std::string_view(path).substr(0, slash)));
    // Entries mostly share their directories: kept unique as they come.
    if (prefixes_.size() >= 2 * unique_prefixes_ + 4096) unique_prefixes_ = prefixes_.unique();
  }
  // Once every entry was added.
  void seal() {
    names_.seal();
    non_dirs_.seal();
    prefixes_.unique();
    prefixes_.seal();
  }
  bool free(const EntryInfo &info, PathCheckStatus status) const {
    EntryKind kind = entry_kind(info);
    if ((kind != EntryKind::kFile && kind != EntryKind::kSymlink) ||
        status == PathCheckStatus::Failed)
      return false;
    std::string path = Extractor::normal_path(info.path);
    uint64_t h = hash_(path);
    if (names_.count(h) > 1 || prefixes_.count(h) > 0) return false;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1))
      if (non_dirs_.count(hash_(std::string_view(path).substr(0, slash))) > 0)
        return false;  // a file or link where one of its directories is
    return true;
  }

 private:
  // Sorted hashes with where each run of their leading bits starts (about two bytes a hash),
  // so that a lookup reads a cache line or two, not twenty.
  class Hashes {
   public:
    void push(uint64_t h) { v_.push_back(h); }
    size_t size() const { return v_.size(); }
    void clear() {
      v_.clear();
      start_.clear();
    }
    size_t unique() {
      std::sort(v_.begin(), v_.end());
      v_.erase(std::unique(v_.begin(), v_.end()), v_.end());
      return v_.size();
    }
    void seal() {
      std::sort(v_.begin(), v_.end());
      bits_ = 1;
      while (bits_ < 24 && (size_t(1) << (bits_ + 1)) <= v_.size()) bits_++;
      start_.assign((size_t(1) << bits_) + 1, 0);
      for (uint64_t h : v_) start_[(h >> (64 - bits_)) + 1]++;
      for (size_t b = 1; b < start_.size(); b++) start_[b] += start_[b - 1];
    }
    size_t count(uint64_t h) const {
      if (v_.empty()) return 0;
      size_t b = size_t(h >> (64 - bits_));
      auto [lo, hi] = std::equal_range(v_.begin() + start_[b], v_.begin() + start_[b + 1], h);
      return size_t(hi - lo);
    }

   private:
    std::vector<uint64_t> v_;
    std::vector<uint32_t> start_;
    int bits_ = 1;
  };
  std::hash<std::string_view> hash_;
  Hashes names_, non_dirs_, prefixes_;
  size_t unique_prefixes_ = 0;
};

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

// What -t and -x learn before decoding: the totals for the progress line, names for -x.
class ReadFacts : public EntryFacts {
 public:
  ReadFacts(bool names, bool paths) : want_names_(names), want_paths_(paths) {}
  void clear() override {
    entries = records = content = 0;
    names.clear();
    entry_paths = Extractor::NameSet();
  }
  void add(const ReaderEntry &e) override {
    entries++;
    if (is_attribute_entry(e.info.path))
      records++;
    else if (!(e.info.flags & ENTRY_FLAG_DIR))
      content += e.info.original_size;
    if (want_names_) names.add(e.info);
    if (want_paths_) note_entry_name(e.info.path, &entry_paths);
  }
  uint64_t entries = 0, records = 0, content = 0;
  NameFacts names;                 // -x: which files a worker may place
  Extractor::NameSet entry_paths;  // --keep-damaged: names its files must not take

 private:
  bool want_names_, want_paths_;
};

// Entries are decoded in windows of this many, so that what is held of them stays the same
// whatever their number; the pipeline drains at the end of each. Undocumented:
// TAVIX_TEST_WINDOW_ENTRIES sets a smaller window, so that tests cross its edges with a few
// entries.
size_t window_entries() {
  static const size_t n = [] {
    const char *v = std::getenv("TAVIX_TEST_WINDOW_ENTRIES");
    unsigned long k = v ? std::strtoul(v, nullptr, 10) : 0;
    return k > 0 ? size_t(k) : size_t(32768);
  }();
  return n;
}

}  // namespace

int read_archive(const TavixOptions &o, bool extract) {
  if (is_stream_name(o.archive)) return read_stream_archive(o, extract ? 'x' : 't');
  OpenArchive a;
  // Placed in entry order (see Extractor::places_in_order); an incremental restore removes
  // names before it makes others: everything in entry order.
  const bool all_in_order =
      !extract || o.to_stdout || o.old_files != OldFiles::kReplace || o.incremental;
  ReadFacts facts(!all_in_order, extract && o.keep_damaged);
  if (int r = a.open(o, &facts)) return r;
  facts.names.seal();
  Extractor extractor;
  if (extract)
    if (int r = open_extractor(o, &extractor)) return r;
  notes = o.to_stdout ? stderr : stdout;
  extractor.restore_attributes(restore_options(o));
  uint64_t records_seen = 0;  // attribute records: tested, not counted as entries
  const int fd = a.fd();
  const Extractor::NameSet &entry_paths = facts.entry_paths;

  // Content bytes produced so far by all workers, for the progress line.
  std::atomic<uint64_t> produced{0};
  uint64_t total_stored = 0;
  Progress progress(extract ? "extracting" : "testing", facts.entries - facts.records,
                    facts.content, o.progress);
  size_t taken = 0;  // entries handed out so far
  auto tick = [&] { progress.update(taken, produced.load(std::memory_order_relaxed)); };
  int status = a.lost ? EXIT_DAMAGED : EXIT_OK;
  uint64_t repaired = 0, damaged = 0;
  Extractor::DirCache own;  // the consumer's, for the entries it decodes itself
  uint64_t base = 0;        // entries of the windows before this one

  // The window: the stored bytes are read by the workers.
  const uint64_t entry_held = member_budget_for(o.jobs) + (uint64_t(16) << 20);
  std::vector<EntryInfo> infos;
  std::vector<uint64_t> offsets;
  std::vector<PathCheckStatus> path_status;
  std::vector<int> header_bits;
  std::vector<char> on_workers;
  std::shared_ptr<const DecodedRecord> record;  // of the entries being handed out
  auto run_window = [&] {
    std::vector<uint64_t> entry_sizes;
    for (const EntryInfo &info : infos) {
      bool dir = (info.flags & ENTRY_FLAG_DIR) != 0;
      entry_sizes.push_back(dir ? 0 : std::min(info.stored_size + info.original_size, entry_held));
      if (!dir && !is_attribute_entry(info.path)) total_stored += info.stored_size;
    }
    // The record whose run the last window ended in goes on over this window's first entries.
    std::shared_ptr<const DecodedRecord> carried;
    if (record) {
      size_t n = 0;
      while (n < infos.size() && !is_attribute_entry(infos[n].path)) n++;
      auto d = std::make_shared<DecodedRecord>();
      d->run = std::make_unique<RecordRun>(*record->run, infos.data(), n);
      carried = std::move(d);
    }
    // Entry i's place in the run of the record entry `rec` (kCarried: the carried one).
    auto in_run = [](size_t i, size_t rec) { return rec == kCarried ? i : i - rec - 1; };
    std::vector<EntryRun> runs;
    std::vector<uint64_t> sizes;
    // Files placed in entry order keep their temporary files open until then (-O, --overwrite):
    // one entry a job, so that few are open at once.
    const size_t run_entries = extract && extractor.places_in_order() ? 1 : kRunEntries;
    for (size_t i = 0, rec = carried ? kCarried : kNoRecord; i < infos.size(); i++) {
      EntryRun run{i, 1, rec};
      uint64_t bytes = entry_sizes[i];
      if (infos[i].stored_size <= kRunBytes)
        while (i + 1 < infos.size() && run.count < run_entries &&
               infos[i + 1].stored_size <= kRunBytes && bytes + entry_sizes[i + 1] <= kRunBytes) {
          i++;
          run.count++;
          bytes += entry_sizes[i];
        }
      for (size_t j = run.first; j <= i; j++)
        if (is_attribute_entry(infos[j].path)) rec = j;
      runs.push_back(run);
      sizes.push_back(bytes);
    }
    // A worker writing a file after an attribute record applies its attributes; the consumer
    // reports their loss and makes hard links and devices.
    RecordRuns record_runs([&](size_t i) {
      if (i == kCarried) return carried;
      auto d = std::make_shared<DecodedRecord>();
      RecordSink sink;
      BlobReadOptions options;  // small: decoded on the thread that needs it
      options.member_budget = member_budget_for(1);
      recover_entry(fd, offsets[i], infos[i], o.deep_repair, options, &sink, &d->recovered);
      bool decoded = d->recovered.status == 0 && path_status[i] != PathCheckStatus::Failed;
      size_t end = i + 1;
      while (end < infos.size() && !is_attribute_entry(infos[end].path)) end++;
      d->run = std::make_unique<RecordRun>(strip_for(o), infos[i], decoded, sink.content,
                                           infos.data() + i + 1, end - i - 1);
      return std::shared_ptr<const DecodedRecord>(std::move(d));
    });
    // Entry i, which comes after the attribute record entry `rec` (or kNoRecord).
    auto decode = [&](size_t i, size_t rec, const StoredSource *held, Extractor::DirCache *cache,
                      Recovered *r) {
      const EntryInfo &info = infos[i];
      if (info.flags & ENTRY_FLAG_DIR) return;
      if (is_attribute_entry(info.path)) {
        r->record = record_runs.get(i);
        return;
      }
      EntryKind kind = entry_kind(info);
      bool file = extract && kind == EntryKind::kFile;
      bool path_failed = path_status[i] == PathCheckStatus::Failed;
      // -x --incremental's list of deletions is read back where it is handed out, never placed.
      bool scratch = file && is_incremental_entry(info.path);
      if (file && !path_failed && !on_workers[i] && !scratch && !extractor.to_stdout() &&
          cache != &own) {
        r->deferred = true;  // another entry meets its name: decoded where it is handed out
        return;
      }
      // A file placed here gets its record's attributes here; a hard link or a device has no
      // content to write: the consumer makes it.
      std::shared_ptr<const DecodedRecord> described;
      const EntryAttributes *attrs = nullptr;
      if (file && on_workers[i] && rec != kNoRecord && !path_failed) {
        described = record_runs.get(rec);
        attrs = described->run->attributes(in_run(i, rec));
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
        else if (rec == kNoRecord)  // else place() settles it after the record's parts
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
        r->margin.failed =
            std::max<uint64_t>(r->margin.failed, uint64_t(r->repair.codewords_beyond));
    };
    OrderedPipeline<RunResult> pipeline(
        std::move(sizes), o.jobs, kInFlightBytes, [&](size_t k, RunResult *out) {
          const EntryRun &run = runs[k];
          out->entries.resize(run.count);
          size_t rec = run.record;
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
            decode(i, rec, have ? &held : nullptr, &cache, &out->entries[j]);
            if (is_attribute_entry(infos[i].path)) rec = i;
          }
        });
    record = carried;
    size_t record_at = carried ? kCarried : kNoRecord;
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
          bool decoded = rr.status == 0 && path_status[i] != PathCheckStatus::Failed;
          if (rr.trace.crc_report || !decoded) progress.clear();
          if (rr.trace.crc_report)
            report_crc16_mismatch(rr.trace.stored_crc, rr.trace.computed_crc);
          if (!record->run->message().empty()) diag("%s", record->run->message().c_str());
          status = std::max(status, record->run->status());
          if (decoded && (rr.trace.source != UNPACK_INTACT || rr.deep)) report_recovery(info, rr);
          continue;
        }
        taken = size_t(base + i + 1 - records_seen);
        const EntryAttributes *attrs =
            record ? record->run->entry(in_run(i, record_at), &status) : nullptr;
        if (path_status[i] == PathCheckStatus::Failed) {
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
        bool path_repaired = path_status[i] == PathCheckStatus::Repaired || header_bits[i] > 0;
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
    base += infos.size();
    infos.clear();
    offsets.clear();
    path_status.clear();
    header_bits.clear();
    on_workers.clear();
  };
  int read = a.visit([&](const ReaderEntry &e) {
    on_workers.push_back(!all_in_order && !is_incremental_entry(e.info.path) &&
                         facts.names.free(e.info, e.path_status));
    infos.push_back(e.info);
    offsets.push_back(uint64_t(e.blob_offset));
    path_status.push_back(e.path_status);
    header_bits.push_back(e.header_bits);
    if (infos.size() >= window_entries()) run_window();
    return true;
  });
  if (read) return read;
  run_window();
  progress.clear();
  if (extract && extractor.finish() != 0) status = std::max(status, EXIT_IO);
  if (a.recovery.outside_damaged()) status = std::max(status, EXIT_DAMAGED);
  if (extract) progress.summary(base - facts.records, total_stored, produced.load());
  if (!extract)
    std::printf("%" PRIu64 " entries tested: %" PRIu64 " intact, %" PRIu64 " repaired, %" PRIu64
                " damaged\n",
                base - records_seen, base - records_seen - repaired - damaged, repaired, damaged);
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
    PathCheckStatus path_check = check_entry_path(in.name(), in.header_offset(), &info);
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

// What --repair learns before planning.
class RepairFacts : public EntryFacts {
 public:
  void clear() override { *this = RepairFacts(); }
  void add(const ReaderEntry &e) override {
    entries++;
    records += is_attribute_entry(e.info.path);
    stored += e.info.stored_size;
    had_recovery |= is_recovery_entry(e.info.path);
  }
  uint64_t entries = 0, records = 0, stored = 0;
  bool had_recovery = false;
};

// The stored forms --repair restored, in entry order, in an unnamed file beside the archive
// (else in $TMPDIR), where the writing pass copies them from: none is held in memory.
class RestoredSpill {
 public:
  // 0, or an errno.
  int append(const std::vector<uint8_t> &stored, const std::string &near) {
    if (!fd_) {
      fd_ = open_unnamed_temp(dir_of(near).c_str());
      if (!fd_) fd_ = open_unnamed_temp(temp_dir());
      if (!fd_) return errno;
    }
    if (!pwrite_all(fd_.get(), stored.data(), stored.size(), end_)) return errno ? errno : EIO;
    end_ += stored.size();
    return 0;
  }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  uint64_t end_ = 0;
};

// --repair's line for an entry planned: what was restored to stdout, what is not repaired as a
// diagnostic.
void report_plan(const EntryInfo &info, const RepairPlan &p) {
  if (!p.new_header() && p.fate == RepairFate::kKeep) return;  // nothing to say
  const std::string name = quote_name(info.path);
  if (p.header_restored) std::printf("%s: header restored\n", name.c_str());
  if (p.path_restored) std::printf("%s: path restored\n", name.c_str());
  if (p.fate == RepairFate::kRestore)
    std::printf("%s: restored, %" PRIu64 " %s corrected\n", name.c_str(), p.bits_corrected,
                bits_word(p.bits_corrected));
  const char *fate = p.fate == RepairFate::kDrop ? "dropped" : "kept as stored";
  switch (p.reason) {
    case RepairReason::kNone:
      break;
    case RepairReason::kPathFails:
      diag("%s: path fails its check; %s\n", name.c_str(), fate);
      break;
    case RepairReason::kUnrecoverable:
      diag("%s: damaged, cannot be recovered; %s\n", name.c_str(), fate);
      break;
    case RepairReason::kNotRebuildable:
      diag("%s: recovered but its stored form cannot be rebuilt; %s\n", name.c_str(), fate);
      break;
    case RepairReason::kTooLargeDamaged:
      diag("%s: damaged, too large to be rewritten; %s\n", name.c_str(), fate);
      break;
    case RepairReason::kTooLargeRepairable:
      diag("%s: repairable, too large to be rewritten; %s\n", name.c_str(), fate);
      break;
  }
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
  RepairFacts facts;
  if (int r = a.open(o, &facts)) return r;
  struct stat st;
  if (fstat(a.fd(), &st) != 0) {
    diag("cannot read %s: %s\n", quote_name(o.archive).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  const int fd = a.fd();
  if (a.recovery.rebuilt() || a.recovery.needs_refresh()) {
    std::vector<std::pair<int64_t, uint64_t>> keep;
    if (int r = a.visit([&](const ReaderEntry &e) {
          if (!is_recovery_entry(e.info.path)) keep.emplace_back(e.header_offset, e.span());
          return true;
        }))
      return r;
    int status = repair_with_recovery(o, fd, keep, a.archive_param, a.recovery.set());
    return status == EXIT_OK && a.recovery.outside_damaged() ? EXIT_DAMAGED : status;
  }

  // Each entry's fate, decided before anything is written: the original stays untouched when
  // there is nothing to repair. Entries are planned on -j workers, a window at a time; their
  // lines are printed in entry order, so the output and the archive written are the same for
  // every -j. What the writing pass needs is one byte an entry and the restored stored forms,
  // spilled.
  RepairPlanOptions plan_options;
  plan_options.drop_damaged = o.drop_damaged;
  plan_options.deep_repair = o.deep_repair;
  plan_options.max_rewritten = kDeepRepairMaxStored;
  std::vector<uint8_t> fates;
  RestoredSpill spill;
  uint64_t restored = 0, damaged = 0, to_drop = 0;
  int failed = EXIT_OK;
  {
    Progress progress("checking", facts.entries, facts.stored, o.progress);
    uint64_t checked = 0;
    std::vector<EntryInfo> infos;
    std::vector<RepairEntryState> states;
    auto run_window = [&] {
      // Small entries are planned in runs, one job each, as -x decodes them: a job per tiny
      // entry costs more in hand-overs than its work.
      std::vector<EntryRun> runs;
      std::vector<uint64_t> sizes;
      for (size_t i = 0; i < infos.size(); i++) {
        states[i].info = &infos[i];
        auto held = [&](const EntryInfo &info) {
          return (info.flags & ENTRY_FLAG_DIR) ? 0
                 : info.stored_size > kDeepRepairMaxStored
                     ? kEntryHeld
                     : 2 * info.stored_size + info.original_size;
        };
        EntryRun run{i, 1};
        uint64_t bytes = held(infos[i]);
        while (bytes <= kRunBytes && i + 1 < infos.size() && run.count < kRunEntries &&
               bytes + held(infos[i + 1]) <= kRunBytes) {
          i++;
          states[i].info = &infos[i];
          run.count++;
          bytes += held(infos[i]);
        }
        runs.push_back(run);
        sizes.push_back(bytes);
      }
      OrderedPipeline<std::vector<RepairPlan>> pipeline(
          std::move(sizes), o.jobs, kInFlightBytes, [&](size_t k, std::vector<RepairPlan> *out) {
            out->resize(runs[k].count);
            for (size_t j = 0; j < runs[k].count; j++)
              (*out)[j] = plan_entry_repair(fd, states[runs[k].first + j], plan_options);
          });
      std::unique_ptr<std::vector<RepairPlan>> run_plans;
      for (size_t i = 0, k = 0, j = 0; i < infos.size() && failed == EXIT_OK; i++, j++) {
        if (!run_plans || j == runs[k - 1].count) {
          run_plans = pipeline.next(k++);
          j = 0;
        }
        RepairPlan *p = &(*run_plans)[j];
        checked += infos[i].stored_size;
        if (p->fate == RepairFate::kReadFailed) {
          progress.clear();
          diag("cannot read %s: %s\n", quote_name(o.archive).c_str(), std::strerror(p->error));
          failed = EXIT_IO;
          break;
        }
        if (p->new_header() || p->fate != RepairFate::kKeep) progress.clear();
        progress.update(fates.size() + 1, checked);
        report_plan(infos[i], *p);
        if (p->fate == RepairFate::kRestore)
          if (int e = spill.append(p->stored, target.path)) {
            diag("cannot keep the repaired entries in a temporary file: %s\n", std::strerror(e));
            failed = EXIT_IO;
            break;
          }
        restored += p->restored();
        damaged += p->damaged();
        to_drop += p->fate == RepairFate::kDrop;
        fates.push_back(uint8_t(p->fate));
      }
      infos.clear();
      states.clear();
    };
    int r = a.visit([&](const ReaderEntry &e) {
      infos.push_back(e.info);
      states.push_back({nullptr, e.blob_offset, e.path_status, e.header_bits});
      if (infos.size() >= window_entries()) run_window();
      return failed == EXIT_OK;
    });
    if (r) return r;
    if (failed == EXIT_OK) run_window();
    if (failed != EXIT_OK) return failed;
  }

  // Recovery entries are written again over the repaired entries at the share they had (or left
  // out with --no-recovery, or when their index cannot be read).
  const bool had_recovery = facts.had_recovery;
  // Recovery entries whose set could not be used (stale, or beyond what it rebuilds) are written
  // again too.
  bool refresh = had_recovery && (o.no_recovery || !a.recovery.have_set());
  if (!a.salvaged && restored == 0 && to_drop == 0 && !refresh) {
    std::printf("%" PRIu64 " entries: %s\n", facts.entries - facts.records,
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
  // The written archive's check only counts its entries, unless the recovery data is to be
  // made from them.
  w.set_keep_index(false);  // the check counts the entries; recovery data takes them as one run
  WriteResult wr = w.open(target.path, a.archive_param);
  uint64_t dropped = 0;
  size_t i = 0;
  int64_t spilled = 0;  // where the next restored stored form is in the spill
  if (wr.ok())
    if (int r = a.visit([&](const ReaderEntry &e) {
          if (i >= fates.size()) return false;  // the archive changed under us: the check fails
          RepairFate fate = RepairFate(fates[i++]);
          if (fate == RepairFate::kRestore) {
            spilled += int64_t(e.info.stored_size);
            if (!(had_recovery && is_recovery_entry(e.info.path)))
              wr = w.append_copied(e.info, spill.fd(), spilled - int64_t(e.info.stored_size));
          } else if (had_recovery && is_recovery_entry(e.info.path)) {
          } else if (fate == RepairFate::kDrop) {
            dropped++;
          } else if (e.path_status == PathCheckStatus::Repaired || e.header_bits > 0) {
            wr = w.append_copied(e.info, fd, e.blob_offset);  // stored bytes as they are
          } else {
            wr = w.copy_entry(fd, e.header_offset, e.span());
          }
          return wr.ok();
        }))
      return r;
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
  std::printf("%s: %" PRIu64 " entries written: %" PRIu64 " restored, %" PRIu64
              " damaged kept, %" PRIu64 " dropped%s\n",
              quote_name(o.archive).c_str(), facts.entries - facts.records - dropped, restored,
              damaged - dropped, dropped,
              a.lost ? "; the damaged places reported above are left out" : "");
  return a.lost || damaged ? EXIT_DAMAGED : EXIT_OK;
}
