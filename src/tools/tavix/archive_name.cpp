// Archive names resolved: links followed by hand (so that a dangling one names where the new
// archive goes), streams opened without truncation or creation.
#include "tools/tavix/archive_name.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/display.h"
#include "common/path_name.h"
#include "common/program.h"
#include "tools/tavix/tavix.h"

namespace {

// As the kernel allows when it resolves a path itself.
constexpr int kMaxLinks = 40;

// /dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N: a descriptor this process holds, which
// takes the archive as it is (a pipe's link target names no file). -1 for other names.
int descriptor_name(const std::string &name) {
  if (name == "/dev/stdout") return STDOUT_FILENO;
  if (name == "/dev/stderr") return STDERR_FILENO;
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    size_t n = std::strlen(prefix);
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 6) continue;
    int fd = 0;
    for (size_t i = n; i < name.size(); i++) {
      if (name[i] < '0' || name[i] > '9') return -1;
      fd = fd * 10 + (name[i] - '0');
    }
    return fd;
  }
  return -1;
}

}  // namespace

ArchiveTarget::~ArchiveTarget() {
  if (own_fd && fd >= 0) close(fd);
}

bool is_stream_name(const std::string &name) {
  if (name == "-") return true;
  struct stat st;
  return stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

int resolve_archive_target(const std::string &name, ArchiveTarget *out) {
  out->shown = name;
  if (name == "-") {
    out->stream = true;
    out->fd = STDOUT_FILENO;
    out->shown = "standard output";
    return EXIT_OK;
  }
  if (int fd = descriptor_name(name); fd >= 0) {
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0) {
      diag("cannot write %s: %s\n", quote_name(name).c_str(), std::strerror(errno));
      return EXIT_IO;
    }
    out->stream = true;
    out->fd = own;
    out->own_fd = true;
    return EXIT_OK;
  }
  std::string path = name;
  for (int links = 0;; links++) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) break;  // reported below by the writer, as before
      out->path = path;            // a new archive, maybe at a dangling link's target
      return EXIT_OK;
    }
    if (S_ISLNK(st.st_mode)) {
      if (links == kMaxLinks) {
        diag("cannot write %s: %s\n", quote_name(name).c_str(), std::strerror(ELOOP));
        return EXIT_IO;
      }
      std::vector<char> buf(size_t(st.st_size) + 2 > 4096 ? size_t(st.st_size) + 2 : 4096);
      ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0 || size_t(n) >= buf.size()) {
        diag("cannot read symbolic link %s: %s\n", quote_name(path).c_str(),
             std::strerror(n < 0 ? errno : ENAMETOOLONG));
        return EXIT_IO;
      }
      std::string target(buf.data(), size_t(n));
      path = target[0] == '/' ? target : dir_of(path) + "/" + target;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      diag("%s is a directory\n", quote_name(name).c_str());
      return EXIT_IO;
    }
    if (!S_ISREG(st.st_mode)) {
      // A pipe, terminal or device takes the archive in order; it is not ours to replace.
      int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) {
        diag("cannot open %s: %s\n", quote_name(name).c_str(), std::strerror(errno));
        return EXIT_IO;
      }
      out->stream = true;
      out->fd = fd;
      out->own_fd = true;
      return EXIT_OK;
    }
    break;
  }
  out->path = path;
  return EXIT_OK;
}

int regular_target(const std::string &name, std::string *path) {
  if (name == "-") {
    diag("%s is not a regular file\n", quote_name(name).c_str());
    return EXIT_IO;
  }
  ArchiveTarget t;
  if (int r = resolve_archive_target(name, &t)) return r;
  if (t.stream) {
    diag("%s is not a regular file\n", quote_name(name).c_str());
    return EXIT_IO;
  }
  *path = t.path;
  return EXIT_OK;
}
