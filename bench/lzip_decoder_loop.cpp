// The own decoder loop, the twin of bench/lzlib_loop.cpp: an lzip stream on standard input, its
// content to standard output (or nowhere with -n), read 64 KiB at a time (-b BYTES for another
// size) into LzipDecoder's ring.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/lzip_decoder.h"

int main(int argc, char **argv) {
  bool discard = false;
  size_t in_size = 1 << 16;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-n") == 0) discard = true;
    if (std::strcmp(argv[i], "-b") == 0 && i + 1 < argc) in_size = size_t(std::atol(argv[++i]));
  }
  if (in_size == 0 || in_size > (size_t(1) << 30)) return 1;
  LzipDecoder dec(UINT64_MAX, [discard](const uint8_t *p, size_t n) {
    return discard || write(1, p, n) == ssize_t(n);
  });
  std::vector<uint8_t> in(in_size);
  for (;;) {
    ssize_t got = read(0, in.data(), in.size());
    if (got < 0) return 1;
    if (got == 0) break;
    if (!dec.feed(in.data(), size_t(got))) return 1;
  }
  return dec.finish() ? 0 : 1;
}
