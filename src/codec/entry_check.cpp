// An entry checked in place: header, path check, and its stored bytes decoded and proven.
#include "codec/entry_check.h"

#include <unistd.h>

#include <cerrno>

#include "archive/path_check.h"
#include "archive/scan.h"
#include "codec/blob_reader.h"
#include "common/io.h"

namespace {

// Takes and drops all content, so read_blob can decode an entry of whatever size without the
// result being kept.
class DiscardSink : public ContentSink {
 public:
  bool write(const uint8_t *, size_t) override { return true; }
  bool restart() override { return true; }
};

}  // namespace

EntryCheckResult entry_passes_checks(int fd, uint64_t header_offset, EntryInfo *info) {
  EntryCheckResult r;
  // The stream gets a duplicate so that closing it leaves the caller's `fd` open; both share one
  // file offset, which the seek moves.
  FilePtr f(fdopen(dup(fd), "rb"));
  if (!f || fseeko(f.get(), off_t(header_offset), SEEK_SET) != 0 ||
      read_entry_header(f.get(), info) != 0)
    return r;
  PathCheckStatus path = verify_entry_path(info->path, info->mode).status;
  // Absent is let through like Good; another status returns with both flags false though `info` is
  // already filled.
  if (path != PathCheckStatus::Good && path != PathCheckStatus::Absent) return r;
  if (info->flags & ENTRY_FLAG_DIR) {
    r.passes = r.as_stored = true;
    return r;
  }
  // Source offsets count from here, just past the header and path.
  const uint64_t stored_at = header_offset + ENTRY_HEADER_SIZE + info->path.size();
  StoredSource source = [&](uint64_t at, uint8_t *out, size_t n) {
    return pread_all(fd, out, n, stored_at + at) == ssize_t(n);
  };
  DiscardSink sink;
  BlobReadResult result;
  r.passes = read_blob(stored_blob_of(*info), source, &sink, BlobReadOptions(), &result) == 0 &&
             result.content_len == info->original_size;
  // Three corrected bits, say, leave `passes` true but `as_stored` false.
  r.as_stored = r.passes && result.trace.source == UNPACK_INTACT && result.corrected_bits == 0;
  return r;
}
