// Safe extraction under one directory descriptor: openat/mkdirat/renameat, never following a
// symbolic link that is already in the target.
#include "tools/tavix/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/entry_kind.h"
#include "common/display.h"
#include "common/program.h"
#include "common/temp_files.h"
#include "tools/tavix/cleanup.h"

namespace {

std::vector<std::string> components(const std::string &path, bool *unsafe) {
  std::vector<std::string> out;
  size_t i = 0;
  *unsafe = !path.empty() && path[0] == '/';
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") *unsafe = true;
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

bool write_all(int fd, const uint8_t *p, uint64_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n > (uint64_t(1) << 30) ? (size_t(1) << 30) : size_t(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= uint64_t(w);
  }
  return true;
}

// The modification time of an entry: its record's, to the nanosecond, when that agrees with
// the header's seconds (the file did not change between the two being taken).
struct timespec entry_mtime(int64_t mtime, const EntryAttributes *a) {
  struct timespec t;
  t.tv_sec = time_t(mtime);
  t.tv_nsec = 0;
  if (a && a->has_mtime && a->mtime.sec == mtime) t.tv_nsec = long(a->mtime.nsec);
  return t;
}

// Setuid and setgid (and sticky on a file) are restored only on request (-p): root extracting
// an untrusted archive would get set-id files.
int set_mode_and_time(int fd, uint32_t mode, int64_t mtime, uint32_t kept = 0777,
                      const EntryAttributes *a = nullptr) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = entry_mtime(mtime, a);
  int r = fchmod(fd, mode_t(mode & kept));
  if (futimens(fd, times) != 0) r = -1;
  return r;
}

// Moves a finished temporary file to its name, or removes it when it failed before (`ok` false,
// `e` its errno) or the rename fails, with one report; 0 or -1.
int move_into_place(int from_dir, const char *temp, int to_dir, const std::string &leaf, bool ok,
                    int e, const std::string &path) {
  if (ok && renameat(from_dir, temp, to_dir, leaf.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlinkat(from_dir, temp, 0);
    diag("cannot write %s: %s\n", quote_name(path).c_str(), std::strerror(e ? e : EIO));
  }
  return ok ? 0 : -1;
}

}  // namespace

Extractor::~Extractor() {
  if (root_ >= 0) close(root_);
}

int Extractor::open(const std::string &dir) {
  root_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_ < 0) {
    diag("cannot open directory %s: %s\n", dir.c_str(), std::strerror(errno));
    return -1;
  }
  root_name_ = dir;
  return 0;
}

int Extractor::open_parent(const std::string &path, bool create, std::string *leaf,
                           bool missing_ok) {
  bool unsafe = false;
  std::vector<std::string> parts = components(path, &unsafe);
  if (unsafe || parts.empty()) {
    diag("%s: unsafe path, not extracted\n", quote_name(path).c_str());
    return -1;
  }
  int fd = dup(root_);
  if (fd < 0) {
    diag("%s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return -1;
  }
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (mkdirat(fd, parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
        int e = errno;
        close(fd);
        diag("cannot create directory for %s: %s\n", quote_name(path).c_str(), std::strerror(e));
        return -1;
      }
      next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int e = errno;
      close(fd);
      if (e == ENOENT && missing_ok) {
        errno = e;
        return -1;
      }
      if (e == ELOOP || e == ENOTDIR)
        diag("%s: not extracted: %s is a symbolic link or not a directory\n",
             quote_name(path).c_str(), quote_name(parts[i]).c_str());
      else
        diag("%s: not extracted: %s\n", quote_name(path).c_str(), std::strerror(e));
      return -1;
    }
    close(fd);
    fd = next;
  }
  *leaf = parts.back();
  return fd;
}

int Extractor::restore(int fd, int dirfd, const char *leaf, const std::string &path,
                       const EntryAttributes *attrs, const std::pair<uid_t, gid_t> *owned) {
  if (!attrs) return 0;
  std::vector<std::string> warnings;
  if (restorer_.restore(fd, dirfd, leaf, *attrs, &warnings, owned)) return 0;
  for (const std::string &w : warnings) diag("%s: %s\n", quote_name(path).c_str(), w.c_str());
  return -1;
}

int Extractor::directory(const EntryInfo &info, const EntryAttributes *attrs) {
  if (to_stdout_) return 0;
  bool unsafe = false;
  if (components(info.path, &unsafe).empty() && !unsafe) return 0;  // the target itself
  std::string leaf;
  int parent = open_parent(info.path, true, &leaf);
  if (parent < 0) return -1;
  int r = 0;
  if (mkdirat(parent, leaf.c_str(), 0700) != 0) {
    int e = errno;
    struct stat st;
    if (e != EEXIST || fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      diag("cannot create directory %s: %s\n", quote_name(info.path).c_str(), std::strerror(e));
      r = -1;
    } else if (!S_ISDIR(st.st_mode)) {
      diag("%s: not extracted: it exists and is %s\n", quote_name(info.path).c_str(),
           S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory");
      r = -1;
    }
  }
  close(parent);
  if (r == 0)
    dirs_.push_back(
        DirTimes{info.path, info.mode, info.mtime, attrs ? *attrs : EntryAttributes(), !!attrs});
  return r;
}

int Extractor::file(const EntryInfo &info, const std::vector<uint8_t> &content) {
  std::string leaf;
  int parent = open_parent(info.path, true, &leaf);
  if (parent < 0) return -1;
  char temp[64];
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    std::snprintf(temp, sizeof temp, ".tavix-x-%ld-%u", long(getpid()), temp_counter_++);
    fd = openat(parent, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    diag("cannot create a file for %s: %s\n", quote_name(info.path).c_str(), std::strerror(errno));
    close(parent);
    return -1;
  }
  cleanup_register(parent, temp);
  bool ok = write_all(fd, content.data(), content.size());
  int e = errno;
  if (ok && set_mode_and_time(fd, info.mode, info.mtime, set_id_bits_ ? 07777 : 0777) != 0) {
    ok = false;
    e = errno;
  }
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  int r = move_into_place(parent, temp, parent, leaf, ok, e, info.path);
  cleanup_clear();
  close(parent);
  return r;
}

void Extractor::create_temp(Temp *temp) {
  if (to_stdout_) {  // unnamed: nothing to remove, whatever ends the run
    temp->fd = openat(root_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (temp->fd >= 0) return;
  }
  char name[64];
  for (int attempt = 0; attempt < 100 && temp->fd < 0; attempt++) {
    std::snprintf(name, sizeof name, ".tavix-x-%ld-r%u", long(getpid()), root_temp_counter_++);
    temp->fd = openat(root_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (temp->fd < 0 && errno != EEXIST) break;
  }
  if (temp->fd < 0) {
    temp->create_error = errno ? errno : EIO;
    return;
  }
  temp->name = name;
  temp->slot = temp_file_register(root_, name);
  if (to_stdout_ && unlinkat(root_, name, 0) == 0) {  // no O_TMPFILE here: unnamed all the same
    temp_file_unregister(temp->slot);
    temp->slot = -1;
    temp->name.clear();
  }
}

void Extractor::temp_write(Temp *temp, const uint8_t *data, size_t len) {
  if (temp->fd < 0 || temp->write_error) return;
  if (!write_all(temp->fd, data, len)) temp->write_error = errno ? errno : EIO;
}

void Extractor::temp_restart(Temp *temp) {
  if (temp->fd < 0) return;
  temp->write_error = 0;
  if (ftruncate(temp->fd, 0) != 0 || lseek(temp->fd, 0, SEEK_SET) != 0) temp->write_error = errno;
}

void Extractor::discard(Temp *temp) {
  if (temp->fd < 0) return;
  close(temp->fd);
  temp->fd = -1;
  if (!temp->name.empty()) unlinkat(root_, temp->name.c_str(), 0);
  temp_file_unregister(temp->slot);
  temp->slot = -1;
}

int Extractor::place(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs) {
  std::string leaf;
  int parent = open_parent(info.path, true, &leaf);
  if (parent < 0) {
    discard(temp);
    return -1;
  }
  if (temp->fd < 0) {
    diag("cannot create a file for %s: %s\n", quote_name(info.path).c_str(),
         std::strerror(temp->create_error ? temp->create_error : EIO));
    close(parent);
    return -1;
  }
  bool ok = temp->write_error == 0;
  int e = temp->write_error;
  if (ok && attrs && attrs->sparse && !expand_sparse(temp->fd, *attrs)) {
    ok = false;
    e = errno;
  }
  // The owner first: changing it clears set-id bits, which the mode then sets.
  // Not set again when the new file has it already (a chown is a metadata write per file).
  struct stat made;
  std::pair<uid_t, gid_t> owned;
  bool known = attrs && fstat(temp->fd, &made) == 0;
  if (known) owned = {made.st_uid, made.st_gid};
  int attrs_r = ok ? restore(temp->fd, -1, nullptr, info.path, attrs, known ? &owned : nullptr) : 0;
  if (ok &&
      set_mode_and_time(temp->fd, info.mode, info.mtime, set_id_bits_ ? 07777 : 0777, attrs) != 0) {
    ok = false;
    e = errno;
  }
  if (close(temp->fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  temp->fd = -1;
  int r = move_into_place(root_, temp->name.c_str(), parent, leaf, ok, e, info.path);
  if (r == 0 && attrs && attrs->links > 1) link_targets_.insert(info.path);
  if (r == 0) r = attrs_r;
  temp_file_unregister(temp->slot);
  temp->slot = -1;
  close(parent);
  return r;
}

template <class Make>
int Extractor::make_temp(int parent, char (&temp)[64], Make make) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::snprintf(temp, sizeof temp, ".tavix-x-%ld-%u", long(getpid()), temp_counter_++);
    if (make(parent, temp) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

int Extractor::fifo(const EntryInfo &info, const EntryAttributes *attrs) {
  std::string leaf;
  int parent = open_parent(info.path, true, &leaf);
  if (parent < 0) return -1;
  char temp[64];
  if (make_temp(parent, temp,
                [](int dir, const char *name) { return mkfifoat(dir, name, 0600); }) != 0) {
    diag("cannot create a FIFO for %s: %s\n", quote_name(info.path).c_str(), std::strerror(errno));
    close(parent);
    return -1;
  }
  cleanup_register(parent, temp);
  // Opened without blocking (no writer needed) and without following, for fchmod and futimens.
  int fd = openat(parent, temp, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int attrs_r = fd >= 0 ? restore(fd, -1, nullptr, info.path, attrs) : 0;
  bool ok = fd >= 0 && set_mode_and_time(fd, info.mode, info.mtime, 0777, attrs) == 0;
  int e = errno;
  if (fd >= 0) close(fd);
  int r = move_into_place(parent, temp, parent, leaf, ok, e, info.path);
  if (r == 0) r = attrs_r;
  cleanup_clear();
  close(parent);
  return r;
}

int Extractor::symlink(const EntryInfo &info, const std::string &target,
                       const EntryAttributes *attrs) {
  bool unsafe = false;
  if (components(info.path, &unsafe).empty() || unsafe) {
    diag("%s: unsafe path, not extracted\n", quote_name(info.path).c_str());
    return -1;
  }
  if (target.empty() || target.find('\0') != std::string::npos) {
    diag("%s: not extracted: the link target is empty or holds a NUL byte\n",
         quote_name(info.path).c_str());
    return -1;
  }
  links_.push_back(
      Link{info.path, target, info.mtime, attrs ? *attrs : EntryAttributes(), !!attrs});
  return 0;
}

int Extractor::make_link(const Link &link) {
  std::string leaf;
  int parent = open_parent(link.path, true, &leaf);
  if (parent < 0) return -1;
  char temp[64];
  const char *target = link.target.c_str();
  if (make_temp(parent, temp, [target](int dir, const char *name) {
        return symlinkat(target, dir, name);
      }) != 0) {
    diag("cannot create symbolic link %s: %s\n", quote_name(link.path).c_str(),
         std::strerror(errno));
    close(parent);
    return -1;
  }
  cleanup_register(parent, temp);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = entry_mtime(link.mtime, link.has_attrs ? &link.attrs : nullptr);
  int attrs_r = restore(-1, parent, temp, link.path, link.has_attrs ? &link.attrs : nullptr);
  bool ok = utimensat(parent, temp, times, AT_SYMLINK_NOFOLLOW) == 0;
  int e = errno;
  // The rename replaces a file or link of that name, never what a link there points to.
  if (ok && renameat(parent, temp, parent, leaf.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlinkat(parent, temp, 0);
    diag("cannot create symbolic link %s: %s\n", quote_name(link.path).c_str(),
         std::strerror(e ? e : EIO));
  }
  cleanup_clear();
  close(parent);
  return ok ? attrs_r : -1;
}

int Extractor::hard_link(const EntryInfo &info, const EntryAttributes &attrs) {
  const std::string &target = attrs.hard_link;
  if (!link_targets_.count(target)) {
    diag("%s: not extracted: its hard link target %s was not extracted\n",
         quote_name(info.path).c_str(), quote_name(target).c_str());
    return -1;
  }
  std::string tleaf, leaf;
  int tparent = open_parent(target, false, &tleaf);
  if (tparent < 0) return -1;
  int parent = open_parent(info.path, true, &leaf);
  if (parent < 0) {
    close(tparent);
    return -1;
  }
  char temp[64];
  int r = make_temp(parent, temp, [&](int dir, const char *name) {
    return linkat(tparent, tleaf.c_str(), dir, name, 0);  // the link itself, never followed
  });
  int e = errno;
  if (r == 0) {
    cleanup_register(parent, temp);
    if (renameat(parent, temp, parent, leaf.c_str()) != 0) {
      r = -1;
      e = errno;
    }
    // A rename onto another name of the same file does nothing: the temporary name goes.
    unlinkat(parent, temp, 0);
    cleanup_clear();
  }
  if (r != 0)
    diag("cannot link %s to %s: %s\n", quote_name(info.path).c_str(), quote_name(target).c_str(),
         std::strerror(e ? e : EIO));
  close(parent);
  close(tparent);
  return r;
}

int Extractor::device(const EntryInfo &info, const EntryAttributes &attrs) {
  std::string leaf;
  int parent = open_parent(info.path, true, &leaf);
  if (parent < 0) return -1;
  mode_t type = mode_t(info.mode & S_IFMT);
  dev_t dev = makedev(attrs.dev_major, attrs.dev_minor);
  char temp[64];
  if (make_temp(parent, temp, [&](int dir, const char *name) {
        return mknodat(dir, name, type | 0600, dev);
      }) != 0) {
    diag("cannot create device %s: %s\n", quote_name(info.path).c_str(), std::strerror(errno));
    close(parent);
    return -1;
  }
  cleanup_register(parent, temp);
  int attrs_r = restore(-1, parent, temp, info.path, &attrs);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = entry_mtime(info.mtime, &attrs);
  bool ok = fchmodat(parent, temp, mode_t(info.mode & 0777), 0) == 0 &&
            utimensat(parent, temp, times, AT_SYMLINK_NOFOLLOW) == 0;
  int r = move_into_place(parent, temp, parent, leaf, ok, errno, info.path);
  cleanup_clear();
  close(parent);
  return r == 0 ? attrs_r : r;
}

int Extractor::finish() {
  int r = 0;
  for (const Link &link : links_)
    if (make_link(link) != 0) r = -1;
  links_.clear();
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    std::string leaf;
    int parent = open_parent(it->path, false, &leaf);
    if (parent < 0) {
      r = -1;
      continue;
    }
    int fd = openat(parent, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(parent);
    if (fd >= 0 && restore(fd, -1, nullptr, it->path, it->has_attrs ? &it->attrs : nullptr) != 0)
      r = -1;
    if (fd < 0 || set_mode_and_time(fd, it->mode, it->mtime, set_id_bits_ ? 07777 : 01777,
                                    it->has_attrs ? &it->attrs : nullptr) != 0) {
      diag("cannot set the mode and time of %s: %s\n", quote_name(it->path).c_str(),
           std::strerror(errno));
      r = -1;
    }
    if (fd >= 0) close(fd);
  }
  dirs_.clear();
  return r;
}

int Extractor::open_to_stdout() {
  const char *dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  if (open(dir) != 0) return -1;
  to_stdout_ = true;
  return 0;
}

int Extractor::before_placing(const EntryInfo &info, bool *in_place) {
  *in_place = false;
  if (to_stdout_ || old_files_ == OldFiles::kReplace) return 0;
  std::string leaf;
  bool unsafe = false;
  if (components(info.path, &unsafe).empty() || unsafe) return 0;  // refused when placed
  int parent = open_parent(info.path, false, &leaf, true);
  if (parent < 0) return errno == ENOENT ? 0 : -1;  // no parent yet: nothing exists
  struct stat st;
  int r = 0;
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    switch (old_files_) {
      case OldFiles::kKeep:
        diag("%s: not extracted: it exists (--keep-old-files)\n", quote_name(info.path).c_str());
        r = -1;
        break;
      case OldFiles::kSkip:
        r = 1;
        break;
      case OldFiles::kKeepNewer:
        if (int64_t(st.st_mtime) >= info.mtime) {
          diag("%s: not extracted: the file on disk is as new or newer\n",
               quote_name(info.path).c_str());
          r = 1;
        }
        break;
      case OldFiles::kOverwrite:
        *in_place = S_ISREG(st.st_mode) && entry_kind(info) == EntryKind::kFile;
        break;
      case OldFiles::kUnlinkFirst:
        // A directory in the way goes when it is empty; else placing reports it.
        if (unlinkat(parent, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            !S_ISDIR(st.st_mode)) {
          diag("cannot remove %s: %s\n", quote_name(info.path).c_str(), std::strerror(errno));
          r = -1;
        }
        break;
      case OldFiles::kReplace:
        break;
    }
  }
  close(parent);
  return r;
}

namespace {

// The rest of `in` from its start into `out`; false with errno set.
bool copy_fd(int in, int out) {
  if (lseek(in, 0, SEEK_SET) != 0) return false;
  std::vector<uint8_t> buf(size_t(1) << 18);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!write_all(out, buf.data(), uint64_t(n))) return false;
  }
}

}  // namespace

int Extractor::overwrite(const EntryInfo &info, Temp *temp) {
  std::string leaf;
  int parent = open_parent(info.path, false, &leaf);
  if (parent < 0) {
    discard(temp);
    return -1;
  }
  // Never through a link, and only a regular file (O_NONBLOCK: a FIFO put there meanwhile).
  int fd = openat(parent, leaf.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  bool ok = temp->fd >= 0 && temp->write_error == 0 && fd >= 0 && fstat(fd, &st) == 0 &&
            S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0 && copy_fd(temp->fd, fd) &&
            set_mode_and_time(fd, info.mode, info.mtime, set_id_bits_ ? 07777 : 0777) == 0;
  int e = temp->fd < 0 ? temp->create_error : temp->write_error ? temp->write_error : errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) diag("cannot write %s: %s\n", quote_name(info.path).c_str(), std::strerror(e ? e : EIO));
  discard(temp);
  close(parent);
  return ok ? 0 : -1;
}

int Extractor::emit(const EntryInfo &info, Temp *temp) {
  bool ok = temp->fd >= 0 && temp->write_error == 0 && copy_fd(temp->fd, STDOUT_FILENO);
  int e = temp->fd < 0 ? temp->create_error : temp->write_error ? temp->write_error : errno;
  if (!ok)
    diag("cannot write %s to standard output: %s\n", quote_name(info.path).c_str(),
         std::strerror(e ? e : EIO));
  discard(temp);
  return ok ? 0 : -1;
}

int Extractor::remove(const std::string &path) {
  std::string leaf;
  bool unsafe = false;
  if (components(path, &unsafe).empty() || unsafe) {
    diag("%s: unsafe path, not removed\n", quote_name(path).c_str());
    return -1;
  }
  int parent = open_parent(path, false, &leaf, true);
  if (parent < 0) return errno == ENOENT ? 0 : -1;  // already gone with its directory
  struct stat st;
  int r = 0;
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      unlinkat(parent, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    diag("cannot remove %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    r = -1;
  }
  close(parent);
  return r;
}
