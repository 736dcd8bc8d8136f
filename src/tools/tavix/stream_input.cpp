// Sequential reading of an archive: no seek, no second open; a damaged header its CRC-32 does not
// mend ends the run, since a stream cannot be searched for the next entry as a file can.
#include "tools/tavix/stream_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/header_mend.h"
#include "archive/le.h"
#include "common/display.h"
#include "common/io.h"
#include "common/program.h"
#include "common/temp_files.h"
#include "tools/tavix/tavix.h"
#include "tools/tavix/write_report.h"

// Only a file opened by name is closed here; standard input belongs to the process.
StreamArchive::~StreamArchive() {
  if (own_ && in_) std::fclose(in_);
}

// Reads the archive header and leaves the stream at the first entry. A header with a bad magic or
// version is accepted, with a warning, if a plausible entry follows it.
int StreamArchive::open(const std::string &name) {
  shown_ = name == "-" ? "standard input" : name;
  if (name == "-") {
    in_ = stdin;
  } else {
    in_ = std::fopen(name.c_str(), "rb");
    own_ = true;
  }
  if (!in_) {
    diag("cannot open %s: %s\n", name.c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  uint8_t h[ARCHIVE_HEADER_SIZE];
  size_t got = std::fread(h, 1, sizeof h, in_);
  bool good = got == sizeof h && std::memcmp(h, ARCHIVE_MAGIC, 4) == 0 && h[4] == ARCHIVE_VERSION;
  offset_ = int64_t(got);
  if (!good && !std::ferror(in_) && got == sizeof h && entry_follows()) {
    diag("%s: bad archive header (magic or version); the entries after it are read\n",
         shown_.c_str());
    good = true;
    archive_header_bad_ = true;
  }
  if (!good) {
    // The magic alone decides the status here: with it, the file is taken as a damaged archive;
    // without it, or after a read error, the result is EXIT_IO.
    bool magic = got >= 4 && std::memcmp(h, ARCHIVE_MAGIC, 4) == 0;
    if (std::ferror(in_))
      diag("cannot read %s: %s\n", shown_.c_str(), std::strerror(errno ? errno : EIO));
    else if (magic)  // the magic, another version: maybe a damaged header
      diag("%s is not an tavix archive (bad magic/version)\n", shown_.c_str());
    else
      diag("%s", not_an_archive_message(shown_).c_str());
    return std::ferror(in_) || !magic ? EXIT_IO : EXIT_DAMAGED;
  }
  return EXIT_OK;
}

// Tests whether the bytes ahead form an entry header with its path. Nothing is consumed: offset_
// does not move, and next() gets the same bytes again through read_exact.
bool StreamArchive::entry_follows() {
  // Read ahead into peek_, which read_exact hands out first.
  auto more = [&](size_t n) {
    size_t old = peek_.size();
    peek_.resize(old + n);
    size_t got = std::fread(peek_.data() + old, 1, n, in_);
    peek_.resize(old + got);
    return got == n;
  };
  if (!more(ENTRY_HEADER_SIZE)) return false;
  HeaderMend m;
  int bits = mend_entry_header(peek_.data(), &m);
  if (bits < 0 || m.burst) return false;
  // After this, m.header holds the header to judge whether or not it needed mending.
  if (bits == 0) std::memcpy(m.header, peek_.data(), ENTRY_HEADER_SIZE);
  const size_t path_len = load_le16(m.header);
  if (!more(path_len)) return false;
  bool checked = false;
  // An undamaged header only has to agree with its path. A mended one must also have been checked
  // against it, since a wrong correction could look like a header.
  return mended_header_agrees(
             m.header,
             std::string(reinterpret_cast<const char *>(peek_.data()) + ENTRY_HEADER_SIZE,
                         path_len),
             &checked) &&
         (bits == 0 || checked);
}

// Takes bytes from peek_ first and the rest from the stream: with 30 left in peek_ and 50 wanted,
// 20 are read. A short read still advances offset_, so messages name the place where the input
// ended.
bool StreamArchive::read_exact(uint8_t *p, size_t n) {
  size_t got = std::min(n, peek_.size() - peek_at_);
  if (got) std::memcpy(p, peek_.data() + peek_at_, got);
  peek_at_ += got;
  if (got < n) got += std::fread(p + got, 1, n - got, in_);
  offset_ += int64_t(got);
  return got == n;
}

// Call it right after a failed read: the stream's error flag tells a read error from an input that
// simply ended.
void StreamArchive::truncated(const char *what) {
  if (std::ferror(in_))
    diag("cannot read %s: %s\n", shown_.c_str(), std::strerror(errno ? errno : EIO));
  else
    diag("%s: ends inside %s at offset %lld\n", shown_.c_str(), what, (long long)offset_);
}

// Returns 1 with an entry in info, 0 at the end marker, -1 after a diagnostic. After a 1 the
// stream stands at the stored bytes, which spool() or skip() must consume before the next call.
int StreamArchive::next(EntryInfo *info) {
  int64_t at = offset_;
  header_at_ = at;
  header_bits_ = 0;
  std::vector<uint8_t> bytes(ENTRY_HEADER_SIZE);
  if (!read_exact(bytes.data(), 2)) {
    truncated("an entry header (missing end marker)");
    return -1;
  }
  // A zero path length is the end marker only if nothing follows it. If more bytes come, they are
  // tried as a header with a damaged length, and accepted only when read_path mended it and so set
  // header_bits_.
  if (load_le16(bytes.data()) == 0) {
    if (!read_exact(bytes.data() + 2, 1)) {
      if (!std::ferror(in_)) return 0;
      truncated("the end marker");
      return -1;
    }
    // Bytes after a zero length: a header whose length was hit, or trailing bytes.
    if (!read_exact(bytes.data() + 3, ENTRY_HEADER_SIZE - 3) || !read_path(&bytes) ||
        !header_bits_) {
      diag("%s: trailing bytes after the end marker at offset %lld\n", shown_.c_str(),
           (long long)(at + 2));
      return -1;
    }
  } else if (!read_exact(bytes.data() + 2, ENTRY_HEADER_SIZE - 2) || !read_path(&bytes)) {
    truncated("an entry header");
    return -1;
  }
  // The header checked by the reader every archive goes through, from the bytes read.
  FILE *mem = fmemopen(bytes.data(), bytes.size(), "rb");
  int r = mem ? read_entry_header(mem, info) : -1;
  if (mem) std::fclose(mem);
  if (r != 0) {
    diag(
        "%s: corrupt entry header or unsafe path at offset %lld; a stream cannot be searched "
        "for the next entry, the rest is not read\n",
        shown_.c_str(), (long long)at);
    return -1;
  }
  return 1;
}

// Needs a full header in bytes and appends the path. The mended length decides how much to read,
// since the length field itself may be what was hit.
bool StreamArchive::read_path(std::vector<uint8_t> *bytes) {
  HeaderMend m;
  const bool mended = mend_entry_header(bytes->data(), &m) > 0 && !m.burst;
  const size_t path_len = load_le16(mended ? m.header : bytes->data());
  bytes->resize(ENTRY_HEADER_SIZE + path_len);
  if (!read_exact(bytes->data() + ENTRY_HEADER_SIZE, path_len)) return false;
  bool checked = false;
  if (mended &&
      mended_header_agrees(
          m.header,
          std::string(reinterpret_cast<const char *>(bytes->data()) + ENTRY_HEADER_SIZE, path_len),
          &checked) &&
      checked) {
    // The correction is put in place only once the path confirms it; otherwise the header stays as
    // read and next() leaves the verdict to read_entry_header.
    std::memcpy(bytes->data(), m.header, ENTRY_HEADER_SIZE);
    header_bits_ = m.bits;
  }
  return true;
}

// Copies the entry's stored bytes to a file that can be read at any offset. The descriptor stays
// owned by this object, and the next call overwrites the content, so finish with one entry before
// spooling another. Returns -1 when the input fails and kSpoolFailed when the spool file does.
int StreamArchive::spool(const EntryInfo &info) {
  if (!spool_fd_ && !(spool_fd_ = open_unnamed_temp(temp_dir()))) {
    diag("cannot create a spool file in %s for %s: %s\n", quote_name(temp_dir()).c_str(),
         quote_name(info.path).c_str(), std::strerror(errno));
    return kSpoolFailed;
  }
  // Written over from offset 0 without truncating: readers never go past stored_size.
  std::vector<uint8_t> &piece = piece_;
  // Memory is bounded by kPiece whatever size the header claims. For an empty entry the loop does
  // not run.
  piece.resize(size_t(std::min<uint64_t>(kPiece, info.stored_size)));
  for (uint64_t done = 0; done < info.stored_size;) {
    size_t want = size_t(std::min<uint64_t>(piece.size(), info.stored_size - done));
    if (!read_exact(piece.data(), want)) {
      truncated(("the entry '" + info.path + "'").c_str());
      return -1;
    }
    if (!pwrite_all(spool_fd_.get(), piece.data(), want, done)) {
      diag("cannot write the spool file in %s for %s: %s\n", quote_name(temp_dir()).c_str(),
           quote_name(info.path).c_str(), std::strerror(errno));
      return kSpoolFailed;
    }
    done += want;
  }
  return spool_fd_.get();
}

// Reads and discards the stored bytes, as a pipe cannot seek; this also finds an input that ends
// inside the entry.
bool StreamArchive::skip(const EntryInfo &info) {
  std::vector<uint8_t> &piece = piece_;
  piece.resize(size_t(std::min<uint64_t>(kPiece, info.stored_size)));
  for (uint64_t done = 0; done < info.stored_size;) {
    size_t want = size_t(std::min<uint64_t>(piece.size(), info.stored_size - done));
    if (!read_exact(piece.data(), want)) {
      truncated(("the entry '" + info.path + "'").c_str());
      return false;
    }
    done += want;
  }
  return true;
}
