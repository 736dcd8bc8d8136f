// tavix_mount's lock, log and status file, and the waiting unmount of `tavix_mount -u`.
#include "session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "archive/temp_names.h"
#include "common/display.h"
#include "common/exit_status.h"
#include "common/program.h"
#include "mount/mount_proc.h"
#include "mount/mount_table.h"
#include "mount/path.h"

namespace {

// Creates each missing parent in turn and then the directory itself. For "/a/b" the loop stops at
// pos 2 and makes "/a", then at pos 4, the end, and makes "/a/b". Starting at 1 keeps a leading
// slash from yielding an empty name.
bool make_dirs(const std::string &path, mode_t mode) {
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so only this check proves that
  // the result is a directory.
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string g_log_path, g_log_archive;
std::string g_messages;
// Messages come from every FUSE thread.
std::mutex g_messages_mutex;

// The diagnostic hook while messages are only collected, and the first step of log_message. The
// text piles up until mark_messages() clears it.
void keep_message(const char *message) {
  std::lock_guard<std::mutex> lock(g_messages_mutex);
  g_messages += message;
}

void log_message(const char *message) {
  keep_message(message);
  // keep_message has given the mutex back by now. Holding it across that call would deadlock,
  // since std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(g_messages_mutex);
  syslog(LOG_ERR, "%s: %s", g_log_archive.c_str(), message);
  if (g_log_path.empty()) return;
  // Opened and closed for each message, so a log file that was removed meanwhile is simply created
  // again.
  if (FILE *f = std::fopen(g_log_path.c_str(), "a")) {
    char stamp[32];
    time_t now = std::time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(f, "%s tavix_mount[%ld] %s: %s", stamp, long(getpid()), g_log_archive.c_str(),
                 message);
    std::fclose(f);
  }
}

// True when the process is gone or has ended (a zombie not yet reaped by its parent).
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return true;
  std::string line;
  std::getline(in, line);
  // The line reads "PID (NAME) STATE ...", and NAME may itself hold spaces and parentheses. In "41
  // (a) b) Z 1" the last ')' is the one before the state, which stands two characters further on.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
         line[paren + 2] == 'X';
}

// The server serving `mount_point` (canonical), found through its command line; -1 if none.
pid_t find_server(const std::string &mount_point) {
  DIR *proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (struct dirent *e = readdir(proc)) {
    const char *p = e->d_name;
    // Only the entries of /proc whose names are all digits are processes.
    if (!*p || std::strspn(p, "0123456789") != std::strlen(p)) continue;
    MountProcessInfo info;
    if (read_mount_command_line(p, &info) != 0) continue;
    // The server may have been started with a relative mount point, so its argument is resolved
    // against its own working directory, not ours, before the comparison.
    std::string mp = join_path(info.mount_point_arg.c_str(), info.cwd.c_str());
    if (canonical_path(mp.c_str()) == mount_point && !process_ended(pid_t(std::atol(p)))) {
      found = pid_t(std::atol(p));
      break;
    }
  }
  closedir(proc);
  return found;
}

int run_fusermount(const std::string &mount_point) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execlp("fusermount3", "fusermount3", "-u", mount_point.c_str(), static_cast<char *>(nullptr));
    // Reached only when exec fails. _exit leaves the stdio buffers copied from the parent
    // unflushed, so nothing is printed twice; 127 then reaches the caller as an ordinary failure.
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1, so callers need only compare with 0.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int ArchiveLock::acquire(const std::string &archive) {
  switch (lock_.acquire(archive)) {
    case ArchiveLockStatus::Held:
      return 0;
    case ArchiveLockStatus::Busy:
      diag(
          "%s is already mounted read-write or being written (its lock %s is held); only "
          "read-only mounts (-o ro) may share it\n",
          quote_name(archive).c_str(), quote_name(lock_.path()).c_str());
      return -1;
    case ArchiveLockStatus::NoLockFile:
      // ELOOP gets its own words because strerror would speak of too many levels of links, while
      // here the lock's name itself is a link.
      diag("cannot create the lock file %s: %s\n", quote_name(lock_.path()).c_str(),
           lock_.error() == ELOOP ? "it is a symbolic link" : std::strerror(lock_.error()));
      return -1;
    case ArchiveLockStatus::LockFailed:
      break;
  }
  diag("cannot lock %s: %s\n", quote_name(lock_.path()).c_str(), std::strerror(lock_.error()));
  return -1;
}

void report_stale_temps(const std::string &archive) {
  for (const LeftTemp &t : sweep_left_temps(archive)) {
    // The order of the tests matters: a pid means a writer that still runs only once removal and
    // error are ruled out, and what remains without a pid was left by an unfinished commit.
    if (t.removed)
      diag("removed %s, left by a writer of %s that was killed (process %ld)\n",
           quote_name(t.path).c_str(), quote_name(archive).c_str(), t.pid);
    else if (t.error)
      diag("cannot remove %s, left by a killed writer of %s: %s\n", quote_name(t.path).c_str(),
           quote_name(archive).c_str(), std::strerror(t.error));
    else if (t.pid)
      diag("%s belongs to process %ld, a writer of %s that still runs; not removed\n",
           quote_name(t.path).c_str(), t.pid, quote_name(archive).c_str());
    else
      diag(
          "%s was left by a commit that did not finish; it is not %s (check it with "
          "tavix -t, then remove it)\n",
          quote_name(t.path).c_str(), quote_name(archive).c_str());
  }
}

std::string state_dir() {
  std::string base;
  // A relative value is passed over as if unset, here and for HOME; otherwise the directory would
  // depend on where the program was started.
  if (const char *x = std::getenv("XDG_STATE_HOME"); x && x[0] == '/')
    base = x;
  else if (const char *h = std::getenv("HOME"); h && h[0] == '/')
    base = std::string(h) + "/.local/state";
  else
    return std::string();
  std::string dir = base + "/tavix_mount";
  return make_dirs(dir, 0700) ? dir : std::string();
}

void log_to(const std::string &log_path, const std::string &archive) {
  g_log_path = log_path;
  g_log_archive = archive;
  // openlog keeps the pointer it is given, so the name has to outlive every later syslog call, as
  // a literal does.
  openlog("tavix_mount", LOG_PID, LOG_DAEMON);
  // Installed last, because log_message reads both globals set above.
  set_diag_hook(log_message);
}

void collect_messages() { set_diag_hook(keep_message); }
void mark_messages() {
  std::lock_guard<std::mutex> lock(g_messages_mutex);
  g_messages.clear();
}
std::string messages_since_mark() {
  // The copy is made under the lock, as another thread may append while the caller still uses the
  // text.
  std::lock_guard<std::mutex> lock(g_messages_mutex);
  return g_messages;
}

std::string status_dir(uid_t uid) {
  std::string dir = "/tmp/tavix_mount-" + std::to_string(uid);
  // A directory left by an earlier run is fine here; whether it is really ours is decided below,
  // with lstat so that a link is not followed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  struct stat st;
  // Someone else's directory (or a link) there is not trusted.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 077))
    return std::string();
  return dir;
}

std::string human_size(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char *units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  // Divides until the value is below 1024 or the last unit is reached: 1572864 gives 1536, then
  // 1.5 with u at 1, so "1.5 MiB". The bound on u keeps the index inside units.
  double v = double(bytes) / 1024;
  int u = 0;
  while (v >= 1024 && u < 4) v /= 1024, ++u;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

namespace {

// A steady clock, so that setting the system time disturbs neither the throttling nor the rate.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Writes `text` to `path` through a temporary name, so that a reader sees all of it or the
// file before.
void replace_file(const std::string &path, const std::string &text) {
  std::string tmp = path + "-part";
  if (FILE *f = std::fopen(tmp.c_str(), "w")) {
    bool ok = std::fputs(text.c_str(), f) >= 0;
    // fclose comes first in the expression so that the file is closed even after a failed write;
    // it also reports errors of data buffered until then.
    ok = std::fclose(f) == 0 && ok;
    if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return;
    std::remove(tmp.c_str());
  }
}

// The status files' name of this server, when someone waits for its unmount; else empty.
std::string waited_base() {
  std::string dir = status_dir(getuid());
  if (dir.empty()) return std::string();
  std::string base = dir + "/" + std::to_string(getpid());
  // Looked up on every call, so a waiter that appears while the commit is running is noticed too.
  return access((base + ".wait").c_str(), F_OK) == 0 ? base : std::string();
}

}  // namespace

void write_progress(uint64_t entries_done, uint64_t entries_total, uint64_t bytes_done,
                    uint64_t bytes_total) {
  static double last = 0;
  double now = seconds_now();
  if (now - last < 0.2) return;
  // Set before looking for a waiter, so the lookup is throttled as well. Calls at 10.00, 10.15 and
  // 10.25 seconds get through at the first and the third.
  last = now;
  std::string base = waited_base();
  if (base.empty()) return;
  replace_file(base + ".progress",
               std::to_string(entries_done) + " " + std::to_string(entries_total) + " " +
                   std::to_string(bytes_done) + " " + std::to_string(bytes_total) + "\n");
}

void write_status(int status, const std::string &summary, const std::string &message) {
  std::string base = waited_base();
  if (base.empty()) return;
  std::remove((base + ".progress").c_str());
  std::string tmp = base + ".status-part";
  if (FILE *f = std::fopen(tmp.c_str(), "w")) {
    // unmount_and_wait reads this back by lines, so `summary` must not contain a newline; when
    // empty it still leaves its blank line. `message` may span many lines.
    std::fprintf(f, "%d\n%s\n%s", status, summary.c_str(), message.c_str());
    bool ok = std::fclose(f) == 0;
    if (ok)
      std::rename(tmp.c_str(), (base + ".status").c_str());
    else
      std::remove(tmp.c_str());
  }
}

// The order is the protocol: clear an old status, create PID.wait, unmount, wait for the process
// to end, then read PID.status. The server reports only if it finds PID.wait under the same user's
// directory.
int unmount_and_wait(const std::string &mount_point_arg) {
  std::string mp = canonical_path(mount_point_arg.c_str());
  if (!is_tavix_mount_point(mp)) {
    diag("%s is not a tavix_mount mount point\n", mount_point_arg.c_str());
    return exit_code(ExitStatus::kTrouble);
  }
  pid_t server = find_server(mp);
  std::string dir = status_dir(getuid());
  std::string base = server > 0 && !dir.empty() ? dir + "/" + std::to_string(server) : "";
  if (!base.empty()) {
    // Pids are reused, and a status left by an earlier server with this number would pass for the
    // result of this commit.
    std::remove((base + ".status").c_str());
    // Has to exist before the unmount starts, or a quick server could finish without seeing that
    // anyone waits.
    if (FILE *f = std::fopen((base + ".wait").c_str(), "w")) std::fclose(f);
  }
  if (run_fusermount(mp) != 0) {
    if (!base.empty()) std::remove((base + ".wait").c_str());
    diag("cannot unmount %s (fusermount3 -u failed)\n", mount_point_arg.c_str());
    return exit_code(ExitStatus::kTrouble);
  }
  if (base.empty()) {
    diag("unmounted %s, but its server cannot be found to learn how its commit ended\n",
         mount_point_arg.c_str());
    return exit_code(ExitStatus::kTrouble);
  }
  // The commit's progress, on a terminal only, after a second of waiting.
  bool terminal = isatty(STDERR_FILENO) == 1, shown = false;
  double start = seconds_now(), drawn = 0, first_at = 0;
  uint64_t first_bytes = 0;
  bool have_first = false;
  // The server is not our child, so waitpid cannot be used and /proc is polled instead.
  while (!process_ended(server)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double now = seconds_now();
    if (!terminal || now - start < 1.0 || now - drawn < 0.25) continue;
    drawn = now;
    unsigned long long e = 0, et = 0, b = 0, bt = 0;
    FilePtr f(std::fopen((base + ".progress").c_str(), "r"));
    // No file yet, or not four numbers in it: the line on screen stays as it is until the next
    // turn.
    if (!f || std::fscanf(f.get(), "%llu %llu %llu %llu", &e, &et, &b, &bt) != 4) continue;
    // The rate counts from the first sample seen, not from the start of the wait: 8 MiB at first
    // and 20 MiB two seconds later show 6.0 MiB/s.
    if (!have_first) {
      have_first = true;
      first_at = now;
      first_bytes = b;
    }
    std::string rate;
    // Half a second keeps the divisor from being tiny, and the second test keeps the unsigned
    // difference from wrapping.
    if (now - first_at >= 0.5 && b >= first_bytes)
      rate = ", " + human_size(uint64_t(double(b - first_bytes) / (now - first_at))) + "/s";
    std::fprintf(stderr, "\r%s: committing %llu/%llu entries, %s of %s%s\033[K", program_name(), e,
                 et, human_size(b).c_str(), human_size(bt).c_str(), rate.c_str());
    std::fflush(stderr);
    shown = true;
  }
  // Wipes the progress line, so that the messages below start on an empty one.
  if (shown) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }
  std::remove((base + ".progress").c_str());
  std::ifstream in(base + ".status");
  std::remove((base + ".wait").c_str());
  if (!in) {
    diag("the server of %s ended without reporting its commit\n", mount_point_arg.c_str());
    return exit_code(ExitStatus::kTrouble);
  }
  // Stays in force if the status file turns out to be empty.
  int status = exit_code(ExitStatus::kTrouble);
  std::string line, summary;
  if (std::getline(in, line)) status = std::atoi(line.c_str());
  std::getline(in, summary);
  // Takes the remainder unchanged, newlines included. The extra parentheses keep this from being
  // parsed as a function declaration.
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::remove((base + ".status").c_str());
  // The server's own diagnostics, each already a line with its program name; then what was
  // committed.
  std::fputs(rest.c_str(), stderr);
  if (!summary.empty()) {
    std::fflush(stderr);
    std::printf("%s: %s\n", program_name(), summary.c_str());
    status = finish_stdout(status);
  }
  return status;
}
