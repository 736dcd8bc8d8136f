// Writes fixture archives for tests: archive header, entries with chosen stored bytes, end marker.
// Headers are encoded here, not by write_entry_header, so a fixture may hold anything the
// writer refuses (bad level or code id, unsafe or NUL-bearing paths, sizes that lie).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/header.h"

// One entry of a fixture: the header fields and path exactly as they are to be stored, and
// the bytes that follow the path. `info.stored_size` is written as set; it need not equal
// `stored.size()` (fixture_file/fixture_dir make them agree).
struct FixtureEntry {
  EntryInfo info;
  std::vector<uint8_t> stored;
};

// A plain entry of level 0 whose blob is `content`: all three sizes = content length,
// mode 0644, the given mtime, blob_crc16 and digest left 0 (fill them in if a test needs them).
FixtureEntry fixture_file(const std::string &path, const std::string &content,
                          int64_t mtime = 1700000000);
// fixture_file with its digest and CRC-16 filled in, so that readers verify it.
FixtureEntry proper_file(const std::string &path, const std::string &content);
// A directory entry: ENTRY_FLAG_DIR, mode 0755, no stored bytes.
FixtureEntry fixture_dir(const std::string &path, int64_t mtime = 1700000000);

enum class EndMarker {
  kPresent,  // the two zero bytes
  kOmitted,  // nothing: the file ends after the last entry
  kCorrupt,  // bytes 01 00: a path length of 1 with no header behind it
};

struct FixtureOptions {
  uint32_t archive_param = 0;
  uint8_t version = ARCHIVE_VERSION;
  EndMarker end = EndMarker::kPresent;
  std::vector<uint8_t> trailing;  // written after the end marker (or where it would be)
};

// The 16-byte archive header.
std::vector<uint8_t> encode_archive_header(uint32_t archive_param,
                                           uint8_t version = ARCHIVE_VERSION);
// The 80-byte entry header with its CRC-32, followed by info.path's bytes (path_len =
// info.path.size(), truncated to 16 bits; no checks of any kind).
std::vector<uint8_t> encode_entry_header(const EntryInfo &info);

// The whole archive as bytes. When `header_offsets` is given it receives the offset of
// every entry header, and then of the end marker (or where it would stand).
std::vector<uint8_t> build_archive(const std::vector<FixtureEntry> &entries,
                                   const FixtureOptions &options = {},
                                   std::vector<int64_t> *header_offsets = nullptr);

// build_archive written to `path` (created or truncated). True on success.
bool write_archive_file(const std::string &path, const std::vector<FixtureEntry> &entries,
                        const FixtureOptions &options = {},
                        std::vector<int64_t> *header_offsets = nullptr);
// Writes raw bytes to `path`; true on success.
bool write_bytes_file(const std::string &path, const std::vector<uint8_t> &bytes);
// The whole content of a file (empty if it cannot be read).
std::vector<uint8_t> read_bytes_file(const std::string &path);

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string &name) const;

 private:
  std::string path_;
};
