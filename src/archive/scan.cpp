// Strict whole-archive scan, byte copying between streams and temporary files for rewrites.
#include "archive/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/header.h"
#include "archive/temp_names.h"
#include "common/path_name.h"

namespace {

// Adds an item, growing the array 0 -> 64 -> 128 -> 256 ... by explicit doubling.
void append_item(EntryIndex *index, EntryIndexItem &&item) {
  std::vector<EntryIndexItem> &items = index->items;
  if (items.size() == items.capacity()) items.reserve(items.capacity() ? items.capacity() * 2 : 64);
  items.push_back(std::move(item));
}

// Leaves the index with no array at all, not merely no items.
void empty_index(EntryIndex *index) { std::vector<EntryIndexItem>().swap(index->items); }

// Stored bytes up to this many are skipped by reading them, larger ones by seeking.
constexpr uint64_t kSkipByReading = 16 << 10;

void skip_by_reading(FILE *f, size_t n) {
  char scratch[4096];
  while (n > 0) {
    size_t got = std::fread(scratch, 1, n < sizeof scratch ? n : sizeof scratch, f);
    if (got == 0) return;
    n -= got;
  }
}

// The scan proper, once the archive header is good.
ScanStatus scan_entries(FILE *f, int64_t file_size, ScanResult *r, const ScanVisitor &visit) {
  EntryInfo info;
  // Positions are counted rather than asked of the stream: every seek or tell on a glibc
  // stream costs a system call, and an archive may hold millions of entries.
  int64_t p = ftello(f);
  for (;;) {
    int h = read_entry_header(f, &info);
    if (h == 1) {
      if (p >= 0 && p == file_size - 2 && ftello(f) == file_size) {
        r->end_offset = file_size;
        r->marker_offset = file_size - 2;
        return ScanStatus::Ok;
      }
      return ScanStatus::TrailingBytes;
    }
    if (h != 0) return ScanStatus::CorruptHeader;

    // The reader refuses paths with a NUL, so the string length is the stored length.
    uint64_t stored = info.stored_size;
    int64_t blob_at = p + ENTRY_HEADER_SIZE + int64_t(info.path.size());
    visit(info, p);

    // A size no file offset can reach is a failed move, never a wrap to a smaller offset.
    // Empty blobs (directories, empty files) need no move at all.
    if (stored > uint64_t(INT64_MAX - blob_at)) return ScanStatus::Truncated;
    if (stored > 0 && stored <= kSkipByReading) {
      // Read past through the stream's buffer: glibc's fseeko costs an lseek each time, which
      // dominates a walk over millions of small entries. Bytes missing at the end of the file
      // leave the stream at its end, where the next header read fails as after a seek.
      skip_by_reading(f, size_t(stored));
    } else if (stored > 0 && fseeko(f, off_t(blob_at + int64_t(stored)), SEEK_SET) != 0) {
      return ScanStatus::Truncated;
    }
    p = blob_at + int64_t(stored);
  }
}

}  // namespace

ScanResult scan_archive_file(const char *path, EntryIndex *index) {
  ScanResult r;
  FilePtr f(std::fopen(path, "rb"));
  if (!f) {
    r.status = ScanStatus::CannotOpen;
    r.error = errno;
    return r;
  }
  return scan_archive_stream(f.get(), index);
}

ScanResult scan_archive_stream(FILE *f, const ScanVisitor &visit) {
  ScanResult r;
  struct stat st;
  if (fstat(fileno(f), &st) != 0) {
    r.status = ScanStatus::CannotStat;
    r.error = errno;
    return r;
  }
  if (fseeko(f, 0, SEEK_SET) != 0) {
    r.status = ScanStatus::NotArchive;
    return r;
  }

  int found = -1;
  int h = read_archive_header_version(f, &found, &r.archive_param);
  r.version = found;
  if (h == -2) {
    r.status = found == 4 ? ScanStatus::OldVersion : ScanStatus::BadVersion;
    return r;
  }
  if (h != 0) {
    r.status = ScanStatus::NotArchive;
    return r;
  }
  r.status = scan_entries(f, int64_t(st.st_size), &r, visit);
  return r;
}

ScanResult scan_archive_stream(FILE *f, EntryIndex *index) {
  EntryIndex found;
  ScanResult r = scan_archive_stream(f, [&](const EntryInfo &info, int64_t offset) {
    EntryIndexItem item;
    item.header_offset = offset;
    item.span = info.stored_size + info.path.size() + ENTRY_HEADER_SIZE;
    item.is_dir = (info.flags & ENTRY_FLAG_DIR) ? 1 : 0;
    item.path = info.path;
    append_item(&found, std::move(item));
  });
  // A file that is no archive of this version leaves the index as it was.
  bool entries_read = r.status == ScanStatus::Ok || r.status == ScanStatus::TrailingBytes ||
                      r.status == ScanStatus::CorruptHeader || r.status == ScanStatus::Truncated;
  if (r.ok())
    index->items.swap(found.items);
  else if (entries_read)
    empty_index(index);
  return r;
}

std::string scan_message(const char *path, const ScanResult &r) {
  char buf[512];
  switch (r.status) {
    case ScanStatus::Ok:
    case ScanStatus::CannotStat:
      return std::string();
    case ScanStatus::CannotOpen:
      return std::string("cannot open ") + path + ": " + std::strerror(r.error) + "\n";
    case ScanStatus::OldVersion:
      return std::string(path) +
             " is an TAVX v4 archive, which predates the CRC16 migration (v5); re-create it "
             "with tavix -c -- it cannot be read by this version\n";
    case ScanStatus::BadVersion:
      std::snprintf(buf, sizeof buf,
                    " is an TAVX archive of unsupported version %d (this version reads v%d "
                    "only)\n",
                    r.version, int(ARCHIVE_VERSION));
      return path + std::string(buf);
    case ScanStatus::NotArchive:
      return std::string(path) + " is not an tavix archive (bad magic/version)\n";
    case ScanStatus::TrailingBytes:
      return std::string(path) + " has trailing bytes after the end marker\n";
    case ScanStatus::CorruptHeader:
      return std::string(path) + " is truncated or has a corrupt entry header\n";
    case ScanStatus::Truncated:
      return std::string(path) + " is truncated\n";
  }
  return std::string();
}

int scan_archive(const char *path, int *version, uint32_t *archive_param, int64_t *end_offset,
                 EntryIndex *index, int64_t *marker_offset, std::string *why) {
  ScanResult r = scan_archive_file(path, index);
  if (version && r.version >= 0) *version = r.version;
  if (r.ok()) {
    *archive_param = r.archive_param;
    *end_offset = r.end_offset;
    *marker_offset = r.marker_offset;
    return 0;
  }
  if (why) *why = scan_message(path, r);
  return -1;
}

void free_entry_index(EntryIndex *index) { empty_index(index); }

int copy_bytes(FILE *from, FILE *to, uint64_t n) {
  if (n == 0) return 0;
  constexpr size_t kChunk = 65536;
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kChunk]);
  while (n > 0) {
    size_t want = n < kChunk ? size_t(n) : kChunk;
    size_t got = std::fread(buf.get(), 1, want, from);
    if (got == 0) return -1;
    if (std::fwrite(buf.get(), 1, got, to) != got) return -1;
    n -= got;
  }
  return 0;
}

int make_temp_near(const char *target, std::string *path_out) {
  std::string name = dir_of(target) + "/" + temp_prefix_for(target) + "XXXXXX";
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  *path_out = std::move(name);
  return fd;
}

FilePtr open_temp_near(const char *target, std::string *path_out, std::string *why) {
  if (why) why->clear();
  std::string name;
  int fd = make_temp_near(target, &name);
  if (fd < 0) {
    const int e = errno;
    // The message names the template: mkstemp may leave its buffer changed on failure.
    if (why)
      *why = "cannot create temp file " + dir_of(target) + "/.tavix-tmp-XXXXXX: " +
             std::strerror(e) + "\n";
    return nullptr;
  }
  FILE *f = fdopen(fd, "w+b");
  if (!f) {
    close(fd);
    unlink(name.c_str());
    return nullptr;
  }
  *path_out = std::move(name);
  return FilePtr(f);
}
