// ArchiveWriter: a buffered temporary file written with pwrite at known offsets, so that a
// streamed entry's header can be filled in and its stored bytes dropped afterwards.
#include "archive/writer.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "archive/le.h"
#include "archive/path_check.h"
#include "common/io.h"
#include "common/path_name.h"
#include "common/temp_files.h"

namespace {

// Bytes gathered before one pwrite; also the bound of a copy's buffer.
constexpr size_t kBufferBytes = size_t(1) << 20;

}  // namespace

ArchiveWriter::~ArchiveWriter() { discard(); }

void ArchiveWriter::discard() {
  held_fd_.reset();
  if (fd_ >= 0 && !stream_) close(fd_);
  fd_ = -1;
  if (temp_exists_) unlink(temp_path_.c_str());
  temp_exists_ = false;
  temp_file_unregister(registry_slot_);
  registry_slot_ = -1;
}

WriteResult ArchiveWriter::fail(WriteStatus status, int error) {
  WriteResult r;
  r.status = status;
  r.error = error;
  r.detail = temp_path_;
  discard();
  state_ = State::Failed;
  return r;
}

namespace {
// The 16-byte archive header the writers put first: magic, version, archive parameter.
void archive_header_bytes(uint32_t archive_param, uint8_t h[ARCHIVE_HEADER_SIZE]) {
  std::memset(h, 0, ARCHIVE_HEADER_SIZE);
  std::memcpy(h, ARCHIVE_MAGIC, 4);
  h[4] = ARCHIVE_VERSION;
  store_le32(h + 6, archive_param);
}
}  // namespace

WriteResult ArchiveWriter::open(const std::string &target, uint32_t archive_param) {
  WriteResult r;
  if (state_ != State::Closed) {
    r.status = WriteStatus::BadState;
    return r;
  }
  target_ = target;
  int fd = make_temp_near(target.c_str(), &temp_path_);
  if (fd < 0) {
    r.status = WriteStatus::CreateFailed;
    r.error = errno;
    r.detail = dir_of(target) + "/.tavix-tmp-XXXXXX";
    state_ = State::Failed;
    return r;
  }
  fd_ = fd;
  temp_exists_ = true;
  registry_slot_ = temp_file_register(AT_FDCWD, temp_path_.c_str());
  state_ = State::Open;
  buf_.reserve(kBufferBytes);
  uint8_t h[ARCHIVE_HEADER_SIZE];
  archive_header_bytes(archive_param, h);
  return put(h, sizeof h);
}

WriteResult ArchiveWriter::open_stream(int fd, const std::string &name, uint32_t archive_param) {
  WriteResult r;
  if (state_ != State::Closed) {
    r.status = WriteStatus::BadState;
    return r;
  }
  stream_ = true;
  fd_ = fd;
  target_ = name;
  temp_path_ = name;  // what results name
  state_ = State::Open;
  buf_.reserve(kBufferBytes);
  uint8_t h[ARCHIVE_HEADER_SIZE];
  archive_header_bytes(archive_param, h);
  return put(h, sizeof h);
}

// A streamed entry's stored bytes, held until end_entry: the header goes out before them.
bool ArchiveWriter::hold(const uint8_t *p, size_t n) {
  if (!held_fd_ && held_.size() + n <= kStreamHeld) {
    held_.insert(held_.end(), p, p + n);
    held_size_ += n;
    return true;
  }
  if (!held_fd_) {
    held_fd_ = open_unnamed_temp(temp_dir());
    if (!held_fd_ || !pwrite_all(held_fd_.get(), held_.data(), held_.size(), 0)) return false;
    held_.clear();
  }
  if (!pwrite_all(held_fd_.get(), p, n, held_size_)) return false;
  held_size_ += n;
  return true;
}

// The held bytes out to the stream, in order; the hold emptied.
WriteResult ArchiveWriter::release_held() {
  WriteResult r;
  if (!held_fd_) {
    r = put(held_.data(), held_.size());
  } else {
    std::vector<uint8_t> piece(kBufferBytes);
    for (uint64_t at = 0; r.ok() && at < held_size_;) {
      size_t want = size_t(std::min<uint64_t>(piece.size(), held_size_ - at));
      ssize_t got = pread_all(held_fd_.get(), piece.data(), want, at);
      if (got != ssize_t(want)) return fail(WriteStatus::WriteFailed, got < 0 ? errno : EIO);
      r = put(piece.data(), want);
      at += want;
    }
    held_fd_.reset();
  }
  held_.clear();
  held_size_ = 0;
  return r;
}

bool ArchiveWriter::flush_buffer() {
  if (buf_.empty()) return true;
  if (stream_) {
    if (!write_all(fd_, buf_.data(), buf_.size())) return false;
    buf_start_ += buf_.size();
    buf_.clear();
    return true;
  }
  if (!pwrite_all(fd_, buf_.data(), buf_.size(), buf_start_)) return false;
  buf_start_ += buf_.size();
  buf_.clear();
  start_writeback(buf_start_);
  return true;
}

// Starts writing back what was written so far, a few MiB at a time, so that the disk works
// while the entries are packed and the final fsync finds little left (the kernel would
// otherwise hold a whole large archive in dirty pages until then). Only a hint: no error.
void ArchiveWriter::start_writeback(uint64_t end) {
  constexpr uint64_t kStep = uint64_t(8) << 20;
  if (stream_) return;
  if (end < writeback_to_) writeback_to_ = end;  // rewound
  if (end - writeback_to_ < kStep) return;
  sync_file_range(fd_, off_t(writeback_to_), off_t(end - writeback_to_), SYNC_FILE_RANGE_WRITE);
  writeback_to_ = end;
}

WriteResult ArchiveWriter::put(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  if (buf_.size() + n > kBufferBytes) {
    if (!flush_buffer()) return fail(WriteStatus::WriteFailed, errno);
    // A large piece goes straight to the file rather than through the buffer.
    if (n >= kBufferBytes && stream_) {
      if (!write_all(fd_, b, n)) return fail(WriteStatus::WriteFailed, errno);
      pos_ += n;
      buf_start_ = pos_;
      return WriteResult();
    }
    if (n >= kBufferBytes) {
      if (!pwrite_all(fd_, b, n, pos_)) return fail(WriteStatus::WriteFailed, errno);
      pos_ += n;
      buf_start_ = pos_;
      start_writeback(pos_);
      return WriteResult();
    }
  }
  buf_.insert(buf_.end(), b, b + n);
  pos_ += n;
  return WriteResult();
}

WriteResult ArchiveWriter::copy_from(int fd, int64_t offset, uint64_t n) {
  if (!flush_buffer()) return fail(WriteStatus::WriteFailed, errno);
  if (offset < 0) return fail(WriteStatus::CopyFailed, EINVAL);
  loff_t in = offset, out = loff_t(pos_);
  if (!plain_copy_ && n > 0) {
    // Source and destination at the same place within a block: the bytes up to the next block
    // boundary are copied, the whole blocks after it cloned (a reflink shares them, on file
    // systems that have one), and the rest copied.
    uint64_t head = clone_block_ ? (clone_block_ - uint64_t(out) % clone_block_) % clone_block_ : 0;
    bool aligned = clone_block_ && uint64_t(in) % clone_block_ == uint64_t(out) % clone_block_;
    if (aligned && n >= head + clone_block_) {
      if (head > 0) {
        if (WriteResult r = copy_bytes(fd, &in, &out, head); !r.ok()) return r;
      }
      uint64_t blocks = (n - head) / clone_block_ * clone_block_;
      struct file_clone_range range = {};
      range.src_fd = fd;
      range.src_offset = uint64_t(in);
      range.src_length = blocks;
      range.dest_offset = uint64_t(out);
      if (ioctl(fd_, FICLONERANGE, &range) == 0) {
        in += loff_t(blocks);
        out += loff_t(blocks);
        cloned_ += blocks;
        if (WriteResult r = copy_bytes(fd, &in, &out, n - head - blocks); !r.ok()) return r;
        pos_ += n;
        buf_start_ = pos_;
        return WriteResult();
      }
      clone_block_ = 0;  // not on this file system (or not between these files): never again
      if (WriteResult r = copy_bytes(fd, &in, &out, n - head); !r.ok()) return r;
      pos_ += n;
      buf_start_ = pos_;
      return WriteResult();
    }
  }
  if (WriteResult r = copy_bytes(fd, &in, &out, n); !r.ok()) return r;
  pos_ += n;
  buf_start_ = pos_;
  return WriteResult();
}

WriteResult ArchiveWriter::copy_bytes(int fd, loff_t *in_at, loff_t *out_at, uint64_t n) {
  loff_t in = *in_at, out = *out_at;
  uint64_t left = n;
  if (stream_) {
    // In order through the buffer: a stream takes neither copy_file_range nor pwrite.
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(left, kBufferBytes)));
    while (left > 0) {
      size_t want = size_t(std::min<uint64_t>(left, piece.size()));
      ssize_t got = pread_all(fd, piece.data(), want, uint64_t(in));
      if (got != ssize_t(want)) return fail(WriteStatus::CopyFailed, got < 0 ? errno : 0);
      WriteResult r = put(piece.data(), want);
      if (!r.ok()) return r;
      in += loff_t(want);
      left -= want;
    }
    return WriteResult();
  }
  // copy_file_range lets the file system share or copy blocks without a trip through
  // memory; where it cannot (another file system, no support) a bounded buffer does it.
  while (left > 0 && !plain_copy_) {
    ssize_t c = copy_file_range(fd, &in, fd_, &out, size_t(std::min<uint64_t>(left, 1u << 30)), 0);
    if (c > 0) {
      left -= uint64_t(c);
      continue;
    }
    if (c == 0) return fail(WriteStatus::CopyFailed, 0);
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT)
      return fail(WriteStatus::WriteFailed, errno);
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
        errno != EBADF && errno != EPERM)
      return fail(WriteStatus::CopyFailed, errno);
    break;
  }
  if (left > 0) {
    std::vector<uint8_t> piece(size_t(std::min<uint64_t>(left, kBufferBytes)));
    while (left > 0) {
      size_t want = size_t(std::min<uint64_t>(left, piece.size()));
      ssize_t got = pread_all(fd, piece.data(), want, uint64_t(in));
      if (got != ssize_t(want)) return fail(WriteStatus::CopyFailed, got < 0 ? errno : 0);
      if (!pwrite_all(fd_, piece.data(), want, uint64_t(out)))
        return fail(WriteStatus::WriteFailed, errno);
      in += loff_t(want);
      out += loff_t(want);
      left -= want;
    }
  }
  *in_at = in;
  *out_at = out;
  return WriteResult();
}

namespace {
// Every header this writer makes carries the check of its path in the mode word's upper half
// (replacing what was there: a copied blob under a new path gets the new path's check).
int encode_checked_header(const EntryInfo &info, uint8_t *h) {
  EntryInfo checked = info;
  checked.mode = mode_with_path_check(info.mode, info.path);
  return encode_entry_header(&checked, h);
}
}  // namespace

WriteResult ArchiveWriter::append(const EntryInfo &info, const uint8_t *stored, size_t n) {
  if (state_ != State::Open) return fail(WriteStatus::BadState, 0);
  uint8_t h[ENTRY_HEADER_SIZE];
  if (info.stored_size != n || encode_checked_header(info, h) != 0)
    return fail(WriteStatus::BadEntry, 0);
  WriteResult r = put(h, sizeof h);
  if (r.ok()) r = put(info.path.data(), info.path.size());
  if (r.ok() && n) r = put(stored, n);
  if (r.ok()) entries_++;
  return r;
}

WriteResult ArchiveWriter::copy_entries(int fd, int64_t offset, uint64_t n, uint64_t count) {
  if (state_ != State::Open) return fail(WriteStatus::BadState, 0);
  if (n < count * (ENTRY_HEADER_SIZE + 1)) return fail(WriteStatus::BadEntry, 0);
  WriteResult r = copy_from(fd, offset, n);
  if (r.ok()) entries_ += count;
  return r;
}

WriteResult ArchiveWriter::copy_entry(int fd, int64_t header_offset, uint64_t span) {
  if (state_ != State::Open) return fail(WriteStatus::BadState, 0);
  if (span < ENTRY_HEADER_SIZE + 1) return fail(WriteStatus::BadEntry, 0);
  WriteResult r = copy_from(fd, header_offset, span);
  if (r.ok()) entries_++;
  return r;
}

WriteResult ArchiveWriter::append_copied(const EntryInfo &info, int fd, int64_t stored_offset) {
  if (state_ != State::Open) return fail(WriteStatus::BadState, 0);
  uint8_t h[ENTRY_HEADER_SIZE];
  if (encode_checked_header(info, h) != 0) return fail(WriteStatus::BadEntry, 0);
  WriteResult r = put(h, sizeof h);
  if (r.ok()) r = put(info.path.data(), info.path.size());
  if (r.ok() && info.stored_size) r = copy_from(fd, stored_offset, info.stored_size);
  if (r.ok()) entries_++;
  return r;
}

WriteResult ArchiveWriter::begin_entry(const std::string &path) {
  if (state_ != State::Open) return fail(WriteStatus::BadState, 0);
  if (path.empty() || path.size() > ENTRY_PATH_MAX || path.find('\0') != std::string::npos)
    return fail(WriteStatus::BadEntry, 0);
  entry_path_ = path;
  entry_at_ = pos_;
  entry_stored_ = 0;
  if (stream_) {
    state_ = State::InEntry;
    return WriteResult();
  }
  // The header's place is held by zeros until end_entry knows what goes there.
  uint8_t zeros[ENTRY_HEADER_SIZE] = {};
  WriteResult r = put(zeros, sizeof zeros);
  if (r.ok()) r = put(path.data(), path.size());
  if (r.ok()) state_ = State::InEntry;
  return r;
}

WriteResult ArchiveWriter::write_stored(const uint8_t *p, size_t n) {
  if (state_ != State::InEntry) return fail(WriteStatus::BadState, 0);
  if (stream_) {
    if (!hold(p, n)) {
      // The spool, not the stream, is what could not be written.
      WriteResult r = fail(WriteStatus::WriteFailed, errno ? errno : EIO);
      r.detail = "the spool file in " + std::string(temp_dir());
      return r;
    }
    entry_stored_ += n;
    return WriteResult();
  }
  WriteResult r = put(p, n);
  if (r.ok()) entry_stored_ += n;
  return r;
}

WriteResult ArchiveWriter::rewind_entry() {
  if (state_ != State::InEntry) return fail(WriteStatus::BadState, 0);
  return cut_back(entry_at_ + ENTRY_HEADER_SIZE + entry_path_.size());
}

WriteResult ArchiveWriter::drop_entry() {
  if (state_ != State::InEntry) return fail(WriteStatus::BadState, 0);
  WriteResult r = cut_back(entry_at_);
  if (r.ok()) state_ = State::Open;
  return r;
}

// The file (or the stream's held bytes) cut back to `keep`, the entry's stored bytes gone.
WriteResult ArchiveWriter::cut_back(uint64_t keep) {
  if (stream_) {
    held_.clear();
    held_size_ = 0;
    if (held_fd_ && ftruncate(held_fd_.get(), 0) != 0) return fail(WriteStatus::WriteFailed, errno);
    entry_stored_ = 0;
    return WriteResult();
  }
  if (keep >= buf_start_) {
    buf_.resize(size_t(keep - buf_start_));
  } else {
    // Part of the dropped bytes reached the file: cut it back, or a shorter second try
    // would leave the first one's tail behind.
    buf_.clear();
    buf_start_ = keep;
    if (ftruncate(fd_, off_t(keep)) != 0) return fail(WriteStatus::WriteFailed, errno);
  }
  pos_ = keep;
  entry_stored_ = 0;
  return WriteResult();
}

WriteResult ArchiveWriter::end_entry(const EntryInfo &info) {
  if (state_ != State::InEntry) return fail(WriteStatus::BadState, 0);
  uint8_t h[ENTRY_HEADER_SIZE];
  if (info.path != entry_path_ || info.stored_size != entry_stored_ ||
      encode_checked_header(info, h) != 0)
    return fail(WriteStatus::BadEntry, 0);
  if (stream_) {
    WriteResult r = put(h, sizeof h);
    if (r.ok()) r = put(entry_path_.data(), entry_path_.size());
    if (!r.ok()) return r;
    r = release_held();
    if (!r.ok()) return r;
    state_ = State::Open;
    entries_++;
    return WriteResult();
  }
  // The reserved header went in as one piece and the buffer is flushed only between pieces,
  // so it lies wholly in the buffer or wholly in the file.
  if (entry_at_ >= buf_start_) {
    std::memcpy(buf_.data() + (entry_at_ - buf_start_), h, sizeof h);
  } else if (!pwrite_all(fd_, h, sizeof h, entry_at_)) {
    return fail(WriteStatus::WriteFailed, errno);
  }
  state_ = State::Open;
  entries_++;
  return WriteResult();
}

WriteResult ArchiveWriter::finish(mode_t mode) {
  if (state_ != State::Open) return fail(WriteStatus::BadState, 0);
  static const uint8_t kEndMarker[2] = {0, 0};
  WriteResult r = put(kEndMarker, sizeof kEndMarker);
  if (!r.ok()) return r;
  if (stream_) {
    (void)mode;
    if (!flush_buffer()) return fail(WriteStatus::WriteFailed, errno);
    state_ = State::Finished;
    return WriteResult();
  }
  if (!flush_buffer() || fsync(fd_) != 0) return fail(WriteStatus::WriteFailed, errno);
  uint64_t scanned = 0;
  if (keep_index_) {
    scan_ = scan_archive_file(temp_path_.c_str(), &index_);
    scanned = index_.count();
  } else {
    FilePtr f(std::fopen(temp_path_.c_str(), "rb"));
    if (!f) {
      scan_ = ScanResult();
      scan_.status = ScanStatus::CannotOpen;
      scan_.error = errno;
    } else {
      scan_ = scan_archive_stream(f.get(), [&](const EntryInfo &, int64_t) { scanned++; });
    }
  }
  if (!scan_.ok()) {
    WriteResult bad = fail(WriteStatus::CheckFailed, scan_.error);
    bad.scan = scan_;
    return bad;
  }
  if (scanned != entries_) return fail(WriteStatus::CountMismatch, 0);
  keep_owner_of_target();
  if (fchmod(fd_, mode) != 0) return fail(WriteStatus::ModeFailed, errno);
  int fd = fd_;
  fd_ = -1;
  if (close(fd) != 0) return fail(WriteStatus::WriteFailed, errno);
  state_ = State::Finished;
  return WriteResult();
}

// A rewrite by root (or by a member of the archive's group) leaves the archive its owner and
// group, as a rewrite in place would; where that is not permitted the file stays the
// writer's. Before fchmod, which chown would strip the set-id bits of.
void ArchiveWriter::keep_owner_of_target() {
  struct stat old, made;
  if (stat(target_.c_str(), &old) != 0 || !S_ISREG(old.st_mode) || fstat(fd_, &made) != 0) return;
  if (old.st_uid == made.st_uid && old.st_gid == made.st_gid) return;
  if (fchown(fd_, old.st_uid, old.st_gid) != 0 && old.st_gid != made.st_gid)
    (void)!fchown(fd_, uid_t(-1), old.st_gid);
}

WriteResult ArchiveWriter::install() {
  if (state_ != State::Finished) return fail(WriteStatus::BadState, 0);
  if (stream_) {
    state_ = State::Done;
    return WriteResult();
  }
  if (std::rename(temp_path_.c_str(), target_.c_str()) != 0)
    return fail(WriteStatus::RenameFailed, errno);
  state_ = State::Done;
  temp_exists_ = false;
  temp_file_unregister(registry_slot_);
  registry_slot_ = -1;
  // The rename is durable only once the directory that holds it is.
  std::string dir = dir_of(target_);
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int e = dfd ? 0 : errno;
  if (dfd && fsync(dfd.get()) != 0) e = errno;
  WriteResult r;
  if (e) {
    r.status = WriteStatus::DirSyncFailed;
    r.error = e;
    r.detail = dir;
  }
  return r;
}

std::string ArchiveWriter::keep() {
  if (state_ != State::Finished) return std::string();
  if (stream_) {
    state_ = State::Done;
    return std::string();
  }
  state_ = State::Done;
  temp_exists_ = false;
  temp_file_unregister(registry_slot_);
  registry_slot_ = -1;
  return temp_path_;
}

WriteResult ArchiveWriter::commit(mode_t mode) {
  WriteResult r = finish(mode);
  return r.ok() ? install() : r;
}
