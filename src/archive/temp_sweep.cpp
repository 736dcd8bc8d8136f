// Temporaries of killed writers: told apart by the pid in their names and removed at the
// start of the next writer of the same archive.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/scan.h"
#include "archive/temp_names.h"
#include "common/fd.h"
#include "common/path_name.h"

namespace {

constexpr char kPrefix[] = ".tavix-tmp-";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr size_t kRandomLen = 6;  // mkstemp's XXXXXX

// FNV-1a of the archive's file name: two archives in one directory keep apart.
std::string tag_of(const std::string &target) {
  uint32_t h = 2166136261u;
  for (unsigned char c : base_of(target)) h = (h ^ c) * 16777619u;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", h);
  return text;
}

bool writer_gone(long pid) { return pid > 0 && kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

std::string temp_prefix_for(const std::string &target) {
  return std::string(kPrefix) + std::to_string(long(getpid())) + "-" + tag_of(target) + "-";
}

std::vector<LeftTemp> sweep_left_temps(const std::string &target) {
  std::vector<LeftTemp> out;
  std::string dir = dir_of(target);
  UniqueFd opened(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) return out;
  DIR *d = fdopendir(opened.get());
  if (!d) return out;
  const int dfd = opened.release();  // the directory stream holds it now
  const std::string tag = "-" + tag_of(target) + "-";
  const long self = long(getpid());
  while (dirent *e = readdir(d)) {
    const char *name = e->d_name;
    if (std::strncmp(name, kPrefix, kPrefixLen) != 0) continue;
    std::string rest = name + kPrefixLen;
    LeftTemp t;
    t.path = (dir == "/" ? "" : dir) + "/" + name;
    if (rest.size() == kRandomLen) {
      out.push_back(t);  // an older name: whose it is cannot be told
      continue;
    }
    // PID-TAG-XXXXXX, for this archive only.
    char *end = nullptr;
    long pid = std::strtol(rest.c_str(), &end, 10);
    if (end == rest.c_str() || pid <= 0 ||
        rest.compare(size_t(end - rest.c_str()), tag.size(), tag) != 0 ||
        rest.size() != size_t(end - rest.c_str()) + tag.size() + kRandomLen)
      continue;
    struct stat st;
    if (pid == self || fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;  // no writer makes anything else
    t.pid = pid;
    if (writer_gone(pid)) {
      if (unlinkat(dfd, name, 0) == 0)
        t.removed = true;
      else
        t.error = errno;
    }
    out.push_back(t);
  }
  closedir(d);
  return out;
}
