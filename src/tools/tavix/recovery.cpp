// tavix's recovery entries: the archive written with recovery data around its entries, and the
// damaged blocks of a protected range located and rebuilt before the archive is read.
#include "tools/tavix/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "archive/crc32.h"
#include "archive/header.h"
#include "archive/salvage.h"
#include "codec/blob_writer.h"
#include "common/display.h"
#include "common/program.h"
#include "integrity/sha256.h"
#include "tools/tavix/archive_name.h"
#include "tools/tavix/progress.h"
#include "tools/tavix/write_report.h"

namespace {

const std::string kRecoveryPaths[2] = {std::string(kRecoveryDir) + "0",
                                       std::string(kRecoveryDir) + "1"};
constexpr size_t kCopyChunk = size_t(1) << 20;
// Three copies of the index, two in entry 0 (with two thirds of the parity) and one in entry 1:
// zeroed blocks that take the same checksum packet from every copy become far rarer than with
// two, and a cut tail that takes entry 1 leaves two thirds of the parity.
constexpr int kIndexCopies = 3;

// Up to `n` bytes at `at`; fewer only at the end of the file. -1 with errno on a failed read.
ssize_t read_full(int fd, uint64_t at, uint8_t *p, size_t n) {
  size_t have = 0;
  while (have < n) {
    ssize_t got = pread(fd, p + have, n - have, off_t(at + have));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    have += size_t(got);
  }
  return ssize_t(have);
}

bool write_full(int fd, uint64_t at, const uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t put = pwrite(fd, p, n, off_t(at));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    at += uint64_t(put);
    n -= size_t(put);
  }
  return true;
}

std::string dir_of(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An unnamed file, beside `near` when its directory allows (same file system, room for an
// archive's worth), else in $TMPDIR or /tmp. -1 with errno.
int unnamed_temp(const std::string &near) {
  int fd = open(dir_of(near).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  const char *tmp = std::getenv("TMPDIR");
  return open(tmp && *tmp ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

int write_failed(const ArchiveWriter &w, const WriteResult &r, const std::string &target) {
  return report_write_failure(
      w, r, target,
      "the new archive did not pass its check; " + quote_name(target) + " was not written");
}

// One recovery entry: `n` bytes of the stream file `stream` from `at`, stored as they are, then
// `pad` zero bytes (which hold no packet).
WriteResult write_piece(ArchiveWriter *w, const std::string &path, int stream, uint64_t at,
                        uint64_t n, uint64_t pad, int64_t mtime) {
  WriteResult r = w->begin_entry(path);
  if (!r.ok()) return r;
  WriteResult sink_result;
  BlobWriter blob(blob_params_for_level(0), EccPolicy(), [&](const uint8_t *d, uint64_t k) {
    sink_result = w->write_stored(d, size_t(k));
    return sink_result.ok();
  });
  std::vector<uint8_t> buf(kCopyChunk);
  for (uint64_t done = 0; done < n;) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), n - done));
    if (read_full(stream, at + done, buf.data(), want) != ssize_t(want)) {
      WriteResult bad;
      bad.status = WriteStatus::WriteFailed;
      bad.error = errno ? errno : EIO;
      bad.detail = w->temp_path();
      return bad;
    }
    if (blob.write(buf.data(), want) != 0) return sink_result;
    done += want;
  }
  std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(pad, kCopyChunk)), 0);
  for (uint64_t done = 0; done < pad;) {
    size_t want = size_t(std::min<uint64_t>(zeros.size(), pad - done));
    if (blob.write(zeros.data(), want) != 0) return sink_result;
    done += want;
  }
  BlobResult res;
  if (blob.finish(&res) != 0) return sink_result;
  EntryInfo info;
  info.path = path;
  info.level = 0;
  info.mode = 0644;
  info.mtime = mtime;
  std::memcpy(info.digest, res.digest, 32);
  info.blob_crc16 = res.stored.crc16;
  info.original_size = res.content_size;
  info.stored_size = res.stored.stored_size;
  info.blob_size = res.stored.blob_size;
  return w->end_entry(info);
}

using Spans = std::vector<std::pair<int64_t, uint64_t>>;

bool contiguous(const Spans &entries) {
  for (size_t i = 1; i < entries.size(); i++)
    if (uint64_t(entries[i - 1].first) + entries[i - 1].second != uint64_t(entries[i].first))
      return false;
  return true;
}

// The newest modification time among the entries: recovery entries take it, so that writing
// them again over the same entries gives the same bytes.
int64_t newest_mtime(int fd, const Spans &entries) {
  int64_t newest = 0;
  FilePtr f(fdopen(dup(fd), "rb"));
  if (!f) return 0;
  for (const auto &entry : entries) {
    EntryInfo info;
    int64_t offset = entry.first;
    if (fseeko(f.get(), off_t(offset), SEEK_SET) == 0 && read_entry_header(f.get(), &info) == 0)
      newest = std::max(newest, info.mtime);
  }
  return newest;
}

// Writes `target`: archive header, recovery entry 0, the entries copied byte for byte from
// `src_fd` (contiguous there), recovery entry 1, end marker. `reuse` (--repair, the range
// proven to match it): its layout is kept when it covers as many bytes, and when it lands at
// the same offset and is complete its stream is written from it without reading the range.
// Else a layout is planned for `percent`.
int write_with_recovery(const std::string &target, int src_fd, const Spans &entries,
                        uint32_t archive_param, mode_t mode, double percent,
                        const RecoverySet *reuse, int progress_mode) {
  uint64_t start = entries.empty() ? 0 : uint64_t(entries.front().first);
  uint64_t length = 0;
  for (const auto &e : entries) length += e.second;
  ArchiveWriter w;
  WriteResult wr = w.open(target, archive_param);
  if (!wr.ok()) return write_failed(w, wr, target);
  if (length == 0) {
    // Nothing to protect: the archive as it is.
    wr = w.commit(mode);
    return wr.ok() ? EXIT_OK : write_failed(w, wr, target);
  }
  RecoveryLayout l;
  if (reuse && reuse->layout.length == length)
    l = reuse->layout;
  else if (!plan_recovery(0, length, percent, kRecoveryBlockSize, &l)) {
    diag("bad recovery share %g%%\n", percent);
    return EXIT_USAGE;
  } else {
    // Every stripe gets the longer parity: a burst or a cut tail of S * parity_per_stripe
    // blocks is rebuilt wherever it falls, not only where it meets the longer stripes.
    l.parity = uint64_t{l.stripes} * l.parity_per_stripe;
  }
  uint64_t total = recovery_stream_size(l, kIndexCopies);
  uint64_t split = recovery_index_copy_offset(l, kIndexCopies, kIndexCopies - 1);
  // The range starts on a block boundary of the file, so that a lost 4 KiB block of the disk
  // costs one block of the set, not two: recovery entry 0 ends in zeros up to it.
  uint64_t before = w.size() + ENTRY_HEADER_SIZE + kRecoveryPaths[0].size() + split;
  uint64_t pad = (l.block_size - before % l.block_size) % l.block_size;
  l.offset = before + pad;

  Fd stream(unnamed_temp(target));
  if (stream.fd < 0) {
    diag("cannot create a temporary file for the recovery data: %s\n", std::strerror(errno));
    return EXIT_IO;
  }
  // The packet stream's bytes as they are made: how far the parity has come.
  Progress progress("protecting", 1, total, progress_mode);
  uint64_t made = 0;
  RecoverySink sink = [&](uint64_t at, const uint8_t *p, size_t n) {
    made += n;
    progress.update(0, made);
    return write_full(stream.fd, at, p, n);
  };
  RecoveryBuildResult built;
  if (!reuse || reuse->layout.offset != l.offset || reuse->layout.length != length ||
      write_recovery_stream(*reuse, sink, kIndexCopies) != RecoveryStatus::Ok)
    built = build_recovery(src_fd, start, l, sink, kIndexCopies);
  progress.clear();
  if (!built.ok()) {
    diag("cannot build the recovery data: %s%s%s\n", recovery_status_name(built.status),
         built.error ? ": " : "", built.error ? std::strerror(built.error) : "");
    return EXIT_IO;
  }
  int64_t mtime = newest_mtime(src_fd, entries);
  wr = write_piece(&w, kRecoveryPaths[0], stream.fd, 0, split, pad, mtime);
  for (size_t i = 0; wr.ok() && i < entries.size(); i++)
    wr = w.copy_entry(src_fd, entries[i].first, entries[i].second);
  if (wr.ok() && w.size() != l.offset + length) {
    diag("the recovery data does not cover the entries as placed; %s was not written\n",
         target.c_str());
    return EXIT_IO;
  }
  if (wr.ok()) wr = write_piece(&w, kRecoveryPaths[1], stream.fd, split, total - split, 0, mtime);
  if (wr.ok()) wr = w.commit(mode);
  if (!wr.ok()) return write_failed(w, wr, target);
  return EXIT_OK;
}

// The entries made contiguous: copied into a draft beside `target` when they are not
// (recovery entries dropped from between them). `draft_fd` then owns the draft.
int contiguous_source(const std::string &target, int fd, Spans *entries, int *draft_fd,
                      std::string *draft_path) {
  if (contiguous(*entries)) return 0;
  ArchiveWriter d;
  WriteResult r = d.open(target);
  for (size_t i = 0; r.ok() && i < entries->size(); i++)
    r = d.copy_entry(fd, (*entries)[i].first, (*entries)[i].second);
  if (r.ok()) r = d.finish(0600);
  if (!r.ok()) return write_failed(d, r, target);
  *draft_path = d.keep();
  *draft_fd = open(draft_path->c_str(), O_RDONLY | O_CLOEXEC);
  if (*draft_fd < 0) {
    diag("cannot open %s: %s\n", quote_name(*draft_path).c_str(), std::strerror(errno));
    unlink(draft_path->c_str());
    return EXIT_IO;
  }
  entries->clear();
  for (const EntryIndexItem &item : d.index().items)
    entries->emplace_back(item.header_offset, item.span);
  return 0;
}

// Damaged blocks as runs: "offsets 4096-12287, 40960-45055".
std::string block_runs(const std::vector<uint64_t> &blocks, const RecoveryLayout &l) {
  std::string out;
  size_t runs = 0;
  for (size_t i = 0; i < blocks.size();) {
    size_t j = i;
    while (j + 1 < blocks.size() && blocks[j + 1] == blocks[j] + 1) j++;
    if (runs == 8) {
      out += ", ...";
      break;
    }
    uint64_t from = l.offset + blocks[i] * l.block_size;
    uint64_t to = std::min(l.offset + (blocks[j] + 1) * l.block_size, l.offset + l.length) - 1;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%" PRIu64 "-%" PRIu64, runs ? ", " : "", from, to);
    out += buf;
    runs++;
    i = j + 1;
  }
  return out;
}

bool packets_near_ends(int fd, uint64_t size) {
  static const char kMagic[] = "TVXRECV\n";
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(size, 1 << 16)));
  for (uint64_t at : {uint64_t(0), size - buf.size()}) {
    ssize_t got = read_full(fd, at, buf.data(), buf.size());
    if (got > 0 &&
        std::search(buf.begin(), buf.begin() + got, kMagic, kMagic + 8) != buf.begin() + got)
      return true;
  }
  return false;
}

}  // namespace

bool is_recovery_entry(const std::string &path) {
  return path.compare(0, sizeof kRecoveryDir - 1, kRecoveryDir) == 0;
}

int install_with_recovery(ArchiveWriter *w, const TavixOptions &o, mode_t mode) {
  std::string draft = w->keep();
  Fd fd(open(draft.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    diag("cannot open %s: %s\n", quote_name(draft).c_str(), std::strerror(errno));
    unlink(draft.c_str());
    return EXIT_IO;
  }
  Spans entries;
  for (const EntryIndexItem &item : w->index().items)
    entries.emplace_back(item.header_offset, item.span);
  // The writer's target: a link's, when the archive's name is one.
  int status =
      write_with_recovery(w->target(), fd.fd, entries, 0, mode, o.recovery, nullptr, o.progress);
  unlink(draft.c_str());
  return status;
}

int add_recovery(const TavixOptions &o) {
  EntryIndex index;
  ScanResult scan = scan_archive_file(o.archive.c_str(), &index);
  if (!scan.ok()) {
    std::string m = scan_report(o.archive, scan);
    if (!m.empty()) diag("%s", m.c_str());
    if (scan_failure_status(scan) == EXIT_IO) return EXIT_IO;
    diag("%s: recovery data is added to an intact archive only; run tavix --repair first\n",
         quote_name(o.archive).c_str());
    return EXIT_DAMAGED;
  }
  Fd fd(open(o.archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    diag("cannot open %s: %s\n", quote_name(o.archive).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  std::string target;
  if (int r = regular_target(o.archive, &target)) return r;
  sweep_temps_of(target);
  Spans entries;
  for (const EntryIndexItem &item : index.items)
    if (!is_recovery_entry(item.path)) entries.emplace_back(item.header_offset, item.span);
  int draft_fd = -1;
  std::string draft;
  if (int r = contiguous_source(target, fd.fd, &entries, &draft_fd, &draft)) return r;
  Fd draft_owner(draft_fd);
  int status =
      write_with_recovery(target, draft_fd >= 0 ? draft_fd : fd.fd, entries, scan.archive_param,
                          st.st_mode & 07777, o.recovery, nullptr, o.progress);
  if (!draft.empty()) unlink(draft.c_str());
  return status;
}

int repair_with_recovery(const TavixOptions &o, int src_fd, const Spans &entries_in,
                         uint32_t archive_param, const RecoverySet &set) {
  struct stat st;
  if (stat(o.archive.c_str(), &st) != 0) {
    diag("cannot open %s: %s\n", quote_name(o.archive).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  std::string target;
  if (int r = regular_target(o.archive, &target)) return r;
  Spans entries = entries_in;
  int draft_fd = -1;
  std::string draft;
  if (int r = contiguous_source(target, src_fd, &entries, &draft_fd, &draft)) return r;
  Fd draft_owner(draft_fd);
  double percent =
      100.0 * double(set.layout.parity) / double(std::max<uint64_t>(1, set.layout.blocks()));
  int status = write_with_recovery(target, draft_fd >= 0 ? draft_fd : src_fd, entries,
                                   archive_param, st.st_mode & 07777, percent, &set, o.progress);
  if (!draft.empty()) unlink(draft.c_str());
  if (status == EXIT_OK)
    std::printf("%s: %zu entries written with their recovery data\n", quote_name(o.archive).c_str(),
                entries.size());
  return status;
}

RecoveryPass::~RecoveryPass() {
  if (copy_fd_ >= 0) close(copy_fd_);
}

std::string RecoveryPass::copy_path() const { return "/proc/self/fd/" + std::to_string(copy_fd_); }

int RecoveryPass::run(const TavixOptions &o, FILE *archive, const ScanResult &scan,
                      const EntryIndex &index) {
  const char *name = o.archive.c_str();
  int fd = fileno(archive);
  bool has_entries = false;
  for (const EntryIndexItem &item : index.items) has_entries |= is_recovery_entry(item.path);
  if (scan.ok() && !has_entries) return 0;
  // A bad version byte is damage like a bad magic: the recovery data may rebuild it.
  if (scan.status == ScanStatus::CannotOpen || scan.status == ScanStatus::CannotStat) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  uint64_t size = uint64_t(st.st_size);
  // A damaged archive is searched only when recovery packets show within 64 KiB of its start
  // (entry 0) or its end (entry 1), so that one without recovery data costs two reads.
  if (!scan.ok() && !has_entries && !packets_near_ends(fd, size)) return 0;

  // The bytes that may hold packets: the recovery entries' stored bytes when the scan passed,
  // else everything but the stored bytes of the other entries the salvage reader found.
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  bool entries_bad = false;
  if (scan.ok()) {
    for (const EntryIndexItem &item : index.items) {
      if (!is_recovery_entry(item.path)) continue;
      uint64_t head = ENTRY_HEADER_SIZE + item.path.size();
      pieces.emplace_back(uint64_t(item.header_offset) + head, item.span - head);
    }
  } else {
    std::vector<SalvageEntry> found;
    SalvageReport rep;
    if (salvage_archive_entries(fd, &found, &rep) != 0) return 0;
    uint64_t at = 0;
    for (const SalvageEntry &e : found) {
      if (is_recovery_entry(e.info.path)) {
        has_entries = true;
        continue;
      }
      if (uint64_t(e.blob_offset) > at) pieces.emplace_back(at, uint64_t(e.blob_offset) - at);
      at = std::max(at, uint64_t(e.blob_offset) + e.blob_available);
    }
    if (size > at) pieces.emplace_back(at, size - at);
    entries_bad = true;
  }
  std::vector<uint8_t> bytes;
  std::string bad_entries;  // the recovery entries whose bytes fail their digest, named
  for (const auto &[at, n] : pieces) {
    size_t old = bytes.size();
    bytes.resize(old + size_t(n));
    ssize_t got = read_full(fd, at, bytes.data() + old, size_t(n));
    if (got < 0) {
      diag("cannot read %s: %s\n", name, std::strerror(errno));
      return EXIT_IO;
    }
    bytes.resize(old + size_t(got));
    if (scan.ok()) {
      // A recovery entry whose bytes do not match its digest is written again by --repair.
      uint8_t sha[32];
      sha256(bytes.data() + old, size_t(got), sha);
      EntryInfo info;
      int64_t header = int64_t(at) - ENTRY_HEADER_SIZE;
      std::string entry = "?";
      for (const EntryIndexItem &item : index.items)
        if (uint64_t(item.header_offset) + ENTRY_HEADER_SIZE + item.path.size() == at) {
          header = item.header_offset;
          entry = item.path;
        }
      if (fseeko(archive, off_t(header), SEEK_SET) != 0 || read_entry_header(archive, &info) != 0 ||
          std::memcmp(info.digest, sha, 32) != 0) {
        entries_bad = true;
        bad_entries += (bad_entries.empty() ? "" : ", ") + quote_name(entry);
      }
    }
  }
  RecoveryParseResult parsed = parse_recovery_packets(bytes.data(), bytes.size());
  bytes = std::vector<uint8_t>();
  if (!parsed.ok()) {
    if (has_entries) diag("%s: the recovery data has no readable index; not used\n", name);
    return 0;
  }
  set_ = std::move(parsed.set);
  const RecoveryLayout &l = set_.layout;
  if (scan.ok()) {
    // Entries added or changed since the set was made (through the mount) move its end off
    // the last recovery entry: stale data, not damage.
    bool placed = false;
    for (const EntryIndexItem &item : index.items)
      placed |=
          item.path == kRecoveryPaths[1] && uint64_t(item.header_offset) == l.offset + l.length;
    if (!placed) {
      diag(
          "%s: the recovery data does not match the entries (changed after it was made); not "
          "used; tavix --add-recovery writes it again\n",
          name);
      return 0;
    }
  }
  RecoveryVerifyResult v = verify_recovery_range(fd, set_);
  if (!v.ok()) {
    diag("cannot read %s: %s\n", name, std::strerror(v.error ? v.error : EIO));
    return EXIT_IO;
  }
  uint64_t guessed = 0;
  if (!v.rebuildable && !v.unknown.empty()) {
    // Blocks whose checksum packets were lost from every index copy are taken as intact unless
    // they read as all zeros (a lost sector or a cut), so that the parity goes to the blocks
    // known or likely to be damaged; the range's digest, checked before anything is written,
    // decides whether that was right.
    RecoverySet guess = set_;
    std::vector<uint8_t> block(l.block_size);
    for (uint64_t b : v.unknown) {
      size_t n = size_t(std::min<uint64_t>(l.block_size, l.length - b * l.block_size));
      ssize_t got = read_full(fd, l.offset + b * l.block_size, block.data(), n);
      if (got < 0) {
        diag("cannot read %s: %s\n", name, std::strerror(errno));
        return EXIT_IO;
      }
      std::memset(block.data() + got, 0, n - size_t(got));
      if (std::all_of(block.begin(), block.begin() + n, [](uint8_t c) { return c == 0; })) continue;
      guess.crcs[b] = crc32_buf(block.data(), n);
      guess.crc_known[b] = true;
    }
    RecoveryVerifyResult g = verify_recovery_range(fd, guess);
    if (g.ok() && g.rebuildable) {
      guessed = v.unknown.size() - g.unknown.size();
      set_ = std::move(guess);
      v = std::move(g);
    }
  }
  bool range_good = v.damaged.empty() && v.unknown.empty() && v.sha256_ok;
  if (range_good && scan.ok()) {
    have_set_ = true;
    needs_refresh_ = entries_bad || v.parity_missing > 0 || parsed.packets_bad > 0;
    if (needs_refresh_ && o.mode == 't')
      std::printf("%s: the recovery entries are damaged (%s%s%" PRIu64
                  " parity blocks missing); the entries they protect are intact; tavix --repair "
                  "writes them again\n",
                  name, bad_entries.c_str(), bad_entries.empty() ? "" : ": ", v.parity_missing);
    return 0;
  }
  if (!v.damaged.empty())
    diag("%s: %zu damaged block(s) of %" PRIu64 " found by the recovery checksums (bytes %s)\n",
         name, v.damaged.size(), l.blocks(), block_runs(v.damaged, l).c_str());
  if (!v.unknown.empty() || guessed)
    diag("%s: %" PRIu64 " blocks have no readable recovery checksum%s\n", name,
         guessed ? guessed : uint64_t(v.unknown.size()),
         guessed ? "; taken as intact, the digest checks them" : "");
  if (!range_good && !v.rebuildable) {
    diag("%s: the damage is beyond what the recovery data can rebuild (%" PRIu64 " of %" PRIu64
         " parity blocks left); going on with error correction and salvage\n",
         name, l.parity - v.parity_missing, l.parity);
    return 0;
  }

  // The copy: archive header, the range at its end, end marker.
  int copy = unnamed_temp(o.archive);
  if (copy < 0) {
    diag("cannot create a temporary file to rebuild %s: %s\n", name, std::strerror(errno));
    return EXIT_IO;
  }
  Fd owner(copy);
  uint8_t header[ARCHIVE_HEADER_SIZE] = {};
  if (read_full(fd, 0, header, sizeof header) != ssize_t(sizeof header) ||
      std::memcmp(header, ARCHIVE_MAGIC, 4) != 0 || header[4] != ARCHIVE_VERSION) {
    std::memset(header, 0, sizeof header);
    std::memcpy(header, ARCHIVE_MAGIC, 4);
    header[4] = ARCHIVE_VERSION;
  }
  bool ok = write_full(copy, 0, header, sizeof header);
  std::vector<uint8_t> buf(kCopyChunk);
  for (uint64_t done = 0; ok && done < l.length;) {
    size_t want = size_t(std::min<uint64_t>(buf.size(), l.length - done));
    ssize_t got = read_full(fd, l.offset + done, buf.data(), want);
    if (got < 0) {
      diag("cannot read %s: %s\n", name, std::strerror(errno));
      return EXIT_IO;
    }
    if (got == 0) break;  // cut: the rest is rebuilt
    ok = write_full(copy, ARCHIVE_HEADER_SIZE + done, buf.data(), size_t(got));
    done += uint64_t(got);
  }
  if (!ok) {
    diag("cannot write a copy of %s to rebuild it: %s\n", name, std::strerror(errno));
    return EXIT_IO;
  }
  RecoverySet shifted = set_;
  shifted.layout.offset = ARCHIVE_HEADER_SIZE;
  RecoveryRebuildResult r = rebuild_recovery_range(copy, copy, shifted);
  if (!r.ok()) {
    diag(
        "%s: the recovery data did not rebuild the damage (%s); going on with error correction "
        "and salvage\n",
        name, recovery_status_name(r.status));
    return 0;
  }
  static const uint8_t kEnd[2] = {0, 0};
  uint64_t end = ARCHIVE_HEADER_SIZE + l.length;
  if (!write_full(copy, end, kEnd, sizeof kEnd) || ftruncate(copy, off_t(end + 2)) != 0) {
    diag("cannot write a copy of %s to rebuild it: %s\n", name, std::strerror(errno));
    return EXIT_IO;
  }
  owner.fd = -1;
  copy_fd_ = copy;
  have_set_ = true;
  needs_refresh_ = true;
  if (!r.rebuilt.empty())
    std::printf("%s: %zu damaged block(s) rebuilt from the recovery data%s\n", name,
                r.rebuilt.size(), o.mode == 't' ? "; tavix --repair writes them back" : "");
  else
    std::printf(
        "%s: the protected entries are intact; only the recovery entries or the archive's "
        "frame are damaged%s\n",
        name, o.mode == 't' ? "; tavix --repair writes them again" : "");
  return 0;
}

std::string recovery_listing_note(FILE *archive, const Spans &recovery, uint64_t file_size) {
  if (recovery.empty()) return "";
  int fd = fileno(archive);
  std::vector<uint8_t> head;
  for (const auto &[at, n] : recovery) {
    size_t want = size_t(std::min<uint64_t>(n, 1 << 16));
    size_t old = head.size();
    head.resize(old + want);
    ssize_t got = read_full(fd, uint64_t(at), head.data() + old, want);
    head.resize(old + size_t(std::max<ssize_t>(got, 0)));
  }
  RecoveryParseResult p = parse_recovery_packets(head.data(), head.size());
  if (!p.ok()) return "recovery data: no readable index\n";
  const RecoveryLayout &l = p.set.layout;
  uint64_t can = l.parity * l.block_size;
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "recovery data: %zu entries; can rebuild up to %" PRIu64
                " KiB (%.1f%% of the archive) in damaged %u-byte blocks\n",
                recovery.size(), can / 1024,
                100.0 * double(can) / double(std::max<uint64_t>(1, file_size)), l.block_size);
  return buf;
}
