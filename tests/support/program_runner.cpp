// The program runner for the program tests: fork and exec with redirected streams.
#include "support/program_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/archive_builder.h"

// Runs programs as child processes and hands back their exit status and output. run_program goes
// through spawn_program, wait_program and slurp_file, with the streams in files, so a child never
// blocks on a full pipe. run_on_terminal forks by itself and drains a pseudo-terminal before it
// waits. In both, a failed exec shows up as status 127.
std::string slurp_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

pid_t spawn_program(const std::vector<std::string> &args, const std::string &cwd,
                    const std::string &out_path, const std::string &err_path) {
  if (args.empty()) return -1;
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Sharing one descriptor shares the file offset, so merged streams follow each other; a second
    // open would start at 0 and overwrite.
    int err = err_path.empty() ? out : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit keeps the forked copy from running the test process's exit handlers and flushing its
    // buffered output again.
    if (out < 0 || err < 0 || (!cwd.empty() && chdir(cwd.c_str()) != 0)) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Zero blocks in waitpid; otherwise the child is polled every 10 ms. After -2 the child is neither
// killed nor reaped, which is left to the caller.
int wait_program(pid_t pid, std::chrono::milliseconds timeout) {
  if (timeout.count() == 0) {
    int ws = 0;
    pid_t r;
    do r = waitpid(pid, &ws, 0);
    while (r < 0 && errno == EINTR);
    return r == pid && WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ws = 0;
    pid_t r = waitpid(pid, &ws, WNOHANG);
    if (r == pid) return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > until) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ProgramResult run_program(const std::vector<std::string> &args, const RunOptions &options) {
  ProgramResult r;
  // The directory goes away on return, so both files are read into the result before that.
  ScratchDir io;
  if (io.path().empty()) return r;
  const std::string out_path = options.stdout_path.empty() ? io.file("out") : options.stdout_path;
  const std::string err_path = options.merge ? "" : io.file("err");
  pid_t pid = spawn_program(args, options.cwd, out_path, err_path);
  if (pid < 0) return r;
  r.status = wait_program(pid, options.timeout);
  if (r.status == -2) {
    kill(pid, SIGKILL);
    // Reaps the killed child, so no zombie stays and it writes nothing more to the files read
    // below.
    waitpid(pid, nullptr, 0);
    r.status = -1;
  }
  if (options.stdout_path.empty()) r.out = slurp_file(out_path);
  if (!options.merge) r.err = slurp_file(err_path);
  return r;
}

ProgramResult run_shell_in(const std::string &cwd, const std::string &command) {
  RunOptions options;
  options.cwd = cwd;
  return run_program({"/bin/sh", "-c", command}, options);
}

std::string run_on_terminal(const std::vector<std::string> &args, int *status, bool with_stderr) {
  int master = -1, slave = -1;
  struct termios raw;
  cfmakeraw(&raw);
  *status = -1;
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return "openpty failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDOUT_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(with_stderr ? slave : null, STDERR_FILENO);
    close(master);
    close(slave);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent held this end open, the read loop would not see the terminal close after the
  // child exits.
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0)
      out.append(buf, size_t(n));
    else if (!(n < 0 && errno == EINTR))
      break;  // EIO once the child closed its side
  }
  close(master);
  int ws = 0;
  // Waiting comes after the draining, since a child with more output than the terminal buffers
  // would block in write and never exit.
  waitpid(pid, &ws, 0);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}
