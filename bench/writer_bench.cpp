// The archive writer against the stdio path the programs used before it (write_entry_header,
// fwrite, copy_bytes over FILE*), on the same work: many small entries written and committed,
// and a 64 MiB archive's entries copied verbatim (copy_file_range, its pread/pwrite twin, stdio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"
#include "archive/writer.h"

namespace {

// A scratch directory beside the build, on the file system the archives live on in practice.
const std::string &scratch() {
  // The static initializer runs once, on the first call, so all benchmarks share one directory.
  // mkdtemp replaces the X characters inside the array, which must therefore be writable, and the
  // name is copied out before the array goes away. The relative template places the directory in
  // the current one.
  static const std::string dir = [] {
    char tmpl[] = "writer_bench.XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (!d) std::abort();
    return std::string(d);
  }();
  return dir;
}

// A fixed seed yields the same bytes on each call, so the variants being compared write identical
// data.
std::vector<uint8_t> random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = uint8_t(rng());
  return v;
}

// The three sizes are equal because the benchmarks store their bytes as they are, with neither
// compression nor parity.
EntryInfo info_for(const std::string &path, size_t n) {
  EntryInfo info;
  info.path = path;
  info.original_size = info.stored_size = info.blob_size = n;
  info.mode = 0644;
  return info;
}

// Shared by both small-entry benchmarks so that their work and their throughput figures match:
// 2000 entries of 4096 bytes are 8192000 bytes an iteration.
constexpr int kSmallEntries = 2000;
constexpr size_t kSmallSize = 4096;

void BM_SmallEntries_Writer(benchmark::State &state) {
  std::vector<uint8_t> data = random_bytes(kSmallSize, 1);
  std::string target = scratch() + "/small_writer.tavix";
  for (auto _ : state) {
    ArchiveWriter w;
    if (!w.open(target).ok()) state.SkipWithError("open");
    for (int i = 0; i < kSmallEntries; i++)
      w.append(info_for("dir/file" + std::to_string(i), data.size()), data.data(), data.size());
    if (!w.commit(0644).ok()) state.SkipWithError("commit");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSmallEntries * int64_t(kSmallSize));
}

// Spells out by hand the steps from temporary file to final name: write, flush, sync, set the
// mode, close, scan, rename. All of them lie inside the timed loop.
void BM_SmallEntries_Stdio(benchmark::State &state) {
  std::vector<uint8_t> data = random_bytes(kSmallSize, 1);
  std::string target = scratch() + "/small_stdio.tavix";
  for (auto _ : state) {
    std::string tmp;
    FilePtr f = open_temp_near(target.c_str(), &tmp);
    write_archive_header(f.get(), 0, ARCHIVE_VERSION);
    for (int i = 0; i < kSmallEntries; i++) {
      EntryInfo info = info_for("dir/file" + std::to_string(i), data.size());
      write_entry_header(f.get(), &info);
      std::fwrite(data.data(), 1, data.size(), f.get());
    }
    static const uint8_t marker[2] = {0, 0};
    std::fwrite(marker, 1, 2, f.get());
    // The flush has to come before fsync, which only reaches data the kernel already has; bytes
    // still in the stdio buffer would be left out.
    std::fflush(f.get());
    fsync(fileno(f.get()));
    fchmod(fileno(f.get()), 0644);
    // release() gives up ownership first, so FilePtr does not close the stream a second time.
    // Closing here also means the scan below reads a finished file by its name.
    std::fclose(f.release());
    EntryIndex index;
    int version = 0;
    uint32_t param = 0;
    int64_t end = 0, marker_at = 0;
    // Reads the temporary file back and checks the entry count before the rename gives it the
    // target name.
    if (scan_archive(tmp.c_str(), &version, &param, &end, &index, &marker_at) != 0 ||
        index.count() != uint64_t(kSmallEntries))
      state.SkipWithError("scan");
    // Replaces the target left by the previous iteration in one step.
    std::rename(tmp.c_str(), target.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kSmallEntries * int64_t(kSmallSize));
}

// The source of the copies: 64 entries of 1 MiB.
const std::string &source_archive() {
  // Built on the first call and then reused by the copy benchmarks. They call it before their
  // timed loops, so building the source is not part of the measurement.
  static const std::string path = [] {
    std::string p = scratch() + "/source.tavix";
    ArchiveWriter w;
    w.open(p);
    std::vector<uint8_t> data = random_bytes(size_t(1) << 20, 2);
    for (int i = 0; i < 64; i++)
      w.append(info_for("big" + std::to_string(i), data.size()), data.data(), data.size());
    w.commit(0644);
    return p;
  }();
  return path;
}

// Both writer variants run this same loop and differ only in the copy mode and the target name.
// The index and the source descriptor are prepared once, outside the timing.
void copy_with_writer(benchmark::State &state, bool plain) {
  EntryIndex index;
  scan_archive_file(source_archive().c_str(), &index);
  int fd = ::open(source_archive().c_str(), O_RDONLY | O_CLOEXEC);
  std::string target = scratch() + (plain ? "/copy_plain.tavix" : "/copy_fast.tavix");
  for (auto _ : state) {
    ArchiveWriter w;
    w.set_plain_copy(plain);
    w.open(target);
    // The span counts from the header offset and takes in the header with its stored bytes, so an
    // entry moves as one range and is never decoded.
    for (const EntryIndexItem &item : index.items) w.copy_entry(fd, item.header_offset, item.span);
    if (!w.commit(0644).ok()) state.SkipWithError("commit");
  }
  close(fd);
  // Counts the content only, 64 times 1 MiB or 67108864 bytes an iteration; the entry headers are
  // left out.
  state.SetBytesProcessed(int64_t(state.iterations()) * 64 * (int64_t(1) << 20));
}

void BM_CopyEntries_CopyFileRange(benchmark::State &state) { copy_with_writer(state, false); }
void BM_CopyEntries_PreadPwrite(benchmark::State &state) { copy_with_writer(state, true); }

void BM_CopyEntries_Stdio(benchmark::State &state) {
  EntryIndex index;
  scan_archive_file(source_archive().c_str(), &index);
  FilePtr src(std::fopen(source_archive().c_str(), "rb"));
  std::string target = scratch() + "/copy_stdio.tavix";
  for (auto _ : state) {
    std::string tmp;
    FilePtr f = open_temp_near(target.c_str(), &tmp);
    write_archive_header(f.get(), 0, ARCHIVE_VERSION);
    for (const EntryIndexItem &item : index.items) {
      // The source stream stays open across iterations, so it is positioned for each entry;
      // otherwise a second iteration would start where the first one stopped.
      fseeko(src.get(), off_t(item.header_offset), SEEK_SET);
      copy_bytes(src.get(), f.get(), item.span);
    }
    static const uint8_t marker[2] = {0, 0};
    std::fwrite(marker, 1, 2, f.get());
    std::fflush(f.get());
    fsync(fileno(f.get()));
    std::fclose(f.release());
    EntryIndex got;
    int version = 0;
    uint32_t param = 0;
    int64_t end = 0, marker_at = 0;
    if (scan_archive(tmp.c_str(), &version, &param, &end, &got, &marker_at) != 0)
      state.SkipWithError("scan");
    std::rename(tmp.c_str(), target.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 64 * (int64_t(1) << 20));
}

// Wall-clock time is used because waiting for the disk, as in fsync, hardly shows in CPU time.
BENCHMARK(BM_SmallEntries_Writer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallEntries_Stdio)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyEntries_CopyFileRange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyEntries_PreadPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyEntries_Stdio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
