// Discovery of running tavix_mount processes from their command lines under /proc.
#include "mount/mount_proc.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/path_name.h"
#include "common/program.h"
#include "mount/path.h"

namespace {

constexpr size_t kCmdlineBuffer = 65536;
constexpr char kProgramName[] = "tavix_mount";

struct DirCloser {
  void operator()(DIR *d) const {
    if (d) closedir(d);
  }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

bool is_pid_name(const char *name) {
  if (!name[0]) return false;
  for (const char *p = name; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return true;
}

// The NUL-separated arguments of `data` (n bytes, NUL-terminated at data[n]); an empty
// argument ends the list.
std::vector<const char *> split_arguments(const char *data, size_t n) {
  std::vector<const char *> args;
  args.reserve(16);
  size_t off = 0;
  while (off < n && data[off]) {
    args.push_back(data + off);
    off += std::strlen(data + off) + 1;
  }
  return args;
}

std::string own_cwd() {
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return std::string();
  return buf;
}

// Which argument of a mount process is compared with the target, and which one is the answer.
enum class Role { kByMountPoint, kByArchive };

// True when the process is root's or `owner`'s (its /proc directory belongs to its user).
bool owned_by(const char *proc_root, const char *pid, long owner) {
  struct stat st;
  std::string dir = std::string(proc_root) + "/" + pid;
  if (stat(dir.c_str(), &st) != 0) return false;
  return st.st_uid == 0 || long(st.st_uid) == (owner >= 0 ? owner : long(getuid()));
}

// Scans the processes under proc_root for the first tavix_mount whose compared argument
// resolves to `target` (already canonical); its other argument, resolved against the
// directory through which the match was made, goes to *answer. With an `owner` (not -2),
// only the processes owned_by it count. 1 found, 0 not found, -1 when proc_root cannot be
// listed.
int scan_processes(const char *proc_root, const char *wanted, Role role, std::string *answer,
                   long owner = -2) {
  DirPtr dir(opendir(proc_root));
  std::string target = canonical_path(wanted);
  if (!dir) return -1;
  std::string cwd = own_cwd();
  while (struct dirent *e = readdir(dir.get())) {
    if (!is_pid_name(e->d_name)) continue;
    MountProcessInfo info;
    if (read_mount_command_line_in(proc_root, e->d_name, &info) != 0) continue;
    if (owner != -2 && !owned_by(proc_root, e->d_name, owner)) continue;
    const std::string &compared =
        role == Role::kByMountPoint ? info.mount_point_arg : info.archive_arg;
    const std::string &other =
        role == Role::kByMountPoint ? info.archive_arg : info.mount_point_arg;
    const std::string *base = nullptr;
    if (canonical_path(join_path(compared.c_str(), info.cwd.c_str()).c_str()) == target)
      base = &info.cwd;
    else if (canonical_path(join_path(compared.c_str(), cwd.c_str()).c_str()) == target)
      base = &cwd;
    if (!base) continue;
    *answer = canonical_path(join_path(other.c_str(), base->c_str()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace

bool mount_option_takes_value(const char *arg) {
  for (const char *o :
       {"-o", "-e", "-j", "-cache", "--cache", "--jobs", "--ecc", "--level", "--poly", "--memory"})
    if (!std::strcmp(arg, o)) return true;
  return false;
}

int read_mount_command_line_in(const char *proc_root, const char *pid, MountProcessInfo *info) {
  std::string base = std::string(proc_root) + "/" + pid;
  std::vector<char> data(kCmdlineBuffer);
  size_t n;
  {
    FilePtr f(std::fopen((base + "/cmdline").c_str(), "rb"));
    if (!f) return -1;
    n = std::fread(data.data(), 1, kCmdlineBuffer - 1, f.get());
  }
  if (n == 0) return -1;
  data[n] = '\0';

  std::vector<const char *> args = split_arguments(data.data(), n);
  if (args.empty()) return -1;
  if (base_of(args[0]) != kProgramName || args.size() < 2) return -1;

  const char *positional[2] = {nullptr, nullptr};
  int found = 0;
  bool options_end = false;
  for (size_t i = 1; i < args.size() && found < 2; ++i) {
    const char *a = args[i];
    if (options_end) {
      positional[found++] = a;
    } else if (!std::strcmp(a, "--")) {
      options_end = true;
    } else if (mount_option_takes_value(a)) {
      ++i;  // its value, if there is one
    } else if (a[0] == '-' || !std::strncmp(a, "poly=", 5)) {
      // an option without a value, or the explicit code
    } else {
      positional[found++] = a;
    }
  }
  if (found < 2) return -1;

  char link[PATH_MAX];
  ssize_t len = readlink((base + "/cwd").c_str(), link, sizeof link - 1);
  if (len < 0) len = 0;
  link[len] = '\0';

  info->archive_arg = positional[0];
  info->mount_point_arg = positional[1];
  info->cwd = link;
  return 0;
}

int find_archive_for_mount_in(const char *proc_root, const char *mount_point, std::string *archive,
                              long owner) {
  return scan_processes(proc_root, mount_point, Role::kByMountPoint, archive, owner) == 1 ? 0 : -1;
}

int find_mount_for_archive_in(const char *proc_root, const char *archive,
                              std::string *mount_point) {
  return scan_processes(proc_root, archive, Role::kByArchive, mount_point);
}

int read_mount_command_line(const char *pid, MountProcessInfo *info) {
  return read_mount_command_line_in("/proc", pid, info);
}

int find_archive_for_mount(const char *mount_point, std::string *archive, long owner) {
  return find_archive_for_mount_in("/proc", mount_point, archive, owner);
}

int find_mount_for_archive(const char *archive, std::string *mount_point) {
  return find_mount_for_archive_in("/proc", archive, mount_point);
}
