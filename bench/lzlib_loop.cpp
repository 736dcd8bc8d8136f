// The plainest lzlib decoder, the peer of the reader benchmarks: an lzip stream on standard
// input, its content to standard output (or nowhere with -n), taken from lzlib 64 KiB a call
// (-b BYTES for another size, to see what the read size costs).
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// clang-format off
#include <lzlib.h>  // after <cstdint>: it uses uint8_t
// clang-format on

int main(int argc, char **argv) {
  bool discard = false;
  size_t out_size = 1 << 16;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "-n") == 0) discard = true;
    if (std::strcmp(argv[i], "-b") == 0 && i + 1 < argc) out_size = size_t(std::atol(argv[++i]));
  }
  if (out_size == 0 || out_size > (size_t(1) << 30)) return 1;
  LZ_Decoder *d = LZ_decompress_open();
  if (!d || LZ_decompress_errno(d) != LZ_ok) return 1;
  std::vector<uint8_t> in(1 << 16), out(out_size);
  bool eof = false;
  for (;;) {
    int room = LZ_decompress_write_size(d);
    if (!eof && room > 0) {
      ssize_t got = read(0, in.data(), std::min<size_t>(in.size(), size_t(room)));
      if (got < 0) return 1;
      if (got == 0) {
        eof = true;
        LZ_decompress_finish(d);
      } else if (LZ_decompress_write(d, in.data(), int(got)) != got) {
        return 1;
      }
    }
    int n = LZ_decompress_read(d, out.data(), int(out.size()));
    if (n < 0) return 1;
    if (n > 0 && !discard && write(1, out.data(), size_t(n)) != n) return 1;
    if (LZ_decompress_finished(d) == 1) break;
  }
  LZ_decompress_close(d);
  return 0;
}
