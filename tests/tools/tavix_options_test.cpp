// tavix's command line: bundled short options and long names mean what the separate short
// spellings mean, and the old spellings and their messages stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

class TavixOptions : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("d").c_str(), 0755), 0);
    put_file(dir_.file("d/a"), random_text(20000, 1, false), 0644, 1700000000);
    put_file(dir_.file("d/b"), "beta\n", 0600, 1700000100);
    ASSERT_EQ(mkdir(dir_.file("out").c_str(), 0755), 0);
  }
  ProgramResult run(const std::string &args) {
    return run_shell_in(dir_.path(), "TAVIX_SHOW_JOBS=1 " + kTavix + " " + args);
  }
  ScratchDir dir_;
};

// Each pair creates byte-identical archives, prints the same and exits the same.
TEST_F(TavixOptions, NewSpellingsMeanTheOldOnes) {
  struct Case {
    const char *old_args, *new_args;
  } cases[] = {
      {"-c -9 -e 2 -j 3 new.tavix d", "-c9e2 -j3 new.tavix d"},
      {"-c -9 -e 2 -j 3 new.tavix d", "-c9e 2 -j 3 new.tavix d"},
      {"-c -9 -e 2 -j 3 new.tavix d", "--create --level=9 --ecc 2 --jobs=3 new.tavix d"},
      {"-c -e3 --poly 12 new.tavix d", "--cre --ecc=3 --poly=12 new.tavix d"},
      {"-c -0 new.tavix d/b d/a", "new.tavix -c0 d/b -- d/a"},
      {"-c new.tavix d -1", "-1c new.tavix d"},  // options after the operands
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.old_args) + " | " + c.new_args);
    ProgramResult a = run(c.old_args);
    std::vector<uint8_t> old_bytes = read_bytes_file(dir_.file("new.tavix"));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(unlink(dir_.file("new.tavix").c_str()), 0);
    ProgramResult b = run(c.new_args);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(read_bytes_file(dir_.file("new.tavix")), old_bytes);
    unlink(dir_.file("new.tavix").c_str());
  }

  ASSERT_EQ(run("-c a.tavix d").status, 0);
  struct Read {
    const char *old_args, *new_args;
  } reads[] = {
      {"-l a.tavix", "--list a.tavix"},
      {"-l --after 2023-11-14T22:14:00 a.tavix d", "--li --after=2023-11-14T22:14:00 a.tavix d"},
      {"-l --year 2023 a.tavix", "-l --year=2023 a.tavix"},
      {"-t -j 2 a.tavix", "-tj2 a.tavix"},
      {"-t -j 2 a.tavix", "--test --jobs 2 a.tavix"},
      {"-t --deep-repair 1 a.tavix d/a", "a.tavix -t d/a --deep-repair=1"},
      {"-x -C out -j 1 a.tavix d/b", "-xC out -j1 a.tavix d/b"},
      {"-x -C out -j 1 a.tavix d/b", "--extract --directory=out --jobs=1 a.tavix d/b"},
      {"-x -C out -j 1 a.tavix d/b", "-xCout -j1 a.tavix d/b"},
      {"--repair a.tavix", "--rep a.tavix"},
      {"--repair --drop-damaged a.tavix", "--repair --drop a.tavix"},
  };
  for (const Read &c : reads) {
    SCOPED_TRACE(std::string(c.old_args) + " | " + c.new_args);
    ProgramResult a = run(c.old_args);
    EXPECT_EQ(a.status, 0) << a.err;
    ProgramResult b = run(c.new_args);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
  }
  EXPECT_TRUE(path_exists(dir_.file("out/d/b")));
  EXPECT_FALSE(path_exists(dir_.file("out/d/a")));
}

// Usage errors: one line each, status 1, the messages as they always were for the old
// spellings; the bundled and long forms name the option as written.
TEST_F(TavixOptions, UsageErrors) {
  struct Case {
    const char *args, *message;
  } cases[] = {
      {"-c -e", "option '-e' needs a value"},
      {"-c -e9 out.tavix d", "bad error-correction level '9' (0 to 7)"},
      {"-c --ecc=9 out.tavix d", "bad error-correction level '9' (0 to 7)"},
      {"-c --poly", "option '--poly' needs a value"},
      {"-c --poly=83 out.tavix d", "bad code id '83' (1 to 82)"},
      {"-c -j 0 out.tavix d", "bad job count '0'"},
      {"-c --jobs=x out.tavix d", "bad job count 'x'"},
      {"-c --level=10 out.tavix d", "bad compression level '10' (0 to 9)"},
      {"-x -C '' a.tavix", "empty directory name"},
      {"-q out.tavix", "unknown option '-q'"},
      {"-cq out.tavix d", "unknown option '-q'"},
      {"--frobnicate out.tavix", "unknown option '--frobnicate'"},
      {"--foo=1 out.tavix", "unknown option '--foo=1'"},
      {"--repair=x out.tavix", "unknown option '--repair=x'"},
      {"--d out.tavix", "unknown option '--d'"},  // --deep-repair, --directory, ...
      {"-xC", "option '-C' needs a value"},
      {"--directory", "option '--directory' needs a value"},
      {"-cl out.tavix d", "only one of -c, -l, -t, -x"},
      {"--create --list out.tavix d", "only one of -c, -l, -t, -x"},
      {"out.tavix", "one of -c, -l, -t, -x is required"},
      {"-c", "no archive given"},
      {"-c out.tavix", "nothing to archive"},
      {"-l -j2 out.tavix", "-j does not apply to -l"},
      {"-l --ecc 2 out.tavix", "-0 ... -9, -e and --poly apply to -c only"},
      {"-tC out out.tavix", "-C applies to -c and -x only"},
      {"-x --after 2024-01-01 out.tavix", "--after, --before and --year apply to -l only"},
      {"-c -- -e", "nothing to archive"},  // after --, "-e" is the archive's name
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ProgramResult r = run_shell_in(dir_.path(), kTavix + " " + c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("tavix: ") + c.message + " (try 'tavix --help')\n");
    EXPECT_FALSE(path_exists(dir_.file("out.tavix")));
  }
}

TEST_F(TavixOptions, HelpAndVersionByAnyName) {
  ProgramResult help = run_shell_in(dir_.path(), kTavix + " --help");
  ASSERT_EQ(help.status, 0);
  for (const char *args : {"-l --hel", "--he -c"}) {
    ProgramResult r = run_shell_in(dir_.path(), kTavix + " " + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, help.out) << args;
  }
  ProgramResult version = run_shell_in(dir_.path(), kTavix + " --vers");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, run_shell_in(dir_.path(), kTavix + " --version").out);
}

}  // namespace
