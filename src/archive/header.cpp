// Writing and reading the 16-byte archive header and the 80-byte entry header with its path.
#include "archive/header.h"

#include <cstring>

#include "archive/crc32.h"
#include "archive/le.h"
#include "ecc/code_table.h"

namespace {

// Field offsets inside the 80-byte entry header.
constexpr int OFF_LEVEL = 2;
constexpr int OFF_CODE_LO = 3;
constexpr int OFF_FLAGS = 4;
constexpr int OFF_CODE_HI = 5;
constexpr int OFF_ORIGINAL = 6;
constexpr int OFF_STORED = 14;
constexpr int OFF_BLOB = 22;
constexpr int OFF_DIGEST = 30;
constexpr int OFF_MODE = 62;
constexpr int OFF_MTIME = 66;
constexpr int OFF_CRC16 = 74;
constexpr int OFF_CRC32 = 76;

// Zeroes every field but keeps the path's buffer, so a reader walking many headers
// through one record does not allocate per entry.
void clear_entry(EntryInfo *e) {
  e->path.clear();
  e->level = e->code_id_lo = e->flags = e->code_id_hi = 0;
  e->original_size = e->stored_size = e->blob_size = 0;
  std::memset(e->digest, 0, sizeof e->digest);
  e->mode = 0;
  e->mtime = 0;
  e->blob_crc16 = 0;
}

}  // namespace

size_t write_archive_header(FILE *stream, uint32_t archive_param, uint8_t version) {
  uint8_t h[ARCHIVE_HEADER_SIZE] = {};
  std::memcpy(h, ARCHIVE_MAGIC, 4);
  h[4] = version;
  store_le32(h + 6, archive_param);
  return std::fwrite(h, 1, sizeof h, stream);
}

int read_archive_header_version(FILE *stream, int *version, uint32_t *archive_param) {
  uint8_t h[ARCHIVE_HEADER_SIZE];
  if (std::fread(h, 1, sizeof h, stream) != sizeof h) return -1;
  if (std::memcmp(h, ARCHIVE_MAGIC, 4) != 0) return -1;
  if (version) *version = h[4];
  if (h[4] != ARCHIVE_VERSION) return -2;
  *archive_param = load_le32(h + 6);
  return 0;
}

int read_archive_header(FILE *stream, uint32_t *archive_param) {
  return read_archive_header_version(stream, nullptr, archive_param);
}

int check_entry_path(const char *path, size_t len) {
  // A NUL inside would make the in-memory path differ from the stored one.
  if (std::memchr(path, '\0', len)) return -1;
  if (len > 0 && path[0] == '/') return -1;
  if (len == 2 && path[0] == '.' && path[1] == '.') return -1;
  if (len >= 3 && std::memcmp(path, "../", 3) == 0) return -1;
  if (len >= 3 && std::memcmp(path + len - 3, "/..", 3) == 0) return -1;
  for (size_t i = 0; i + 4 <= len; i++)
    if (std::memcmp(path + i, "/../", 4) == 0) return -1;
  return 0;
}

int encode_entry_header(const EntryInfo *entry, uint8_t *h) {
  const std::string &path = entry->path;
  size_t n = path.size();
  // An empty path would read back as the end marker and hide every later entry; a NUL
  // inside would be stored but refused by the reader.
  if (n == 0 || n > ENTRY_PATH_MAX) return -1;
  if (std::memchr(path.data(), '\0', n)) return -1;

  store_le16(h, uint16_t(n));
  h[OFF_LEVEL] = entry->level;
  h[OFF_CODE_LO] = entry->code_id_lo;
  h[OFF_FLAGS] = entry->flags;
  h[OFF_CODE_HI] = entry->code_id_hi;
  store_le64(h + OFF_ORIGINAL, entry->original_size);
  store_le64(h + OFF_STORED, entry->stored_size);
  store_le64(h + OFF_BLOB, entry->blob_size);
  std::memcpy(h + OFF_DIGEST, entry->digest, 32);
  store_le32(h + OFF_MODE, entry->mode);
  store_le64(h + OFF_MTIME, uint64_t(entry->mtime));
  store_le16(h + OFF_CRC16, entry->blob_crc16);
  store_le32(h + OFF_CRC32, crc32_buf(h, OFF_CRC32));
  return 0;
}

int write_entry_header(FILE *stream, const EntryInfo *entry) {
  uint8_t h[ENTRY_HEADER_SIZE];
  if (encode_entry_header(entry, h) != 0) return -1;
  const std::string &path = entry->path;
  if (std::fwrite(h, 1, sizeof h, stream) != sizeof h) return -1;
  return std::fwrite(path.data(), 1, path.size(), stream) == path.size() ? 0 : -1;
}

int read_entry_header(FILE *stream, EntryInfo *entry) {
  clear_entry(entry);

  // One read for the whole header; at the end marker give back what was read beyond
  // its two bytes, so exactly two are consumed.
  uint8_t h[ENTRY_HEADER_SIZE];
  size_t got = std::fread(h, 1, sizeof h, stream);
  if (got < 2) return -1;
  uint16_t path_len = load_le16(h);
  if (path_len == 0) {
    if (got > 2) fseeko(stream, -off_t(got - 2), SEEK_CUR);
    return 1;
  }
  if (got != sizeof h) return -1;
  if (crc32_buf(h, OFF_CRC32) != load_le32(h + OFF_CRC32)) return -1;

  entry->level = h[OFF_LEVEL];
  entry->code_id_lo = h[OFF_CODE_LO];
  entry->flags = h[OFF_FLAGS];
  entry->code_id_hi = h[OFF_CODE_HI];
  entry->original_size = load_le64(h + OFF_ORIGINAL);
  entry->stored_size = load_le64(h + OFF_STORED);
  entry->blob_size = load_le64(h + OFF_BLOB);
  std::memcpy(entry->digest, h + OFF_DIGEST, 32);
  entry->mode = load_le32(h + OFF_MODE);
  entry->mtime = int64_t(load_le64(h + OFF_MTIME));
  entry->blob_crc16 = load_le16(h + OFF_CRC16);

  if (entry->level > 9) return -1;
  if ((entry->flags & ENTRY_FLAG_ECC) && !bch_code_by_id(entry->code_id())) return -1;

  // resize() reuses the capacity a previous entry left behind.
  entry->path.resize(path_len);
  if (std::fread(entry->path.data(), 1, path_len, stream) != path_len ||
      check_entry_path(entry->path.data(), path_len) != 0) {
    entry->path.clear();
    return -1;
  }
  return 0;
}
