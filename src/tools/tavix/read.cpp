// tavix -l, -t and -x: the strict scan, then per selected entry its header and, for -t and -x,
// its content streamed from the archive through the blob reader, with deep repair on request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/header.h"
#include "archive/scan.h"
#include "archive/select.h"
#include "codec/blob_reader.h"
#include "codec/repair.h"
#include "codec/unpack.h"
#include "common/program.h"
#include "tools/tavix/extract.h"
#include "tools/tavix/pipeline.h"
#include "tools/tavix/progress.h"
#include "tools/tavix/tavix.h"

namespace {

struct OpenArchive {
  FilePtr file;
  EntryIndex index;
};

// Strict scan, then the archive opened for reading entries. 0, or the exit status.
int open_archive(const std::string &path, OpenArchive *a) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    diag("cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  if (S_ISDIR(st.st_mode)) {
    diag("%s is a directory\n", path.c_str());
    return EXIT_IO;
  }
  FILE *probe = std::fopen(path.c_str(), "rb");
  if (!probe) {
    diag("cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  std::fclose(probe);
  int version = 0;
  uint32_t param = 0;
  int64_t end_offset = 0, marker_offset = 0;
  if (scan_archive(path.c_str(), &version, &param, &end_offset, &a->index, &marker_offset) != 0)
    return EXIT_DAMAGED;
  a->file.reset(std::fopen(path.c_str(), "rb"));
  if (!a->file) {
    diag("cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  return 0;
}

// The entry header at `offset`; the stream is left at its stored bytes.
bool read_entry_at(FILE *f, int64_t offset, EntryInfo *info) {
  return fseeko(f, off_t(offset), SEEK_SET) == 0 && read_entry_header(f, info) == 0;
}

// The selectors of the command line and which of them picked at least one entry, so that a
// mistyped name fails the run instead of passing silently.
class Selection {
 public:
  explicit Selection(const TavixOptions &o) : matched_(o.operands.size(), false) {
    for (const std::string &op : o.operands) selectors_.push_back(op.c_str());
  }
  // path_selected, marking every selector that picks `path`.
  bool selects(const char *path) {
    if (!path_selected(path, selectors_.data(), int(selectors_.size()))) return false;
    for (size_t i = 0; i < selectors_.size(); i++)
      if (selector_matches(selectors_[i], path)) matched_[i] = true;
    return true;
  }
  // One line per selector that picked nothing; EXIT_IO if there was one, else `status`.
  int report_unmatched(int status) const {
    for (size_t i = 0; i < selectors_.size(); i++) {
      if (matched_[i]) continue;
      diag("%s: not found in archive\n", selectors_[i]);
      status = std::max(status, EXIT_IO);
    }
    return status;
  }

 private:
  std::vector<const char *> selectors_;
  std::vector<bool> matched_;
};

std::string utc_time(int64_t t) {
  time_t tt = time_t(t);
  struct tm tm;
  char buf[64];
  if (!gmtime_r(&tt, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0)
    std::snprintf(buf, sizeof buf, "%" PRId64, t);
  return buf;
}

// How an entry's content was obtained, or why it was not.
struct Recovered {
  int status = 0;  // 0, or EXIT_DAMAGED
  UnpackTrace trace;
  bool deep = false;
  uint64_t bits = 0;
  RepairOutcome repair;
  Extractor::Temp temp;  // -x: the content, written while it was decoded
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

// Streams the stored bytes at `offset` of descriptor `fd` (pread, so several threads may read at
// once) through the blob reader into `sink`, then deep repair when asked for. Prints nothing.
void recover_entry(int fd, uint64_t offset, const EntryInfo &info, double deep_budget,
                   const BlobReadOptions &options, ContentSink *sink, Recovered *r) {
  r->status = EXIT_DAMAGED;
  bool ecc = (info.flags & ENTRY_FLAG_ECC) != 0;
  StoredSource source = [&](uint64_t at, uint8_t *out, size_t n) {
    if (at > info.stored_size || n > info.stored_size - at) return false;
    // The scan saw these bytes; a short read means the file changed.
    return read_stored_pieces(fd, int64_t(offset + at), n,
                              [&](const uint8_t *p, size_t got) {
                                std::memcpy(out, p, got);
                                out += got;
                                return true;
                              })
        .ok();
  };
  StoredBlob blob;
  blob.stored_len = info.stored_size;
  blob.compressed = info.level != 0;
  blob.has_ecc = ecc;
  blob.code_id = info.code_id();
  blob.digest = info.digest;
  blob.blob_size = info.blob_size;
  blob.blob_crc16 = info.blob_crc16;
  blob.max_content = info.original_size;
  BlobReadResult res;
  int rc = read_blob(blob, source, sink, options, &res);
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

const char *bits_word(uint64_t n) { return n == 1 ? "bit" : "bits"; }

void report_recovery(const EntryInfo &info, const Recovered &r) {
  if (r.deep)
    std::printf("%s: recovered by deep repair, %" PRIu64
                " %s corrected (%d of %d codewords "
                "beyond the normal decoder)\n",
                info.path.c_str(), r.bits, bits_word(r.bits), r.repair.codewords_failed,
                r.repair.codewords);
  else if (r.trace.source == UNPACK_CANDIDATE)
    std::printf("%s: repaired by candidate decoding, %" PRIu64 " %s corrected\n", info.path.c_str(),
                r.bits, bits_word(r.bits));
  else if (r.trace.source == UNPACK_CORRECTED)
    std::printf("%s: repaired, %" PRIu64 " %s corrected\n", info.path.c_str(), r.bits,
                bits_word(r.bits));
}

}  // namespace

int list_archive(const TavixOptions &o) {
  OpenArchive a;
  if (int r = open_archive(o.archive, &a)) return r;
  Selection sel(o);
  const TimeFilter *filter = time_filter_active(&o.filter) ? &o.filter : nullptr;
  for (const EntryIndexItem &item : a.index.items) {
    if (!sel.selects(item.path.c_str())) continue;
    EntryInfo info;
    if (!read_entry_at(a.file.get(), item.header_offset, &info)) {
      diag("%s: cannot read the header of %s\n", o.archive.c_str(), item.path.c_str());
      return EXIT_DAMAGED;
    }
    if (!time_filter_matches(filter, info.mtime)) continue;
    char perms[11];
    bool dir = (info.flags & ENTRY_FLAG_DIR) != 0;
    mode_string(dir, info.mode, perms);
    std::printf("%s %12" PRIu64 " %s %s\n", perms, info.original_size, utc_time(info.mtime).c_str(),
                info.path.c_str());
  }
  return sel.report_unmatched(EXIT_OK);
}

// What the pipeline counts for an entry in flight: its decoding holds a few codewords and, for a
// stream of several members, at most kMemberBudget of them, whatever its size.
constexpr uint64_t kInFlightBytes = uint64_t(256) << 20;
constexpr uint64_t kMemberBudget = uint64_t(96) << 20;
constexpr uint64_t kEntryHeld = kMemberBudget + (uint64_t(16) << 20);

int read_archive(const TavixOptions &o, bool extract) {
  OpenArchive a;
  if (int r = open_archive(o.archive, &a)) return r;
  Extractor extractor;
  if (extract && extractor.open(o.directory.empty() ? "." : o.directory) != 0) return EXIT_IO;
  Selection sel(o);
  FILE *f = a.file.get();

  // Headers are read here, in order; the stored bytes are read by the workers.
  std::vector<EntryInfo> infos;
  std::vector<uint64_t> offsets, sizes;
  for (const EntryIndexItem &item : a.index.items) {
    if (!sel.selects(item.path.c_str())) continue;
    EntryInfo info;
    if (!read_entry_at(f, item.header_offset, &info)) {
      diag("%s: cannot read the header of %s\n", o.archive.c_str(), item.path.c_str());
      return EXIT_DAMAGED;
    }
    offsets.push_back(uint64_t(ftello(f)));
    bool dir = (info.flags & ENTRY_FLAG_DIR) != 0;
    sizes.push_back(dir ? 0 : std::min(info.stored_size + info.original_size, kEntryHeld));
    infos.push_back(std::move(info));
  }

  int fd = fileno(f);
  // Content bytes produced so far by all workers, for the progress line.
  std::atomic<uint64_t> produced{0};
  Progress progress(extract ? "extracting" : "testing", infos.size());
  size_t taken = 0;  // entries handed out so far
  auto tick = [&] { progress.update(taken, produced.load(std::memory_order_relaxed)); };
  OrderedPipeline<Recovered> pipeline(
      std::move(sizes), o.jobs, kInFlightBytes, [&](size_t i, Recovered *r) {
        if (infos[i].flags & ENTRY_FLAG_DIR) return;
        if (extract) extractor.create_temp(&r->temp);
        EntrySink sink(extract && r->temp.fd >= 0 ? &r->temp : nullptr);
        BlobReadOptions options;
        options.threads = o.jobs;
        options.member_budget = kMemberBudget;
        uint64_t seen = 0;
        options.progress = [&](uint64_t bytes) {
          if (bytes > seen) produced.fetch_add(bytes - seen, std::memory_order_relaxed);
          seen = std::max(seen, bytes);
          if (o.jobs <= 1) tick();  // the job runs on the thread that draws
        };
        recover_entry(fd, offsets[i], infos[i], o.deep_repair, options, &sink, r);
      });
  int status = EXIT_OK;
  uint64_t repaired = 0, damaged = 0;
  for (size_t i = 0; i < infos.size(); i++) {
    const EntryInfo &info = infos[i];
    std::unique_ptr<Recovered> r = pipeline.next(i, tick, std::chrono::milliseconds(250));
    taken = i + 1;
    if (info.flags & ENTRY_FLAG_DIR) {
      if (extract && extractor.directory(info) != 0) status = std::max(status, EXIT_IO);
      continue;
    }
    if (r->trace.crc_report || r->status != 0 || r->trace.source != UNPACK_INTACT || r->deep)
      progress.clear();
    if (r->trace.crc_report) report_crc16_mismatch(r->trace.stored_crc, r->trace.computed_crc);
    if (r->status != 0) {
      damaged++;
      diag("%s: damaged, cannot be recovered%s\n", info.path.c_str(),
           extract ? "; not extracted" : "");
      status = std::max(status, r->status);
      if (extract) extractor.discard(&r->temp);
      continue;
    }
    if (r->trace.source != UNPACK_INTACT || r->deep) {
      repaired++;
      report_recovery(info, *r);
    }
    if (extract && extractor.place(info, &r->temp) != 0) status = std::max(status, EXIT_IO);
    tick();
  }
  progress.clear();
  if (extract && extractor.finish() != 0) status = std::max(status, EXIT_IO);
  if (!extract)
    std::printf("%zu entries tested: %" PRIu64 " intact, %" PRIu64 " repaired, %" PRIu64
                " damaged\n",
                infos.size(), uint64_t(infos.size()) - repaired - damaged, repaired, damaged);
  return sel.report_unmatched(status);
}
