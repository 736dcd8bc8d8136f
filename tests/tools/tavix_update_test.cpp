// tavix -r and --delete: an archive changed through the archive writer, its untouched entries
// copied verbatim; a damaged archive, a failed write or a killed run leave the old archive.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

// Runs the program's append and delete modes through a shell in a scratch directory and judges
// them by exit status, messages and the bytes of the archive left behind. The fixture lays down a
// small tree with fixed contents and times, so archives built by different routes can be compared
// byte for byte. Each test first creates an archive from that tree, then changes it, and reads it
// back with -l, -t or -x. The last test checks failed and killed runs against a saved copy of the
// original bytes.
const std::string kTavix = TAVIX_BIN;

// Takes the entry names from a -l listing by cutting the 44 columns before them. A shorter line
// makes substr throw std::out_of_range, so the output must hold entry lines only.
std::vector<std::string> listed(const ProgramResult &r) {
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) out.push_back(l.substr(44));
  return out;
}

class TavixUpdate : public testing::Test {
 protected:
  void SetUp() override {
    for (const char *d : {"d", "d/sub", "e", "out"})
      ASSERT_EQ(mkdir(dir_.file(d).c_str(), 0755), 0);
    // Contents, modes and times are pinned; repeating the random_text arguments later gives the
    // expected bytes without keeping a copy.
    put_file(dir_.file("d/a"), random_text(70000, 1, true), 0644, 1700000000);
    put_file(dir_.file("d/sub/b"), "beta\n", 0600, 1700000100);
    put_file(dir_.file("e/c"), random_text(5000, 2, false), 0644, 1700000200);
    put_file(dir_.file("f"), "eff", 0644, 1700000300);
  }
  ProgramResult run(const std::string &args) {
    return run_shell_in(dir_.path(), kTavix + " " + args);
  }
  ScratchDir dir_;
};

// Entries only (attribute records describe runs of entries, which appending cuts otherwise).
TEST_F(TavixUpdate, AppendGivesWhatCreateGivesAtOnce) {
  ASSERT_EQ(run("-c -e 2 --no-attributes all.tavix d e f").status, 0);
  ASSERT_EQ(run("-c -e 2 --no-attributes a.tavix d").status, 0);
  ASSERT_EQ(chmod(dir_.file("a.tavix").c_str(), 0640), 0);
  ProgramResult r = run("-rv -e2 --no-attributes a.tavix e f");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "e/\ne/c\nf\n");
  EXPECT_EQ(read_bytes_file(dir_.file("a.tavix")), read_bytes_file(dir_.file("all.tavix")));
  struct stat st;
  ASSERT_EQ(stat(dir_.file("a.tavix").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the archive's own mode is kept
  // Appending to no archive creates it.
  ASSERT_EQ(run("--append -e 2 --no-attributes n.tavix d e f").status, 0);
  EXPECT_EQ(read_bytes_file(dir_.file("n.tavix")), read_bytes_file(dir_.file("all.tavix")));
  EXPECT_EQ(run("-t a.tavix").status, 0);
}

TEST_F(TavixUpdate, DeleteDropsWhatTheSelectorsPick) {
  ASSERT_EQ(run("-c all.tavix d e f").status, 0);
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> left;
    std::string err;
  } cases[] = {
      {"d/sub", 0, {"d", "d/a", "e", "e/c", "f"}, ""},
      {"f d/a", 0, {"d", "d/sub", "d/sub/b", "e", "e/c"}, ""},
      {"d", 0, {"e", "e/c", "f"}, ""},
      {"--wildcards '*/[bc]'", 0, {"d", "d/a", "d/sub", "e", "f"}, ""},
      {"e nosuch",
       2,
       {"d", "d/a", "d/sub", "d/sub/b", "f"},
       "tavix: nosuch: not found in archive\n"},
      {"nosuch",
       2,
       {"d", "d/a", "d/sub", "d/sub/b", "e", "e/c", "f"},
       "tavix: nosuch: not found in archive\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(run_shell_in(dir_.path(), "cp all.tavix a.tavix").status, 0);
    ProgramResult r = run("--delete a.tavix " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(listed(run("-l a.tavix")), c.left);
    ProgramResult t = run("-t a.tavix");
    EXPECT_EQ(t.status, 0) << t.err;
  }
  // What is left is copied verbatim: deleting and appending again gives the archive back.
  ASSERT_EQ(run("-c --no-attributes plain.tavix d e f").status, 0);
  ASSERT_EQ(run_shell_in(dir_.path(), "cp plain.tavix a.tavix").status, 0);
  ASSERT_EQ(run("--delete a.tavix f").status, 0);
  ASSERT_EQ(run("-r --no-attributes a.tavix f").status, 0);
  EXPECT_EQ(read_bytes_file(dir_.file("a.tavix")), read_bytes_file(dir_.file("plain.tavix")));
  ASSERT_EQ(run("-x -C out a.tavix d/a").status, 0);
  EXPECT_EQ(slurp_file(dir_.file("out/d/a")), random_text(70000, 1, true));
}

// --delete reads the archive's entries as it copies them, with a record's run looked ahead:
// deleting entries anywhere in runs of 512 (a directory across two runs, scattered names, the
// last entry) leaves every other entry with its own owner and time, and nothing else goes; the
// records keep no trace of what went (stored as they are at -0, a name would show).
TEST_F(TavixUpdate, DeleteAcrossRecordRunsKeepsTheOthersAttributes) {
  for (const char *d : {"m", "m/d0", "m/d1", "m/d2"})
    ASSERT_EQ(mkdir(dir_.file(d).c_str(), 0755), 0);
  for (int i = 0; i < 1300; i++) {
    std::string f = dir_.file("m/d" + std::to_string(i % 3) + "/f" + std::to_string(i));
    put_file(f, "file " + std::to_string(i) + "\n", 0644, 1700000000 + i);
    ASSERT_EQ(lchown(f.c_str(), uid_t(1000 + i), gid_t(2000 + i % 7)), 0);
  }
  ASSERT_EQ(run("-c -0 all.tavix m").status, 0);
  ProgramResult whole = run("-l -v --numeric-owner all.tavix");
  ASSERT_EQ(whole.status, 0);
  auto path_of = [](const std::string &line) { return line.substr(line.rfind(' ') + 1); };
  struct Case {
    std::string args;
    bool (*gone)(const std::string &path);
    std::string trace;  // a deleted name no kept one starts with
  } cases[] = {
      {"m/d1", [](const std::string &p) { return p.rfind("m/d1", 0) == 0; }, "m/d1/"},
      {"--wildcards 'm/*/f1?\?'",
       [](const std::string &p) { return p.size() == 9 && p.compare(5, 2, "f1") == 0; },
       "m/d1/f199"},
      {"m/d2/f1298", [](const std::string &p) { return p == "m/d2/f1298"; }, "m/d2/f1298"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(run_shell_in(dir_.path(), "cp all.tavix a.tavix").status, 0);
    ProgramResult r = run("--delete -v a.tavix " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string kept, deleted;
    std::istringstream in(whole.out);
    for (std::string line; std::getline(in, line);) {
      std::string p = path_of(line);
      (c.gone(p) ? deleted : kept) += (c.gone(p) ? p + (line[0] == 'd' ? "/" : "") : line) + "\n";
    }
    EXPECT_EQ(r.out, deleted);
    ProgramResult l = run("-l -v --numeric-owner a.tavix");
    EXPECT_EQ(l.err, "");
    EXPECT_EQ(l.out, kept);
    ProgramResult t = run("-t a.tavix");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_EQ(slurp_file(dir_.file("a.tavix")).find(c.trace), std::string::npos);
  }
}

TEST_F(TavixUpdate, OldArchiveLeftWhenTheChangeCannotBeMade) {
  ASSERT_EQ(run("-c all.tavix d").status, 0);
  std::vector<uint8_t> good = read_bytes_file(dir_.file("all.tavix"));
  std::vector<uint8_t> damaged = good;
  damaged[30] ^= 1;  // inside the first entry header
  ASSERT_TRUE(write_bytes_file(dir_.file("bad.tavix"), damaged));
  for (const char *args : {"-r bad.tavix e", "--delete bad.tavix d/a"}) {
    ProgramResult r = run(args);
    EXPECT_EQ(r.status, 3) << args;
    EXPECT_NE(r.err.find("not changed: the archive is damaged"), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes_file(dir_.file("bad.tavix")), damaged);
  }
  EXPECT_EQ(run("-r all.tavix nosuch").status, 2);
  EXPECT_EQ(read_bytes_file(dir_.file("all.tavix")), good);
  EXPECT_EQ(run("--delete all.tavix").status, 1);  // no selector
  EXPECT_EQ(run("-r -j2 all.tavix").status, 1);    // nothing to append

  // A run killed at any moment leaves the old archive or the whole new one, never a mix.
  // Text, so that -9 takes long enough to be killed mid-run (random bytes are stored at once).
  put_file(dir_.file("e/big"), random_text(24 << 20, 9, false), 0644, 1700000000);
  for (int delay_ms : {0, 30, 120, 400}) {
    SCOPED_TRACE(delay_ms);
    ASSERT_TRUE(write_bytes_file(dir_.file("all.tavix"), good));
    pid_t pid = spawn_program({kTavix, "-r", "-9", "-j1", "all.tavix", "e"}, dir_.path(),
                              "/dev/null", "/dev/null");
    ASSERT_GT(pid, 0);
    usleep(useconds_t(delay_ms) * 1000);
    kill(pid, SIGKILL);
    wait_program(pid, std::chrono::milliseconds(0));
    std::vector<uint8_t> now = read_bytes_file(dir_.file("all.tavix"));
    if (now != good) {
      EXPECT_EQ(run("-t all.tavix").status, 0);
      EXPECT_EQ(listed(run("-l all.tavix")).size(), 7u);  // d's four, then e, e/big, e/c
    }
  }
}

}  // namespace
