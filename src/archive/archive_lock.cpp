// The archive lock: one flock file beside the archive, never followed through a link.
#include "archive/archive_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/path_name.h"

ArchiveLockStatus ArchiveFileLock::acquire(const std::string &archive) {
  release();
  path_ = dir_of(archive) + "/." + base_of(archive) + ".lock";
  name_ = "." + base_of(archive) + ".lock";
  error_ = 0;
  // Everything relative to the archive's directory, and the lock file never through a link:
  // whoever may write in that directory cannot make this process create or lock a file
  // elsewhere.
  dir_fd_.reset(::open(dir_of(archive).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_) {
    error_ = errno;
    return ArchiveLockStatus::NoLockFile;
  }
  for (;;) {
    UniqueFd fd(::openat(dir_fd_.get(), name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT)
      fd.reset(::openat(dir_fd_.get(), name_.c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;  // made by another holder meanwhile
    struct stat held;
    if (fd && (fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1)) {
      fd.reset();
      errno = EPERM;  // a hard link to another file, or no regular file
    }
    if (!fd) {
      error_ = errno;
      release();
      return ArchiveLockStatus::NoLockFile;
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      error_ = errno;
      release();
      return error_ == EWOULDBLOCK ? ArchiveLockStatus::Busy : ArchiveLockStatus::LockFailed;
    }
    struct stat named;
    if (fstatat(dir_fd_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = std::move(fd);
      return ArchiveLockStatus::Held;
    }
    // Removed by the holder that released it: try the new one.
  }
}

void ArchiveFileLock::release() {
  if (fd_) {
    // Only the file this lock holds: a name that leads elsewhere now is left alone.
    struct stat held, named;
    if (fstat(fd_.get(), &held) == 0 &&
        fstatat(dir_fd_.get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      ::unlinkat(dir_fd_.get(), name_.c_str(), 0);
    fd_.reset();
  }
  dir_fd_.reset();
}

std::string archive_real_path(const std::string &archive) {
  char buf[PATH_MAX];
  if (realpath(archive.c_str(), buf)) return buf;
  if (errno != ENOENT || !realpath(dir_of(archive).c_str(), buf)) return std::string();
  std::string dir = buf;
  return (dir == "/" ? dir : dir + "/") + base_of(archive);
}
