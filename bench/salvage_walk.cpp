// Salvage walk against the strict scan (bench/salvage.sh drives it through hyperfine):
//   salvage_walk gen PATH COUNT ENTRY_BYTES     an archive of COUNT level-0 entries of random bytes
//   salvage_walk damage PATH                    flips one bit in the header of the middle entry
//   salvage_walk pattern PATH BYTES             a header-like pattern at every offset (level 0,
//                                               a path length, a CRC that never matches)
//   salvage_walk scan PATH | salvage PATH       walks it and prints the entry (and event) count
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/salvage.h"
#include "archive/scan.h"

namespace {

uint64_t next(uint64_t *s) {  // xorshift64*
  *s ^= *s >> 12;
  *s ^= *s << 25;
  *s ^= *s >> 27;
  return *s * 2685821657736338717ull;
}

int gen(const char *path, uint64_t count, uint64_t bytes) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return 2;
  write_archive_header(f, 0, ARCHIVE_VERSION);
  std::vector<uint8_t> blob(bytes);
  uint64_t s = 88172645463325252ull;
  for (uint64_t i = 0; i < count; i++) {
    for (size_t j = 0; j + 8 <= blob.size(); j += 8) {
      uint64_t v = next(&s);
      std::memcpy(&blob[j], &v, 8);
    }
    EntryInfo e;
    e.path = "dir/file" + std::to_string(i);
    e.original_size = e.stored_size = e.blob_size = bytes;
    e.mode = 0644;
    e.mtime = 1700000000;
    if (write_entry_header(f, &e) != 0 || std::fwrite(blob.data(), 1, bytes, f) != bytes) return 2;
  }
  std::fputc(0, f);
  std::fputc(0, f);
  return std::fclose(f) == 0 ? 0 : 2;
}

int damage(const char *path) {
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EntryIndex index;
  if (scan_archive(path, &version, &param, &end, &index, &marker) != 0 || index.count() == 0)
    return 3;
  int64_t at = index.items[index.count() / 2].header_offset + 20;
  int fd = open(path, O_RDWR);
  uint8_t b = 0;
  if (fd < 0 || pread(fd, &b, 1, at) != 1) return 2;
  b ^= 0x10;
  int rc = pwrite(fd, &b, 1, at) == 1 ? 0 : 2;
  close(fd);
  return rc;
}

int pattern(const char *path, uint64_t bytes) {
  FILE *f = std::fopen(path, "wb");
  if (!f) return 2;
  write_archive_header(f, 0, ARCHIVE_VERSION);
  // Bytes 0x01: every offset reads a path length of 257 and level 1, so every offset reaches the
  // CRC-32 of the search; none matches.
  std::vector<uint8_t> block(1 << 20, 0x01);
  for (uint64_t done = 0; done < bytes; done += block.size())
    if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) return 2;
  return std::fclose(f) == 0 ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 1;
  std::string mode = argv[1];
  const char *path = argv[2];
  if (mode == "gen" && argc == 5)
    return gen(path, std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  if (mode == "damage") return damage(path);
  if (mode == "pattern" && argc == 4) return pattern(path, std::strtoull(argv[3], nullptr, 10));
  if (mode == "scan") {
    int version = 0;
    uint32_t param = 0;
    int64_t end = 0, marker = 0;
    EntryIndex index;
    std::string why;
    if (scan_archive(path, &version, &param, &end, &index, &marker, &why) != 0) {
      std::fputs(why.c_str(), stderr);
      return 3;
    }
    std::printf("%" PRIu64 " entries\n", index.count());
    return 0;
  }
  if (mode == "salvage") {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 2;
    uint64_t bytes = 0;
    SalvageReport report;
    int rc = salvage_archive(
        fd,
        [&](const SalvageEntry &e) {
          bytes += e.info.stored_size;
          return true;
        },
        &report);
    close(fd);
    std::printf("%" PRIu64 " entries, %zu events, %" PRIu64 " bytes skipped\n", report.entries,
                report.events.size(), report.skipped_bytes);
    return rc == 0 ? 0 : 2;
  }
  return 1;
}
