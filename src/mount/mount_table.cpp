// Finds the innermost tavix_mount mount that holds a path, via the kernel's mount table.
#include "mount/mount_table.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/program.h"
#include "mount/mount_proc.h"
#include "mount/path.h"

namespace {

// Maps a path to the archive mounted around it. The path is canonicalised, the mount table is
// filtered by file system type, and the longest listed mount point that contains the path wins.
// The process scan under the same proc_root then names the archive behind that mount point.
constexpr char kMountType[] = "fuse.tavix_mount";

// Reads one line, '\n' included, into `line`; false when no byte at all could be read.
bool read_line(FILE *f, std::string *line) {
  line->clear();
  int c;
  while ((c = std::getc(f)) != EOF) {
    line->push_back(char(c));
    if (c == '\n') break;
  }
  return !line->empty();
}

struct TableMount {
  std::string point;  // decoded
  long owner = -1;    // user_id= of its options: who made it; -1 when not listed
};

// The user_id= option of a FUSE mount's options field, or -1.
long mount_owner(const std::string &options) {
  for (size_t at = 0; at <= options.size();) {
    size_t comma = options.find(',', at);
    if (comma == std::string::npos) comma = options.size();
    if (options.compare(at, 8, "user_id=") == 0) {
      const char *digits = options.c_str() + at + 8;
      char *end = nullptr;
      long uid = std::strtol(digits, &end, 10);
      if (end != digits && end == options.c_str() + comma && uid >= 0) return uid;
    }
    at = comma + 1;
  }
  return -1;
}

// The tavix_mount lines of the table, in table order.
std::vector<TableMount> tavix_mounts(FILE *table) {
  std::vector<TableMount> mounts;
  mounts.reserve(8);
  std::string line;
  line.reserve(128);
  while (read_line(table, &line)) {
    size_t b1 = line.find(' ');
    if (b1 == std::string::npos) continue;
    size_t b2 = line.find(' ', b1 + 1);
    if (b2 == std::string::npos) continue;
    size_t b3 = line.find(' ', b2 + 1);
    if (b3 == std::string::npos) continue;
    std::string type = unescape_mount_field(line.data() + b2 + 1, b3 - b2 - 1);
    if (type != kMountType) continue;
    size_t b4 = line.find_first_of(" \n", b3 + 1);
    if (b4 == std::string::npos) b4 = line.size();
    mounts.push_back({unescape_mount_field(line.data() + b1 + 1, b2 - b1 - 1),
                      mount_owner(line.substr(b3 + 1, b4 - b3 - 1))});
  }
  return mounts;
}

// A bare prefix test would let /mnt/a claim /mnt/ab; here path[6] is 'b', neither the end nor '/',
// so it is refused.
bool contains(const std::string &mount_point, const std::string &path) {
  size_t n = mount_point.size();
  if (path.size() < n || path.compare(0, n, mount_point) != 0) return false;
  return path.size() == n || path[n] == '/';
}

}  // namespace

int find_mount_for_path_in(const char *proc_root, const char *path, std::string *archive,
                           std::string *mount_point, std::string *inner_path) {
  std::string canonical = canonical_path(path);
  std::string table_path = std::string(proc_root) + "/mounts";
  FilePtr table(std::fopen(table_path.c_str(), "r"));
  if (!table) return -1;
  std::vector<TableMount> mounts = tavix_mounts(table.get());
  table.reset();
  if (mounts.empty()) return -1;

  const TableMount *best = nullptr;
  for (const TableMount &m : mounts) {
    if (m.point.empty() || !contains(m.point, canonical)) continue;
    if (!best || m.point.size() > best->point.size()) best = &m;
  }
  if (!best) return -1;

  std::string inner = canonical.substr(best->point.size());
  if (!inner.empty() && inner[0] == '/') inner.erase(0, 1);
  std::string found;
  // Only the server of the mount's owner (or root's) says which archive it serves.
  if (find_archive_for_mount_in(proc_root, best->point.c_str(), &found, best->owner) != 0)
    return -1;
  *archive = std::move(found);
  *mount_point = best->point;
  *inner_path = std::move(inner);
  return 0;
}

int find_mount_for_path(const char *path, std::string *archive, std::string *mount_point,
                        std::string *inner_path) {
  return find_mount_for_path_in("/proc", path, archive, mount_point, inner_path);
}

bool is_tavix_mount_point(const std::string &mount_point) {
  FilePtr table(std::fopen("/proc/mounts", "r"));
  if (!table) return false;
  for (const TableMount &m : tavix_mounts(table.get()))
    if (m.point == mount_point) return true;
  return false;
}
