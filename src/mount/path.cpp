// Path helpers of mount resolution: canonical form, joining, mount-table field decoding.
#include "mount/path.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// realpath into a PATH_MAX buffer; false when the platform cannot resolve the path.
bool resolve(const std::string &path, std::string *out) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) return false;
  out->assign(buf);
  return true;
}

}  // namespace

// A backslash is left alone: on this system it is an ordinary byte of a file name, and the
// mount table decodes \134 to it, so a mount point whose name holds one must still match.
//
// The fallback cuts at the last '/' and resolves the part before it, again and again; it runs
// as a loop over the cut-off tails so that a long path of missing components cannot exhaust
// the stack.
std::string canonical_path(const char *path) {
  std::string head(path);
  std::vector<std::string> tails;  // innermost cut first
  std::string result;
  for (;;) {
    if (resolve(head, &result)) break;
    size_t slash = head.rfind('/');
    if (slash == std::string::npos || slash == 0) {
      result = head;
      break;
    }
    tails.push_back(head.substr(slash + 1));
    head.resize(slash);
  }
  for (size_t i = tails.size(); i-- > 0;) {
    if (result.empty() || result.back() != '/') result += '/';
    result += tails[i];
  }
  return result;
}

std::string join_path(const char *rel, const char *base) {
  if (rel[0] == '/' || !base || !base[0]) return rel;
  std::string out(base);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::string unescape_mount_field(const char *field, size_t length) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    if (field[i] == '\\' && i + 4 <= length && octal(field[i + 1]) && octal(field[i + 2]) &&
        octal(field[i + 3])) {
      int v = 64 * (field[i + 1] - '0') + 8 * (field[i + 2] - '0') + (field[i + 3] - '0');
      out += char(v & 0xFF);
      i += 4;
    } else {
      out += field[i];
      i += 1;
    }
  }
  // The result is a NUL-terminated string: a decoded NUL ends it.
  size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}
