// What a tavix_mount server shares with the world beyond its mount: the lock that keeps a
// second read-write mount away, the log of a background server, and the status file through
// which `tavix_mount -u` learns how the commit ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// An exclusive flock on ".NAME.lock" beside the archive, held while it lives. The lock file
// is opened relative to the archive's directory with O_NOFOLLOW, made with O_EXCL when new,
// and refused unless it is a regular file of one link; it is removed again on release (only
// while the name still leads to it); acquire() checks after locking that the name still leads
// to the locked file, so a file removed by a releasing holder is never trusted.
class ArchiveLock {
 public:
  ArchiveLock() = default;
  ~ArchiveLock() { release(); }
  ArchiveLock(const ArchiveLock &) = delete;
  ArchiveLock &operator=(const ArchiveLock &) = delete;
  // 0 when held; -1 after a diagnostic (another mount holds it, or no lock file can be made).
  int acquire(const std::string &archive);
  void release();

 private:
  int fd_ = -1;
  int dir_fd_ = -1;   // the archive's directory
  std::string path_;  // as shown
  std::string name_;  // in that directory
};

// The temporaries earlier writers of the archive left in its directory: those of writers
// that were killed (no process has their pid) removed, every one named.
void report_stale_temps(const std::string &archive);

// $XDG_STATE_HOME/tavix_mount (default ~/.local/state/tavix_mount), made if missing; empty
// when it cannot be made.
std::string state_dir();

// Sends every diagnostic to syslog and, with a time stamp, to `log_path`, and remembers the
// ones since the last mark_messages() for the status file.
void log_to(const std::string &log_path, const std::string &archive);
// Keeps every diagnostic (without logging) for the status file.
void collect_messages();
void mark_messages();
std::string messages_since_mark();

// The directory of status files of `uid`: /tmp/tavix_mount-UID, mode 0700.
std::string status_dir(uid_t uid);
// At the end of a server whose unmount someone waits for (PID.wait exists): writes
// PID.status with `status` on the first line, the one-line `summary` of the commit (may be
// empty) on the second and `message` after it.
void write_status(int status, const std::string &summary, const std::string &message);
// While someone waits for the unmount: PID.progress says how far the commit is (entries and
// bytes done of their totals), rewritten at most a few times a second.
void write_progress(uint64_t entries_done, uint64_t entries_total, uint64_t bytes_done,
                    uint64_t bytes_total);
// "1.5 MiB", "312 bytes": a size for people.
std::string human_size(uint64_t bytes);

// tavix_mount -u MOUNTPOINT: unmounts, waits for the server to end (showing the commit's
// progress on a terminal) and returns the status it reported: 0 committed, with one line on
// standard output saying what; 2 not, with its reason printed. 1 or 2 after a diagnostic when
// there is no such mount or it cannot be unmounted.
int unmount_and_wait(const std::string &mount_point);
