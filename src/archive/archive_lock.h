// The lock every writer of an archive and every read-write mount of it holds while it works: an
// exclusive flock on ".NAME.lock" in the archive's directory.
#pragma once

#include <string>

#include "common/fd.h"

enum class ArchiveLockStatus {
  Held,        // this process holds it now
  Busy,        // another process holds it
  NoLockFile,  // the lock file cannot be opened or made (error(): errno; ELOOP for a link)
  LockFailed,  // flock itself failed (error(): errno)
};

// The lock file is opened relative to the archive's directory with O_NOFOLLOW, made with
// O_EXCL when new, and refused unless it is a regular file of one link; it is removed again on
// release (only while the name still leads to it); acquire() checks after locking that the name
// still leads to the locked file, so a file removed by a releasing holder is never trusted.
class ArchiveFileLock {
 public:
  ArchiveFileLock() = default;
  ~ArchiveFileLock() { release(); }
  ArchiveFileLock(const ArchiveFileLock &) = delete;
  ArchiveFileLock &operator=(const ArchiveFileLock &) = delete;
  // `archive`: the archive's path (its real path, so that every spelling takes one lock); never
  // waits.
  ArchiveLockStatus acquire(const std::string &archive);
  void release();
  // The lock file, as shown in messages.
  const std::string &path() const { return path_; }
  int error() const { return error_; }

 private:
  UniqueFd fd_;
  UniqueFd dir_fd_;  // the archive's directory
  int error_ = 0;
  std::string path_;  // as shown
  std::string name_;  // in that directory
};

// The real path an archive named `archive` is written at: the end of its link chain, or for a
// file yet to be made its directory's real path and its name. Empty when neither resolves.
std::string archive_real_path(const std::string &archive);
