// Real tavix_mount mounts for the program tests: starting a server, waiting for its mount in
// /proc/mounts, unmounting in every outcome, and fixture archives with packed contents.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"
#include "codec/pack.h"
#include "mount/mount_proc.h"
#include "mount/mount_table.h"
#include "mount/path.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"

namespace mount_test {

inline const std::string kMountBin = TAVIX_MOUNT_BIN;
inline const std::string kStatBin = TAVIX_STAT_BIN;

// Runs a program to its end, in `cwd` when given; one that hangs is killed after a minute.
inline ProgramResult run(const std::vector<std::string> &args, const std::string &cwd = "") {
  RunOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::seconds(60);
  return run_program(args, options);
}

inline bool fuse_device_usable() { return access("/dev/fuse", R_OK | W_OK) == 0; }

// The names in a directory, without "." and "..".
inline std::set<std::string> dir_names(const std::string &path) {
  std::set<std::string> names;
  if (DIR *d = opendir(path.c_str())) {
    while (struct dirent *e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The entry paths of an archive's entries, in file order.
inline std::vector<std::string> entry_paths(const std::vector<EntryInfo> &entries) {
  std::vector<std::string> paths;
  for (const EntryInfo &e : entries) paths.push_back(e.path);
  return paths;
}

// The last entry named `path` (the one a reader shows), or null.
inline const EntryInfo *entry_named(const std::vector<EntryInfo> &entries,
                                    const std::string &path) {
  const EntryInfo *found = nullptr;
  for (const EntryInfo &e : entries)
    if (e.path == path) found = &e;
  return found;
}

// True when /proc/mounts lists a tavix_mount mount at `mount_point` (canonical form).
inline bool is_mounted(const std::string &mount_point) { return is_tavix_mount_point(mount_point); }

// The pid of a running tavix_mount process serving `mount_point`, or -1.
inline pid_t find_server(const std::string &mount_point) {
  std::string target = canonical_path(mount_point.c_str());
  DIR *proc = opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  while (struct dirent *e = readdir(proc)) {
    std::string p = e->d_name;
    if (p.empty() || p.find_first_not_of("0123456789") != std::string::npos) continue;
    MountProcessInfo info;
    if (read_mount_command_line(p.c_str(), &info) != 0) continue;
    std::string mp = join_path(info.mount_point_arg.c_str(), info.cwd.c_str());
    if (canonical_path(mp.c_str()) == target) {
      found = pid_t(std::stol(p));
      break;
    }
  }
  closedir(proc);
  return found;
}

// One tavix_mount server and its mount. The destructor unmounts and reaps the server in
// every outcome, so that nothing is left mounted inside a scratch directory.
class Mount {
 public:
  Mount() {
    // A backgrounded server becomes our child when its parent exits, so it can be reaped.
    static bool reaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    (void)reaper;
  }
  ~Mount() { stop(); }
  Mount(const Mount &) = delete;
  Mount &operator=(const Mount &) = delete;

  // Starts `tavix_mount [options] archive mount_point` in `cwd` (in the foreground with -f
  // when `foreground`), and waits for the mount. False, with error() saying why, when no
  // mount appeared.
  bool start(const std::string &archive, const std::string &mount_point,
             std::vector<std::string> options = {}, const std::string &cwd = "",
             bool foreground = true) {
    if (!fuse_device_usable()) return fail("/dev/fuse is missing or not usable");
    std::string mp_abs =
        mount_point[0] == '/' || cwd.empty() ? mount_point : cwd + "/" + mount_point;
    canonical_mp_ = canonical_path(mp_abs.c_str());
    std::vector<std::string> args = wrapper_;
    args.push_back(kMountBin);
    if (foreground) args.push_back("-f");
    for (std::string &o : options) args.push_back(std::move(o));
    args.push_back(archive);
    args.push_back(mount_point);
    char err_name[] = "/tmp/tavix-mount-srv-XXXXXX";
    int fd = mkstemp(err_name);
    if (fd < 0) return fail("mkstemp");
    close(fd);
    err_path_ = err_name;
    pid_t pid = spawn_program(args, cwd, "/dev/null", err_path_);
    if (pid < 0) return fail("fork");
    if (!foreground) {
      int st = wait_program(pid, std::chrono::seconds(30));
      if (st != 0)
        return fail("tavix_mount exited with " + std::to_string(st) + ": " + slurp_file(err_path_));
      if (!wait_mounted()) return fail("no mount appeared");
      pid_ = find_server(canonical_mp_);
      if (pid_ < 0) return fail("the server process cannot be found");
    } else {
      pid_ = pid;
      if (!wait_mounted()) return fail("no mount appeared: " + slurp_file(err_path_));
    }
    mounted_ = true;
    return true;
  }

  // `fusermount3 -u`, then waits for the server to commit and exit; its exit status.
  int unmount() {
    if (mounted_) {
      ProgramResult r = run({"/usr/bin/fusermount3", "-u", canonical_mp_});
      if (r.status != 0) run({"/bin/umount", "-l", canonical_mp_});
      mounted_ = false;
    }
    return reap(std::chrono::seconds(60));
  }

  // Kills the server with `sig` and waits for it; the dead mount is then taken down.
  int kill_server(int sig) {
    if (pid_ > 0) kill(pid_, sig);
    int st = reap(std::chrono::seconds(60));
    if (mounted_) {
      ProgramResult r = run({"/usr/bin/fusermount3", "-u", canonical_mp_});
      if (r.status != 0) run({"/bin/umount", "-l", canonical_mp_});
      mounted_ = false;
    }
    return st;
  }

  // A program (with its arguments) that start() runs the server through, such as prlimit;
  // it must exec the server in its own process.
  void set_wrapper(std::vector<std::string> wrapper) { wrapper_ = std::move(wrapper); }

  const std::string &mount_point() const { return canonical_mp_; }
  pid_t pid() const { return pid_; }
  const std::string &error() const { return error_; }
  std::string server_stderr() const { return slurp_file(err_path_); }

 private:
  bool fail(const std::string &why) {
    error_ = why;
    stop();
    return false;
  }
  bool wait_mounted() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (is_mounted(canonical_mp_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int reap(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    int st = wait_program(pid_, timeout);
    if (st == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      st = -1;
    }
    pid_ = -1;
    return st;
  }
  void stop() {
    if (mounted_ || pid_ > 0) {
      if (mounted_ || is_mounted(canonical_mp_)) {
        ProgramResult r = run({"/usr/bin/fusermount3", "-u", canonical_mp_});
        if (r.status != 0) run({"/bin/umount", "-l", canonical_mp_});
      }
      mounted_ = false;
      reap(std::chrono::seconds(30));
    }
    if (!err_path_.empty()) unlink(err_path_.c_str());
    err_path_.clear();
  }

  std::vector<std::string> wrapper_;
  std::string canonical_mp_;
  std::string err_path_;
  std::string error_;
  pid_t pid_ = -1;
  bool mounted_ = false;
};

// A file entry whose content is packed for real, so that it can be read through a mount.
inline FixtureEntry packed_file(const std::string &path, const std::string &content, int level = 6,
                                int strength = 0, uint32_t mode = 0644,
                                int64_t mtime = 1700000000) {
  FixtureEntry e;
  EccPolicy policy;
  policy.strength = strength;
  uint64_t stored_len = 0, blob_len = 0;
  uint16_t code_id = 0;
  int has_ecc = 0, level_used = 0;
  static const uint8_t none = 0;
  const uint8_t *data = content.empty() ? &none : reinterpret_cast<const uint8_t *>(content.data());
  if (pack_blob(data, content.size(), level, &policy, &e.stored, &stored_len, &blob_len, &code_id,
                &has_ecc, &level_used, e.info.digest, &e.info.blob_crc16) != 0)
    std::abort();
  e.info.path = path;
  e.info.level = uint8_t(level_used);
  e.info.code_id_lo = uint8_t(code_id & 0xFF);
  e.info.code_id_hi = uint8_t(code_id >> 8);
  e.info.flags = has_ecc ? ENTRY_FLAG_ECC : 0;
  e.info.original_size = content.size();
  e.info.stored_size = stored_len;
  e.info.blob_size = blob_len;
  e.info.mode = mode;
  e.info.mtime = mtime;
  return e;
}

// The entry headers of an archive that passes scan_archive; false when it does not.
inline bool read_entries(const std::string &archive, std::vector<EntryInfo> *out) {
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EntryIndex index;
  if (scan_archive(archive.c_str(), &version, &param, &end, &index, &marker) != 0) return false;
  FILE *f = std::fopen(archive.c_str(), "rb");
  if (!f) return false;
  out->clear();
  bool ok = true;
  for (const EntryIndexItem &item : index.items) {
    EntryInfo info;
    if (fseeko(f, item.header_offset, SEEK_SET) != 0 || read_entry_header(f, &info) != 0)
      ok = false;
    out->push_back(std::move(info));
  }
  std::fclose(f);
  return ok;
}

inline bool write_text(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return bool(out);
}

inline std::string canonical_dir(const ScratchDir &d) {
  char buf[PATH_MAX];
  return realpath(d.path().c_str(), buf) ? std::string(buf) : d.path();
}

// A small tmpfs of our own, taken down in every outcome.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string &dir) : dir_(dir) {
    if (mkdir(dir.c_str(), 0755) != 0) return;
    ProgramResult r = run({"/bin/mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", dir});
    mounted_ = r.status == 0;
    error_ = r.err;
  }
  ~SmallTmpfs() {
    if (mounted_) run({"/bin/umount", "-l", dir_});
  }
  bool mounted() const { return mounted_; }
  const std::string &error() const { return error_; }

 private:
  std::string dir_, error_;
  bool mounted_ = false;
};

// A scratch directory under its canonical name with the archive path a.tavix and the empty
// mount point mnt/ in it. The servers' state directory (log, conflict files that fit
// nowhere else) is state/ in it.
class MountDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    base_ = canonical_dir(scratch_);
    archive_ = base_ + "/a.tavix";
    mp_ = base_ + "/mnt";
    ASSERT_EQ(mkdir(mp_.c_str(), 0755), 0);
    state_ = base_ + "/state";
    setenv("XDG_STATE_HOME", state_.c_str(), 1);
  }
  // The state directory of the servers' user.
  std::string state_dir() const { return state_ + "/tavix_mount"; }
  ScratchDir scratch_;  // declared first: every mount inside it is gone before it is removed
  std::string base_, archive_, mp_, state_;
};

}  // namespace mount_test

// Starts a mount or skips the test when none can be made.
#define START_MOUNT_OR_SKIP(m, ...)                                                \
  do {                                                                             \
    if (!(m).start(__VA_ARGS__)) GTEST_SKIP() << "no FUSE mount: " << (m).error(); \
  } while (0)
