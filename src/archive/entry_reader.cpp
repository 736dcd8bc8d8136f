// pread loops over an archive descriptor: stored bytes in pieces, one entry header by offset.
#include "archive/entry_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "archive/le.h"
#include "common/io.h"

namespace {

// Exactly `n` bytes at `offset` into `p`.
ReadResult read_exact(int fd, uint8_t *p, size_t n, int64_t offset) {
  ReadResult r;
  ssize_t got = pread_all(fd, p, n, uint64_t(offset));
  if (got < 0) {
    r.status = ReadStatus::ReadFailed;
    r.error = errno;
  } else if (size_t(got) < n) {
    r.status = ReadStatus::ShortFile;
  }
  return r;
}

}  // namespace

ReadResult read_stored_pieces(int fd, int64_t offset, uint64_t n,
                              const std::function<bool(const uint8_t *, size_t)> &sink,
                              size_t piece) {
  std::vector<uint8_t> buf(size_t(std::min<uint64_t>(n, std::max<size_t>(piece, 1))));
  while (n > 0) {
    size_t want = size_t(std::min<uint64_t>(n, buf.size()));
    ReadResult r = read_exact(fd, buf.data(), want, offset);
    if (!r.ok()) return r;
    if (!sink(buf.data(), want)) {
      r.status = ReadStatus::SinkStopped;
      return r;
    }
    offset += int64_t(want);
    n -= want;
  }
  return ReadResult();
}

ReadResult read_stored(int fd, int64_t offset, uint64_t n, std::vector<uint8_t> *out) {
  out->resize(size_t(n));
  return read_stored_into(fd, offset, n, out->data());
}

ReadResult read_stored_into(int fd, int64_t offset, uint64_t n, uint8_t *out) {
  // One pread loop straight into the result: the pieces would only be copied again.
  return read_exact(fd, out, size_t(n), offset);
}

ReadResult read_entry_at(int fd, int64_t header_offset, EntryInfo *info) {
  uint8_t buf[ENTRY_HEADER_SIZE + ENTRY_PATH_MAX];
  ReadResult r = read_exact(fd, buf, ENTRY_HEADER_SIZE, header_offset);
  if (r.status == ReadStatus::ShortFile) r.status = ReadStatus::BadHeader;
  if (!r.ok()) return r;
  size_t path_len = load_le16(buf);
  if (path_len) {
    r = read_exact(fd, buf + ENTRY_HEADER_SIZE, path_len, header_offset + ENTRY_HEADER_SIZE);
    if (r.status == ReadStatus::ShortFile) r.status = ReadStatus::BadHeader;
    if (!r.ok()) return r;
  }
  // The stream reader holds every rule of a good header; a memory stream hands it the bytes.
  FILE *mem = fmemopen(buf, ENTRY_HEADER_SIZE + path_len, "rb");
  if (!mem) {
    r.status = ReadStatus::ReadFailed;
    r.error = errno;
    return r;
  }
  int h = read_entry_header(mem, info);
  std::fclose(mem);
  if (h != 0) r.status = ReadStatus::BadHeader;
  return r;
}
