// Inputs of bench/reader_bench.sh: an archive whose one entry's blob is a given lzip stream
// (e.g. plzip's, several members), and scattered single-bit damage in an archive's entries.
//
//   reader_bench_gen stream OUT.tavix STREAM.lz CONTENT [T]
//   reader_bench_gen damage ARCHIVE SEED
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/header.h"
#include "common/program.h"
#include "ecc/code_table.h"
#include "ecc/encoder.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"

namespace {

void fail(const char *what) {
  std::fprintf(stderr, "reader_bench_gen: %s\n", what);
  std::exit(1);
}

// Leaves the position back at byte 0, so a caller can measure a file and then read it from its
// start.
uint64_t file_size(FILE *f) {
  if (fseeko(f, 0, SEEK_END) != 0) fail("cannot seek");
  uint64_t n = uint64_t(ftello(f));
  fseeko(f, 0, SEEK_SET);
  return n;
}

// Same choice as the packer: one codeword when the blob fits, else m = 22 chunks.
const BchCode *choose(uint64_t blob, unsigned t) {
  const BchCode *c = bch_code_for_size(blob, t);
  // The fallback keeps the column for the same t, so a blob too large for one codeword is split
  // over several without changing the strength asked for.
  return c ? c : bch_code_by_id(BchCodeGrid[15][bch_t_column(t)]);
}

// The entry header precedes the blob and holds its sizes, digest and CRC, so both inputs are read
// through before anything is written. A t of 0 stores the stream without error correction.
void make_stream_archive(const char *out_path, const char *lz_path, const char *content_path,
                         unsigned t) {
  FilePtr lz(std::fopen(lz_path, "rb")), content(std::fopen(content_path, "rb"));
  FilePtr out(std::fopen(out_path, "wb"));
  if (!lz || !content || !out) fail("cannot open the files");
  EntryInfo e;
  e.path = "big";
  e.level = 6;
  e.mode = 0644;
  e.mtime = 1700000000;
  e.blob_size = file_size(lz.get());
  e.original_size = file_size(content.get());
  std::vector<uint8_t> buf(1 << 20);
  // The digest covers the decoded content while the CRC below covers the lzip stream. CONTENT
  // therefore has to be what the stream decodes to; the two are not compared here.
  Sha256Ctx sha;
  sha256_init(&sha);
  size_t got;
  while ((got = std::fread(buf.data(), 1, buf.size(), content.get())) > 0)
    sha256_update(&sha, buf.data(), got);
  sha256_final(&sha, e.digest);
  uint16_t crc = CRC16_INIT;
  while ((got = std::fread(buf.data(), 1, buf.size(), lz.get())) > 0)
    crc = crc16_update(crc, buf.data(), got);
  e.blob_crc16 = crc;
  // The CRC loop left the stream at its end; without this rewind the copy loop below would read
  // nothing and the entry would have no blob.
  fseeko(lz.get(), 0, SEEK_SET);
  const BchCode *code = t ? choose(e.blob_size, t) : nullptr;
  e.stored_size = code ? bch_stored_size(e.blob_size, code) : e.blob_size;
  if (code) {
    e.flags = ENTRY_FLAG_ECC;
    // The id is split into low and high bytes: 300, for instance, would become 44 and 1.
    e.code_id_lo = uint8_t(code->id);
    e.code_id_hi = uint8_t(code->id >> 8);
  }
  if (write_archive_header(out.get(), 0, ARCHIVE_VERSION) != ARCHIVE_HEADER_SIZE ||
      write_entry_header(out.get(), &e) != 0)
    fail("write error");
  // Whole chunks at a time, so that the parity is the packer's.
  uint64_t k = code ? bch_data_bytes(code) : buf.size();
  // The largest multiple of k within 8 MiB, but at least one k. With k = 1000 that is 8388 chunks,
  // or 8388000 bytes; a k above 8 MiB gives a piece of exactly one chunk. Only the last read can
  // then end inside a chunk.
  uint64_t piece = code ? k * std::max<uint64_t>(1, (8u << 20) / k) : buf.size();
  buf.resize(size_t(piece));
  // Sized once for a full piece, the largest input the loop passes to the encoder; it stays empty
  // when there is no code.
  std::vector<uint8_t> enc(size_t(code ? bch_stored_size(piece, code) : 0));
  while ((got = std::fread(buf.data(), 1, buf.size(), lz.get())) > 0) {
    const uint8_t *p = buf.data();
    size_t n = got;
    if (code) {
      n = size_t(bch_encode_blob(buf.data(), got, code, enc.data()));
      p = enc.data();
    }
    if (std::fwrite(p, 1, n, out.get()) != n) fail("write error");
  }
  // Two zero bytes close the archive. The explicit flush brings out errors of buffered writes
  // while they can still be reported.
  static const uint8_t marker[2] = {0, 0};
  if (std::fwrite(marker, 1, 2, out.get()) != 2 || std::fflush(out.get()) != 0) fail("write error");
}

// One flipped bit at a random place in the stored bytes of every entry with error correction.
void damage(const char *path, unsigned seed) {
  // Two handles on one file: the stdio stream walks the headers, while the descriptor patches
  // bytes with pread and pwrite, which leave the stream's position alone.
  FilePtr f(std::fopen(path, "rb"));
  int fd = open(path, O_RDWR);
  if (!f || fd < 0) fail("cannot open the archive");
  uint32_t param = 0;
  if (read_archive_header(f.get(), &param) != 0) fail("not an archive");
  std::mt19937_64 rng(seed);
  EntryInfo e;
  int flipped = 0;
  while (read_entry_header(f.get(), &e) == 0) {
    off_t at = ftello(f.get());
    // The size test also protects the modulo below, which is undefined for a zero size.
    if ((e.flags & ENTRY_FLAG_ECC) && e.stored_size) {
      off_t p = at + off_t(rng() % e.stored_size);
      uint8_t b;
      if (pread(fd, &b, 1, p) != 1) fail("read error");
      // XOR with a single set bit always changes the byte: a draw of 5 gives the mask 0x20. The
      // draws depend only on the seed and the stored sizes, so a second run with the same seed
      // flips the same bits back.
      b ^= uint8_t(1u << (rng() % 8));
      if (pwrite(fd, &b, 1, p) != 1) fail("write error");
      flipped++;
    }
    // Seeks from the saved offset to the next header, whether or not this entry was changed.
    if (fseeko(f.get(), at + off_t(e.stored_size), SEEK_SET) != 0) fail("cannot seek");
  }
  close(fd);
  std::printf("%d bits flipped\n", flipped);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 5 && std::strcmp(argv[1], "stream") == 0) {
    make_stream_archive(argv[2], argv[3], argv[4], argc > 5 ? unsigned(std::atoi(argv[5])) : 0);
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "damage") == 0) {
    damage(argv[2], unsigned(std::atoi(argv[3])));
    return 0;
  }
  std::fprintf(stderr,
               "usage: reader_bench_gen stream OUT.tavix STREAM.lz CONTENT [T]\n"
               "       reader_bench_gen damage ARCHIVE SEED\n");
  return 1;
}
