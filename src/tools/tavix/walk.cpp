// tavix -c's walk: each directory read through its own descriptor, children stat'ed and opened
// relative to it; only a bounded number of those descriptors stay open at once.
#include "tools/tavix/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <system_error>

#include "common/display.h"
#include "common/program.h"
#include "recovery/archive_set.h"
#include "tools/tavix/attrs_fs.h"

namespace {

// Directory descriptors held down one branch of the tree; deeper ones are closed while their
// subtrees are walked and opened again by path (piece by piece) afterwards.
constexpr int kHeldDirs = 64;

// A directory ending in a slash gets no second one: "/" and "etc" give "/etc".
std::string join(const std::string &dir, const char *name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Walker {
  const TavixOptions &o;
  Walk *w;
  WalkStream *stream;            // null: the items go straight to w->items
  std::set<std::string> warned;  // prefixes reported as removed
  AttrGatherer attrs;

  void gather(int dirfd, const char *leaf, const std::string &fs_path, InputItem *item) {
    if (!o.attributes) return;  // nothing to keep them in: links and holes stored in full
    std::string warning;
    item->attrs = attrs.gather(dirfd, leaf, item->st, item->entry_path, &warning);
    if (!warning.empty()) {
      diag("%s: %s\n", quote_name(fs_path).c_str(), warning.c_str());
      w->attrs_unread = true;
    }
  }
  // False once the walk is to stop (its reader is gone).
  bool emit(InputItem &&item) {
    if (stream) return stream->emit(std::move(item));
    w->items.push_back(std::move(item));
    return true;
  }
  bool stopped = false;
  size_t base_len = 0;  // the operand being walked: fs_path's length
  dev_t root_dev = 0;   // --one-file-system: the device of the operand being walked

  // --one-file-system: a directory of another file system is stored, what it holds is not.
  bool other_file_system(const struct stat &st, const std::string &fs_path, int depth) {
    if (depth == 0) root_dev = st.st_dev;
    if (!o.one_file_system || depth == 0 || st.st_dev == root_dev) return false;
    diag("%s is on another file system; its contents are not archived\n",
         quote_name(fs_path).c_str());
    return true;
  }

  void add_at(int dirfd, const char *leaf, const std::string &fs_path, const std::string &name,
              int depth);
  void add_tree(int fd, const struct stat &st, const std::string &fs_path, const std::string &name,
                int depth);
  // The input is left out, and the walk goes on.
  void fail(const char *what, const std::string &path, const std::string &name, int e) {
    if (e == ESTALE)
      diag("%s %s: it is no longer what was walked (not followed)\n", what,
           quote_name(path).c_str());
    else
      diag("%s %s: %s\n", what, quote_name(path).c_str(), std::strerror(e));
    w->failed.add(path, name);
  }
  void too_long(const std::string &path, const std::string &name) {
    diag("path too long to store: %s\n", quote_name(path).c_str());
    w->failed.add(path, name);
  }
  // The two names of an archive's recovery entries: a file stored under one would be taken for
  // them, so it is left out as an input that cannot be archived.
  void reserved(const std::string &path, const std::string &name) {
    diag("cannot archive %s: the name %s is reserved for recovery data\n", quote_name(path).c_str(),
         quote_name(name).c_str());
    w->failed.add(path, name);
  }
};

// A directory just opened must be the one stat'ed before: ESTALE when it was swapped.
bool same_node(int fd, const struct stat &st) {
  struct stat now;
  if (fstat(fd, &now) != 0) return false;
  if (now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
      (now.st_mode & S_IFMT) == (st.st_mode & S_IFMT))
    return true;
  errno = ESTALE;
  return false;
}

void Walker::add_at(int dirfd, const char *leaf, const std::string &fs_path,
                    const std::string &name, int depth) {
  if (!name.empty() && excluded(o.excludes, name)) return;
  struct stat st;
  if (fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("cannot stat", fs_path, name, errno);
    return;
  }
  InputItem item;
  if (S_ISLNK(st.st_mode)) {
    item.kind = EntryKind::kSymlink;
    std::vector<char> buf(size_t(st.st_size) + 2 > PATH_MAX ? size_t(st.st_size) + 2 : PATH_MAX);
    ssize_t n = readlinkat(dirfd, leaf, buf.data(), buf.size());
    if (n < 0 || size_t(n) >= buf.size()) {
      fail("cannot read symbolic link", fs_path, name, n < 0 ? errno : ENAMETOOLONG);
      return;
    }
    item.link_target.assign(buf.data(), size_t(n));
  } else if (S_ISFIFO(st.st_mode)) {
    item.kind = EntryKind::kFifo;
  } else if (S_ISDIR(st.st_mode)) {
    item.kind = EntryKind::kDirectory;
  } else if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && o.devices && o.attributes) {
    item.kind = EntryKind::kFile;  // empty, its type bits and numbers say what it is
  } else if (!S_ISREG(st.st_mode)) {
    diag("skipping %s: not a regular file or directory\n", quote_name(fs_path).c_str());
    w->skipped_special++;
    return;
  }
  if (w->archive_exists && st.st_dev == w->archive_dev && st.st_ino == w->archive_ino) {
    diag("skipping %s: it is the archive being written\n", quote_name(fs_path).c_str());
    return;
  }
  if (name.size() > ENTRY_PATH_MAX) {
    too_long(fs_path, name);
    return;
  }
  if (is_recovery_entry(name)) {
    reserved(fs_path, name);
    return;
  }
  if (!name.empty()) {
    item.fs_path = fs_path;
    item.entry_path = name;
    item.is_dir = item.kind == EntryKind::kDirectory;
    if (item.kind == EntryKind::kFile) item.size_hint = uint64_t(st.st_size);
    if (item.kind == EntryKind::kSymlink) item.size_hint = item.link_target.size();
    item.st = st;
    gather(dirfd, leaf, fs_path, &item);
    if (!item.attrs.hard_link.empty() || item.device()) item.size_hint = 0;
    if (item.attrs.sparse) item.size_hint = sparse_data_size(item.attrs);
    item.base_len = base_len;
    if (!emit(std::move(item))) {
      stopped = true;
      return;
    }
  }
  if (!S_ISDIR(st.st_mode) || other_file_system(st, fs_path, depth)) return;
  int fd = openat(dirfd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || !same_node(fd, st)) {
    int e = errno;
    if (fd >= 0) close(fd);
    fail("cannot open directory", fs_path, name, e);
    return;
  }
  add_tree(fd, st, fs_path, name, depth);
}

// Children in byte order of their names, so that an archive depends on the tree alone. Takes
// `fd`, the directory's descriptor.
void Walker::add_tree(int fd, const struct stat &st, const std::string &fs_path,
                      const std::string &name, int depth) {
  int listing = dup(fd);
  DIR *d = listing >= 0 ? fdopendir(listing) : nullptr;
  if (!d) {
    int e = errno;
    if (listing >= 0) close(listing);
    close(fd);
    fail("cannot open directory", fs_path, name, e);
    return;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
    errno = 0;
  }
  int e = errno;
  closedir(d);
  if (e) {
    close(fd);
    fail("cannot read directory", fs_path, name, e);
    return;
  }
  std::sort(names.begin(), names.end());
  bool release = depth >= kHeldDirs;
  for (const std::string &child : names) {
    if (stopped) break;
    std::string child_name = name.empty() ? child : name + "/" + child;
    std::string child_path = join(fs_path, child.c_str());
    if (release && fd < 0) {
      // Opened again by path; it must still be the directory that was listed.
      fd = open_input(fs_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      struct stat again;
      if (fd < 0 || fstat(fd, &again) != 0 || again.st_dev != st.st_dev ||
          again.st_ino != st.st_ino) {
        int err = fd < 0 ? errno : ESTALE;
        if (fd >= 0) close(fd);
        fail("cannot open directory", fs_path, name, err);
        return;
      }
    }
    struct stat cst;
    bool subdir = release && fstatat(fd, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(cst.st_mode);
    if (subdir && release && !excluded(o.excludes, child_name) &&
        !(o.one_file_system && cst.st_dev != root_dev)) {
      // The child's own descriptor is opened first, then this one let go for its subtree.
      int cfd = openat(fd, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0 || !same_node(cfd, cst)) {
        int err = errno;
        if (cfd >= 0) close(cfd);
        fail("cannot open directory", child_path, child_name, err);
        continue;
      }
      close(fd);
      fd = -1;
      if (child_name.size() > ENTRY_PATH_MAX) {
        close(cfd);
        too_long(child_path, child_name);
        continue;
      }
      if (is_recovery_entry(child_name)) {
        close(cfd);
        reserved(child_path, child_name);
        continue;
      }
      InputItem item;
      item.fs_path = child_path;
      item.entry_path = child_name;
      item.is_dir = true;
      item.kind = EntryKind::kDirectory;
      item.st = cst;
      gather(cfd, ".", child_path, &item);
      item.base_len = base_len;
      if (!emit(std::move(item))) {
        close(cfd);
        stopped = true;
        break;
      }
      add_tree(cfd, cst, child_path, child_name, depth + 1);
      continue;
    }
    add_at(fd, child.c_str(), child_path, child_name, depth + 1);
  }
  if (fd >= 0) close(fd);
}

// The names of a -T file: one per line, or NUL-terminated with --null; empty ones skipped.
bool read_name_list(const std::string &file, bool null_separated, std::vector<std::string> *out) {
  FILE *f = file == "-" ? stdin : std::fopen(file.c_str(), "rb");
  if (!f) return false;
  char sep = null_separated ? '\0' : '\n';
  std::string cur;
  int c;
  while ((c = std::getc(f)) != EOF) {
    if (char(c) == sep) {
      if (!cur.empty()) out->push_back(cur);
      cur.clear();
    } else {
      // With newlines as separator, "a", an empty line and "b" give two names. A last name without
      // a separator is still taken, after the loop.
      cur += char(c);
    }
  }
  bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  if (!cur.empty()) out->push_back(cur);
  return ok;
}

}  // namespace

// The system refuses a path of PATH_MAX bytes or more, so a longer one is opened in pieces, each
// relative to the directory reached before. The caller's flags apply to the last piece only;
// symbolic links in the pieces before it are followed, as in an ordinary open.
int open_input(const std::string &path, int flags) {
  flags |= O_CLOEXEC;
  if (path.size() < PATH_MAX) return open(path.c_str(), flags);
  int dir = AT_FDCWD;
  size_t at = 0;
  while (path.size() - at >= PATH_MAX) {
    // The last slash that keeps the piece, with its terminating NUL, below PATH_MAX. A single
    // component too long for that leaves no slash to cut at and fails with ENAMETOOLONG.
    size_t cut = path.rfind('/', at + PATH_MAX - 2);
    if (cut == std::string::npos || cut < at) {
      if (dir != AT_FDCWD) close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string piece = cut == at ? "/" : path.substr(at, cut - at);
    int next = openat(dir, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Saved because close() may overwrite errno, which callers read after a failure.
    int e = errno;
    if (dir != AT_FDCWD) close(dir);
    if (next < 0) {
      errno = e;
      return -1;
    }
    dir = next;
    at = cut + 1;
  }
  int fd = openat(dir, path.c_str() + at, flags);
  int e = errno;
  if (dir != AT_FDCWD) close(dir);
  errno = e;
  return fd;
}

// Drops everything through the last "..", along with a leading slash, empty components and ".".
// For "/a/../b//./c" the components are a, .., b, c and last_dotdot is 2, so `removed` becomes
// "/a/../" and the result "b/c". The result is empty when nothing is left, as for "/", "." or
// "a/..".
std::string strip_entry_name(const std::string &arg, std::string *removed) {
  std::vector<std::string> comps;
  size_t last_dotdot = 0;  // components up to and including the last "..", removed
  size_t i = 0;
  while (i <= arg.size()) {
    size_t j = arg.find('/', i);
    if (j == std::string::npos) j = arg.size();
    std::string comp = arg.substr(i, j - i);
    if (!comp.empty() && comp != ".") {
      comps.push_back(comp);
      if (comp == "..") last_dotdot = comps.size();
    }
    i = j + 1;
  }
  removed->clear();
  if (!arg.empty() && arg[0] == '/') *removed = "/";
  for (size_t k = 0; k < last_dotdot; k++) *removed += comps[k] + "/";
  std::string name;
  for (size_t k = last_dotdot; k < comps.size(); k++) {
    if (!name.empty()) name += '/';
    name += comps[k];
  }
  return name;
}

// Each pattern is tried on the full name and on the tail after each slash: "src/lib/a.o", then
// "lib/a.o", then "a.o". Without FNM_PATHNAME a "*" also matches slashes.
bool excluded(const std::vector<std::string> &patterns, const std::string &name) {
  for (const std::string &p : patterns) {
    for (size_t at = 0; at != std::string::npos;) {
      if (fnmatch(p.c_str(), name.c_str() + at, 0) == 0) return true;
      size_t slash = name.find('/', at);
      at = slash == std::string::npos ? slash : slash + 1;
    }
  }
  return false;
}

namespace {

// The operands, then the names of -T. The exit status to stop with after the diagnostic.
int read_inputs(const TavixOptions &o, std::vector<std::string> *inputs) {
  *inputs = o.operands;
  if (!o.files_from.empty() && !read_name_list(o.files_from, o.null_names, inputs)) {
    diag("cannot read %s: %s\n", quote_name(o.files_from).c_str(),
         std::strerror(errno ? errno : EIO));
    return EXIT_IO;
  }
  if (inputs->empty()) {
    diag("nothing to archive\n");
    return EXIT_USAGE;
  }
  return EXIT_OK;
}

void walk_all(const TavixOptions &o, Walk *w, WalkStream *stream,
              const std::vector<std::string> &inputs) {
  AttrGatherOptions ao;
  ao.xattrs = o.xattrs;
  ao.acls = o.acls;
  ao.numeric_owner = o.numeric_owner;
  ao.atime = o.atime;
  Walker walker{o, w, stream, {}, AttrGatherer(ao)};
  for (const std::string &arg : inputs) {
    if (walker.stopped) break;
    std::string removed;
    std::string name = strip_entry_name(arg, &removed);
    if (!removed.empty() && walker.warned.insert(removed).second)
      diag("removing leading '%s' from member names\n", quote_name(removed).c_str());
    std::string fs_path = arg;
    if (!o.directory.empty() && arg[0] != '/') fs_path = join(o.directory, arg.c_str());
    walker.base_len = fs_path.size();
    walker.add_at(AT_FDCWD, fs_path.c_str(), fs_path, name, 0);
  }
}

}  // namespace

int walk_inputs(const TavixOptions &o, Walk *w) {
  std::vector<std::string> inputs;
  if (int r = read_inputs(o, &inputs)) return r;
  walk_all(o, w, nullptr, inputs);
  return EXIT_OK;
}

int WalkStream::start() {
  if (int r = read_inputs(o_, &inputs_)) return r;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error &) {
  } catch (const std::bad_alloc &) {
  }
  return EXIT_OK;  // without a thread the first fill walks everything
}

WalkStream::~WalkStream() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    walker_turn_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void WalkStream::run() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return walker_turn_; });
    if (stop_) return;
  }
  walk_all(o_, w_, this, inputs_);
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  walker_turn_ = false;
  cv_.notify_all();
}

bool WalkStream::emit(InputItem &&item) {
  w_->items.push_back(std::move(item));
  if (w_->items.size() < want_) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  walker_turn_ = false;
  cv_.notify_all();
  cv_.wait(lock, [this] { return walker_turn_; });
  return !stop_;
}

void WalkStream::fill(size_t want) {
  if (ended_ || w_->items.size() >= want) return;
  if (!thread_.joinable()) {
    walk_all(o_, w_, nullptr, inputs_);
    ended_ = true;
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  want_ = want;
  walker_turn_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return !walker_turn_; });
}

void FailedInputs::add(const std::string &fs_path, const std::string &entry_name) {
  if (names.size() < kNamed) names.push_back(fs_path);
  if (keep_entries && !entry_name.empty()) entries.push_back(entry_name);
  count++;
}

bool FailedInputs::covers(const std::string &entry_name) const {
  for (const std::string &f : entries)
    if (entry_name == f || (entry_name.size() > f.size() &&
                            entry_name.compare(0, f.size(), f) == 0 && entry_name[f.size()] == '/'))
      return true;
  return false;
}

void FailedInputs::report() const {
  if (count == 0) return;
  for (const std::string &n : names) diag("not archived: %s\n", quote_name(n).c_str());
  if (count > names.size())
    diag("not archived: %llu more (named above)\n", (unsigned long long)(count - names.size()));
  diag("%llu %s could not be read; the archive holds everything else\n", (unsigned long long)count,
       count == 1 ? "input" : "inputs");
}

namespace {

// The directory of the last file a thread opened, kept for its next one (mostly a sibling).
struct HeldDir {
  std::string key;
  int fd = -1;
  ~HeldDir() {
    if (fd >= 0) close(fd);
  }
};
thread_local HeldDir t_held;

// `base` opened as named (its last component not followed), then each component of `rel_dir`
// relative to the one above it, none through a link.
int open_dir_below(const std::string &base, const std::string &rel_dir) {
  int fd = open_input(base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  for (size_t at = 0; fd >= 0 && at < rel_dir.size();) {
    size_t end = rel_dir.find('/', at);
    if (end == std::string::npos) end = rel_dir.size();
    if (end > at) {
      int next = openat(fd, rel_dir.substr(at, end - at).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      close(fd);
      fd = next;
      errno = e;
    }
    at = end + 1;
  }
  return fd;
}

// A walked directory that is no directory now, or a file that is a link now: replaced.
int replaced_is_stale() {
  if (errno == ELOOP || errno == ENOTDIR) errno = ESTALE;
  return -1;
}

}  // namespace

int open_walked(const InputItem &item, struct stat *opened) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  if (item.base_len >= item.fs_path.size()) {
    fd = open_input(item.fs_path, kFlags);
  } else {
    std::string base = item.fs_path.substr(0, item.base_len);
    size_t from = item.fs_path.find_first_not_of('/', item.base_len);
    size_t slash = item.fs_path.rfind('/');
    std::string rel_dir, leaf;
    if (slash == std::string::npos || slash < from) {
      leaf = item.fs_path.substr(from);
    } else {
      rel_dir = item.fs_path.substr(from, slash - from);
      leaf = item.fs_path.substr(slash + 1);
    }
    std::string key = base;
    key += '\0';
    key += rel_dir;
    if (t_held.fd < 0 || t_held.key != key) {
      if (t_held.fd >= 0) close(t_held.fd);
      t_held.key.clear();
      t_held.fd = open_dir_below(base, rel_dir);
      if (t_held.fd < 0) return replaced_is_stale();
      t_held.key = std::move(key);
    }
    fd = openat(t_held.fd, leaf.c_str(), kFlags);
  }
  if (fd < 0) return replaced_is_stale();
  struct stat own;
  struct stat &st = opened ? *opened : own;
  if (fstat(fd, &st) != 0 || st.st_dev != item.st.st_dev || st.st_ino != item.st.st_ino ||
      !S_ISREG(st.st_mode)) {
    close(fd);
    errno = ESTALE;
    return -1;
  }
  // Of the flags F_SETFL changes only O_NONBLOCK was set.
  if (fcntl(fd, F_SETFL, 0) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}
