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
  dir_fd_ = ::open(dir_of(archive).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) {
    error_ = errno;
    return ArchiveLockStatus::NoLockFile;
  }
  for (;;) {
    int fd = ::openat(dir_fd_, name_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
      fd = ::openat(dir_fd_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd < 0 && errno == EEXIST) continue;  // made by another holder meanwhile
    struct stat held;
    if (fd >= 0 && (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_nlink != 1)) {
      ::close(fd);
      fd = -1;
      errno = EPERM;  // a hard link to another file, or no regular file
    }
    if (fd < 0) {
      error_ = errno;
      release();
      return ArchiveLockStatus::NoLockFile;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      error_ = errno;
      ::close(fd);
      release();
      return error_ == EWOULDBLOCK ? ArchiveLockStatus::Busy : ArchiveLockStatus::LockFailed;
    }
    struct stat named;
    if (fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      fd_ = fd;
      return ArchiveLockStatus::Held;
    }
    ::close(fd);  // removed by the holder that released it: try the new one
  }
}

void ArchiveFileLock::release() {
  if (fd_ >= 0) {
    // Only the file this lock holds: a name that leads elsewhere now is left alone.
    struct stat held, named;
    if (fstat(fd_, &held) == 0 &&
        fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      ::unlinkat(dir_fd_, name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

std::string archive_real_path(const std::string &archive) {
  char buf[PATH_MAX];
  if (realpath(archive.c_str(), buf)) return buf;
  if (errno != ENOENT || !realpath(dir_of(archive).c_str(), buf)) return std::string();
  std::string dir = buf;
  return (dir == "/" ? dir : dir + "/") + base_of(archive);
}
