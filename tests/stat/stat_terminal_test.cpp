// tavix_stat on a terminal masks control characters in entry paths; into a pipe or a file it
// writes the paths' bytes as they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"

namespace {

const std::string kBin = TAVIX_STAT_BIN;

TEST(StatTerminal, ControlCharactersMaskedOnlyOnATerminal) {
  ScratchDir dir;
  std::string archive = dir.file("a.tavix");
  const std::string crafted =
      "evil\033]0;owned\007\n\x7f\xc2\x9b"
      "2J";
  ASSERT_TRUE(
      write_archive_file(archive, {fixture_file(crafted, "x"), fixture_file("plain", "y")}));

  int status = -1;
  std::string tty = run_on_terminal({kBin, archive}, &status, false);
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
