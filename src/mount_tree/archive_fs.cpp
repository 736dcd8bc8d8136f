// tavix_mount's file tree: loading an archive, the operations of the mount, and the commit.
#include "mount_tree/archive_fs.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include "archive/archive_reader.h"
#include "archive/entry_kind.h"
#include "archive/entry_path.h"
#include "archive/entry_reader.h"
#include "archive/le.h"
#include "archive/path_check.h"
#include "archive/salvage.h"
#include "codec/blob_reader.h"
#include "codec/pack.h"
#include "codec/record_pack.h"
#include "codec/unpack.h"
#include "common/display.h"
#include "common/io.h"
#include "common/path_name.h"
#include "common/temp_files.h"
#include "ecc/code_table.h"
#include "integrity/sha256.h"
#include "recovery/archive_set.h"

namespace {

// Contents are held in memory until they are packed: a write or truncate beyond this size is
// refused outright rather than tried as an allocation that can only fail.
constexpr uint64_t kMaxFileSize = 1ull << 40;

int64_t now_seconds() { return int64_t(std::time(nullptr)); }

// A node's modification time set to now, to the nanosecond.
template <class N>
void stamp(N *n) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  n->mtime = int64_t(ts.tv_sec);
  n->mtime_ns = uint32_t(ts.tv_nsec);
}

std::string parent_key(const std::string &key) {
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

std::string base_name(const std::string &key) {
  size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

// Every proper leading directory of `key` into `out`.
void add_prefixes(const std::string &key, std::set<std::string> *out) {
  for (size_t pos = key.find('/'); pos != std::string::npos; pos = key.find('/', pos + 1))
    out->insert(key.substr(0, pos));
}

void add_with_prefixes(const std::string &key, std::set<std::string> *out) {
  add_prefixes(key, out);
  out->insert(key);
}

// A data pointer that is never null, for empty buffers.
const uint8_t *bytes_of(const uint8_t *p) {
  static const uint8_t none = 0;
  return p ? p : &none;
}

}  // namespace

std::string tree_key(const std::string &path) { return entry_path_key(path); }

// ---- ByteStore ----

namespace {
std::string g_spool_dir;

std::string spool_dir() {
  if (!g_spool_dir.empty()) return g_spool_dir;
  const char *t = std::getenv("TMPDIR");
  return t && t[0] ? t : "/tmp";
}

// An unnamed file in the spool directory; -1 when none can be made.
int open_spool_file() { return open_unnamed_temp(spool_dir().c_str()).release(); }

// Exactly `n` bytes at `offset`.
bool read_all_at(int fd, uint8_t *p, size_t n, uint64_t offset) {
  return pread_all(fd, p, n, offset) == ssize_t(n);
}

uint64_t page_round(uint64_t n) {
  uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}
}  // namespace

void ByteStore::set_spool_dir(const std::string &dir) { g_spool_dir = dir; }

HeldBuffer::~HeldBuffer() { reset(); }

void HeldBuffer::reset() {
  if (fd_ >= 0) {
    if (data_) munmap(data_, size_t(capacity_));
    ::close(fd_);
  } else {
    std::free(data_);
  }
  // The journal's file stays while a record names it.
  if (!name_.empty()) home_->release(name_);
  name_.clear();
  data_ = nullptr;
  size_ = capacity_ = 0;
  fd_ = -1;
}

HeldBuffer::HeldBuffer(HeldBuffer &&other) noexcept
    : data_(other.data_),
      size_(other.size_),
      capacity_(other.capacity_),
      fd_(other.fd_),
      home_(other.home_),
      name_(std::move(other.name_)) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
  other.fd_ = -1;
  other.name_.clear();
}

HeldBuffer &HeldBuffer::operator=(HeldBuffer &&other) noexcept {
  if (this != &other) {
    reset();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    fd_ = other.fd_;
    home_ = other.home_;
    name_ = std::move(other.name_);
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
    other.fd_ = -1;
    other.name_.clear();
  }
  return *this;
}

std::string HeldBuffer::journal_name(const JournalFiles *files) const {
  return !name_.empty() && home_.get() == files && files->known(name_) ? name_ : std::string();
}

int HeldBuffer::dup_spool() const { return fd_ < 0 ? -1 : fcntl(fd_, F_DUPFD_CLOEXEC, 0); }

bool HeldBuffer::resize(uint64_t n) {
  if (fd_ >= 0 || n > kSpoolAbove) return resize_spooled(n);
  if (n > capacity_) {
    if (n > SIZE_MAX) return false;
    // Doubling keeps a file written block by block from being copied once per block.
    uint64_t want = capacity_ > UINT64_MAX / 2 ? n : std::max<uint64_t>(n, capacity_ * 2);
    void *p = want <= SIZE_MAX ? std::realloc(data_, size_t(want)) : nullptr;
    if (!p && want != n) p = std::realloc(data_, size_t(want = n));
    if (!p) return false;
    data_ = static_cast<uint8_t *>(p);
    capacity_ = want;
  }
  if (n > size_) std::memset(data_ + size_, 0, size_t(n - size_));
  size_ = n;
  return true;
}

bool HeldBuffer::write(uint64_t offset, const void *p, size_t n) {
  if (fd_ < 0) {
    if (n) std::memcpy(data_ + offset, p, n);
    return true;
  }
  return pwrite_all(fd_, p, n, offset);
}

bool HeldBuffer::read(uint64_t offset, void *out, size_t n) const {
  auto *to = static_cast<uint8_t *>(out);
  if (fd_ < 0) {
    if (n) std::memcpy(to, data_ + offset, n);
    return true;
  }
  return read_all_at(fd_, to, n, offset);
}

// The file holds exactly `n` bytes: ftruncate drops what a shrink cuts off, so a later
// growth reads as zero without writing a byte. The mapping grows by doubling.
namespace {

// The heap's bytes into a fresh spool mapping, leaving out pages of zeros: they stay holes, as
// the file they belong to has them.
void copy_data_pages(uint8_t *to, const uint8_t *from, size_t n) {
  constexpr size_t kPage = 4096;
  static const uint8_t zeros[kPage] = {};
  for (size_t at = 0; at < n; at += kPage) {
    size_t len = std::min(kPage, n - at);
    if (std::memcmp(from + at, zeros, len) != 0) std::memcpy(to + at, from + at, len);
  }
}

}  // namespace

bool HeldBuffer::resize_spooled(uint64_t n) {
  if (n > uint64_t(INT64_MAX) || n > SIZE_MAX / 2) return false;
  if (fd_ < 0) {
    // Among the journal's files when it has a directory now, else unnamed.
    int fd = home_ ? home_->make(&name_) : -1;
    if (fd < 0) fd = open_spool_file();
    if (fd < 0) return false;
    uint64_t len = page_round(std::max<uint64_t>(n, 1));
    void *p = MAP_FAILED;
    if (ftruncate(fd, off_t(n)) == 0)
      p = mmap(nullptr, size_t(len), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (p == MAP_FAILED) {
      ::close(fd);
      if (!name_.empty()) home_->release(name_);
      name_.clear();
      return false;
    }
    auto *mapped = static_cast<uint8_t *>(p);
    copy_data_pages(mapped, data_, size_t(std::min(size_, n)));
    std::free(data_);
    data_ = mapped;
    capacity_ = len;
    fd_ = fd;
    size_ = n;
    return true;
  }
  // The mapping grows first: pages past the end of the file are never touched.
  if (n > capacity_) {
    uint64_t len = page_round(std::max(n, std::min<uint64_t>(capacity_ * 2, SIZE_MAX / 2)));
    void *p = mremap(data_, size_t(capacity_), size_t(len), MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<uint8_t *>(p);
    capacity_ = len;
  }
  if (ftruncate(fd_, off_t(n)) != 0) return false;
  size_ = n;
  return true;
}

// Copies the spool file `from` (of `size` bytes) into `to` (of that length already): a clone of
// the whole file where the file system shares blocks, else the ranges that hold data, so that
// holes stay holes.
static bool copy_spool(int from, int to, uint64_t size) {
  if (ioctl(to, FICLONE, from) == 0) return true;
  uint64_t pos = 0;
  std::vector<uint8_t> piece;
  while (pos < size) {
    off_t data = lseek(from, off_t(pos), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) data = off_t(pos);        // no SEEK_DATA: everything counts as data
    off_t hole = lseek(from, data, SEEK_HOLE);
    uint64_t end = hole < 0 ? size : std::min<uint64_t>(uint64_t(hole), size);
    for (uint64_t at = uint64_t(data); at < end;) {
      loff_t in = loff_t(at), out = loff_t(at);
      ssize_t n = copy_file_range(from, &in, to, &out, size_t(end - at), 0);
      if (n <= 0) {
        // Across file systems or without the call: through a buffer.
        if (piece.empty()) piece.resize(1 << 20);
        size_t len = size_t(std::min<uint64_t>(piece.size(), end - at));
        if (!read_all_at(from, piece.data(), len, at) || !pwrite_all(to, piece.data(), len, at))
          return false;
        n = ssize_t(len);
      }
      at += uint64_t(n);
    }
    pos = end;
  }
  return true;
}

bool HeldBuffer::copy_of(const HeldBuffer &other) {
  HeldBuffer copy(home_);
  if (other.fd_ < 0) {
    if (!copy.resize(other.size_)) return false;
    if (other.size_) std::memcpy(copy.data_, other.data_, size_t(other.size_));
    *this = std::move(copy);
    return true;
  }
  // A spool file of the same length, then its data.
  if (!copy.resize_spooled(other.size_) || !copy_spool(other.fd_, copy.fd_, other.size_))
    return false;
  *this = std::move(copy);
  return true;
}

bool HeldBuffer::write_to(int fd) const {
  if (ftruncate(fd, off_t(size_)) != 0) return false;
  if (fd_ >= 0) return copy_spool(fd_, fd, size_);
  return size_ == 0 || pwrite_all(fd, data_, size_t(size_), 0);
}

bool HeldBuffer::data_segments(std::vector<SparseSegment> *out) const {
  out->clear();
  if (fd_ < 0 || size_ == 0) return false;
  for (off_t pos = 0; uint64_t(pos) < size_;) {
    off_t data = ::lseek(fd_, pos, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole after pos
      return false;
    }
    if (uint64_t(data) >= size_) break;
    off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    if (hole < 0) return false;
    uint64_t end = std::min<uint64_t>(uint64_t(hole), size_);
    if (out->size() >= kAttrMaxSegments) return false;
    out->push_back(SparseSegment{uint64_t(data), end - uint64_t(data)});
    pos = off_t(end);
  }
  return !(out->size() == 1 && (*out)[0].offset == 0 && (*out)[0].length == size_);
}

uint64_t HeldBuffer::allocated() const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return size_;
  return uint64_t(st.st_blocks) * 512;
}

long HeldBuffer::seek(uint64_t offset, int whence) const {
  if (fd_ < 0) return whence == SEEK_DATA ? long(offset) : long(size_);
  off_t r = ::lseek(fd_, off_t(offset), whence);
  if (r < 0) return -errno;
  return long(std::min<uint64_t>(uint64_t(r), size_));
}

ByteStore ByteStore::data_view(std::vector<SparseSegment> segments) const {
  ByteStore s;
  s.buf_ = buf_;
  for (const SparseSegment &g : segments) s.view_size_ += g.length;
  s.view_ = std::make_shared<const std::vector<SparseSegment>>(std::move(segments));
  return s;
}

bool ByteStore::read(uint64_t offset, void *out, size_t n) const {
  if (n == 0) return true;
  if (!buf_) return false;
  if (!view_) return buf_->read(offset, out, n);
  // Offsets of the data back to back: each segment's part of [offset, offset + n).
  uint64_t at = 0;
  auto *p = static_cast<uint8_t *>(out);
  for (const SparseSegment &g : *view_) {
    if (n == 0) break;
    if (offset >= at + g.length) {
      at += g.length;
      continue;
    }
    uint64_t in = offset - at, take = std::min<uint64_t>(n, g.length - in);
    if (!buf_->read(g.offset + in, p, size_t(take))) return false;
    p += take;
    offset += take;
    n -= size_t(take);
    at += g.length;
  }
  return n == 0;
}

bool ByteStore::own() {
  if (view_) return false;  // a snapshot's, never written
  if (!buf_) {
    buf_ = std::make_shared<HeldBuffer>(home_);
    return true;
  }
  if (buf_.use_count() == 1) return true;
  auto copy = std::make_shared<HeldBuffer>(home_);
  if (!copy->copy_of(*buf_)) return false;
  buf_ = std::move(copy);
  return true;
}

bool ByteStore::copy_to(ByteStore *out) const {
  ByteStore copy(home_);
  if (buf_) {
    copy.buf_ = std::make_shared<HeldBuffer>(home_);
    if (!copy.buf_->copy_of(*buf_)) return false;
  }
  *out = std::move(copy);
  return true;
}

// ---- Loading ----

int ArchiveFs::open(const std::string &archive_path, bool salvage) {
  archive_path_ = archive_path;
  // Opened once: the entries are read from the descriptor they are served from, so that a
  // file renamed over the path meanwhile is never mixed with this one.
  ArchiveReader reader;
  if (int e = reader.open(archive_path_)) {
    failure_ = LoadFailure::kCannotRead;
    tree_say(settings_.messages, "cannot open %s: %s\n", archive_path_.c_str(), std::strerror(e));
    return -1;
  }
  auto src = std::make_shared<Source>();
  int fd = fcntl(reader.fd(), F_DUPFD_CLOEXEC, 0);
  src->file.reset(fd >= 0 ? fdopen(fd, "rb") : nullptr);
  if (!src->file) {
    if (fd >= 0) ::close(fd);
    failure_ = LoadFailure::kCannotRead;
    tree_say(settings_.messages, "cannot open %s: %s\n", archive_path_.c_str(),
             std::strerror(errno));
    return -1;
  }
  // Paths repaired by the salvage reader (made unsafe by a flipped bit), said after its events.
  std::vector<std::string> salvaged_paths;
  ReaderVisitor visitor;
  visitor.entry = [&](const ReaderEntry &r) {
    SourceEntry e;
    e.header_offset = r.header_offset;
    e.info = r.info;
    if (r.path_status == PathCheckStatus::Repaired &&
        check_entry_path(r.stored_path.data(), r.stored_path.size()) != 0) {
      salvaged_paths.push_back("entry at offset " + std::to_string((long long)r.header_offset) +
                               ": path '" + quote_name(r.stored_path) + "' repaired to '" +
                               quote_name(r.info.path) + "' by its check");
      e.path_repaired = e.rewrite_header = true;
    } else if (!r.stored_path.empty()) {
      e.info.path = r.stored_path;  // check_paths() repairs and reports it
    }
    if (r.header_bits) e.rewrite_header = true;
    src->entries.push_back(std::move(e));
    return true;
  };
  ReaderOutcome out = reader.read(visitor);
  const ScanResult &scan = out.scan;
  uint32_t param = out.archive_param;
  if (out.status == ReaderStatus::ReadFailed && scan.status == ScanStatus::CannotStat) {
    failure_ = LoadFailure::kCannotRead;
    tree_say(settings_.messages, "cannot stat %s: %s\n", archive_path_.c_str(),
             std::strerror(out.error));
    return -1;
  }
  if (!out.ok()) {
    std::string why = scan_message(archive_path_.c_str(), scan);
    // A bad archive header is read past when an entry follows it; a file that is no archive
    // (or an empty archive: nothing to give back) stays refused.
    bool header = archive_header_failed(scan);
    failure_ = LoadFailure::kDamaged;
    if (out.status == ReaderStatus::ScanFailed) {
      tree_say(settings_.messages, "%s", why.c_str());
      return -1;
    }
    if (out.status == ReaderStatus::ReadFailed) {
      tree_say(settings_.messages, "cannot read %s: %s\n", archive_path_.c_str(),
               std::strerror(out.error));
      failure_ = LoadFailure::kCannotRead;
      return -1;
    }
    // What the salvage reader found is said once it is known that the archive is served.
    quiet_damage_ = true;
    salvage_events(out.salvage);
    for (const std::string &line : salvaged_paths) damage(line);
    quiet_damage_ = false;
    if (lossy() && !salvage) {
      // A commit would have to leave out what the damage took: only on request.
      if (header) why = archive_path_ + " is damaged";
      if (!why.empty() && why.back() == '\n') why.pop_back();
      tree_say(settings_.messages,
               "%s; mount it read-only (-o ro), or with -o drop_damaged for commits that leave out "
               "what was lost\n",
               why.c_str());
      return -1;
    }
    if (!header) tree_say(settings_.messages, "%s", why.c_str());
    tree_say(settings_.messages, "%s: reading the entries that can be salvaged\n",
             archive_path_.c_str());
    for (size_t at = 0, end; (end = damage_.find('\n', at)) != std::string::npos; at = end + 1)
      tree_say(settings_.messages, "%s: %s\n", archive_path_.c_str(),
               damage_.substr(at, end - at).c_str());
    failure_ = LoadFailure::kNone;
  }
  src->generation = ++generations_;
  check_paths(src.get(), true);
  if (load_source(std::move(src), param, false) != 0) {
    failure_ = LoadFailure::kCannotRead;
    return -1;
  }
  add_damage_report();
  choose_defaults();
  return 0;
}

void ArchiveFs::damage(const std::string &line) {
  if (!quiet_damage_) tree_say(settings_.messages, "%s: %s\n", archive_path_.c_str(), line.c_str());
  damage_ += line + "\n";
}

void ArchiveFs::salvage_events(const SalvageReport &rep) {
  auto at = [](int64_t offset) { return std::to_string((long long)offset); };
  for (const SalvageEvent &e : rep.events) {
    std::string len = std::to_string((unsigned long long)e.length);
    switch (e.kind) {
      case SalvageEventKind::kBadArchiveHeader:
        // Read past; a commit writes a good one.
        damage("bad archive header (magic or version); the entries after it are read");
        break;
      case SalvageEventKind::kRepairedHeader:
        // The entry is served; a commit writes its header afresh.
        damage("entry '" + quote_name(e.path) + "' at offset " + at(e.offset) +
               ": header repaired by its CRC-32 (" + len + (e.length == 1 ? " bit)" : " bits)"));
        break;
      case SalvageEventKind::kSkippedRegion:
        damage("skipped " + len + " bytes at offset " + at(e.offset) +
               " (no readable entry): what they held is lost");
        lost_.push_back(len + " bytes at offset " + at(e.offset));
        break;
      case SalvageEventKind::kUnsafePath:
        damage("entry '" + quote_name(e.path) + "' at offset " + at(e.offset) +
               " refused: unsafe path");
        lost_.push_back("'" + quote_name(e.path) + "' (unsafe path)");
        break;
      case SalvageEventKind::kTruncatedEntry: {
        std::string name =
            e.path.empty() ? "the entry at offset " + at(e.offset) : "'" + quote_name(e.path) + "'";
        damage("entry " + name + " at offset " + at(e.offset) + " is truncated (" + len +
               " bytes left): not shown");
        lost_.push_back(name + " (truncated)");
        break;
      }
      case SalvageEventKind::kBadEndMarker:
        damage("missing or damaged end marker at offset " + at(e.offset));
        lost_.push_back("the damaged end marker");
        break;
      case SalvageEventKind::kTrailingBytes:
        damage(len + " trailing bytes at offset " + at(e.offset));
        lost_.push_back(len + " trailing bytes");
        break;
      case SalvageEventKind::kReadError:
        damage("read error at offset " + at(e.offset) + "; the rest was not read");
        lost_.push_back("what follows offset " + at(e.offset) + " (read error)");
        break;
    }
  }
  if (rep.events_dropped) {
    damage(std::to_string((unsigned long long)rep.events_dropped) +
           " more damaged places not listed");
    lost_.push_back(std::to_string((unsigned long long)rep.events_dropped) +
                    " more damaged places");
  }
}

void ArchiveFs::check_paths(Source *src, bool report) {
  for (SourceEntry &e : src->entries) {
    if (!e.path_repaired) {
      PathCheckResult r = verify_entry_path(e.info.path, e.info.mode);
      std::string at = "entry at offset " + std::to_string((long long)e.header_offset);
      if (r.status == PathCheckStatus::Repaired) {
        if (report)
          damage(at + ": path '" + quote_name(e.info.path) + "' repaired to '" +
                 quote_name(r.path) + "' by its check (" + std::to_string(r.bits) +
                 (r.bits == 1 ? " bit)" : " bits)"));
        e.info.path = std::move(r.path);
        e.path_repaired = e.rewrite_header = true;
      } else if (r.status == PathCheckStatus::Failed) {
        // Never shown under a name that may be another one's; kept as stored by commits.
        if (report)
          damage(at + ": path '" + quote_name(e.info.path) +
                 "' fails its check and cannot be repaired: not shown");
        e.key.clear();
        continue;
      }
    }
    // Recovery entries are the archive's own: not shown, written again by every commit.
    e.key = is_recovery_entry(e.info.path) ? std::string() : tree_key(e.info.path);
  }
  read_records(src, report);
}

namespace {

// A record's content, kept up to kAttrRecordMax bytes.
class RecordSink : public ContentSink {
 public:
  bool write(const uint8_t *data, size_t len) override {
    if (len > kAttrRecordMax - content.size()) return false;
    content.insert(content.end(), data, data + len);
    return true;
  }
  bool restart() override {
    content.clear();
    return true;
  }
  std::vector<uint8_t> content;
};

bool segments_fit(const EntryAttributes &a) {
  uint64_t end = 0;
  for (const SparseSegment &g : a.segments) {
    if (g.offset < end || g.length > a.sparse_size || g.offset > a.sparse_size - g.length)
      return false;
    end = g.offset + g.length;
  }
  return true;
}

}  // namespace

void ArchiveFs::read_records(Source *src, bool report) {
  AttributeRun run;
  std::map<std::string, size_t> seen;  // the entries before, the last of each path
  int fd = fileno(src->file.get());
  for (size_t i = 0; i < src->entries.size(); i++) {
    SourceEntry &e = src->entries[i];
    const EntryInfo &info = e.info;
    if (is_attribute_entry(info.path)) {
      e.key.clear();  // the archive's own: never shown, copied with the entries after it
      RecordSink sink;
      BlobReadResult res;
      std::vector<EntryAttributes> items;
      int64_t base = stored_offset(e.header_offset, info);
      StoredSource source = [&](uint64_t at, uint8_t *out, size_t n) {
        if (at > info.stored_size || n > info.stored_size - at) return false;
        return read_stored_into(fd, base + int64_t(at), n, out).ok();
      };
      if (info.original_size <= kAttrRecordMax && !(info.flags & ENTRY_FLAG_DIR) &&
          read_blob(stored_blob_of(info), source, &sink, BlobReadOptions(), &res) == BLOB_READ_OK &&
          res.content_len == info.original_size &&
          parse_attribute_record(sink.content.data(), sink.content.size(), &items).ok()) {
        run.start(std::move(items));
      } else {
        run.start_lost();
        std::string line = "attribute record '" + quote_name(info.path) +
                           "' is damaged: hard links and sparse files after it may show wrong";
        if (report)
          damage(line);
        else
          tree_say(settings_.messages, "%s: %s\n", archive_path_.c_str(), line.c_str());
      }
      continue;
    }
    if (is_recovery_entry(info.path)) continue;
    bool lost = false;
    const EntryAttributes *a = run.find(info.path, &lost);
    bool file = !(info.flags & ENTRY_FLAG_DIR);
    bool fits = a && (!a->sparse ||
                      (file && sparse_data_size(*a) == info.original_size && segments_fit(*a)));
    if (fits && !a->hard_link.empty()) {
      auto it = seen.find(a->hard_link);
      fits = file && info.original_size == 0 && it != seen.end() &&
             !(src->entries[it->second].info.flags & ENTRY_FLAG_DIR);
      if (fits) e.link = int64_t(content_index(*src, it->second));
    }
    if (a && !fits && (a->sparse || !a->hard_link.empty())) {
      // Its content is not what the entry stores, and cannot be had: never served as it.
      e.unreadable = true;
      std::string line = "'" + quote_name(info.path) + "': " +
                         (a->sparse ? std::string("its sparse map does not match its content")
                                    : "hard link to '" + quote_name(a->hard_link) +
                                          "', which is not an earlier file of the archive") +
                         ": not readable";
      if (report)
        damage(line);
      else
        tree_say(settings_.messages, "%s: %s\n", archive_path_.c_str(), line.c_str());
    }
    if (fits) {
      e.sparse = a->sparse;
      e.sparse_size = a->sparse_size;
      e.segments = a->segments;
      EntryAttributes kept = *a;
      kept.segments.clear();  // kept once, above
      e.attrs = std::make_shared<const EntryAttributes>(std::move(kept));
    }
    seen[info.path] = i;
  }
}

size_t ArchiveFs::content_index(const Source &src, size_t i) {
  return src.entries[i].link >= 0 ? size_t(src.entries[i].link) : i;
}

void ArchiveFs::add_damage_report() {
  if (damage_.empty()) return;
  if (nodes_.count(kDamageReport)) {
    tree_say(settings_.messages,
             "%s: the damage found is not shown in %s: the archive has an entry of that name\n",
             archive_path_.c_str(), kDamageReport);
    return;
  }
  std::string text = "Damage found in " + archive_path_ + " when it was mounted:\n" + damage_;
  NodePtr n = new_node();
  n->report = true;
  n->mode = 0444;
  n->mtime = now_seconds();
  n->key = kDamageReport;
  if (!n->data.resize(text.size()) || !n->data.write(0, text.data(), text.size())) return;
  nodes_.emplace(n->key, n);
  add_child(find(std::string()), n->key, n);
}

std::shared_ptr<ArchiveFs::Source> ArchiveFs::read_source(const EntryIndex &index) {
  auto src = std::make_shared<Source>();
  src->file.reset(std::fopen(archive_path_.c_str(), "rb"));
  if (!src->file) {
    tree_say(settings_.messages, "cannot open %s: %s\n", archive_path_.c_str(),
             std::strerror(errno));
    return nullptr;
  }
  src->entries.reserve(index.items.size());
  for (const EntryIndexItem &item : index.items) {
    SourceEntry e;
    if (fseeko(src->file.get(), off_t(item.header_offset), SEEK_SET) != 0 ||
        read_entry_header(src->file.get(), &e.info) != 0) {
      tree_say(settings_.messages, "%s changed while it was being read\n", archive_path_.c_str());
      return nullptr;
    }
    e.header_offset = item.header_offset;
    src->entries.push_back(std::move(e));
  }
  src->generation = ++generations_;
  return src;
}

// Reads the entry headers that a scan listed and builds the tree from them (or, after a
// commit, points the tree's nodes at the new file). The state is replaced only when
// everything could be read.
std::shared_ptr<ArchiveFs::Source> ArchiveFs::read_loaded(const EntryIndex &index) {
  std::shared_ptr<Source> src = read_source(index);
  if (src) check_paths(src.get(), false);  // what they find was reported at the mount
  return src;
}

int ArchiveFs::load_source(std::shared_ptr<Source> src, uint32_t archive_param, bool rebase,
                           uint64_t seq) {
  struct stat st;
  if (fstat(fileno(src->file.get()), &st) != 0) {
    tree_say(settings_.messages, "cannot stat %s: %s\n", archive_path_.c_str(),
             std::strerror(errno));
    return -1;
  }
  source_ = std::move(src);
  EntryIndex recovery;
  for (const SourceEntry &e : source_->entries)
    if (is_recovery_entry(e.info.path)) {
      EntryIndexItem item;
      item.header_offset = e.header_offset;
      item.span = ENTRY_HEADER_SIZE + e.info.path.size() + e.info.stored_size;
      item.path = e.info.path;
      recovery.items.push_back(std::move(item));
    }
  recovery_share_ = recovery_share_of(fileno(source_->file.get()), recovery);
  keeps_records_ = false;
  for (const SourceEntry &e : source_->entries)
    keeps_records_ = keeps_records_ || is_attribute_entry(e.info.path);
  archive_param_ = archive_param;
  archive_mtime_ = int64_t(st.st_mtime);
  opened_ = st;
  cache_.clear();
  members_.clear();
  ranges_.clear();
  if (rebase) {
    rebase_tree(seq);
  } else {
    touched_.clear();
    build_tree();
  }
  mark_hidden();
  return 0;
}

// The last entry of a path wins. A path that other entries lie below is a directory; a
// file entry there is hidden: commits keep it while the directory stands (an entry of the
// directory is written after it when nothing else keeps the directory) and drop it once
// the directory is removed or renamed, so it never comes back as a file.
// Directories that only appear as leading parts of entry paths are shown too.
void ArchiveFs::build_tree() {
  nodes_.clear();
  inodes_.clear();
  NodePtr root = new_node();
  inodes_.emplace(root->ino, root);
  root->is_dir = true;
  root->mode = 0755;
  root->mtime = archive_mtime_;
  nodes_.emplace(std::string(), root);

  const std::vector<SourceEntry> &entries = source_->entries;
  std::map<std::string, size_t> winner;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].key.empty()) winner[entries[i].key] = i;
  std::set<std::string> dirs;
  for (const auto &[key, i] : winner) add_prefixes(key, &dirs);
  // Later names of a file whose first name is shown join its node: one inode under each name.
  std::vector<std::pair<std::string, size_t>> later;
  for (const auto &[key, i] : winner) {
    const EntryInfo &info = entries[i].info;
    bool is_dir = (info.flags & ENTRY_FLAG_DIR) != 0;
    if (!is_dir && dirs.count(key)) continue;
    if (entries[i].link >= 0) {
      later.emplace_back(key, i);
      continue;
    }
    NodePtr n = new_node();
    n->is_dir = is_dir;
    n->explicit_dir = is_dir;
    n->from_archive = !is_dir;
    n->src = source_;
    n->entry = i;
    n->mode = entry_mode_word(entry_kind(info), info.mode);  // links and FIFOs keep their type
    n->mtime = info.mtime;
    n->size = is_dir ? 0 : shown_size(entries[i]);
    n->attrs = entries[i].attrs;
    if (const EntryAttributes *a = n->attrs.get()) {
      if (a->has_mtime && a->mtime.sec == n->mtime) n->mtime_ns = a->mtime.nsec;
      uint32_t type = info.mode & kModeTypeMask;
      if (a->has_device && !is_dir && (type == S_IFCHR || type == S_IFBLK)) n->mode |= type;
    }
    n->key = key;
    nodes_.emplace(key, std::move(n));
  }
  for (const auto &[key, i] : later) {
    const SourceEntry &first = entries[size_t(entries[i].link)];
    auto it = first.key.empty() ? nodes_.end() : nodes_.find(first.key);
    NodePtr n;
    if (it != nodes_.end() && !it->second->is_dir && it->second->entry == size_t(entries[i].link)) {
      n = it->second;
      n->more_names.push_back(key);
    } else {
      // Its first name shows something else now: a node of its own with that content.
      const EntryInfo &info = entries[i].info;
      n = new_node();
      n->from_archive = true;
      n->src = source_;
      n->entry = content_index(*source_, i);
      n->mode = entry_mode_word(entry_kind(info), info.mode);
      n->mtime = info.mtime;
      n->size = shown_size(entries[n->entry]);
      n->attrs = entries[i].attrs;
      if (n->attrs && n->attrs->has_mtime && n->attrs->mtime.sec == n->mtime)
        n->mtime_ns = n->attrs->mtime.nsec;
      n->key = key;
    }
    nodes_.emplace(key, std::move(n));
  }
  for (const std::string &d : dirs) {
    if (nodes_.count(d)) continue;
    NodePtr n = new_node();
    n->is_dir = true;
    n->mode = 0755;
    n->mtime = archive_mtime_;
    n->key = d;
    nodes_.emplace(d, std::move(n));
  }
  for (auto &[key, node] : nodes_)
    if (!key.empty()) add_child(nodes_[parent_key(key)].get(), base_name(key), node);
}

// After a commit the tree is what was written: its files now read from the new archive,
// and open handles keep their nodes. What changed after the commit's snapshot (`seq`) stays
// held as it is, and so does a file whose entry cannot be found.
void ArchiveFs::rebase_tree(uint64_t seq) {
  std::map<std::string, size_t> winner;
  const std::vector<SourceEntry> &entries = source_->entries;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].key.empty()) winner[entries[i].key] = i;
  std::map<std::string, uint64_t> still;
  for (const auto &[key, when] : touched_)
    if (when > seq) still.emplace(key, when);
  for (auto &[key, node] : nodes_) {
    if (node->is_dir || node->report || still.count(key)) continue;
    // A node under several names is what the new archive holds only when all of them are.
    bool changed = false;
    for (const std::string &k : node->more_names) changed = changed || still.count(k);
    if (changed || (!node->more_names.empty() && still.count(node->key))) {
      still.emplace(key, ++touch_seq_);
      continue;
    }
    auto it = winner.find(key);
    size_t c = it == winner.end() ? 0 : content_index(*source_, it->second);
    if (it == winner.end() || (entries[it->second].info.flags & ENTRY_FLAG_DIR) ||
        shown_size(entries[c]) != (node->from_archive ? node->size : node->data.size())) {
      still.emplace(key, ++touch_seq_);
      continue;
    }
    node->from_archive = true;
    node->src = source_;
    node->entry = c;
    node->size = shown_size(entries[c]);
    node->data = new_store();
  }
  touched_ = std::move(still);
}

void ArchiveFs::mark_hidden() {
  for (SourceEntry &e : source_->entries) {
    const Node *n = e.key.empty() ? nullptr : find(e.key);
    e.hidden = n && n->is_dir && !(e.info.flags & ENTRY_FLAG_DIR);
  }
}

// New files get the level and error correction most file entries have (6 and level 4 for an
// archive without files), unless the command line set them. Level 0 does not count: it is
// also what an incompressible content is stored at, whatever level was asked for. A short blob's
// code may be the choice of several protection levels: it counts for each of them, and a tie
// goes to the default level when it is among them, else to the stronger.
void ArchiveFs::choose_defaults() {
  std::map<int, size_t> levels;
  size_t protection[ECC_LEVEL_COUNT] = {};
  for (const SourceEntry &e : source_->entries) {
    if (e.info.flags & ENTRY_FLAG_DIR) continue;
    ++levels[e.info.level];
    unsigned giving = 1;  // level 0: no error correction
    if (e.info.flags & ENTRY_FLAG_ECC)
      if (const BchCode *c = bch_code_by_id(e.info.code_id())) {
        giving = ecc_levels_giving(c, e.info.blob_size);
        if (!giving) giving = 1u << ecc_level_for_t(c->t);  // an explicit code: its strength
      }
    for (int l = 0; l < ECC_LEVEL_COUNT; l++) protection[l] += giving >> l & 1;
  }
  auto most = [](const std::map<int, size_t> &seen, int fallback, bool skip_zero) {
    int best = fallback;
    size_t best_count = 0;
    for (const auto &[value, count] : seen)
      if (!(skip_zero && value == 0) && count > best_count) best = value, best_count = count;
    return best;
  };
  if (!settings_.level_given) settings_.level = most(levels, 6, true);
  if (!settings_.policy_given) {
    int best = ECC_DEFAULT_LEVEL;
    for (int l = ECC_LEVEL_COUNT - 1; l >= 0; l--)
      if (protection[l] > protection[best]) best = l;
    settings_.policy = ecc_policy_for_level(best);
  }
}

ArchiveFs::NodePtr ArchiveFs::new_node() {
  auto n = std::make_shared<Node>();
  n->ino = next_ino_++;
  n->data = new_store();
  return n;
}

void ArchiveFs::add_child(Node *dir, const std::string &name, const NodePtr &node) {
  auto [it, added] = dir->children.emplace(name, dir->next_offset);
  if (added)
    dir->listed.emplace(dir->next_offset++, std::make_pair(name, node));
  else
    dir->listed[it->second].second = node;
}

void ArchiveFs::remove_child(Node *dir, const std::string &name) {
  auto it = dir->children.find(name);
  if (it == dir->children.end()) return;
  dir->listed.erase(it->second);
  dir->children.erase(it);
}

ArchiveFs::Node *ArchiveFs::find(const std::string &key) {
  auto it = nodes_.find(key);
  return it == nodes_.end() ? nullptr : it->second.get();
}

const ArchiveFs::Node *ArchiveFs::find(const std::string &key) const {
  return const_cast<ArchiveFs *>(this)->find(key);
}

ArchiveFs::NodePtr ArchiveFs::resolve(uint64_t ino, uint64_t fh) const {
  if (fh) {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    auto it = handles_.find(fh);
    return it == handles_.end() ? nullptr : it->second;
  }
  std::lock_guard<std::mutex> lock(inodes_mutex_);
  auto it = inodes_.find(ino);
  return it == inodes_.end() ? nullptr : it->second;
}

int ArchiveFs::child_key(uint64_t parent, const char *name, std::string *key, Node **dir) const {
  NodePtr p = resolve(parent, 0);
  if (!p || !p->linked) return -ENOENT;  // a removed directory takes no names
  if (!p->is_dir) return -ENOTDIR;
  if (!name || !name[0] || std::strchr(name, '/')) return -EINVAL;
  *key = p->key.empty() ? std::string(name) : p->key + "/" + name;
  if (key->size() > ENTRY_PATH_MAX) return -ENAMETOOLONG;
  // Reserved for the archive's recovery data and attribute records.
  if (is_recovery_entry(*key) || is_attribute_entry(*key)) return -EPERM;
  *dir = p.get();  // the tree keeps it while the caller holds the tree's lock
  return 0;
}

void ArchiveFs::remember(const NodePtr &n, struct stat *st) {
  {
    std::lock_guard<std::mutex> lock(inodes_mutex_);
    count_lookup(n);
  }
  fill_stat(*n, st);
}

void ArchiveFs::count_lookup(const NodePtr &n) {
  inodes_.try_emplace(n->ino, n);
  ++n->lookups;
}

void ArchiveFs::forget(uint64_t ino, uint64_t n) {
  if (ino == kRootIno) return;
  NodePtr gone;  // freed (an unlinked file's content with it) outside the lock
  std::lock_guard<std::mutex> lock(inodes_mutex_);
  auto it = inodes_.find(ino);
  if (it == inodes_.end()) return;
  Node &node = *it->second;
  node.lookups -= std::min(n, node.lookups);
  if (node.lookups == 0) {
    gone = std::move(it->second);
    inodes_.erase(it);
  }
}

// Takes the node at `key` out of the tree; the kernel's references and open handles keep it.
void ArchiveFs::orphan(const std::string &key) {
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return;
  Node *n = it->second.get();
  if (n->more_names.empty())
    n->linked = false;
  else
    drop_name(n, key);
  nodes_.erase(it);
}

void ArchiveFs::drop_name(Node *n, const std::string &key) {
  if (n->key == key) {
    n->key = n->more_names.back();
    n->more_names.pop_back();
    return;
  }
  auto it = std::find(n->more_names.begin(), n->more_names.end(), key);
  if (it != n->more_names.end()) n->more_names.erase(it);
}

uint64_t ArchiveFs::add_handle(const NodePtr &node) {
  std::lock_guard<std::mutex> lock(handles_mutex_);
  uint64_t fh = next_handle_++;
  handles_.emplace(fh, node);
  return fh;
}

// ---- Contents ----

// The decoded content of an archive-backed file; -EIO when it cannot be read or proven.
int ArchiveFs::content_of(const Node &node, ContentCache::Content *out) {
  const SourceEntry &e = node.src->entries[node.entry];
  ContentCache::Key key{node.src->generation, e.header_offset};
  if ((*out = cache_.get(key))) return 0;
  const EntryInfo &info = e.info;
  std::vector<uint8_t> stored;
  if (!read_stored(fileno(node.src->file.get()), stored_offset(e.header_offset, info),
                   info.stored_size, &stored)
           .ok()) {
    tree_say(settings_.messages, "%s: cannot read the stored bytes of %s\n", archive_path_.c_str(),
             quote_name(info.path).c_str());
    return -EIO;
  }
  auto content = std::make_shared<std::vector<uint8_t>>();
  uint64_t content_len = 0;
  int corrected = 0;
  if (unpack_blob(bytes_of(stored.data()), stored.size(), info.level != 0,
                  (info.flags & ENTRY_FLAG_ECC) != 0, info.code_id(), info.digest, info.blob_size,
                  content.get(), &content_len, &corrected, info.blob_crc16,
                  info.original_size) != 0 ||
      content_len != info.original_size) {
    tree_say(settings_.messages, "%s: the content of %s cannot be recovered\n",
             archive_path_.c_str(), quote_name(info.path).c_str());
    return -EIO;
  }
  content->resize(content_len);
  cache_.put(key, content);
  *out = std::move(content);
  return 0;
}

uint64_t ArchiveFs::whole_limit() const {
  return std::min<uint64_t>(settings_.cache_bytes / 4, 16ull << 20);
}

namespace {

// The stored bytes of an entry by pread (several readers may share the descriptor).
StoredSource stored_source(std::shared_ptr<const void> keep, int fd, int64_t base,
                           uint64_t stored_size) {
  return [keep = std::move(keep), fd, base, stored_size](uint64_t at, uint8_t *out, size_t n) {
    if (at > stored_size || n > stored_size - at) return false;
    return pread_all(fd, out, n, uint64_t(base) + at) == ssize_t(n);
  };
}

// Content written into a held file's store, from its start again after a restart.
class StoreSink : public ContentSink {
 public:
  explicit StoreSink(ByteStore *store) : store_(store) {}
  bool write(const uint8_t *data, size_t len) override {
    if (len > store_->size() - pos_ || !store_->write(pos_, data, len)) return false;
    pos_ += len;
    return true;
  }
  bool restart() override {
    pos_ = 0;
    return true;
  }
  uint64_t written() const { return pos_; }

 private:
  ByteStore *store_;
  uint64_t pos_ = 0;
};

}  // namespace

namespace {
// The spool file for the decoded copy of an entry of `size` bytes, made only while the copy
// would take at most half the spool file system's free space: it never crowds out held
// changes. -1 for none.
int open_decoded_spool(uint64_t size) {
  struct statvfs st;
  if (statvfs(spool_dir().c_str(), &st) != 0) return -1;
  if (size > uint64_t(st.f_bavail) * st.f_frsize / 2) return -1;
  return open_spool_file();
}
}  // namespace

ArchiveFs::RangeSlot::~RangeSlot() {
  reader.reset();  // its decoder threads write to decoded_fd
  if (decoded_fd >= 0) ::close(decoded_fd);
}

ArchiveFs::RangeSlot *ArchiveFs::range_reader(const Node &node) {
  const SourceEntry &e = node.src->entries[node.entry];
  ContentCache::Key key{node.src->generation, e.header_offset};
  std::lock_guard<std::mutex> lock(ranges_mutex_);
  auto it = ranges_.find(key);
  if (it != ranges_.end()) return it->second.get();
  const EntryInfo &info = e.info;
  auto slot = std::make_unique<RangeSlot>();
  slot->size = info.original_size;
  auto reader = std::make_unique<BlobRangeReader>(
      stored_blob_of(info),
      stored_source(node.src, fileno(node.src->file.get()), stored_offset(e.header_offset, info),
                    info.stored_size),
      info.original_size, next_range_id_++, &members_);
  RangeSlot *s = slot.get();
  // Written by the decoder threads, one call at a time; read back by any thread once the
  // decoder has passed the range.
  DecodedKeeper keeper{[s](uint64_t at, const uint8_t *data, size_t n) {
                         if (s->decoded_fd < 0 && (s->decoded_fd = open_decoded_spool(s->size)) < 0)
                           return false;
                         return pwrite_all(s->decoded_fd, data, n, at);
                       },
                       [s](uint64_t at, uint8_t *out, size_t n) {
                         return s->decoded_fd >= 0 && read_all_at(s->decoded_fd, out, n, at);
                       }};
  slot->reader = std::make_unique<BlobReadAhead>(
      std::move(reader), info.original_size, std::move(keeper), BlobReadAhead::kLead,
      BlobReadAhead::kChunk, std::max(1, settings_.jobs));
  return ranges_.emplace(key, std::move(slot)).first->second.get();
}

// A range of a large archive-backed file: what blob_range.h proves, else -EIO. Reads of
// different files run side by side.
long ArchiveFs::read_range(const Node &node, char *buf, size_t size, uint64_t offset) {
  RangeSlot *slot = range_reader(node);
  if (offset >= slot->size) return 0;
  size_t count = size_t(std::min<uint64_t>(size, slot->size - offset));
  int rc = slot->reader->read(offset, reinterpret_cast<uint8_t *>(buf), count);
  if (rc != BLOB_READ_OK) {
    tree_say(settings_.messages, "%s: %s cannot be read at %llu\n", archive_path_.c_str(),
             quote_name(node.src->entries[node.entry].info.path).c_str(),
             (unsigned long long)offset);
    return -EIO;
  }
  return long(count);
}

// A large entry streamed into `data` through the blob reader, proven as tavix -x proves it.
int ArchiveFs::stream_into(const Node &node, ByteStore *data) {
  const SourceEntry &e = node.src->entries[node.entry];
  const EntryInfo &info = e.info;
  if (!data->resize(info.original_size)) return -ENOMEM;
  StoreSink sink(data);
  BlobReadOptions options;
  options.threads = std::max(1, settings_.jobs);
  options.member_budget = std::max<uint64_t>(settings_.cache_bytes, 16ull << 20);
  BlobReadResult res;
  int rc = read_blob(stored_blob_of(info),
                     stored_source(node.src, fileno(node.src->file.get()),
                                   stored_offset(e.header_offset, info), info.stored_size),
                     &sink, options, &res);
  if (rc == BLOB_READ_SINK_FAILED) return errno ? -errno : -EIO;
  if (rc != BLOB_READ_OK || sink.written() != info.original_size) {
    tree_say(settings_.messages, "%s: the content of %s cannot be recovered\n",
             archive_path_.c_str(), quote_name(info.path).c_str());
    return -EIO;
  }
  return 0;
}

// An edited entry is packed again the way it was stored.
void ArchiveFs::take_entry_setting(Node *node) const {
  const EntryInfo &info = node->src->entries[node->entry].info;
  // A stored (level 0) entry may only have been incompressible.
  node->level = info.level ? info.level : settings_.level;
  node->strength = 0;
  if (info.flags & ENTRY_FLAG_ECC)
    if (const BchCode *c = bch_code_by_id(info.code_id())) {
      // A short blob's code may have less than its level's strength: the strength kept is
      // the level's, so that the entry grown long gets the level's full protection.
      int level = ecc_level_of(
          c, info.blob_size,
          ecc_level_for(unsigned(settings_.policy.strength), unsigned(settings_.policy.max_m)));
      node->strength = level > 0 ? EccLevels[level].t : c->t;
    }
  node->member_size = entry_member_size(*node);
}

// The member size an archive-backed entry was written with, read from its member trailers; the
// default for a single member or stored content.
uint64_t ArchiveFs::entry_member_size(const Node &node) const {
  const SourceEntry &e = node.src->entries[node.entry];
  const EntryInfo &info = e.info;
  if (info.level == 0 || info.original_size <= BLOB_MEMBER_SIZE_MIN) return BLOB_MEMBER_SIZE;
  uint64_t size =
      blob_member_size(stored_blob_of(info),
                       stored_source(node.src, fileno(node.src->file.get()),
                                     stored_offset(e.header_offset, info), info.stored_size),
                       info.original_size);
  return size >= BLOB_MEMBER_SIZE_MIN && size <= BLOB_MEMBER_SIZE_MAX ? size : BLOB_MEMBER_SIZE;
}

// Gives an archive-backed file its own bytes, so that they can be changed.
int ArchiveFs::materialize(Node *node) {
  if (!node->from_archive) return 0;
  ByteStore data = new_store();
  const SourceEntry &e = node->src->entries[node->entry];
  if (e.unreadable) return -EIO;
  if (e.sparse) {
    // Holes stay holes of the store (a spooled store grows by ftruncate).
    if (!data.resize(e.sparse_size)) return -ENOMEM;
    std::vector<char> chunk(std::min<uint64_t>(e.sparse_size, 1u << 20));
    uint64_t data_at = 0;
    for (const SparseSegment &g : e.segments)
      for (uint64_t done = 0; done < g.length;) {
        long got = read_stored_content(*node, chunk.data(),
                                       size_t(std::min<uint64_t>(chunk.size(), g.length - done)),
                                       data_at + done);
        if (got <= 0) return got < 0 ? int(got) : -EIO;
        if (!data.write(g.offset + done, chunk.data(), size_t(got))) return errno ? -errno : -EIO;
        done += uint64_t(got);
        if (done == g.length) data_at += g.length;
      }
  } else if (node->size <= whole_limit()) {
    ContentCache::Content content;
    if (int r = content_of(*node, &content)) return r;
    if (!data.resize(content->size())) return -ENOMEM;
    if (!data.write(0, content->data(), content->size())) return errno ? -errno : -EIO;
  } else if (int r = stream_into(*node, &data)) {
    return r;
  }
  take_entry_setting(node);
  node->data = std::move(data);
  node->from_archive = false;
  return 0;
}

// ---- Operations ----

mode_t ArchiveFs::node_type(const Node &n) {
  uint32_t bits = n.mode & kModeTypeMask;
  if (n.is_dir) return S_IFDIR;
  if (bits == kModeSymlink || bits == kModeFifo || bits == S_IFCHR || bits == S_IFBLK)
    return mode_t(bits);
  return S_IFREG;
}

void ArchiveFs::fill_stat(const Node &n, struct stat *st) const {
  std::memset(st, 0, sizeof *st);
  mode_t type = node_type(n);
  const EntryAttributes *a = n.attrs.get();
  st->st_ino = ino_t(n.ino);
  st->st_mode = type | mode_t(n.mode & 07777);
  st->st_nlink = n.is_dir ? 2 : (n.linked ? nlink_t(1 + n.more_names.size()) : 0);
  st->st_uid = uid_;
  st->st_gid = gid_;
  // Owners only for a server run by root: the kernel checks access against them.
  if (a && a->has_owner && uid_ == 0) {
    st->st_uid = uid_t(a->uid);
    st->st_gid = gid_t(a->gid);
  } else if (a && a->has_owner && own_group(a->gid)) {
    st->st_gid = gid_t(a->gid);  // one of the server's groups: the kernel may check it
  }
  if (a && a->has_device && (type == S_IFCHR || type == S_IFBLK))
    st->st_rdev = makedev(a->dev_major, a->dev_minor);
  st->st_size = off_t(n.is_dir ? 0 : (n.from_archive ? n.size : n.data.size()));
  st->st_blksize = 4096;
  // Blocks of the data a sparse file holds: copying programs look for holes when there are
  // fewer than its size needs.
  uint64_t data = uint64_t(st->st_size);
  if (n.from_archive && n.src->entries[n.entry].sparse)
    data = n.src->entries[n.entry].info.original_size;
  else if (!n.from_archive && n.data.spooled())
    data = std::min(data, n.data.allocated());
  st->st_blocks = blkcnt_t((data + 511) / 512);
  st->st_mtim.tv_sec = time_t(n.mtime);
  st->st_mtim.tv_nsec = long(n.mtime_ns);
  st->st_atim = st->st_mtim;
  st->st_ctim = st->st_mtim;
  if (a && a->has_atime) {
    st->st_atim.tv_sec = time_t(a->atime.sec);
    st->st_atim.tv_nsec = long(a->atime.nsec);
  }
  if (n.changed.tv_sec) {
    st->st_ctim = n.changed;
  } else if (a && a->has_ctime) {
    st->st_ctim.tv_sec = time_t(a->ctime.sec);
    st->st_ctim.tv_nsec = long(a->ctime.nsec);
  }
}

int ArchiveFs::lookup(uint64_t parent, const char *name, struct stat *st) {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  std::string key;
  Node *dir;
  if (int r = child_key(parent, name, &key, &dir)) return r;
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return -ENOENT;
  // A name listed without attributes is looked up: listings are being followed by stats.
  if (!it->second->is_dir && dir->listed_bare.load(std::memory_order_relaxed)) {
    list_attrs_.store(true, std::memory_order_relaxed);
    if (probe_ino_.load(std::memory_order_relaxed) == dir->ino)
      probe_used_.store(true, std::memory_order_relaxed);
  }
  // Listed, but its content cannot be had: as a file a disk cannot read.
  if (unreadable(*it->second)) return -EIO;
  remember(it->second, st);
  return 0;
}

int ArchiveFs::getattr(uint64_t ino, uint64_t fh, struct stat *st) const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, fh);
  if (!n) return -ENOENT;
  fill_stat(*n, st);
  return 0;
}

int ArchiveFs::setattr(uint64_t ino, uint64_t fh, const AttrChange &change, struct stat *st) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, fh);
  if (!n) return -ENOENT;
  // The root has no entry to hold its mode, times or owner.
  bool root = n->linked && n->key.empty();
  bool owner = change.uid_given || change.gid_given;
  bool attrs = change.mode_given || change.mtime_given || change.atime_given || owner;
  if ((root || n->report) && attrs) return -EPERM;
  if (owner && uid_ != 0) {
    // Every node shows the server's user as its owner: only that one can be given, and a group
    // of the server's, as the kernel lets an unprivileged user.
    if ((change.uid_given && change.uid != uid_) || (change.gid_given && !own_group(change.gid)))
      return -EPERM;
    uint32_t shown = n->attrs && n->attrs->has_owner && own_group(n->attrs->gid) ? n->attrs->gid
                                                                                 : uint32_t(gid_);
    owner = change.gid_given && change.gid != shown;
  }
  if (change.size_given && change.size != 0)
    if (int r = unshare(lock, n)) return r;
  if (change.size_given)
    if (int r = truncate_node(n.get(), change.size)) return r;
  if (change.mode_given) n->mode = (n->mode & kModeTypeMask) | uint32_t(change.mode & 07777);
  if (change.mtime_given) {
    n->mtime = change.mtime;
    n->mtime_ns = change.mtime_ns;
  }
  if (change.atime_given || owner) {
    EntryAttributes *a = own_attrs(n.get());
    if (change.atime_given) {
      a->has_atime = true;
      a->atime = AttrTime{change.atime, change.atime_ns};
    }
    if (owner) {
      if (!a->has_owner) {
        a->has_owner = true;
        a->uid = uid_;
        a->gid = gid_;
      }
      if (change.uid_given && uid_ == 0) a->uid = change.uid;
      if (change.gid_given) a->gid = change.gid;
      a->uname = user_name(a->uid);
      a->gname = group_name(a->gid);
    }
  }
  if (n->is_dir && attrs) n->explicit_dir = true;
  if (attrs) touch(*n);
  if (n->linked) journal_key(n->key);
  fill_stat(*n, st);
  return 0;
}

EntryAttributes *ArchiveFs::own_attrs(Node *n) {
  auto mine =
      n->attrs ? std::make_shared<EntryAttributes>(*n->attrs) : std::make_shared<EntryAttributes>();
  EntryAttributes *a = mine.get();
  n->attrs = std::move(mine);
  return a;
}

std::vector<gid_t> ArchiveFs::supplementary_groups() {
  int n = getgroups(0, nullptr);
  std::vector<gid_t> groups(size_t(std::max(n, 0)));
  n = groups.empty() ? 0 : getgroups(int(groups.size()), groups.data());
  groups.resize(size_t(std::max(n, 0)));
  return groups;
}

const std::string &ArchiveFs::user_name(uint32_t uid) {
  auto it = user_names_.find(uid);
  if (it != user_names_.end()) return it->second;
  struct passwd pw, *found = nullptr;
  char buf[4096];
  std::string name;
  if (getpwuid_r(uid_t(uid), &pw, buf, sizeof buf, &found) == 0 && found &&
      std::strlen(pw.pw_name) <= 255)
    name = pw.pw_name;
  return user_names_.emplace(uid, name).first->second;
}

const std::string &ArchiveFs::group_name(uint32_t gid) {
  auto it = group_names_.find(gid);
  if (it != group_names_.end()) return it->second;
  struct group gr, *found = nullptr;
  char buf[4096];
  std::string name;
  if (getgrgid_r(gid_t(gid), &gr, buf, sizeof buf, &found) == 0 && found &&
      std::strlen(gr.gr_name) <= 255)
    name = gr.gr_name;
  return group_names_.emplace(gid, name).first->second;
}

int ArchiveFs::readdir(uint64_t ino, uint64_t fh, off_t offset, bool plus, const AddEntry &add) {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, fh);
  if (!n) return -ENOENT;
  if (!n->is_dir) return -ENOTDIR;
  struct stat st = {};
  st.st_mode = S_IFDIR;
  st.st_ino = ino_t(n->ino);
  if (offset < 1 && !add(".", st, 1, false)) return 0;
  if (offset < 2 && !add("..", st, 2, false)) return 0;
  bool file_attrs = plus && list_attributes(*n, offset);
  bool bare = false;
  std::unique_lock<std::mutex> counting(inodes_mutex_, std::defer_lock);
  if (plus) counting.lock();
  for (auto it = n->listed.lower_bound(uint64_t(std::max<off_t>(offset, 0))); it != n->listed.end();
       ++it) {
    const auto &[name, node] = it->second;
    // An unreadable one never: the kernel looks it up, and is refused.
    bool known = plus && (node->is_dir || file_attrs) && !unreadable(*node);
    if (known) {
      fill_stat(*node, &st);
    } else {
      st.st_ino = ino_t(node->ino);  // a name alone: its number and type
      st.st_mode = node_type(*node);
    }
    if (!add(name.c_str(), st, off_t(it->first + 1), known)) break;
    if (known) count_lookup(node);
    bare = bare || (plus && !node->is_dir && !known);
  }
  if (bare) n->listed_bare.store(true, std::memory_order_relaxed);
  return 0;
}

bool ArchiveFs::list_attributes(const Node &dir, off_t offset) {
  bool attrs = list_attrs_.load(std::memory_order_relaxed);
  // The rest of a listing goes as the mode is; a new listing ends the probe before it.
  if (offset != 0) return attrs;
  uint64_t probe = probe_ino_.exchange(0, std::memory_order_relaxed);
  if (attrs && probe != 0 && probe != dir.ino && !probe_used_.load(std::memory_order_relaxed)) {
    list_attrs_.store(false, std::memory_order_relaxed);
    return false;
  }
  // A directory with nothing but directories in it tells nothing as a probe.
  bool files = false;
  for (const auto &[at, child] : dir.listed)
    if (!child.second->is_dir) {
      files = true;
      break;
    }
  if (attrs && files &&
      listings_.fetch_add(1, std::memory_order_relaxed) % kListingProbeEvery ==
          kListingProbeEvery - 1) {
    probe_used_.store(false, std::memory_order_relaxed);
    probe_ino_.store(dir.ino, std::memory_order_relaxed);
    return false;
  }
  return attrs;
}

int ArchiveFs::open_file(uint64_t ino, int flags, uint64_t *fh, bool *keep_cache) {
  // Only an open that truncates changes the tree.
  bool truncating = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
  std::shared_lock<std::shared_mutex> reading(tree_mutex_, std::defer_lock);
  std::unique_lock<std::shared_mutex> changing(tree_mutex_, std::defer_lock);
  if (truncating)
    changing.lock();
  else
    reading.lock();
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  if (n->is_dir) return -EISDIR;
  if (n->report && (flags & O_ACCMODE) != O_RDONLY) return -EPERM;
  if (truncating)
    if (int r = truncate_node(n.get(), 0)) return r;
  *keep_cache = n->from_archive;
  *fh = add_handle(n);
  return 0;
}

int ArchiveFs::open_dir(uint64_t ino, uint64_t *fh) {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  if (!n->is_dir) return -ENOTDIR;
  *fh = add_handle(n);
  return 0;
}

// A new file node at `key` in `parent` (with the tree's lock held alone).
void ArchiveFs::give_owner(Node *n, const Caller &caller) {
  if (!keeps_records_) return;
  EntryAttributes *a = own_attrs(n);
  a->has_owner = true;
  a->uid = uid_ == 0 ? caller.uid : uint32_t(uid_);
  a->gid = uid_ == 0 ? caller.gid : uint32_t(gid_);
  a->uname = user_name(a->uid);
  a->gname = group_name(a->gid);
}

int ArchiveFs::add_file(const std::string &key, Node *parent, uint32_t mode, const Caller &caller,
                        NodePtr *out) {
  NodePtr n = new_node();
  n->mode = mode;
  give_owner(n.get(), caller);
  if ((mode & kModeTypeMask) != kModeSymlink) give_mode(n.get(), *parent, mode, caller);
  stamp(&*n);
  n->key = key;
  n->level = settings_.level;
  n->strength = settings_.policy.strength;
  nodes_.emplace(key, n);
  add_child(parent, base_name(key), n);
  touch(key);
  *out = std::move(n);
  return 0;
}

int ArchiveFs::create(uint64_t parent, const char *name, mode_t mode, int flags, struct stat *st,
                      uint64_t *fh, const Caller &caller) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  std::string key;
  Node *dir;
  if (int r = child_key(parent, name, &key, &dir)) return r;
  NodePtr n;
  auto it = nodes_.find(key);
  if (it != nodes_.end()) {
    n = it->second;
    if (n->is_dir) return -EISDIR;
    if (flags & O_EXCL) return -EEXIST;
    if (n->report && (flags & O_ACCMODE) != O_RDONLY) return -EPERM;
    if ((flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY)
      if (int r = truncate_node(n.get(), 0)) return r;
  } else if (int r = add_file(key, dir, uint32_t(mode & 07777), caller, &n)) {
    return r;
  } else {
    n->journal_dirty = true;  // journaled when closed, with what was written
  }
  *fh = add_handle(n);
  remember(n, st);
  return 0;
}

long ArchiveFs::read(uint64_t ino, uint64_t fh, char *buf, size_t size, off_t offset) {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, fh);
  if (!n) return -ENOENT;
  return read_node(n.get(), buf, size, offset);
}

long ArchiveFs::read_node(Node *n, char *buf, size_t size, off_t offset) {
  if (n->is_dir) return -EISDIR;
  if (offset < 0) return -EINVAL;
  if (n->from_archive) {
    const SourceEntry &e = n->src->entries[n->entry];
    if (e.unreadable) return -EIO;
    if (uint64_t(offset) >= n->size) return 0;
    if (e.sparse) {
      // Holes read as zeros; each segment's data follows the ones before it in the content.
      uint64_t pos = uint64_t(offset), end = pos + std::min<uint64_t>(size, n->size - pos);
      uint64_t data_at = 0;
      for (const SparseSegment &g : e.segments) {
        if (pos >= end) break;
        if (g.offset + g.length <= pos) {
          data_at += g.length;
          continue;
        }
        if (pos < g.offset) {
          uint64_t zeros = std::min(end, g.offset) - pos;
          std::memset(buf + (pos - uint64_t(offset)), 0, size_t(zeros));
          pos += zeros;
          if (pos >= end) break;
        }
        uint64_t want = std::min(end, g.offset + g.length) - pos;
        for (uint64_t done = 0; done < want;) {
          long got = read_stored_content(*n, buf + (pos - uint64_t(offset)), size_t(want - done),
                                         data_at + (pos - g.offset));
          if (got < 0) return got;
          if (got == 0) return -EIO;
          done += uint64_t(got);
          pos += uint64_t(got);
        }
        data_at += g.length;
      }
      if (pos < end) std::memset(buf + (pos - uint64_t(offset)), 0, size_t(end - pos));
      return long(end - uint64_t(offset));
    }
    return read_stored_content(*n, buf, size, uint64_t(offset));
  }
  // Held bytes by pread: the spool file's pages stay out of the server's memory.
  if (uint64_t(offset) >= n->data.size()) return 0;
  size_t count = size_t(std::min<uint64_t>(size, n->data.size() - uint64_t(offset)));
  if (!n->data.read(uint64_t(offset), buf, count)) return errno ? -errno : -EIO;
  return long(count);
}

long ArchiveFs::read_stored_content(const Node &node, char *buf, size_t size, uint64_t offset) {
  const EntryInfo &info = node.src->entries[node.entry].info;
  if (offset >= info.original_size) return 0;
  if (info.original_size > whole_limit()) return read_range(node, buf, size, offset);
  ContentCache::Content content;
  if (int r = content_of(node, &content)) return r;
  if (offset >= content->size()) return 0;
  size_t count = size_t(std::min<uint64_t>(size, content->size() - offset));
  std::memcpy(buf, content->data() + offset, count);
  return long(count);
}

long ArchiveFs::write(uint64_t ino, uint64_t fh, const char *buf, size_t size, off_t offset) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, fh);
  if (!n) return -ENOENT;
  if (n->is_dir) return -EISDIR;
  if (n->report) return -EPERM;
  if (offset < 0) return -EINVAL;
  if (uint64_t(offset) > kMaxFileSize || size > kMaxFileSize - uint64_t(offset)) return -EFBIG;
  journal_open();  // held bytes then spool among its files
  if (int r = unshare(lock, n)) return r;
  if (int r = materialize(n.get())) return r;
  uint64_t end = uint64_t(offset) + size, before = n->data.size();
  if (end > before && !n->data.resize(end)) return -ENOMEM;
  if (!n->data.write(uint64_t(offset), buf, size)) {
    int e = errno ? errno : EIO;
    if (end > before) n->data.resize(before);
    return -e;
  }
  stamp(&*n);
  n->journal_dirty = true;
  touch(*n);
  return long(size);
}

int ArchiveFs::truncate_node(Node *n, off_t size) {
  if (n->is_dir) return -EISDIR;
  if (n->report) return -EPERM;
  if (size < 0) return -EINVAL;
  if (uint64_t(size) > kMaxFileSize) return -EFBIG;
  journal_open();
  if (size == 0 && n->from_archive) {
    take_entry_setting(n);
    n->data = new_store();
    n->from_archive = false;
  } else if (size == 0 && n->data.shared()) {
    n->data = new_store();  // emptied: nothing to copy of what a snapshot shares
  } else {
    if (int r = materialize(n)) return r;
    if (!n->data.resize(uint64_t(size))) return -ENOMEM;
  }
  stamp(&*n);
  n->journal_dirty = true;
  touch(*n);
  return 0;
}

int ArchiveFs::unshare(std::unique_lock<std::shared_mutex> &lock, const NodePtr &n) {
  while (n->data.shared()) {
    ByteStore from = n->data.share();
    lock.unlock();
    ByteStore copy;
    bool ok = from.copy_to(&copy);
    lock.lock();
    if (!ok) return -ENOMEM;
    // Changed meanwhile (written by another, or committed and read from the archive now):
    // looked at again.
    if (n->data.same_bytes(from)) n->data = std::move(copy);
  }
  return 0;
}

int ArchiveFs::mkdir(uint64_t parent, const char *name, mode_t mode, struct stat *st,
                     const Caller &caller) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  std::string key;
  Node *dir;
  if (int r = child_key(parent, name, &key, &dir)) return r;
  if (find(key)) return -EEXIST;
  NodePtr n = new_node();
  n->is_dir = true;
  n->explicit_dir = true;
  n->mode = uint32_t(mode & 07777);
  stamp(&*n);
  give_owner(n.get(), caller);
  give_mode(n.get(), *dir, uint32_t(mode & 07777), caller);
  n->key = key;
  nodes_.emplace(key, n);
  add_child(dir, base_name(key), n);
  touch(key);
  journal_key(key);
  remember(n, st);
  return 0;
}

int ArchiveFs::unlink(uint64_t parent, const char *name) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  std::string key;
  Node *dir;
  if (int r = child_key(parent, name, &key, &dir)) return r;
  Node *n = find(key);
  if (!n) return -ENOENT;
  if (n->is_dir) return -EISDIR;
  if (n->report) return -EPERM;
  bool last = n->more_names.empty();
  remove_child(dir, base_name(key));
  orphan(key);
  touch(key);
  if (!last) touch(*n);  // its other names' link count changes
  journal_key(key);      // its content file goes with the last record naming it
  return 0;
}

int ArchiveFs::rmdir(uint64_t parent, const char *name) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  std::string key;
  Node *dir;
  if (int r = child_key(parent, name, &key, &dir)) return r;
  Node *n = find(key);
  if (!n) return -ENOENT;
  if (!n->is_dir) return -ENOTDIR;
  if (!n->children.empty()) return -ENOTEMPTY;
  remove_child(dir, base_name(key));
  orphan(key);
  touch(key);
  journal_key(key);
  return 0;
}

int ArchiveFs::rename(uint64_t parent, const char *name, uint64_t new_parent, const char *new_name,
                      unsigned int flags) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (flags & ~kNoReplace) return -EINVAL;
  std::string fk, tk;
  Node *from_parent, *to_parent;
  if (int r = child_key(parent, name, &fk, &from_parent)) return r;
  if (int r = child_key(new_parent, new_name, &tk, &to_parent)) return r;
  auto src_it = nodes_.find(fk);
  if (src_it == nodes_.end()) return -ENOENT;
  Node *src = src_it->second.get();
  if (fk == tk) return 0;
  if (src->report) return -EPERM;
  if (tk.compare(0, fk.size() + 1, fk + "/") == 0) return -EINVAL;
  if (Node *dst = find(tk)) {
    if (flags & kNoReplace) return -EEXIST;
    if (dst->report) return -EPERM;
    if (src->is_dir && !dst->is_dir) return -ENOTDIR;
    if (!src->is_dir && dst->is_dir) return -EISDIR;
    if (dst->is_dir && !dst->children.empty()) return -ENOTEMPTY;
  }
  // The moved keys: fk and everything below it, which sorts in [fk + "/", fk + "0").
  std::vector<std::string> moved{fk};
  for (auto it = nodes_.lower_bound(fk + "/"); it != nodes_.end() && it->first < fk + "0"; ++it)
    moved.push_back(it->first);
  for (const std::string &k : moved)
    if (k.size() - fk.size() + tk.size() > ENTRY_PATH_MAX) return -ENAMETOOLONG;

  // A file renamed over reads and writes on through its handles and number, out of the tree.
  if (Node *dst = find(tk)) {
    if (dst == src) return 0;  // two names of one file: nothing to do, as rename(2) says
    if (!dst->more_names.empty()) touch(*dst);  // its other names' link count changes
  }
  orphan(tk);
  touch(tk);
  for (const std::string &k : moved) {
    auto handle = nodes_.extract(k);
    handle.key() = tk + k.substr(fk.size());
    Node *moved_node = handle.mapped().get();
    if (k == fk) clock_gettime(CLOCK_REALTIME, &moved_node->changed);  // rename changes ctime
    if (moved_node->key == k)
      moved_node->key = handle.key();
    else
      std::replace(moved_node->more_names.begin(), moved_node->more_names.end(), k, handle.key());
    touch(k);
    touch(handle.key());
    nodes_.insert(std::move(handle));
  }
  remove_child(from_parent, base_name(fk));
  add_child(to_parent, base_name(tk), nodes_.at(tk));
  // The new paths first: a journal cut short here holds a copy, never a loss.
  for (const std::string &k : moved) journal_key(tk + k.substr(fk.size()));
  for (const std::string &k : moved) journal_key(k);
  return 0;
}

// ---- Symbolic links and FIFOs: nodes whose mode holds the type, a link's content its target ----

int ArchiveFs::readlink(uint64_t ino, char *buf, size_t size) {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  if (n->is_dir || (n->mode & kModeTypeMask) != kModeSymlink || size == 0) return -EINVAL;
  long got = read_node(n.get(), buf, size - 1, 0);
  if (got < 0) return int(got);
  buf[got] = '\0';
  return 0;
}

int ArchiveFs::getxattr(uint64_t ino, const char *name, std::string *value) const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  if (const EntryAttributes *a = n->attrs.get())
    for (const Xattr &x : a->xattrs)
      if (x.name == name) {
        *value = x.value;
        return 0;
      }
  return -ENODATA;
}

int ArchiveFs::listxattr(uint64_t ino, std::string *names) const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  names->clear();
  if (const EntryAttributes *a = n->attrs.get())
    for (const Xattr &x : a->xattrs) names->append(x.name).push_back('\0');
  return 0;
}

bool ArchiveFs::holds_xattrs() const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  if (source_)
    for (const SourceEntry &e : source_->entries)
      if (e.attrs && !e.attrs->xattrs.empty()) return true;
  return false;
}

namespace {

// The permission bits an access ACL (the kernel's xattr form: u32 version 2, then u16 tag, u16
// permissions, u32 id per entry) gives the owner, group class and others; `*trivial` when it
// says no more than those bits. False when it is no such ACL.
bool acl_mode(const std::string &v, uint32_t *mode, bool *trivial) {
  if (v.size() < 4 || (v.size() - 4) % 8 != 0 ||
      load_le32(reinterpret_cast<const uint8_t *>(v.data())) != 2)
    return false;
  int user = -1, group = -1, mask = -1, other = -1;
  *trivial = true;
  for (size_t at = 4; at < v.size(); at += 8) {
    const auto *e = reinterpret_cast<const uint8_t *>(v.data()) + at;
    uint16_t tag = load_le16(e), perm = load_le16(e + 2) & 7;
    switch (tag) {
      case 0x01:
        user = perm;
        break;
      case 0x04:
        group = perm;
        break;
      case 0x10:
        mask = perm;
        break;
      case 0x20:
        other = perm;
        break;
      case 0x02:
      case 0x08:
        *trivial = false;
        break;
      default:
        return false;
    }
  }
  if (user < 0 || group < 0 || other < 0) return false;
  if (mask >= 0) *trivial = false;
  *mode = uint32_t(user << 6 | (mask >= 0 ? mask : group) << 3 | other);
  return true;
}

}  // namespace

void ArchiveFs::give_mode(Node *n, const Node &dir, uint32_t mode, const Caller &caller) {
  const Xattr *inherited = nullptr;
  if (const EntryAttributes *d = dir.attrs.get())
    for (const Xattr &x : d->xattrs)
      if (x.name == "system.posix_acl_default") inherited = &x;
  uint32_t type = mode & kModeTypeMask;
  if (!inherited) {
    if (caller.mask) n->mode = type | (mode & 07777 & ~caller.umask);
    return;
  }
  // The default ACL with its owner, group class and other entries no wider than `mode`.
  std::string acl = inherited->value;
  uint32_t bits = 0;
  bool trivial = false;
  if (!acl_mode(acl, &bits, &trivial)) return;  // checked when it was set
  bool has_mask = false;
  for (size_t at = 4; at + 8 <= acl.size(); at += 8)
    has_mask = has_mask || load_le16(reinterpret_cast<const uint8_t *>(acl.data()) + at) == 0x10;
  for (size_t at = 4; at + 8 <= acl.size(); at += 8) {
    auto *e = reinterpret_cast<uint8_t *>(acl.data()) + at;
    uint16_t tag = load_le16(e), perm = load_le16(e + 2);
    uint32_t allowed = 7;
    if (tag == 0x01) allowed = (mode >> 6) & 7;
    if (tag == 0x10 || (tag == 0x04 && !has_mask)) allowed = (mode >> 3) & 7;
    if (tag == 0x20) allowed = mode & 7;
    store_le16(e + 2, uint16_t(perm & allowed));
  }
  acl_mode(acl, &bits, &trivial);
  n->mode = type | (mode & 07000) | bits;
  EntryAttributes *a = own_attrs(n);
  if (!trivial) a->xattrs.push_back(Xattr{"system.posix_acl_access", acl});
  if (n->is_dir) a->xattrs.push_back(*inherited);
}

int ArchiveFs::setxattr(uint64_t ino, const char *name, const std::string &value, int flags) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  size_t len = std::strlen(name);
  if (len == 0 || len > 255) return -ERANGE;
  if (value.size() > kAttrXattrValueMax) return -E2BIG;
  if (n->report || (n->linked && n->key.empty())) return -EPERM;  // no entry to hold it
  const EntryAttributes *had = n->attrs.get();
  bool there = had && std::any_of(had->xattrs.begin(), had->xattrs.end(),
                                  [&](const Xattr &x) { return x.name == name; });
  if ((flags & XATTR_CREATE) && there) return -EEXIST;
  if ((flags & XATTR_REPLACE) && !there) return -ENODATA;
  // An access ACL sets the mode's bits too (the kernel leaves that to the file system); one
  // that says no more than the mode is not kept, as a disk's file system does.
  bool store = true;
  if (std::strcmp(name, "system.posix_acl_access") == 0) {
    uint32_t bits = 0;
    bool trivial = false;
    if (!acl_mode(value, &bits, &trivial)) return -EINVAL;
    n->mode = (n->mode & ~uint32_t(0777)) | bits;
    store = !trivial;
  }
  EntryAttributes *a = own_attrs(n.get());
  auto it = std::find_if(a->xattrs.begin(), a->xattrs.end(),
                         [&](const Xattr &x) { return x.name == name; });
  if (!store) {
    if (it != a->xattrs.end()) a->xattrs.erase(it);
  } else if (it != a->xattrs.end()) {
    it->value = value;
  } else {
    a->xattrs.push_back(Xattr{name, value});
  }
  if (n->is_dir) n->explicit_dir = true;
  touch(*n);
  if (n->linked) journal_key(n->key);
  return 0;
}

int ArchiveFs::removexattr(uint64_t ino, const char *name) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  const EntryAttributes *had = n->attrs.get();
  if (!had || std::none_of(had->xattrs.begin(), had->xattrs.end(),
                           [&](const Xattr &x) { return x.name == name; }))
    return -ENODATA;
  EntryAttributes *a = own_attrs(n.get());
  a->xattrs.erase(std::remove_if(a->xattrs.begin(), a->xattrs.end(),
                                 [&](const Xattr &x) { return x.name == name; }),
                  a->xattrs.end());
  if (n->is_dir) n->explicit_dir = true;
  touch(*n);
  if (n->linked) journal_key(n->key);
  return 0;
}

int ArchiveFs::symlink(const char *target, uint64_t parent, const char *name, struct stat *st,
                       const Caller &caller) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  std::string key;
  Node *dir;
  if (int r = child_key(parent, name, &key, &dir)) return r;
  if (find(key)) return -EEXIST;
  size_t len = std::strlen(target);
  ByteStore data = new_store();
  if (!data.resize(len)) return -ENOMEM;
  if (!data.write(0, target, len)) return errno ? -errno : -EIO;
  NodePtr n;
  if (int r = add_file(key, dir, kModeSymlink | 0777, caller, &n)) return r;
  n->data = std::move(data);
  journal_key(key);
  remember(n, st);
  return 0;
}

int ArchiveFs::mknod(uint64_t parent, const char *name, mode_t mode, dev_t rdev, struct stat *st,
                     const Caller &caller) {
  bool device = S_ISCHR(mode) || S_ISBLK(mode);
  // No sockets; devices only as root (their numbers live in the records).
  if (!S_ISFIFO(mode) && !(device && uid_ == 0)) return -EPERM;
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  std::string key;
  Node *dir;
  if (int r = child_key(parent, name, &key, &dir)) return r;
  if (find(key)) return -EEXIST;
  NodePtr n;
  uint32_t type = device ? uint32_t(mode & S_IFMT) : kModeFifo;
  if (int r = add_file(key, dir, type | uint32_t(mode & 07777), caller, &n)) return r;
  if (device) {
    EntryAttributes *a = own_attrs(n.get());
    a->has_device = true;
    a->dev_major = major(rdev);
    a->dev_minor = minor(rdev);
  }
  journal_key(key);
  remember(n, st);
  return 0;
}

int ArchiveFs::link(uint64_t ino, uint64_t new_parent, const char *new_name, struct stat *st) {
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, 0);
  if (!n) return -ENOENT;
  if (n->is_dir) return -EPERM;
  if (n->report || unreadable(*n)) return -EPERM;
  if (!n->linked) return -ENOENT;  // a removed file takes no new names
  std::string key;
  Node *dir;
  if (int r = child_key(new_parent, new_name, &key, &dir)) return r;
  if (find(key)) return -EEXIST;
  nodes_.emplace(key, n);
  n->more_names.push_back(key);
  add_child(dir, base_name(key), n);
  touch(*n);  // every name's link count changed
  journal_key(key);
  remember(n, st);
  return 0;
}

long ArchiveFs::lseek(uint64_t ino, uint64_t fh, off_t offset, int whence) {
  if (whence != SEEK_DATA && whence != SEEK_HOLE) return -EINVAL;
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  NodePtr n = resolve(ino, fh);
  if (!n) return -ENOENT;
  if (n->is_dir) return -EISDIR;
  uint64_t size = n->from_archive ? n->size : n->data.size();
  if (offset < 0 || uint64_t(offset) >= size) return -ENXIO;
  uint64_t at = uint64_t(offset);
  // A held file's spool file answers for itself.
  if (!n->from_archive) return n->data.seek(at, whence);
  const SourceEntry &e = n->src->entries[n->entry];
  if (!e.sparse) return whence == SEEK_DATA ? long(at) : long(size);
  // The first segment that ends after `at`.
  auto g =
      std::upper_bound(e.segments.begin(), e.segments.end(), at,
                       [](uint64_t v, const SparseSegment &s) { return v < s.offset + s.length; });
  if (g == e.segments.end()) return whence == SEEK_DATA ? -ENXIO : long(at);  // the last hole
  if (whence == SEEK_DATA) return long(std::max(at, g->offset));
  return at >= g->offset ? long(g->offset + g->length) : long(at);  // its end, or in a hole
}

int ArchiveFs::statfs(struct statvfs *st) const {
  // Commits are written next to the archive: its file system's free space is what counts.
  std::string dir = dir_of(archive_path_);
  if (statvfs(dir.c_str(), st) != 0) std::memset(st, 0, sizeof *st);
  st->f_namemax = 255;
  return 0;
}

// ---- Commit ----

void ArchiveFs::report_finish_failure(const WriteResult &r) const {
  if (r.status == WriteStatus::CheckFailed || r.status == WriteStatus::CountMismatch) {
    std::string why = scan_message(r.detail.c_str(), r.scan);
    if (!why.empty()) tree_say(settings_.messages, "%s", why.c_str());
    tree_say(settings_.messages, "the rewritten archive failed its check; %s is left as it was\n",
             archive_path_.c_str());
  } else if (r.status == WriteStatus::ModeFailed) {
    tree_say(settings_.messages, "cannot set the mode of %s: %s\n", r.detail.c_str(),
             std::strerror(r.error));
  } else {
    report_write_failure(r);
  }
}

ArchiveFs::NodePtr ArchiveFs::frozen_copy(const Node &n) {
  auto c = std::make_shared<Node>();
  c->ino = n.ino;
  c->is_dir = n.is_dir;
  c->from_archive = n.from_archive;
  c->explicit_dir = n.explicit_dir;
  c->linked = n.linked;
  c->mode = n.mode;
  c->mtime = n.mtime;
  c->mtime_ns = n.mtime_ns;
  c->more_names = n.more_names;
  c->attrs = n.attrs;
  c->src = n.src;
  c->entry = n.entry;
  c->size = n.size;
  c->data = n.data.share();
  c->key = n.key;
  c->level = n.level;
  c->strength = n.strength;
  c->member_size = n.member_size;
  return c;
}

void ArchiveFs::take_snapshot(Snapshot *snap) const {
  snap->source = source_;
  snap->seq = touch_seq_;
  snap->recovery_share = recovery_share_;
  // Entries that still tell what the tree shows, byte for byte.
  std::set<std::string> covered;
  for (const SourceEntry &e : source_->entries) {
    if (!e.key.empty() && touched_.count(e.key)) continue;
    if (is_recovery_entry(e.info.path)) continue;  // written again around the entries
    snap->copied.push_back(&e);
    // A hidden file entry stays hidden only while something below its path is written: it
    // never counts as the directory itself.
    if (e.hidden)
      add_prefixes(e.key, &covered);
    else if (!e.key.empty())
      add_with_prefixes(e.key, &covered);
  }
  // A record none of whose entries is copied goes; the numbers of the others stay taken.
  std::vector<const SourceEntry *> kept;
  bool described = false;
  for (auto it = snap->copied.rbegin(); it != snap->copied.rend(); ++it) {
    if (!is_attribute_entry((*it)->info.path)) {
      described = true;
      kept.push_back(*it);
      continue;
    }
    const std::string &path = (*it)->info.path;
    uint64_t number = std::strtoull(path.c_str() + sizeof kAttrDir - 1, nullptr, 10);
    snap->next_record = std::max(snap->next_record, number + 1);
    if (described) kept.push_back(*it);
    snap->records = snap->records || described;
    described = false;
  }
  snap->copied.assign(kept.rbegin(), kept.rend());
  // Changed paths, then directories that would otherwise vanish (emptied, or only ever
  // implied by paths that are gone).
  std::set<std::string> emit;
  for (const auto &[key, when] : touched_) {
    const Node *n = find(key);
    if (n && (!n->is_dir || n->explicit_dir)) {
      emit.insert(key);
      add_with_prefixes(key, &covered);
    }
  }
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if (it->first.empty() || !it->second->is_dir || covered.count(it->first)) continue;
    emit.insert(it->first);
    add_with_prefixes(it->first, &covered);
  }
  snap->keys.assign(emit.begin(), emit.end());
  snap->keep_records = keeps_records_;
  // A node under several names: its content goes with the first name the new archive holds
  // (a copied entry, else the first written afresh); the others are hard links to it.
  std::map<const Node *, std::string> first;
  std::set<std::string> copied_names;  // names of shared nodes whose entries are copied
  for (const std::string &key : snap->keys) {
    const Node *n = find(key);
    if (n->is_dir || n->more_names.empty()) continue;
    if (!touched_.count(n->key)) copied_names.insert(n->key);
    for (const std::string &k : n->more_names)
      if (!touched_.count(k)) copied_names.insert(k);
  }
  if (!copied_names.empty())
    for (const SourceEntry *e : snap->copied)
      if (!e->hidden && copied_names.count(e->key)) {
        const Node *n = find(e->key);
        auto it = first.find(n);
        if (it == first.end()) first.emplace(n, e->info.path);
      }
  snap->link_to.resize(snap->keys.size());
  snap->sparse.resize(snap->keys.size());
  for (size_t k = 0; k < snap->keys.size(); k++) {
    const Node &n = *find(snap->keys[k]);
    NodePtr c = frozen_copy(n);
    if (!n.is_dir && !n.more_names.empty()) {
      auto it = first.find(&n);
      if (it == first.end()) {
        first.emplace(&n, snap->keys[k]);
      } else {
        snap->link_to[k] = it->second;
        c->from_archive = false;  // no content of its own
        c->data = ByteStore();
      }
    }
    if (!n.is_dir && snap->link_to[k].empty()) {
      std::vector<SparseSegment> segments;
      auto map = std::make_shared<EntryAttributes>();
      if (n.from_archive && n.src->entries[n.entry].sparse) {
        // Its stored blob is copied as it is: the data of the same map.
        map->segments = n.src->entries[n.entry].segments;
        map->sparse_size = n.size;
      } else if (keeps_records_ && !n.from_archive && n.data.data_segments(&segments)) {
        // Holes of a held file (its spool file's) are not stored where records are kept.
        map->sparse_size = n.data.size();
        c->data = n.data.data_view(segments);
        map->segments = std::move(segments);
      }
      if (map->sparse_size) {
        map->sparse = true;
        snap->sparse[k] = std::move(map);
      }
    }
    snap->nodes.push_back(std::move(c));
  }
}

bool ArchiveFs::commit_item(const Snapshot &snap, size_t k, EntryAttributes *a) const {
  const Node &n = *snap.nodes[k];
  bool links = !n.is_dir && !n.more_names.empty();
  // An archive written without records gets them only for what nothing else can hold.
  const EntryAttributes *had = n.attrs.get();
  bool needed = links || snap.sparse[k] ||
                (had && (had->has_owner || !had->xattrs.empty() || had->has_device));
  if (!snap.keep_records && !needed) return false;
  *a = n.attrs ? *n.attrs : EntryAttributes();
  a->path = snap.keys[k];
  a->has_mtime = true;
  a->mtime = AttrTime{n.mtime, n.mtime_ns};
  a->links = links ? uint32_t(1 + n.more_names.size()) : 0;
  a->hard_link = snap.link_to[k];
  a->sparse = false;
  a->sparse_size = 0;
  a->segments.clear();
  if (const EntryAttributes *map = snap.sparse[k].get()) {
    a->sparse = true;
    a->sparse_size = map->sparse_size;
    a->segments = map->segments;
  }
  uint32_t type = n.mode & kModeTypeMask;
  if (n.is_dir || (type != S_IFCHR && type != S_IFBLK)) a->has_device = false;
  return true;
}

int ArchiveFs::commit() {
  std::lock_guard<std::mutex> one(commit_mutex_);
  auto snap = std::make_unique<Snapshot>();
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    kept_by_commit_ = false;
    summary_ = CommitSummary();
    if (touched_.empty()) return 0;
    if (prepare_commit() != 0) return -EIO;
    take_snapshot(snap.get());
    JournalState mark;
    mark.kind = JournalState::kSnapshot;
    journal_mark(mark);
  }
  ArchiveWriter out, draft;
  int r = commit_once(&out, &draft, *snap);
  std::shared_ptr<Source> loaded;
  if (r == 0) loaded = read_loaded(out.index());
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    if (r == 0) {
      lost_.clear();  // the archive on disk is whole again
      // Should the new file not load, the old state (whose source file stays open) still
      // describes the same tree, and the changes stay held.
      if (loaded && load_source(std::move(loaded), out.scan().archive_param, true, snap->seq) == 0)
        journal_rewrite();
    }
    snap.reset();  // its shares of held bytes go while nothing can write them
  }
  // The coders' tables stay in the heap during a commit (see main); give them back after.
  malloc_trim(0);
  return r;
}

int ArchiveFs::prepare_commit() {
  // A later name whose first name is left out cannot be copied as a link.
  const std::vector<SourceEntry> &entries = source_->entries;
  for (const SourceEntry &e : entries)
    if (e.link >= 0 && !e.key.empty() && !e.hidden && !touched_.count(e.key) &&
        touched_.count(entries[size_t(e.link)].key))
      touch(e.key);
  for (const auto &[key, when] : touched_) {
    Node *n = find(key);
    if (!n || n->is_dir || !n->from_archive) continue;
    const SourceEntry &e = n->src->entries[n->entry];
    if (!e.unreadable) continue;  // a sparse entry's blob is copied, its map written again
    if (int r = materialize(n)) {
      tree_say(settings_.messages, "%s: cannot commit: %s cannot be read: %s\n",
               archive_path_.c_str(), quote_name(key).c_str(), std::strerror(-r));
      return -EIO;
    }
  }
  return 0;
}

int ArchiveFs::commit_once(ArchiveWriter *out, ArchiveWriter *draft, const Snapshot &snap) {
  if (lossy()) {
    std::string what;
    for (size_t i = 0; i < lost_.size() && i < 8; ++i) what += (i ? ", " : "") + lost_[i];
    if (lost_.size() > 8)
      what += " and " + std::to_string(lost_.size() - 8) + " more (see " + kDamageReport + ")";
    tree_say(settings_.messages, "%s: the commit leaves out what damage took: %s\n",
             archive_path_.c_str(), what.c_str());
  }
  if (int e = write_snapshot(out, draft, snap, archive_path_)) return e;
  struct stat st;
  // The new archive keeps the old one's permissions (the temporary file's 0600 otherwise).
  mode_t mode =
      fstat(fileno(snap.source->file.get()), &st) == 0 ? mode_t(st.st_mode & 07777) : 0600;
  WriteResult r = out->finish(mode);
  if (!r.ok()) {
    report_finish_failure(r);
    return -EIO;
  }
  if (replaced_on_disk()) {
    // Another program committed in the meantime: putting this file in its place would throw
    // that away, so it is kept beside it under a name that says what it is.
    std::string tmp = out->keep();
    std::string kept = conflict_name(dir_of(archive_path_));
    if (std::rename(tmp.c_str(), kept.c_str()) != 0) kept = tmp;
    if (!saved_copy_.empty() && saved_copy_ != kept) std::remove(saved_copy_.c_str());
    saved_copy_ = kept;
    kept_by_commit_ = true;
    tree_say(settings_.messages,
             "%s was changed by another program while mounted; the mount's state is kept in %s\n",
             archive_path_.c_str(), kept.c_str());
    return -EIO;
  }
  // Should the server die between putting the new archive in place and writing the journal
  // afresh, the next mount knows the archive holds what the journal held up to the snapshot.
  mark_commit(out->temp_path());
  r = out->install();
  // A directory that cannot be synced still holds the new archive: the commit stands.
  if (!r.ok() && r.status != WriteStatus::DirSyncFailed) {
    tree_say(settings_.messages, "cannot replace %s: %s\n", archive_path_.c_str(),
             std::strerror(r.error));
    return -EIO;
  }
  saved_copy_.clear();
  summary_.committed = true;
  summary_.entries = out->index().items.size();
  struct stat now;
  summary_.archive_size = stat(archive_path_.c_str(), &now) == 0 ? uint64_t(now.st_size) : 0;
  return 0;
}

int ArchiveFs::write_snapshot(ArchiveWriter *out, ArchiveWriter *draft, const Snapshot &snap,
                              const std::string &target) {
  // An archive that had recovery data gets it again, over the entries as committed: they go to
  // a draft first, written again into `out` with the recovery entries around them.
  ArchiveWriter *first = snap.recovery_share > 0 ? draft : out;
  WriteResult r = first->open(target, archive_param_);
  if (!r.ok()) {
    tree_say(settings_.messages, "cannot create temp file %s: %s\n", r.detail.c_str(),
             std::strerror(r.error));
    return -EIO;
  }
  if (int e = write_commit(first, snap)) return e;
  if (first != out)
    if (int e = add_recovery_entries(draft, out, snap.recovery_share, target)) return e;
  return 0;
}

int ArchiveFs::add_recovery_entries(ArchiveWriter *draft, ArchiveWriter *out, double share,
                                    const std::string &target) {
  WriteResult r = draft->finish(0600);
  if (!r.ok()) {
    report_finish_failure(r);
    return -EIO;
  }
  std::vector<std::pair<int64_t, uint64_t>> entries;
  for (const EntryIndexItem &item : draft->index().items)
    entries.emplace_back(item.header_offset, item.span);
  std::string path = draft->keep();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = errno;
  std::remove(path.c_str());  // the descriptor keeps the draft while it is read
  if (fd < 0) {
    tree_say(settings_.messages, "cannot open %s: %s\n", path.c_str(), std::strerror(err));
    return -EIO;
  }
  r = out->open(target, archive_param_);
  RecoveryWriteResult w;
  if (r.ok()) w = write_entries_with_recovery(out, fd, entries, share, nullptr, target);
  close(fd);
  if (!r.ok()) {
    tree_say(settings_.messages, "cannot create temp file %s: %s\n", r.detail.c_str(),
             std::strerror(r.error));
    return -EIO;
  }
  if (!w.ok()) {
    if (w.status == RecoveryWriteStatus::WriteFailed) return write_failed(w.write, target);
    tree_say(settings_.messages, "cannot write the recovery data of %s: %s\n", target.c_str(),
             std::strerror(w.error ? w.error : EIO));
    return -EIO;
  }
  return 0;
}

std::string ArchiveFs::conflict_name(const std::string &dir) const {
  std::string base = base_name(archive_path_);
  if (base.size() > 6 && base.compare(base.size() - 6, 6, ".tavix") == 0)
    base.resize(base.size() - 6);
  char stamp[32];
  time_t now = std::time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string name = dir + "/" + base + ".conflict-" + stamp;
  // Two conflicts within a second get their own files.
  std::string candidate = name + ".tavix";
  for (int i = 2; access(candidate.c_str(), F_OK) == 0; ++i)
    candidate = name + "-" + std::to_string(i) + ".tavix";
  return candidate;
}

std::string ArchiveFs::save_conflict(const std::string &fallback_dir) {
  std::lock_guard<std::mutex> one(commit_mutex_);
  if (kept_by_commit_) return saved_copy_;
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  if (prepare_commit() != 0) return std::string();
  Snapshot snap;
  take_snapshot(&snap);
  lock.unlock();
  // The snapshot's shares of held bytes go with the tree's lock held, whichever way this ends
  // (the lock is taken again before `snap` goes).
  struct Relock {
    std::unique_lock<std::shared_mutex> &lock;
    ~Relock() { lock.lock(); }
  } relock{lock};
  for (const std::string &dir : {dir_of(archive_path_), fallback_dir}) {
    if (dir.empty()) continue;
    std::string target = conflict_name(dir);
    // Written as a commit writes the archive: recovery entries kept at the archive's share.
    ArchiveWriter out, draft;
    if (write_snapshot(&out, &draft, snap, target) != 0) continue;
    WriteResult r;
    if (!(r = out.finish(0600)).ok()) {
      report_finish_failure(r);
      continue;
    }
    if (!(r = out.install()).ok() && r.status != WriteStatus::DirSyncFailed) {
      tree_say(settings_.messages, "cannot rename %s to %s: %s\n", out.temp_path().c_str(),
               target.c_str(), std::strerror(r.error));
      continue;
    }
    saved_copy_ = target;
    return target;
  }
  return std::string();
}

int ArchiveFs::write_failed(const WriteResult &r, const std::string &path) const {
  if (r.status == WriteStatus::CopyFailed)
    tree_say(settings_.messages, "cannot copy %s from %s\n", quote_name(path).c_str(),
             archive_path_.c_str());
  else
    report_write_failure(r);
  return -EIO;
}

void ArchiveFs::report_write_failure(const WriteResult &r) const {
  tree_say(settings_.messages, "cannot write %s: %s\n", r.detail.c_str(),
           std::strerror(r.error ? r.error : EIO));
}

bool ArchiveFs::replaced_on_disk() const {
  struct stat now;
  if (stat(archive_path_.c_str(), &now) != 0) return false;  // gone: nothing to overwrite
  return now.st_dev != opened_.st_dev || now.st_ino != opened_.st_ino ||
         now.st_size != opened_.st_size || now.st_mtim.tv_sec != opened_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec;
}

// An explicit code and the command line's level (its field limit) apply to the strength they
// were given with.
ArchiveFs::PackSetting ArchiveFs::pack_setting(const Node &n) const {
  PackSetting p;
  p.level = n.level;
  p.policy = ecc_policy_for_strength(n.strength);
  p.member_size = n.member_size;
  if (n.strength == settings_.policy.strength) {
    p.policy.max_m = settings_.policy.max_m;
    p.policy.scaled = settings_.policy.scaled;
    p.policy.code = settings_.policy.code;
  }
  return p;
}

int ArchiveFs::write_commit(ArchiveWriter *out, const Snapshot &snap) {
  int fd = fileno(snap.source->file.get());
  progress_ = CommitProgress();
  progress_.entries_total = snap.copied.size() + snap.keys.size();
  for (const SourceEntry *e : snap.copied) progress_.bytes_total += e->info.stored_size;
  summary_.written = snap.keys.size();
  summary_.written_bytes = 0;
  for (const NodePtr &n : snap.nodes) {
    progress_.bytes_total += commit_bytes(*n);
    if (!n->is_dir && !n->from_archive) summary_.written_bytes += n->data.size();
  }
  for (const SourceEntry *e : snap.copied) {
    uint64_t span = ENTRY_HEADER_SIZE + e->info.path.size() + e->info.stored_size;
    WriteResult r = e->rewrite_header
                        ? out->append_copied(e->info, fd, stored_offset(e->header_offset, e->info))
                        : out->copy_entry(fd, e->header_offset, span);
    if (!r.ok()) return write_failed(r, e->info.path);
    advance(1, e->info.stored_size);
  }
  // The entries written afresh go in runs, each after its record (the first one even when
  // empty, so that no item of a copied record applies to them), as tavix -c writes them: the
  // packer asks for each run's record ahead of the run's first entry.
  uint64_t number = std::max<uint64_t>(snap.next_record, 1);
  size_t described = 0;  // the first key no record describes yet
  EntryAttributes scratch;
  auto item = [&](size_t k) { return commit_item(snap, k, &scratch) ? &scratch : nullptr; };
  auto record = [&](size_t i, ArchiveWriter *w) {
    if (i < described) return 0;
    RecordRun run = gather_record_run(i, snap.keys.size(), item);
    for (size_t k : run.refused)
      tree_say(settings_.messages, "%s: %s: attributes too large to keep\n", archive_path_.c_str(),
               quote_name(snap.keys[k]).c_str());
    described = run.end;
    if (run.items == 0 && !(i == 0 && snap.records)) return 0;
    EntryInfo info;
    std::vector<uint8_t> stored;
    if (!pack_record_entry(run.content, number++, run.items ? run.newest : now_seconds(),
                           settings_.level, settings_.policy, BLOB_MEMBER_SIZE, nullptr, &info,
                           &stored)) {
      tree_say(settings_.messages, "%s: cannot pack an attribute record\n", archive_path_.c_str());
      return -EIO;
    }
    WriteResult r = w->append(info, stored.data(), stored.size());
    return r.ok() ? 0 : write_failed(r, info.path);
  };
  return write_entries(out, snap.keys, snap.nodes, record);
}

uint64_t ArchiveFs::commit_bytes(const Node &n) const {
  if (n.is_dir) return 0;
  return n.from_archive ? n.src->entries[n.entry].info.stored_size : n.data.size();
}

void ArchiveFs::advance(uint64_t entries, uint64_t bytes) {
  progress_.entries_done += entries;
  progress_.bytes_done += bytes;
  if (progress_hook_) progress_hook_(progress_);
}

// ---- The journal ----

void ArchiveFs::release(uint64_t fh) {
  NodePtr n;
  {
    std::lock_guard<std::mutex> lock(handles_mutex_);
    auto it = handles_.find(fh);
    if (it == handles_.end()) return;
    n = std::move(it->second);
    handles_.erase(it);
  }
  if (journal_.dir().empty() || !needs_journal(*n)) return;
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  if (n->journal_dirty && n->linked) journal_key(n->key);
  // The node may go here (an unlinked file's last handle): not before its bytes were read.
  n.reset();
  // The sync is under way on the journal's thread; nobody waits for a release.
}

bool ArchiveFs::needs_journal(const Node &n) const {
  std::shared_lock<std::shared_mutex> lock(tree_mutex_);
  return n.journal_dirty && n.linked;
}

int ArchiveFs::flush(uint64_t fh) {
  if (journal_.dir().empty()) return -ENOSYS;
  NodePtr n = resolve(0, fh);
  if (!n || !needs_journal(*n)) return 0;
  uint64_t ticket;
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    if (n->journal_dirty && n->linked) journal_key(n->key);
    ticket = journal_ticket_;
    n.reset();
  }
  // On disk before the close returns: the content, then the record naming it.
  if (kSyncAtClose) journal_.wait_synced(ticket);
  return 0;
}

JournalIdentity ArchiveFs::identity() const {
  JournalIdentity id;
  id.dev = uint64_t(opened_.st_dev);
  id.ino = uint64_t(opened_.st_ino);
  id.size = uint64_t(opened_.st_size);
  id.mtime_sec = int64_t(opened_.st_mtim.tv_sec);
  id.mtime_nsec = int64_t(opened_.st_mtim.tv_nsec);
  return id;
}

JournalState ArchiveFs::journal_state(const std::string &key, std::set<std::string> *keep) {
  JournalState s;
  s.key = key;
  Node *n = find(key);
  if (!n || n->report) return s;  // kAbsent
  s.mode = n->mode;
  s.mtime = n->mtime;
  s.level = n->level;
  s.strength = n->strength;
  if (n->is_dir) {
    s.kind = JournalState::kDir;
    s.flags = n->explicit_dir ? 1 : 0;
    return s;
  }
  if (n->from_archive && n->src == source_) {
    s.kind = JournalState::kStored;
    s.header_offset = uint64_t(n->src->entries[n->entry].header_offset);
    s.size = n->size;
    return s;
  }
  s.size = n->from_archive ? n->size : n->data.size();
  if (s.size <= Journal::kInlineMax) {
    s.kind = JournalState::kInline;
    s.data.resize(size_t(s.size));
    long got = s.size ? read_node(n, s.data.data(), size_t(s.size), 0) : 0;
    if (got != long(s.size)) {
      s.kind = JournalState::Kind(0);  // cannot be read: the journal cannot hold it
      return s;
    }
    n->journal_dirty = false;
    return s;
  }
  s.kind = JournalState::kContent;
  // A spool file among the journal's own is named as it is; anything else is copied there.
  std::string spool =
      n->from_archive ? std::string() : n->data.journal_name(journal_.files().get());
  if (!spool.empty()) {
    int fd = n->data.dup_spool();
    if (fd >= 0) sync_fds_.push_back(fd);
    n->journal_file.clear();
    n->journal_dirty = false;
    s.data = spool;
    if (keep) keep->insert(s.data);
    return s;
  }
  if (n->journal_dirty || n->journal_file.empty() || !journal_.files()->known(n->journal_file)) {
    std::vector<char> buf;
    std::string name = journal_.write_content([&](int fd) {
      // Held bytes as they are spooled (holes stay holes); an older archive's by reading.
      if (!n->from_archive) return n->data.write_to(fd);
      buf.resize(1 << 20);
      for (uint64_t at = 0; at < s.size;) {
        size_t want = size_t(std::min<uint64_t>(buf.size(), s.size - at));
        long got = read_node(n, buf.data(), want, off_t(at));
        if (got <= 0) return errno = got < 0 ? int(-got) : EIO, false;
        if (pwrite(fd, buf.data(), size_t(got), off_t(at)) != got) return false;
        at += uint64_t(got);
      }
      return true;
    });
    if (name.empty()) {
      s.kind = JournalState::Kind(0);
      return s;
    }
    n->journal_file = name;
    n->journal_dirty = false;
  }
  s.data = n->journal_file;
  if (keep) keep->insert(s.data);
  return s;
}

void ArchiveFs::journal_failed() {
  journal_broken_ = true;
  // A journal that misses a change would bring back a state that never was: it goes (one
  // this mount did not make stays as it is).
  if (journal_.active()) journal_.remove();
  tree_say(settings_.messages,
           "%s: the journal is no longer kept: changes not committed are lost if the mount ends "
           "without unmounting\n",
           archive_path_.c_str());
}

bool ArchiveFs::journal_open() {
  if (journal_.dir().empty() || journal_broken_) return false;
  if (journal_.active()) return true;
  if (journal_.create(identity())) return true;
  journal_failed();
  return false;
}

void ArchiveFs::journal_key(const std::string &key) {
  if (!journal_open()) return;
  Node *n = find(key);
  JournalState s = journal_state(key, nullptr);
  if (s.kind == JournalState::Kind(0) || !journal_.append(s)) return journal_failed();
  // The other names of a file under several show its content too (a copy each at recovery):
  // none may be left naming a content file that goes.
  if (n && s.kind == JournalState::kContent && !n->more_names.empty()) {
    std::vector<std::string> names = n->more_names;
    names.push_back(n->key);
    for (const std::string &other : names) {
      if (other == key) continue;
      JournalState t = s;
      t.key = other;
      if (!journal_.append(t)) return journal_failed();
    }
  }
  // A copy no record names any more went with the record (see JournalFiles).
  if (n && s.kind != JournalState::kContent) n->journal_file.clear();
  journal_ticket_ = journal_.sync(std::move(sync_fds_));
  sync_fds_.clear();
  // Records of paths changed again and again: written afresh once they outgrow what is held.
  if (journal_.appended() > (16ull << 20) + 2 * touched_.size() * Journal::kInlineMax)
    journal_rewrite();
}

void ArchiveFs::journal_rewrite() {
  if (!journal_.active() || journal_broken_) return;
  if (touched_.empty()) {
    journal_.remove();
    for (auto &[key, n] : nodes_) n->journal_file.clear();
    return;
  }
  std::vector<JournalState> states;
  for (const auto &[key, when] : touched_) {
    states.push_back(journal_state(key, nullptr));
    if (states.back().kind == JournalState::Kind(0)) return journal_failed();
  }
  // Synced when they were closed; whatever was written since goes on the journal's thread.
  std::vector<int> fds = std::move(sync_fds_);
  sync_fds_.clear();
  if (!journal_.rewrite(identity(), states)) {
    for (int fd : fds) ::close(fd);
    return journal_failed();
  }
  journal_ticket_ = journal_.sync(std::move(fds));
}

void ArchiveFs::journal_mark(const JournalState &mark) {
  if (!journal_.active() || journal_broken_) return;
  if (!journal_.append(mark)) return journal_failed();
  journal_ticket_ = journal_.sync();
}

void ArchiveFs::mark_commit(const std::string &temp) {
  struct stat st;
  if (stat(temp.c_str(), &st) != 0) return;
  JournalState mark;
  mark.kind = JournalState::kCommit;
  mark.id.dev = uint64_t(st.st_dev);
  mark.id.ino = uint64_t(st.st_ino);
  mark.id.size = uint64_t(st.st_size);
  mark.id.mtime_sec = int64_t(st.st_mtim.tv_sec);
  mark.id.mtime_nsec = int64_t(st.st_mtim.tv_nsec);
  uint64_t ticket;
  {
    std::unique_lock<std::shared_mutex> lock(tree_mutex_);
    journal_mark(mark);
    ticket = journal_ticket_;
  }
  journal_.wait_synced(ticket);
}

namespace {

// A path as the mount makes them: relative, no empty, "." or ".." parts.
bool journal_key_ok(const std::string &key) {
  if (key.empty() || key.size() > ENTRY_PATH_MAX || tree_key(key) != key) return false;
  for (size_t at = 0;;) {
    size_t end = key.find('/', at);
    std::string part = key.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

}  // namespace

void ArchiveFs::apply_state(const JournalState &s, const std::string &dir,
                            const std::map<int64_t, size_t> &by_offset, bool same,
                            size_t *missing) {
  // Drops what stands at `key` (and below it).
  auto drop = [&](const std::string &key) {
    std::vector<std::string> below;
    for (auto it = nodes_.lower_bound(key + "/"); it != nodes_.end() && it->first < key + "0"; ++it)
      below.push_back(it->first);
    for (auto it = below.rbegin(); it != below.rend(); ++it) {
      touch(*it);
      orphan(*it);
    }
    if (Node *p = find(parent_key(key))) remove_child(p, base_name(key));
    orphan(key);
    touch(key);
  };
  if (s.kind == JournalState::kAbsent) {
    if (find(s.key)) drop(s.key);
    touch(s.key);
    return;
  }
  NodePtr n;
  if (s.kind == JournalState::kStored) {
    auto it = by_offset.find(int64_t(s.header_offset));
    if (!same || it == by_offset.end() ||
        (source_->entries[it->second].info.flags & ENTRY_FLAG_DIR)) {
      tree_say(settings_.messages,
               "%s: cannot recover %s: its content was in the archive as it was before\n",
               archive_path_.c_str(), quote_name(s.key).c_str());
      ++*missing;
      return;
    }
    n = new_node();
    n->from_archive = true;
    n->src = source_;
    n->entry = it->second;
    n->size = shown_size(source_->entries[it->second]);  // a sparse entry's apparent size
  } else if (s.kind == JournalState::kInline || s.kind == JournalState::kContent) {
    n = new_node();
    if (s.kind == JournalState::kInline) {
      if (s.data.size() != s.size || !n->data.resize(s.size) ||
          !n->data.write(0, s.data.data(), s.data.size())) {
        tree_say(settings_.messages, "%s: cannot recover %s from the journal\n",
                 archive_path_.c_str(), quote_name(s.key).c_str());
        ++*missing;
        return;
      }
    } else {
      bool ok =
          n->data.resize(s.size) &&
          Journal::read_content(dir, s.data, s.size, [&](uint64_t at, const char *p, size_t len) {
            return n->data.write(at, p, len);
          });
      if (!ok) {
        tree_say(settings_.messages, "%s: cannot recover %s from the journal file %s\n",
                 archive_path_.c_str(), quote_name(s.key).c_str(), s.data.c_str());
        ++*missing;
        return;
      }
    }
  }
  // Its directories first, made where they are missing (a file there goes).
  std::string parent = parent_key(s.key);
  std::vector<std::string> chain;
  for (std::string k = parent; !k.empty(); k = parent_key(k)) chain.push_back(k);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Node *have = find(*it);
    if (have && have->is_dir) continue;
    if (have) drop(*it);
    NodePtr d = new_node();
    d->is_dir = true;
    d->mode = 0755;
    d->mtime = now_seconds();
    d->key = *it;
    nodes_.emplace(*it, d);
    add_child(find(parent_key(*it)), base_name(*it), d);
    touch(*it);
  }
  Node *have = find(s.key);
  if (s.kind == JournalState::kDir) {
    if (have && !have->is_dir) drop(s.key), have = nullptr;
    if (!have) {
      NodePtr d = new_node();
      d->is_dir = true;
      d->key = s.key;
      nodes_.emplace(s.key, d);
      add_child(find(parent), base_name(s.key), d);
      have = d.get();
    }
    have->mode = s.mode & 07777;
    have->mtime = s.mtime;
    have->explicit_dir = have->explicit_dir || (s.flags & 1);
    touch(s.key);
    return;
  }
  if (have) drop(s.key);
  n->mode = s.mode;
  n->mtime = s.mtime;
  n->level = s.level;
  n->strength = s.strength;
  n->key = s.key;
  nodes_.emplace(s.key, n);
  add_child(find(parent), base_name(s.key), n);
  touch(s.key);
}

int ArchiveFs::replay_journal(const std::string &dir, Recovered *out) {
  *out = Recovered();
  JournalIdentity id;
  std::vector<JournalState> states;
  if (!Journal::read(dir, &id, &states, &out->torn)) return 0;
  out->found = true;
  std::unique_lock<std::shared_mutex> lock(tree_mutex_);
  out->same = id == identity();
  // A commit put this archive in place and the server died before writing the journal afresh:
  // what came before its snapshot is in the archive, what came after applies to it, unless
  // a file there was named by its place in the archive before (that is gone).
  size_t from = 0;
  if (!out->same) {
    for (size_t i = states.size(); i-- > 0;) {
      if (states[i].kind != JournalState::kCommit || !(states[i].id == identity())) continue;
      size_t begin = 0;
      for (size_t j = i; j-- > 0;)
        if (states[j].kind == JournalState::kSnapshot) {
          begin = j + 1;
          break;
        }
      bool stored = false;
      for (size_t j = begin; j < states.size(); ++j)
        stored = stored || states[j].kind == JournalState::kStored;
      if (!stored) {
        out->same = out->installed = true;
        from = begin;
      }
      break;
    }
  }
  states.erase(states.begin(), states.begin() + ptrdiff_t(from));
  // The last record of a path tells what it shows; removals deepest first, then the rest
  // parents first.
  std::map<std::string, JournalState> last;
  for (JournalState &s : states) {
    if (s.kind == JournalState::kSnapshot || s.kind == JournalState::kCommit) continue;
    if (!journal_key_ok(s.key)) {
      tree_say(settings_.messages, "%s: the journal names an unsafe path %s: skipped\n",
               archive_path_.c_str(), quote_name(s.key).c_str());
      continue;
    }
    last[s.key] = std::move(s);
  }
  std::map<int64_t, size_t> by_offset;
  for (size_t i = 0; i < source_->entries.size(); ++i)
    if (!source_->entries[i].key.empty()) by_offset[source_->entries[i].header_offset] = i;
  for (auto it = last.rbegin(); it != last.rend(); ++it)
    if (it->second.kind == JournalState::kAbsent)
      apply_state(it->second, dir, by_offset, out->same, &out->missing);
  for (const auto &[key, s] : last)
    if (s.kind != JournalState::kAbsent) apply_state(s, dir, by_offset, out->same, &out->missing);
  out->changes = last.size() - out->missing;
  mark_hidden();
  return 0;
}
