// Runs a built program with its output streams captured, for the program tests.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ProgramResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string slurp_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs args[0] with args as its argument vector. Standard output goes to `stdout_path` when
// it is given (and is then not read back), else it is captured; with `merge` standard
// error goes into the same file as standard output.
inline ProgramResult run_program(const std::vector<std::string> &args,
                                 const std::string &stdout_path = "", bool merge = false) {
  ProgramResult r;
  char out_name[] = "/tmp/tavix-stat-out-XXXXXX";
  char err_name[] = "/tmp/tavix-stat-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) return r;
  if (!stdout_path.empty()) {
    close(out_fd);
    out_fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(merge ? out_fd : err_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
    r.status = WEXITSTATUS(wstatus);
  if (stdout_path.empty()) r.out = slurp_file(out_name);
  r.err = slurp_file(err_name);
  unlink(out_name);
  unlink(err_name);
  return r;
}
