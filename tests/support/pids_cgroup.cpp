// A pids cgroup of its own for the program tests.
#include "support/pids_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/program_runner.h"
#include "support/test_files.h"

// Makes a cgroup directory with a task limit and builds shell commands that start a program inside
// it. The constructor leaves the reason in why_not_ when a step fails, so that has to be looked at
// before exec_in or wrapper, which write into dir_. The shell joins the group itself and then
// execs, so the program is counted from its start.
PidsCgroup::PidsCgroup(int max) {
  std::string parent;
  if (slurp_file("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos)
    parent = "/sys/fs/cgroup";
  else if (path_exists("/sys/fs/cgroup/pids/cgroup.procs"))
    parent = "/sys/fs/cgroup/pids";
  if (parent.empty()) {
    why_not_ = "no pids cgroup controller to limit tasks with";
    return;
  }
  static int serial = 0;
  std::string dir =
      parent + "/tavix-test-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  if (mkdir(dir.c_str(), 0755) != 0) {
    why_not_ = "cannot make a cgroup under " + parent;
    return;
  }
  dir_ = dir;
  std::ofstream(dir_ + "/pids.max") << max << "\n";
  // A refused write to the stream goes unnoticed, so the limit is read back; a max of 3 must give
  // "3" and a newline.
  if (slurp_file(dir_ + "/pids.max") != std::to_string(max) + "\n")
    why_not_ = "cannot set pids.max in " + dir_;
}

PidsCgroup::~PidsCgroup() {
  if (!dir_.empty()) rmdir(dir_.c_str());
}

// LeakSanitizer's check at exit runs in a task of its own, which the group may not allow.
static const char kNoLeakCheck[] =
    "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" ";

std::string PidsCgroup::exec_in(const std::string &command) const {
  return "echo $$ > " + dir_ + "/cgroup.procs && " + kNoLeakCheck + "exec " + command;
}

std::vector<std::string> PidsCgroup::wrapper() const {
  // With sh -c the first word after the script becomes $0 and the rest $@, so appended words run
  // as one command with their spaces kept.
  return {"/bin/sh", "-c",
          "echo $$ > " + dir_ + "/cgroup.procs && " + kNoLeakCheck + "exec \"$0\" \"$@\""};
}
