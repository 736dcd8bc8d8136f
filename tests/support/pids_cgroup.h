// A pids cgroup of its own for the program tests: limits on the tasks (threads included) of
// what runs in it, so that tests see what a refused thread does.
#pragma once

#include <string>
#include <vector>

// Made under cgroup v2's /sys/fs/cgroup when it offers the pids controller, else under the v1
// pids hierarchy; removed again (it must be empty by then).
class PidsCgroup {
 public:
  explicit PidsCgroup(int max);
  ~PidsCgroup();
  PidsCgroup(const PidsCgroup &) = delete;
  PidsCgroup &operator=(const PidsCgroup &) = delete;

  // Empty when the group is usable, else why not (for a skipped test).
  const std::string &why_not() const { return why_not_; }
  // A shell command line that runs `command` (one program and its arguments) in the group.
  std::string exec_in(const std::string &command) const;
  // A wrapper that runs the program and arguments that follow it in the group.
  std::vector<std::string> wrapper() const;

 private:
  std::string dir_;
  std::string why_not_;
};
