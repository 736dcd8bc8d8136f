// Finds the innermost tavix_mount mount that holds a path, via the kernel's mount table.
#include "mount/mount_table.h"

#include <cstdio>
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

// The decoded mount points of every tavix_mount line, in table order.
std::vector<std::string> tavix_mount_points(FILE *table) {
  std::vector<std::string> points;
  points.reserve(8);
  std::string line;
  line.reserve(128);
  while (read_line(table, &line)) {
    // Split on raw spaces first and decode afterwards: the kernel writes a space inside a name as
    // \040, so decoding first would shift the fields.
    size_t b1 = line.find(' ');
    if (b1 == std::string::npos) continue;
    size_t b2 = line.find(' ', b1 + 1);
    if (b2 == std::string::npos) continue;
    size_t b3 = line.find(' ', b2 + 1);
    if (b3 == std::string::npos) continue;
    std::string type = unescape_mount_field(line.data() + b2 + 1, b3 - b2 - 1);
    if (type != kMountType) continue;
    points.push_back(unescape_mount_field(line.data() + b1 + 1, b2 - b1 - 1));
  }
  return points;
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
  std::vector<std::string> points = tavix_mount_points(table.get());
  table.reset();
  if (points.empty()) return -1;

  const std::string *best = nullptr;
  for (const std::string &p : points) {
    if (p.empty() || !contains(p, canonical)) continue;
    // Two candidates of equal length are the same string, both being prefixes of the path, so a
    // tie needs no rule.
    if (!best || p.size() > best->size()) best = &p;
  }
  if (!best) return -1;

  // Under /mnt/a, /mnt/a/x/y leaves /x/y and then x/y; the mount point itself gives an empty inner
  // path.
  std::string inner = canonical.substr(best->size());
  if (!inner.empty() && inner[0] == '/') inner.erase(0, 1);
  std::string found;
  // The last step that can fail; the outputs are assigned after it, so -1 leaves them untouched.
  if (find_archive_for_mount_in(proc_root, best->c_str(), &found) != 0) return -1;
  *archive = std::move(found);
  *mount_point = *best;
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
  for (const std::string &point : tavix_mount_points(table.get()))
    if (point == mount_point) return true;
  return false;
}
