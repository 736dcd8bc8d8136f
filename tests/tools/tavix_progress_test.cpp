// The progress line of tavix through a real pseudo-terminal (script(1)), and its absence on a
// pipe unless --progress asks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

class TavixProgress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_shell_in(dir_.path(), "mkdir -p d out").status, 0);
    put_file(dir_.file("d/big"), random_text(6 << 20, 9, true), 0644, 1700000000);
    put_file(dir_.file("d/small"), "small", 0644, 1700000000);
  }
  // `args` run on a pseudo-terminal: what the terminal showed, standard error included.
  ProgramResult on_terminal(const std::string &args) {
    return run_shell_in(
        dir_.path(), "TAVIX_TEST_PROGRESS=1 script -qec '" + kTavix + " " + args + "' /dev/null");
  }
  ProgramResult on_pipe(const std::string &args) {
    return run_shell_in(dir_.path(), "TAVIX_TEST_PROGRESS=1 " + kTavix + " " + args);
  }
  ScratchDir dir_;
};

TEST_F(TavixProgress, ShownOnATerminalWithShareRateAndSummary) {
  struct Case {
    const char *args;
    const char *line;  // the progress line's start
    bool summary;      // "N entries, X in, Y out (P%)" at the end
  } cases[] = {
      {"-c -0 -j 2 a.tavix d", "tavix: packing 1/3 entries, ", true},
      {"-t a.tavix", "tavix: testing ", false},
      {"-x -C out a.tavix", "tavix: extracting ", true},
      {"--add-recovery 5 a.tavix", "tavix: protecting ", false},
  };
  for (const Case &c : cases) {
    ProgramResult r = on_terminal(c.args);
    EXPECT_EQ(r.status, 0) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("\r") + c.line), std::string::npos) << c.args << r.out;
    EXPECT_NE(r.out.find("% of "), std::string::npos) << c.args << r.out;
    EXPECT_NE(r.out.find("/s"), std::string::npos) << c.args << r.out;
    EXPECT_NE(r.out.find("\r\033[K"), std::string::npos) << c.args << r.out;  // cleared
    bool has_summary =
        r.out.find("\ntavix: 3 entries, 6.0 MiB in, 6.0 MiB out (") != std::string::npos ||
        r.out.find("\rtavix: 3 entries, 6.0 MiB in, 6.0 MiB out (") != std::string::npos ||
        r.out.find("[Ktavix: 3 entries, 6.0 MiB in, 6.0 MiB out (") != std::string::npos;
    EXPECT_EQ(has_summary, c.summary) << c.args << r.out;
  }
  // A stream's size is not known: entries and bytes so far, and the summary of -x.
  ProgramResult stream = on_terminal("-x -C out - < a.tavix");
  EXPECT_EQ(stream.status, 0) << stream.out;
  EXPECT_NE(stream.out.find("\rtavix: extracting 1 entries, "), std::string::npos) << stream.out;
  EXPECT_EQ(stream.out.find("% of "), std::string::npos) << stream.out;
  EXPECT_NE(stream.out.find("tavix: 3 entries, 6.0 MiB in, 6.0 MiB out ("), std::string::npos)
      << stream.out;
  // --no-progress on a terminal: nothing but what a pipe gets.
  ProgramResult quiet = on_terminal("-x --no-progress -C out a.tavix");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(TavixProgress, NeverOnAPipeUnlessAskedFor) {
  ProgramResult c = on_pipe("-c -0 a.tavix d");
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  ProgramResult x = on_pipe("-x -C out a.tavix");
  EXPECT_EQ(x.err, "");
  EXPECT_EQ(x.out, "");
  ProgramResult t = on_pipe("-t a.tavix");
  EXPECT_EQ(t.err, "");
  ProgramResult forced = on_pipe("-x --progress -C out a.tavix");
  EXPECT_NE(forced.err.find("\rtavix: extracting "), std::string::npos) << forced.err;
  EXPECT_NE(forced.err.find("tavix: 3 entries, "), std::string::npos) << forced.err;
  EXPECT_EQ(on_pipe("-l --progress a.tavix").status, 1);
}

}  // namespace
