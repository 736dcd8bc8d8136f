// Generates the inputs of bench/header_walk.sh: an archive of many small entries together
// with a tar of the same entries, or an archive whose entries claim huge sizes over holes.
//
//   header_walk_gen small COUNT OUT.tavix OUT.tar
//   header_walk_gen sparse COUNT STORED_SIZE OUT.tavix
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/header.h"
#include "common/program.h"
#include "ecc/code_table.h"

namespace {

constexpr int64_t kMtime = 1700000000;

void fail(const char *what) {
  std::fprintf(stderr, "header_walk_gen: %s\n", what);
  std::exit(1);
}

// One ustar header block for a regular file or a directory.
void tar_header(FILE *out, const std::string &name, bool is_dir, uint64_t size) {
  char h[512] = {};
  std::snprintf(h, 100, "%s", name.c_str());
  std::snprintf(h + 100, 8, "%07o", is_dir ? 0755 : 0644);
  std::snprintf(h + 108, 8, "%07o", 1000);
  std::snprintf(h + 116, 8, "%07o", 1000);
  std::snprintf(h + 124, 12, "%011llo", (unsigned long long)size);
  std::snprintf(h + 136, 12, "%011llo", (unsigned long long)kMtime);
  h[156] = is_dir ? '5' : '0';
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  std::snprintf(h + 265, 32, "user");
  std::snprintf(h + 297, 32, "group");
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  h[155] = ' ';
  if (std::fwrite(h, 1, sizeof h, out) != sizeof h) fail("write error (tar)");
}

void archive_header(FILE *out) {
  if (write_archive_header(out, 0, ARCHIVE_VERSION) != ARCHIVE_HEADER_SIZE)
    fail("write error (archive)");
}

void end_marker(FILE *out) {
  static const uint8_t marker[2] = {0, 0};
  if (std::fwrite(marker, 1, 2, out) != 2 || std::fflush(out) != 0) fail("write error (archive)");
}

// COUNT entries: a directory before every 1000 files; file contents of 0 to 199 bytes;
// every third file carries BCH parity (t = 1), the rest are plain level-0 blobs.
void make_small(long count, const char *archive_path, const char *tar_path) {
  FilePtr archive(std::fopen(archive_path, "wb"));
  FilePtr tar(std::fopen(tar_path, "wb"));
  if (!archive || !tar) fail("cannot create the outputs");
  archive_header(archive.get());

  std::vector<uint8_t> content(512, 'x');
  EntryInfo e;
  e.mtime = kMtime;
  char name[64];
  long dir = -1;
  for (long i = 0; i < count; i++) {
    if (i / 1000 != dir) {
      dir = i / 1000;
      std::snprintf(name, sizeof name, "dir%04ld", dir);
      e.path = name;
      e.flags = ENTRY_FLAG_DIR;
      e.level = e.code_id_lo = e.code_id_hi = 0;
      e.original_size = e.blob_size = e.stored_size = 0;
      e.mode = 0755;
      if (write_entry_header(archive.get(), &e) != 0) fail("write error (archive)");
      tar_header(tar.get(), std::string(name) + "/", true, 0);
      if (++i >= count) break;
    }
    std::snprintf(name, sizeof name, "dir%04ld/file%07ld.txt", dir, i);
    uint64_t size = uint64_t(i * 37 % 200);
    e.path = name;
    e.mode = 0644;
    e.original_size = e.blob_size = size;
    e.flags = 0;
    e.code_id_lo = e.code_id_hi = 0;
    e.stored_size = size;
    if (i % 3 == 0) {
      const BchCode *code = bch_code_for_size(size, 1);
      e.flags = ENTRY_FLAG_ECC;
      e.code_id_lo = uint8_t(code->id);
      e.code_id_hi = uint8_t(code->id >> 8);
      e.stored_size = bch_stored_size(size, code);
    }
    if (write_entry_header(archive.get(), &e) != 0 ||
        std::fwrite(content.data(), 1, e.stored_size, archive.get()) != e.stored_size)
      fail("write error (archive)");
    tar_header(tar.get(), name, false, size);
    uint64_t padded = (size + 511) / 512 * 512;
    if (std::fwrite(content.data(), 1, padded, tar.get()) != padded) fail("write error (tar)");
  }
  end_marker(archive.get());
  std::vector<uint8_t> zeros(1024, 0);
  if (std::fwrite(zeros.data(), 1, zeros.size(), tar.get()) != zeros.size() ||
      std::fflush(tar.get()) != 0)
    fail("write error (tar)");
}

// COUNT file entries that each claim STORED_SIZE bytes; the bytes are never written, so
// the file is mostly holes.
void make_sparse(long count, uint64_t stored_size, const char *archive_path) {
  FilePtr archive(std::fopen(archive_path, "wb"));
  if (!archive) fail("cannot create the output");
  archive_header(archive.get());
  EntryInfo e;
  e.mtime = kMtime;
  e.mode = 0644;
  e.level = 9;
  e.original_size = stored_size * 2;
  e.blob_size = e.stored_size = stored_size;
  char name[64];
  for (long i = 0; i < count; i++) {
    std::snprintf(name, sizeof name, "huge/file%07ld.bin", i);
    e.path = name;
    if (write_entry_header(archive.get(), &e) != 0 ||
        fseeko(archive.get(), off_t(stored_size), SEEK_CUR) != 0)
      fail("write error (archive)");
  }
  end_marker(archive.get());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 5 && std::strcmp(argv[1], "small") == 0) {
    make_small(std::atol(argv[2]), argv[3], argv[4]);
  } else if (argc == 5 && std::strcmp(argv[1], "sparse") == 0) {
    make_sparse(std::atol(argv[2]), std::strtoull(argv[3], nullptr, 10), argv[4]);
  } else {
    std::fprintf(stderr,
                 "usage: header_walk_gen small COUNT OUT.tavix OUT.tar\n"
                 "       header_walk_gen sparse COUNT STORED_SIZE OUT.tavix\n");
    return 1;
  }
  return 0;
}
