// Strict whole-archive scan, byte copying between streams and temporary files for rewrites.
#include "archive/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "archive/header.h"

namespace {

// Adds an item, growing the array 0 -> 64 -> 128 -> 256 ... by explicit doubling.
void append_item(EntryIndex *index, EntryIndexItem &&item) {
  std::vector<EntryIndexItem> &items = index->items;
  if (items.size() == items.capacity()) items.reserve(items.capacity() ? items.capacity() * 2 : 64);
  items.push_back(std::move(item));
}

// Leaves the index with no array at all, not merely no items.
void empty_index(EntryIndex *index) { std::vector<EntryIndexItem>().swap(index->items); }

// The scan proper, once the archive header is good; prints its own diagnostic on failure.
int scan_entries(FILE *f, const char *path, int64_t file_size, int64_t *end_offset,
                 EntryIndex *index, int64_t *marker_offset) {
  EntryInfo info;
  // Positions are counted rather than asked of the stream: every seek or tell on a glibc
  // stream costs a system call, and an archive may hold millions of entries.
  int64_t p = ftello(f);
  for (;;) {
    int r = read_entry_header(f, &info);
    if (r == 1) {
      if (p >= 0 && p == file_size - 2 && ftello(f) == file_size) {
        *end_offset = file_size;
        *marker_offset = file_size - 2;
        return 0;
      }
      diag("%s has trailing bytes after the end marker\n", path);
      return -1;
    }
    if (r != 0) {
      diag("%s is truncated or has a corrupt entry header\n", path);
      return -1;
    }

    // The reader refuses paths with a NUL, so the string length is the stored length.
    uint64_t stored = info.stored_size;
    int64_t blob_at = p + ENTRY_HEADER_SIZE + int64_t(info.path.size());
    EntryIndexItem item;
    item.header_offset = p;
    item.span = stored + info.path.size() + ENTRY_HEADER_SIZE;
    item.is_dir = (info.flags & ENTRY_FLAG_DIR) ? 1 : 0;
    item.path = std::move(info.path);
    append_item(index, std::move(item));

    // A size no file offset can reach is a failed move, never a wrap to a smaller offset.
    // Empty blobs (directories, empty files) need no move at all.
    if (stored > uint64_t(INT64_MAX - blob_at) ||
        (stored > 0 && fseeko(f, off_t(blob_at + int64_t(stored)), SEEK_SET) != 0)) {
      diag("%s is truncated\n", path);
      return -1;
    }
    p = blob_at + int64_t(stored);
  }
}

}  // namespace

int scan_archive(const char *path, int *version, uint32_t *archive_param, int64_t *end_offset,
                 EntryIndex *index, int64_t *marker_offset) {
  FilePtr f(std::fopen(path, "rb"));
  if (!f) {
    int e = errno;
    diag("cannot open %s: %s\n", path, std::strerror(e));
    return -1;
  }
  struct stat st;
  if (fstat(fileno(f.get()), &st) != 0) return -1;

  int found = -1;
  int r = read_archive_header_version(f.get(), &found, archive_param);
  if (version && found >= 0) *version = found;
  if (r == -2 && found == 4) {
    diag(
        "%s is an TAVX v4 archive, which predates the CRC16 migration (v5); re-create it with "
        "tavix -c -- it cannot be read by this version\n",
        path);
    return -1;
  }
  if (r == -2) {
    diag("%s is an TAVX archive of unsupported version %d (this version reads v%d only)\n", path,
         found, int(ARCHIVE_VERSION));
    return -1;
  }
  if (r != 0) {
    diag("%s is not an tavix archive (bad magic/version)\n", path);
    return -1;
  }

  empty_index(index);
  if (scan_entries(f.get(), path, int64_t(st.st_size), end_offset, index, marker_offset) != 0) {
    empty_index(index);
    return -1;
  }
  return 0;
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

FilePtr open_temp_near(const char *target, std::string *path_out) {
  std::string name = dir_name(target) + "/.tavix-tmp-XXXXXX";
  // mkstemp may leave its buffer changed on failure; the message names the template.
  std::string shown = name;
  int fd = mkstemp(name.data());
  if (fd < 0) {
    int e = errno;
    diag("cannot create temp file %s: %s\n", shown.c_str(), std::strerror(e));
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

std::string dir_name(const char *path) {
  const char *slash = std::strrchr(path, '/');
  if (!slash) return ".";
  if (slash == path) return "/";
  return std::string(path, size_t(slash - path));
}
