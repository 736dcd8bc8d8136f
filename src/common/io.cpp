// The transfer loops every library and program calls instead of pread, pwrite, read and write.
#include "common/io.h"

#include <unistd.h>

#include <cerrno>

namespace {

// The kernel moves at most about 2 GiB a call; the loops go on from where it stopped.
template <typename Call>
ssize_t read_loop(void *p, size_t n, Call call) {
  auto *out = static_cast<uint8_t *>(p);
  size_t have = 0;
  while (have < n) {
    // The third argument is the count moved so far, from which the positional callers work out
    // their offset.
    ssize_t got = call(out + have, n - have, have);
    if (got < 0) {
      // An interrupted call moved nothing, so the same request is made again with `have`
      // unchanged.
      if (errno == EINTR) continue;
      // A failure after some bytes arrived still gives -1: `p` may be partly filled, but the count
      // is lost.
      return -1;
    }
    if (got == 0) break;
    have += size_t(got);
  }
  return ssize_t(have);
}

template <typename Call>
bool write_loop(const void *p, size_t n, Call call) {
  const auto *in = static_cast<const uint8_t *>(p);
  size_t done = 0;
  while (done < n) {
    ssize_t put = call(in + done, n - done, done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress sets no errno, and trying again could loop forever, so it becomes an error here.
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    done += size_t(put);
  }
  return true;
}

}  // namespace

ssize_t pread_all(int fd, void *p, size_t n, uint64_t offset) {
  return read_loop(p, n, [&](uint8_t *at, size_t want, size_t done) {
    // With 30 of 50 bytes read from offset 100, the next call asks for 20 at 130.
    return ::pread(fd, at, want, off_t(offset + done));
  });
}

ssize_t read_all(int fd, void *p, size_t n) {
  return read_loop(p, n, [&](uint8_t *at, size_t want, size_t) { return ::read(fd, at, want); });
}

bool read_to_end(int fd, std::string *out) {
  char buf[65536];
  for (;;) {
    ssize_t got = read_all(fd, buf, sizeof buf);
    if (got < 0) return false;
    out->append(buf, size_t(got));
    // Only a short count proves the end: input of exactly 65536 bytes takes a second round, which
    // appends nothing. On failure `out` keeps the chunks already appended.
    if (size_t(got) < sizeof buf) return true;
  }
}

bool pwrite_all(int fd, const void *p, size_t n, uint64_t offset) {
  return write_loop(p, n, [&](const uint8_t *at, size_t want, size_t done) {
    return ::pwrite(fd, at, want, off_t(offset + done));
  });
}

bool write_all(int fd, const void *p, size_t n) {
  return write_loop(p, n,
                    [&](const uint8_t *at, size_t want, size_t) { return ::write(fd, at, want); });
}
