// Runs built programs for the program tests: a child process with its output streams in files,
// standard input from /dev/null, and its exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct ProgramResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string cwd;          // the child's working directory when given
  std::string stdout_path;  // standard output goes to this file when given (and is not read back)
  bool merge = false;       // standard error goes into the same file as standard output
  std::chrono::milliseconds timeout{0};  // nonzero: the child is killed after this long
};

// The whole content of a file (empty if it cannot be read).
std::string slurp_file(const std::string &path);

// Starts args[0] with `args` as its argument vector, in `cwd` when given, with standard output
// in `out_path` and standard error in `err_path` (created or truncated; an empty `err_path`
// means the same file as standard output). The pid, or -1 when no child was started.
pid_t spawn_program(const std::vector<std::string> &args, const std::string &cwd,
                    const std::string &out_path, const std::string &err_path);

// Waits for a child up to `timeout` (zero: as long as it runs); its exit status, -1 when it was
// ended by a signal, -2 when it is still running at the timeout.
int wait_program(pid_t pid, std::chrono::milliseconds timeout);

// Runs args[0] with `args` to its end and captures what it printed.
ProgramResult run_program(const std::vector<std::string> &args, const RunOptions &options = {});

// Runs a shell command line in `cwd`, capturing both streams.
ProgramResult run_shell_in(const std::string &cwd, const std::string &command);

// Runs args[0] with `args`, standard output (and standard error when `with_stderr`, else
// /dev/null) on a new pseudo-terminal in raw mode, so that the bytes come back as written; what
// it wrote there, and its exit status in `status` (-1 when it did not exit normally).
std::string run_on_terminal(const std::vector<std::string> &args, int *status, bool with_stderr);
