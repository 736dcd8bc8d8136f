// libFuzzer target: tavix --repair on a damaged archive. The input either is the archive itself
// (first byte 0) or edits a small archive with error correction made once by tavix -c: byte
// flips, then optionally a hole cut out or the end cut off. The repair must not crash, and the
// file it leaves is either the input unchanged or an archive that passes the strict scan, with
// no temporary file left beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/scan.h"
#include "tools/tavix/tavix.h"

namespace {

std::string g_dir, g_archive;
std::vector<uint8_t> g_base;

std::vector<uint8_t> slurp(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

bool put(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// The names in the working directory but the sources and the archive: a leftover temp file.
bool stray_files() {
  DIR *d = opendir(g_dir.c_str());
  if (!d) return true;
  bool stray = false;
  while (dirent *e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != ".." && n != "a.tavix" && n != "src") stray = true;
  }
  closedir(d);
  return stray;
}

// Runs `f` with standard output and error sent to /dev/null (the repair reports every damaged
// place; a sanitizer report is lost too, but the saved crash input reproduces it).
template <class F>
int quietly(F f) {
  std::fflush(stdout);
  std::fflush(stderr);
  int out = dup(1), err = dup(2), null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  dup2(null, 2);
  int r = f();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  close(null);
  return r;
}

void remove_dir() {
  for (const char *n : {"/a.tavix", "/src/text", "/src/bin", "/src/one", "/src", ""}) {
    std::string p = g_dir + n;
    if (unlink(p.c_str()) != 0) rmdir(p.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char tmpl[] = "/dev/shm/tavix-repair-fuzz-XXXXXX";
  char tmpl_tmp[] = "/tmp/tavix-repair-fuzz-XXXXXX";
  const char *dir = mkdtemp(tmpl);
  if (!dir) dir = mkdtemp(tmpl_tmp);
  // The archive is made in the directory (entry paths relative to it), then the fuzzer's own
  // working directory is restored for its corpus paths.
  int cwd = open(".", O_RDONLY | O_DIRECTORY);
  if (!dir || cwd < 0 || chdir(dir) != 0) std::abort();
  g_dir = dir;
  std::atexit(remove_dir);
  g_archive = g_dir + "/a.tavix";
  if (mkdir("src", 0755) != 0) std::abort();
  std::string text;
  for (int i = 0; i < 600; i++) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  const std::string bin(300, '\x5a');
  if (!put("src/text", reinterpret_cast<const uint8_t *>(text.data()), text.size()) ||
      !put("src/bin", reinterpret_cast<const uint8_t *>(bin.data()), bin.size()) ||
      !put("src/one", reinterpret_cast<const uint8_t *>("x"), 1))
    std::abort();
  TavixOptions c;
  c.mode = 'c';
  c.ecc_level = 2;  // t = 2: a few flips reach deep repair
  c.archive = "a.tavix";
  c.operands = {"src"};
  if (quietly([&] { return create_archive(c); }) != 0) std::abort();
  g_base = slurp("a.tavix");
  if (g_base.empty() || fchdir(cwd) != 0) std::abort();
  close(cwd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in;
  if (size > 0 && data[0] == 0) {
    in.assign(data + 1, data + size);
  } else {
    in = g_base;
    size_t i = size ? 1 : 0;
    for (; i + 3 <= size; i += 3) {
      size_t at = (size_t(data[i]) | size_t(data[i + 1]) << 8) % in.size();
      if (data[i + 2] == 0) break;  // a zero flip ends the flips; what follows cuts
      in[at] ^= data[i + 2];
    }
    if (i + 3 < size) {  // cut [from, from + len) out, or the end off when len is 0
      size_t from = (size_t(data[i + 1]) | size_t(data[i + 2]) << 8) % in.size();
      size_t len = data[i + 3];
      if (len == 0)
        in.resize(from);
      else
        in.erase(in.begin() + long(from), in.begin() + long(std::min(in.size(), from + len)));
    }
  }
  if (!put(g_archive, in.data(), in.size())) std::abort();
  TavixOptions o;
  o.mode = 'r';
  o.jobs = 2;
  o.deep_repair = 0;  // each search's first attempts only: bounded time
  o.drop_damaged = size % 2 == 1;
  o.archive = g_archive;
  int status = quietly([&] { return repair_archive(o); });
  if (status != EXIT_OK && status != EXIT_IO && status != EXIT_DAMAGED) std::abort();
  std::vector<uint8_t> out = slurp(g_archive);
  if (out != in) {
    // Replaced: only by a whole archive that checks.
    EntryIndex index;
    if (!scan_archive_file(g_archive.c_str(), &index).ok()) std::abort();
  }
  if (stray_files()) std::abort();
  return 0;
}
