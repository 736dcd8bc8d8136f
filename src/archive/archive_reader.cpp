// The archive reader: one descriptor, the strict scan with the salvage walk behind it, path checks.
#include "archive/archive_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "archive/le.h"
#include "common/io.h"
#include "common/program.h"

namespace {

int flipped_bits(const std::string &a, const std::string &b) {
  int n = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    n += __builtin_popcount(unsigned(uint8_t(a[i] ^ b[i])));
  return n;
}

// The entry's path against its check; `damaged_path`, when the salvage walk already repaired a
// path that broke the path rules, is the one stored.
void check_path(ReaderEntry *e, std::string damaged_path) {
  if (!damaged_path.empty()) {
    e->path_status = PathCheckStatus::Repaired;
    e->path_bits = flipped_bits(damaged_path, e->info.path);
    e->stored_path = std::move(damaged_path);
    return;
  }
  PathCheckResult r = verify_entry_path(e->info.path, e->info.mode);
  e->path_status = r.status;
  if (r.status != PathCheckStatus::Repaired) return;
  e->path_bits = r.bits;
  e->stored_path = std::move(e->info.path);
  e->info.path = std::move(r.path);
}

// The archive header's parameter as stored, even when its magic or version is damaged.
uint32_t stored_archive_param(int fd) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  return pread_all(fd, h, sizeof h, 0) == ssize_t(sizeof h) ? load_le32(h + 6) : 0;
}

}  // namespace

bool archive_header_failed(const ScanResult &scan) {
  return scan.status == ScanStatus::NotArchive || scan.status == ScanStatus::BadVersion ||
         scan.status == ScanStatus::OldVersion;
}

int ArchiveReader::adopt(int fd) {
  fd_.reset(fd);
  struct stat st;
  if (fstat(fd_.get(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  size_ = int64_t(st.st_size);
  return 0;
}

int ArchiveReader::open(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  return adopt(fd);
}

int ArchiveReader::open_at(int dirfd, const std::string &name) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  return adopt(fd);
}

ReaderOutcome ArchiveReader::read(const ReaderVisitor &visit, bool salvage) {
  ReaderOutcome out;
  bool stopped = false;
  auto hand_on = [&](ReaderEntry &e) {
    out.entries++;
    out.paths_repaired += e.path_status == PathCheckStatus::Repaired;
    out.paths_failed += e.path_status == PathCheckStatus::Failed;
    if (!visit.entry(e)) stopped = true;
  };

  // A stream of its own, so that the reader's descriptor keeps no position anyone relies on.
  int dup_fd = fd_ ? fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0) : -1;
  FilePtr f(dup_fd >= 0 ? fdopen(dup_fd, "rb") : nullptr);
  if (!f) {
    out.error = errno ? errno : EBADF;
    if (dup_fd >= 0) close(dup_fd);
    out.status = ReaderStatus::ReadFailed;
    return out;
  }
  // Each entry once the scan moved past its stored bytes, and only when they are all in the
  // file: the last one read before damage may be cut, which only the walk after it can tell.
  ReaderEntry pending;
  bool have_pending = false;
  int64_t handed_until = -1;
  auto hand_pending = [&] {
    if (!have_pending || stopped) return;
    have_pending = false;
    uint64_t size = uint64_t(size_);
    uint64_t end = uint64_t(pending.blob_offset);
    if (end > size || pending.info.stored_size > size - end) return;
    handed_until = pending.header_offset;
    check_path(&pending, std::string());
    hand_on(pending);
  };
  out.scan = scan_archive_stream(f.get(), [&](const EntryInfo &info, int64_t at) {
    hand_pending();
    pending.info = info;
    pending.header_offset = at;
    pending.blob_offset = at + ENTRY_HEADER_SIZE + int64_t(info.path.size());
    pending.path_status = PathCheckStatus::Absent;
    pending.stored_path.clear();
    pending.path_bits = pending.header_bits = 0;
    have_pending = true;
  });
  f.reset();
  if (out.scan.ok()) {
    hand_pending();
    out.archive_param = out.scan.archive_param;
    return out;
  }
  if (out.scan.status == ScanStatus::CannotStat) {
    out.status = ReaderStatus::ReadFailed;
    out.error = out.scan.error;
    return out;
  }
  // Salvage reads past a damaged or cut entry, bytes after the end marker, or a bad archive
  // header with an entry right after it; a file that is no archive (or an empty archive, which
  // has nothing to give back) stays refused.
  const ScanStatus s = out.scan.status;
  bool damage =
      s == ScanStatus::CorruptHeader || s == ScanStatus::Truncated ||
      s == ScanStatus::TrailingBytes ||
      (archive_header_failed(out.scan) && salvage_entry_at(fd_.get(), ARCHIVE_HEADER_SIZE));
  if (!salvage || !damage || stopped) {
    out.status = ReaderStatus::ScanFailed;
    return out;
  }
  if (visit.salvaging) visit.salvaging(out.scan);
  out.status = ReaderStatus::Salvaged;
  out.archive_param = stored_archive_param(fd_.get());
  auto walk = [&](const SalvageEntry &s) {
    if (s.truncated || s.header_offset <= handed_until) return true;
    ReaderEntry e;
    e.info = s.info;
    e.header_offset = s.header_offset;
    e.blob_offset = s.blob_offset;
    e.header_bits = s.header_bits;
    check_path(&e, s.damaged_path);
    hand_on(e);
    return !stopped;
  };
  if (salvage_archive(fd_.get(), walk, &out.salvage) != 0) {
    out.status = ReaderStatus::ReadFailed;
    out.error = errno ? errno : EIO;
    return out;
  }
  for (const SalvageEvent &e : out.salvage.events)
    out.archive_header_bad |= e.kind == SalvageEventKind::kBadArchiveHeader;
  return out;
}
