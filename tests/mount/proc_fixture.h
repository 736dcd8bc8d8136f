// A fixture tree standing in for /proc: a mount table and processes with cmdline and cwd.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/archive_builder.h"

class ProcFixture {
 public:
  ProcFixture() {
    char buf[PATH_MAX];
    if (!scratch_.path().empty() && realpath(scratch_.path().c_str(), buf)) base_ = buf;
    if (!base_.empty()) mkdir(root().c_str(), 0755);
  }
  bool ok() const { return !base_.empty(); }
  // The canonical scratch directory, for real directories of a test.
  const std::string &base() const { return base_; }
  std::string root() const { return base_ + "/proc"; }

  bool set_mounts(const std::string &text) {
    return write_bytes_file(root() + "/mounts", std::vector<uint8_t>(text.begin(), text.end()));
  }

  // A process whose command line holds `args`, each followed by a NUL, and whose cwd link
  // points at `cwd` (no link when `cwd` is empty).
  bool add_process(const std::string &pid, const std::vector<std::string> &args,
                   const std::string &cwd = "") {
    std::string data;
    for (const std::string &a : args) data += a + '\0';
    return add_process_raw(pid, data, cwd);
  }
  bool add_process_raw(const std::string &pid, const std::string &cmdline,
                       const std::string &cwd = "") {
    std::string dir = root() + "/" + pid;
    if (mkdir(dir.c_str(), 0755) != 0) return false;
    if (!write_bytes_file(dir + "/cmdline", std::vector<uint8_t>(cmdline.begin(), cmdline.end())))
      return false;
    return cwd.empty() || symlink(cwd.c_str(), (dir + "/cwd").c_str()) == 0;
  }

 private:
  ScratchDir scratch_;
  std::string base_;
};

// Moves the working directory for the life of the guard.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string &dir) {
    if (getcwd(saved_, sizeof saved_) && chdir(dir.c_str()) == 0) ok_ = true;
  }
  ~CwdGuard() {
    if (ok_ && chdir(saved_) != 0) std::abort();
  }
  CwdGuard(const CwdGuard &) = delete;
  CwdGuard &operator=(const CwdGuard &) = delete;
  bool ok() const { return ok_; }

 private:
  char saved_[PATH_MAX] = {};
  bool ok_ = false;
};
