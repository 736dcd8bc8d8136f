// tavix_stat on a terminal masks control characters in entry paths; into a pipe or a file it
// writes the paths' bytes as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"

namespace {

const std::string kBin = TAVIX_STAT_BIN;

// Runs `args` with standard output on a new pseudo-terminal (raw, so that the bytes come back
// untranslated); what it wrote there, and its exit status in `status`.
std::string run_on_terminal(const std::vector<std::string> &args, int *status) {
  int master = -1, slave = -1;
  struct termios raw;
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return "openpty failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDOUT_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    close(master);
    close(slave);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the child closed its side
    }
  }
  close(master);
  int ws = 0;
  waitpid(pid, &ws, 0);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

TEST(StatTerminal, ControlCharactersMaskedOnlyOnATerminal) {
  ScratchDir dir;
  std::string archive = dir.file("a.tavix");
  const std::string crafted =
      "evil\033]0;owned\007\n\x7f\xc2\x9b"
      "2J";
  ASSERT_TRUE(
      write_archive_file(archive, {fixture_file(crafted, "x"), fixture_file("plain", "y")}));

  int status = -1;
  std::string tty = run_on_terminal({kBin, archive}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(tty.find("evil?]0;owned?????2J "), std::string::npos) << tty;
  EXPECT_EQ(tty.find('\033'), std::string::npos);
  EXPECT_EQ(tty.find('\x7f'), std::string::npos);
  EXPECT_NE(tty.find("\nplain "), std::string::npos);

  ProgramResult pipe = run_program({kBin, archive});
  EXPECT_EQ(pipe.status, 0);
  EXPECT_NE(pipe.out.find(crafted + " "), std::string::npos);
  // The same table otherwise: only the masked bytes differ.
  ASSERT_EQ(pipe.out.size(), tty.size());
  for (size_t i = 0; i < tty.size(); i++) {
    if (tty[i] == pipe.out[i]) continue;
    EXPECT_EQ(tty[i], '?') << i;
  }
}

}  // namespace
