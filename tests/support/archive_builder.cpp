// Fixture archives for tests, encoded byte by byte independently of the header writer.
#include "support/archive_builder.h"

#include <ftw.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/crc32.h"
#include "archive/le.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"

// Entries are made by the fixture functions, altered at will by the caller, then flattened by
// build_archive: the archive header first, then each entry's encoded header directly followed by
// its stored bytes. No step compares header fields with those bytes, so a mismatch set by a caller
// reaches the archive. The remaining helpers move whole files in binary mode and tie a temporary
// directory to an object's lifetime.
FixtureEntry fixture_file(const std::string &path, const std::string &content, int64_t mtime) {
  FixtureEntry e;
  e.info.path = path;
  e.info.original_size = e.info.stored_size = e.info.blob_size = content.size();
  e.info.mode = 0644;
  e.info.mtime = mtime;
  e.stored.assign(content.begin(), content.end());
  return e;
}

FixtureEntry proper_file(const std::string &path, const std::string &content) {
  FixtureEntry e = fixture_file(path, content);
  // At level 0 the blob is the content itself, so the digest and the CRC-16 are taken over the
  // same bytes.
  sha256(content.data(), content.size(), e.info.digest);
  e.info.blob_crc16 = crc16_buf(content.data(), content.size());
  return e;
}

FixtureEntry fixture_dir(const std::string &path, int64_t mtime) {
  FixtureEntry e;
  e.info.path = path;
  e.info.flags = ENTRY_FLAG_DIR;
  e.info.mode = 0755;
  e.info.mtime = mtime;
  return e;
}

std::vector<uint8_t> encode_archive_header(uint32_t archive_param, uint8_t version) {
  std::vector<uint8_t> h(ARCHIVE_HEADER_SIZE, 0);
  std::memcpy(h.data(), ARCHIVE_MAGIC, 4);
  h[4] = version;
  // The parameter fills bytes 6 to 9; byte 5 and the bytes from 10 on keep their zeros.
  store_le32(h.data() + 6, archive_param);
  return h;
}

std::vector<uint8_t> encode_entry_header(const EntryInfo &info) {
  std::vector<uint8_t> h(ENTRY_HEADER_SIZE, 0);
  uint8_t *p = h.data();
  // Only the length field is cut: a path of 65537 bytes stores length 1, yet all its bytes are
  // still appended below.
  store_le16(p, uint16_t(info.path.size()));
  p[2] = info.level;
  p[3] = info.code_id_lo;
  p[4] = info.flags;
  p[5] = info.code_id_hi;
  store_le64(p + 6, info.original_size);
  store_le64(p + 14, info.stored_size);
  store_le64(p + 22, info.blob_size);
  std::memcpy(p + 30, info.digest, 32);
  store_le32(p + 62, info.mode);
  store_le64(p + 66, uint64_t(info.mtime));
  store_le16(p + 74, info.blob_crc16);
  // Must follow every other field, since it covers bytes 0 to 75; the path, appended afterwards,
  // is outside it.
  store_le32(p + 76, crc32_buf(p, 76));
  h.insert(h.end(), info.path.begin(), info.path.end());
  return h;
}

std::vector<uint8_t> build_archive(const std::vector<FixtureEntry> &entries,
                                   const FixtureOptions &options,
                                   std::vector<int64_t> *header_offsets) {
  std::vector<uint8_t> out = encode_archive_header(options.archive_param, options.version);
  if (header_offsets) header_offsets->clear();
  for (const FixtureEntry &e : entries) {
    // Taken before the entry is appended. With path "a" and one stored byte, the first header is
    // at 16 and the next at 16 + 80 + 1 + 1 = 98.
    if (header_offsets) header_offsets->push_back(int64_t(out.size()));
    std::vector<uint8_t> h = encode_entry_header(e.info);
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), e.stored.begin(), e.stored.end());
  }
  if (header_offsets) header_offsets->push_back(int64_t(out.size()));
  if (options.end == EndMarker::kPresent) {
    out.push_back(0);
    out.push_back(0);
  } else if (options.end == EndMarker::kCorrupt) {
    out.push_back(1);
    out.push_back(0);
  }
  out.insert(out.end(), options.trailing.begin(), options.trailing.end());
  return out;
}

bool write_bytes_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered bytes may be written only on closing, so a full disk can show up first here.
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

bool write_archive_file(const std::string &path, const std::vector<FixtureEntry> &entries,
                        const FixtureOptions &options, std::vector<int64_t> *header_offsets) {
  return write_bytes_file(path, build_archive(entries, options, header_offsets));
}

std::vector<uint8_t> read_bytes_file(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + got);
  std::fclose(f);
  return out;
}

ScratchDir::ScratchDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tavix-test-XXXXXX";
  // mkdtemp replaces the X characters in place; on failure path_ stays empty, which callers can
  // test.
  if (mkdtemp(tmpl.data())) path_ = tmpl;
}

static int remove_one(const char *p, const struct stat *, int, struct FTW *) {
  return std::remove(p);
}

ScratchDir::~ScratchDir() {
  // Depth-first order empties each directory before its own removal, and FTW_PHYS removes symbolic
  // links themselves instead of walking into their targets.
  if (!path_.empty()) nftw(path_.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::file(const std::string &name) const { return path_ + "/" + name; }
