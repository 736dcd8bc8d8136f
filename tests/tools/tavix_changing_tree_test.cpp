// tavix -c and -r over a tree that changes under them: a directory swapped for a link or a file
// for a FIFO after the walk, files that change, shrink or vanish while they are read, inputs
// that cannot be read. The run stops itself at the moment a test hook names, the test changes
// the tree, then lets it go on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

// tavix `args` in `cwd` with the hook variable `hook` set; once it has stopped itself there,
// `change` runs and the program goes on to its end.
ProgramResult run_changing(const std::string &cwd, const std::string &hook,
                           const std::vector<std::string> &args,
                           const std::function<void()> &change) {
  ScratchDir io;
  std::vector<std::string> argv = {"/usr/bin/env", hook, kTavix};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn_program(argv, cwd, io.file("out"), io.file("err"));
  ProgramResult r;
  int ws = 0;
  if (pid < 0 || waitpid(pid, &ws, WUNTRACED) != pid) return r;
  if (!WIFSTOPPED(ws)) {
    ADD_FAILURE() << "the run ended before its hook: " << slurp_file(io.file("err"));
    return r;
  }
  change();
  kill(pid, SIGCONT);
  r.status = wait_program(pid, std::chrono::seconds(20));
  if (r.status == -2) {  // hung
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = slurp_file(io.file("out"));
  r.err = slurp_file(io.file("err"));
  return r;
}

std::string listing(const std::string &cwd, const std::string &archive) {
  ProgramResult l = run_shell_in(cwd, kTavix + " -l " + archive + " | sed 's/.* //'");
  EXPECT_EQ(l.status, 0) << l.err;
  return l.out;
}

TEST(TavixChangingTree, WhatIsReplacedAfterTheWalkIsSkippedNeverFollowed) {
  struct Case {
    const char *name;
    const char *mode;  // -c, or -r onto an archive of "old"
    std::function<void(const std::string &)> change;
    std::string message;  // the line naming what was left out
    std::string left_out;
  } cases[] = {
      {"directory swapped for a link", "-c",
       [](const std::string &d) {
         ASSERT_EQ(rename((d + "/t/sub").c_str(), (d + "/t/sub.old").c_str()), 0);
         ASSERT_EQ(symlink("../secret", (d + "/t/sub").c_str()), 0);
       },
       "tavix: cannot open t/sub/f: it is no longer what was walked (not followed)\n", "t/sub/f"},
      {"file swapped for a FIFO", "-r",
       [](const std::string &d) {
         ASSERT_EQ(unlink((d + "/t/a").c_str()), 0);
         ASSERT_EQ(mkfifo((d + "/t/a").c_str(), 0644), 0);
       },
       "tavix: cannot open t/a: it is no longer what was walked (not followed)\n", "t/a"},
      {"file renamed over", "-c",
       [](const std::string &d) {
         ASSERT_EQ(rename((d + "/secret/f").c_str(), (d + "/t/a").c_str()), 0);
       },
       "tavix: cannot open t/a: it is no longer what was walked (not followed)\n", "t/a"},
      {"file removed", "-r",
       [](const std::string &d) { ASSERT_EQ(unlink((d + "/t/a").c_str()), 0); },
       "tavix: cannot open t/a: No such file or directory\n", "t/a"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("t/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.file("secret").c_str(), 0700), 0);
    put_file(dir.file("t/a"), "plain a", 0644, 1700000000);
    put_file(dir.file("t/sub/f"), "plain f", 0644, 1700000000);
    put_file(dir.file("secret/f"), "SECRET", 0600, 1700000000);
    std::string before;
    if (std::string(c.mode) == "-r") {
      put_file(dir.file("old"), "old", 0644, 1700000000);
      ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c out.tavix old").status, 0);
      before = "old\n";
    }
    ProgramResult r =
        run_changing(dir.path(), "TAVIX_TEST_STOP_AFTER_WALK=1",
                     {c.mode, "-j", "2", "out.tavix", "t"}, [&] { c.change(dir.path()); });
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err, c.message + "tavix: not archived: " + c.left_out +
                         "\ntavix: 1 input could not be read; the archive holds everything else\n");
    std::string all = before + "t\nt/a\nt/sub\nt/sub/f\n";
    std::string expected = all;
    expected.erase(expected.find(c.left_out + "\n"), c.left_out.size() + 1);
    EXPECT_EQ(listing(dir.path(), "out.tavix"), expected);
    ProgramResult t = run_shell_in(
        dir.path(), "mkdir x && " + kTavix + " -x -C x out.tavix && grep -rl SECRET x");
    EXPECT_EQ(t.out, "");  // the secret never reached the archive
  }
}

// Content of `n` bytes that lzip does not shrink (random), or numbered lines it packs fast.
std::string content(size_t n, bool compressible) {
  if (!compressible) return random_text(n, 7, true);
  std::string s;
  s.reserve(n + 32);
  for (size_t i = 0; s.size() < n; i++) s += "line " + std::to_string(i) + "\n";
  s.resize(n);
  return s;
}

TEST(TavixChangingTree, AFileChangedWhileReadIsReportedAndStoredAsRead) {
  constexpr size_t kSlice = size_t(4) << 20;  // a large file is read in slices of about this
  constexpr size_t kBig = 2 * kSlice + 4096;  // three slices
  enum Report { kNone, kChanged, kShrank };
  struct Case {
    const char *name;
    std::vector<std::string> options;
    size_t size;
    bool compressible;
    std::function<void(const std::string &)> change;  // given the file's path
    Report report;
    size_t stored;  // the entry holds the file's first `stored` bytes as they were (kShrank:
                    // its first slice)
  } cases[] = {
      {"small file grows",
       {},
       5000,
       true,
       [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 9000), 0); },
       kChanged,
       5000},
      {"large file shrinks, compressed",
       {"-1"},
       kBig,
       true,
       [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 1 << 20), 0); },
       kShrank,
       0},
      // Not shrunk by lzip, and no longer there to be read again raw: the lzip stream stays.
      {"large file shrinks, incompressible",
       {"-1"},
       kBig,
       false,
       [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 1 << 20), 0); },
       kShrank,
       0},
      {"large file shrinks, level 0",
       {"-0"},
       kBig,
       false,
       [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), 1 << 20), 0); },
       kShrank,
       0},
      {"large file grows",
       {"-0"},
       kBig,
       false,
       [](const std::string &f) { ASSERT_EQ(truncate(f.c_str(), kBig + 5), 0); },
       kChanged,
       kBig},
      // Its slices share one descriptor: the file read is the one opened, whole.
      {"large file removed",
       {"-0"},
       kBig,
       true,
       [](const std::string &f) { ASSERT_EQ(unlink(f.c_str()), 0); },
       kNone,
       kBig},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
    std::string original = content(c.size, c.compressible);
    put_file(dir.file("t/f"), original, 0644, 1700000000);
    put_file(dir.file("t/g"), "steady", 0644, 1700000000);
    std::vector<std::string> args = {"-c", "-j", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"out.tavix", "t"});
    ProgramResult r = run_changing(dir.path(), "TAVIX_TEST_STOP_AFTER_READ=t/f", args,
                                   [&] { c.change(dir.file("t/f")); });
    // The entry is consistent (its digest is that of its bytes) and holds the file's start.
    ProgramResult t = run_shell_in(dir.path(), kTavix + " -t out.tavix");
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    ASSERT_EQ(mkdir(dir.file("x").c_str(), 0755), 0);
    ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -x -C x out.tavix").status, 0);
    std::string got = slurp_file(dir.file("x/t/f"));
    EXPECT_TRUE(got == original.substr(0, got.size()));
    EXPECT_EQ(slurp_file(dir.file("x/t/g")), "steady");
    std::string n = std::to_string(got.size());
    switch (c.report) {
      case kNone:
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(got.size(), c.stored);
        break;
      case kChanged:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavix: t/f: file changed as we read it; the entry holds the " + n +
                             " bytes read\n");
        EXPECT_EQ(got.size(), c.stored);
        break;
      case kShrank:
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "tavix: t/f: file shrank by " + std::to_string(c.size - got.size()) +
                             " bytes; the entry holds its first " + n + " bytes\n");
        // The first slice, no byte of the ones read after the file was cut.
        EXPECT_LE(got.size(), kSlice);
        EXPECT_GT(got.size(), kSlice - 65536);
        break;
    }
  }
}

// A large file's slices, read on several threads through the one descriptor they share, give
// the bytes of one thread, also when the file's name is removed while they are read.
TEST(TavixChangingTree, SlicesReadOnThreadsShareOneDescriptor) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
  const std::string original = content((size_t(5) << 20) + 123, true);
  for (const char *level : {"-0", "-1"}) {
    SCOPED_TRACE(level);
    put_file(dir.file("t/f"), original, 0644, 1700000000);
    put_file(dir.file("t/g"), "steady", 0644, 1700000000);
    std::string c = kTavix + " -c " + level;
    ASSERT_EQ(run_shell_in(dir.path(), c + " -j 1 one.tavix t").status, 0);
    ASSERT_EQ(run_shell_in(dir.path(), c + " -j 4 many.tavix t").status, 0);
    EXPECT_TRUE(read_bytes_file(dir.file("one.tavix")) == read_bytes_file(dir.file("many.tavix")));
    ProgramResult r = run_changing(dir.path(), "TAVIX_TEST_STOP_AFTER_READ=t/f",
                                   {"-c", level, "-j", "4", "gone.tavix", "t"},
                                   [&] { ASSERT_EQ(unlink(dir.file("t/f").c_str()), 0); });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes_file(dir.file("one.tavix")) == read_bytes_file(dir.file("gone.tavix")));
  }
}

TEST(TavixChangingTree, UnreadableInputsAreNamedAndTheRestArchived) {
  int fd = open("/proc/self/mem", O_RDONLY);
  if (fd < 0) GTEST_SKIP() << "no /proc/self/mem";
  close(fd);
  ScratchDir dir;
  put_file(dir.file("f"), "data", 0644, 1700000000);
  put_file(dir.file("g"), "more", 0644, 1700000000);
  const std::string named =
      "tavix: not archived: nosuch\n"
      "tavix: not archived: /proc/self/mem\n"
      "tavix: 2 inputs could not be read; the archive holds everything else\n";
  struct Case {
    std::string args;
    int status;
    std::string listed;
  } cases[] = {
      {"-c -j 2 out.tavix f nosuch /proc/self/mem g", 2, "f\ng\n"},
      {"-c --ignore-failed-read out.tavix nosuch /proc/self/mem g", 0, "g\n"},
      {"-r out.tavix nosuch /proc/self/mem f", 2, "g\nf\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ProgramResult r = run_shell_in(dir.path(), kTavix + " " + c.args);
    EXPECT_EQ(r.status, c.status);
    // Each named when it fails, then all again at the end.
    EXPECT_EQ(r.err.rfind("tavix: cannot stat nosuch: No such file or directory\n", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("tavix: cannot read /proc/self/mem: "), std::string::npos) << r.err;
    ASSERT_GE(r.err.size(), named.size());
    EXPECT_EQ(r.err.substr(r.err.size() - named.size()), named);
    EXPECT_EQ(listing(dir.path(), "out.tavix"), c.listed);
  }
}

// -g: a file that could not be read is not recorded in the snapshot as stored (the next run of
// the series tries it again rather than taking it for unchanged), nor listed as deleted.
TEST(TavixChangingTree, ASnapshotRecordsNoFileThatCouldNotBeRead) {
  // With the snapshot's sorts in memory, and through temporary files.
  for (const char *sort_bytes : {"", "1"}) {
    SCOPED_TRACE(sort_bytes);
    setenv("TAVIX_TEST_SORT_BYTES", sort_bytes, 1);
    ScratchDir dir;
    ASSERT_EQ(mkdir(dir.file("t").c_str(), 0755), 0);
    put_file(dir.file("t/a"), "eh", 0644, 1700000000);
    put_file(dir.file("t/b"), "bee", 0644, 1700000000);
    ProgramResult r = run_changing(dir.path(), "TAVIX_TEST_STOP_AFTER_WALK=1",
                                   {"-c", "-g", "snap", "g1.tavix", "t"},
                                   [&] { ASSERT_EQ(unlink(dir.file("t/a").c_str()), 0); });
    EXPECT_EQ(r.status, 2) << r.err;
    std::string snap = slurp_file(dir.file("snap"));
    EXPECT_NE(snap.find(std::string("t/b") + '\0'), std::string::npos);
    EXPECT_EQ(snap.find(std::string("t/a") + '\0'), std::string::npos);
    // Back, unchanged since the walk of the first run: the second run stores it.
    put_file(dir.file("t/a"), "eh", 0644, 1700000000);
    ProgramResult again = run_shell_in(dir.path(), kTavix + " -c -g snap g2.tavix t");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(listing(dir.path(), "g2.tavix"), ".tavix-incremental/deleted\nt\nt/a\n");
  }
  unsetenv("TAVIX_TEST_SORT_BYTES");
}

}  // namespace
