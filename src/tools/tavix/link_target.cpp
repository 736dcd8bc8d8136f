// Decoding a link entry's target through the blob reader.
#include "tools/tavix/link_target.h"

#include <cstring>

#include "archive/entry_reader.h"

// Decodes a link entry's blob into a string: read_link_target gives read_blob a source for the
// stored bytes and a TargetSink that gathers the output. The caller's string is assigned only once
// the decoded length matches the header's original_size.
bool TargetSink::write(const uint8_t *data, size_t len) {
  if (target.size() + len > kLinkTargetMax) return false;
  target.append(reinterpret_cast<const char *>(data), len);
  return true;
}

bool TargetSink::restart() {
  target.clear();
  return true;
}

bool read_link_target(int fd, uint64_t blob_offset, const EntryInfo &info, std::string *target) {
  if (info.original_size > kLinkTargetMax) return false;
  StoredSource source = [&](uint64_t at, uint8_t *out, size_t n) {
    // Testing `at` first keeps the subtraction from wrapping, and no sum can overflow; at ==
    // stored_size admits only n == 0.
    if (at > info.stored_size || n > info.stored_size - at) return false;
    return read_stored_pieces(fd, int64_t(blob_offset + at), n,
                              [&](const uint8_t *p, size_t got) {
                                std::memcpy(out, p, got);
                                out += got;
                                return true;
                              })
        .ok();
  };
  TargetSink sink;
  BlobReadResult res;
  if (read_blob(stored_blob_of(info), source, &sink, BlobReadOptions(), &res) != BLOB_READ_OK ||
      res.content_len != info.original_size)
    return false;
  *target = std::move(sink.target);
  return true;
}
