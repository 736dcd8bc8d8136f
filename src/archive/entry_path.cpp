// Path normalisation shared by tavix -c and tavix_mount.
#include "archive/entry_path.h"

namespace {

// Splits on '/', drops empty and "." components; false at a ".." when `refuse_dotdot`.
bool normalize(const std::string &path, bool refuse_dotdot, std::string *out) {
  std::string name;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    size_t len = j - i;
    if (refuse_dotdot && len == 2 && path.compare(i, 2, "..") == 0) return false;
    if (len != 0 && !(len == 1 && path[i] == '.')) {
      if (!name.empty()) name += '/';
      name.append(path, i, len);
    }
    i = j + 1;
  }
  *out = std::move(name);
  return true;
}

}  // namespace

bool normalize_entry_path(const std::string &path, std::string *out) {
  return normalize(path, true, out);
}

std::string entry_path_key(const std::string &path) {
  std::string key;
  normalize(path, false, &key);
  return key;
}
