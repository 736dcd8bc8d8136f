// The 16-byte archive header and the 80-byte entry header: layout, writer, readers, path rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr uint8_t ARCHIVE_VERSION = 5;
inline constexpr int ARCHIVE_HEADER_SIZE = 16;
inline constexpr int ENTRY_HEADER_SIZE = 80;
inline constexpr uint32_t ENTRY_PATH_MAX = 65535;
inline constexpr uint8_t ENTRY_FLAG_DIR = 2;
inline constexpr uint8_t ENTRY_FLAG_ECC = 4;
inline constexpr char ARCHIVE_MAGIC[4] = {'T', 'A', 'V', 'X'};

// Decoded entry header. `path` is empty when there is none (end marker, failed read).
struct EntryInfo {
  std::string path;
  uint8_t level = 0;
  uint8_t code_id_lo = 0;
  uint8_t flags = 0;
  uint8_t code_id_hi = 0;
  uint64_t original_size = 0;
  uint64_t stored_size = 0;
  uint64_t blob_size = 0;
  uint8_t digest[32] = {};
  uint32_t mode = 0;
  int64_t mtime = 0;
  uint16_t blob_crc16 = 0;

  uint16_t code_id() const { return uint16_t(code_id_hi * 256 + code_id_lo); }
};

// Writes the 16-byte archive header; returns the byte count written (16 on success).
size_t write_archive_header(FILE *stream, uint32_t archive_param, uint8_t version);
// 0: good; -1: short read or wrong magic; -2: wrong version. archive_param set only on 0.
int read_archive_header(FILE *stream, uint32_t *archive_param);
// As above; `version` also receives the version byte whenever the magic matched.
int read_archive_header_version(FILE *stream, int *version, uint32_t *archive_param);

// Writes the 80-byte header and the path. -1 for an empty path or one longer than
// ENTRY_PATH_MAX (nothing written then), or when the stream takes fewer bytes.
int write_entry_header(FILE *stream, const EntryInfo *entry);
// The 80 header bytes of `entry` into `out` (the path not included); -1 as above.
int encode_entry_header(const EntryInfo *entry, uint8_t *out);
// 1: end marker (record cleared); 0: header good, stream at the blob; -1: short read,
// CRC mismatch, bad level or code id, or a path that breaks the rules (path cleared).
int read_entry_header(FILE *stream, EntryInfo *entry);

// 0 when `path` (of `len` bytes) passes the path rules, -1 when it does not: absolute,
// a ".." component anywhere, or an embedded NUL byte.
int check_entry_path(const char *path, size_t len);
