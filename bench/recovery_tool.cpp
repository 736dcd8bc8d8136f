// Drives the recovery library for bench/recovery.sh: builds the packet stream of a whole file,
// or verifies and rebuilds the file in place from one.
//
//   recovery_tool create FILE PERCENT PACKETS   (the wide layout; RECOVERY_STRIPES=1: stripes)
//   recovery_tool repair FILE PACKETS      (exit 0 rebuilt or intact, 3 beyond the parity)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "recovery/recovery.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: recovery_tool create FILE PERCENT PACKETS | repair FILE PACKETS\n");
  return 1;
}

// Returns 1 when no layout can be planned and 2 when a file operation or the build fails. The
// failing returns use the comma operator: print first, then yield the code.
int create(const char *file, double percent, const char *packets) {
  int in = open(file, O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return std::perror(file), 2;
  RecoveryLayout l;
  // Only the first character counts, so "1" and "10" both select stripes; unset, empty or "0"
  // gives the wide layout.
  const char *stripes = std::getenv("RECOVERY_STRIPES");
  bool planned = stripes && *stripes == '1'
                     ? plan_recovery(0, uint64_t(st.st_size), percent, kRecoveryBlockSize, &l)
                     : plan_recovery_wide(0, uint64_t(st.st_size), percent, &l);
  if (!planned) return usage();
  // O_TRUNC empties an existing packet file, so this open waits until the plan has succeeded.
  int out = open(packets, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return std::perror(packets), 2;
  // Each piece arrives with its own stream offset, so pwrite needs no shared file position. A
  // short write returns false, just as an error does.
  RecoveryBuildResult r = build_recovery(in, 0, l, [out](uint64_t at, const uint8_t *p, size_t n) {
    return pwrite(out, p, n, off_t(at)) == ssize_t(n);
  });
  close(in);
  // close runs first in the condition, so the descriptor is released even after a failed build.
  if (close(out) != 0 || !r.ok())
    return std::fprintf(stderr, "create: %s\n", recovery_status_name(r.status)), 2;
  std::printf("blocks %llu stripes %u codeword %u+%u stream %llu bytes\n",
              (unsigned long long)l.blocks(), l.stripes, l.data_per_stripe, l.parity_per_stripe,
              (unsigned long long)r.stream_size);
  return 0;
}

int repair(const char *file, const char *packets) {
  FILE *f = std::fopen(packets, "rb");
  if (!f) return std::perror(packets), 2;
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  RecoveryParseResult p = parse_recovery_packets(bytes.data(), bytes.size());
  // Unusable packets end the run here, before FILE is opened for writing.
  if (!p.ok()) return std::fprintf(stderr, "repair: %s\n", recovery_status_name(p.status)), 3;
  int fd = open(file, O_RDWR);
  if (fd < 0) return std::perror(file), 2;
  // One descriptor serves as both source and destination, hence O_RDWR above.
  RecoveryRebuildResult r = rebuild_recovery_range(fd, fd, p.set);
  close(fd);
  std::printf("repair: %s, %zu blocks rebuilt, %zu stripes beyond their parity\n",
              recovery_status_name(r.status), r.rebuilt.size(), r.too_damaged.size());
  return r.ok() ? 0 : 3;
}

}  // namespace

int main(int argc, char **argv) {
  // argc includes the program name: create plus its three operands makes 5.
  if (argc == 5 && std::strcmp(argv[1], "create") == 0)
    return create(argv[2], std::atof(argv[3]), argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "repair") == 0) return repair(argv[2], argv[3]);
  return usage();
}
