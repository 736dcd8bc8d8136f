// -t, -x and --repair read the entries a window at a time: whatever the window, the same lines,
// status, extracted tree and repaired archive as with every entry in one window, including the
// decisions that span windows (the later copy of a name, hard links, attribute records).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

// Every name of a tree with its kind, mode, size, link count, link target, modification time and
// content digest.
std::string tree_of(const std::string &dir) {
  ProgramResult r = run_shell_in(dir,
                                 "find . -mindepth 1 -printf '%p %y %m %s %n %l %T@\\n' | sort; "
                                 "find . -type f -exec md5sum {} + | sort");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

class TavixWindows : public testing::Test {
 protected:
  void SetUp() override {
    std::string src = dir_.file("d");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0750), 0);
    for (int i = 0; i < 8; i++)
      put_file(src + "/f" + std::to_string(i),
               random_text(500 + 300 * size_t(i), unsigned(i), i % 2), 0644, 1700000000 + i);
    put_file(src + "/sub/x", random_text(2000, 40, false), 0600, 1600000000);
    ASSERT_EQ(link((src + "/f1").c_str(), (src + "/h").c_str()), 0);
    ASSERT_EQ(symlink("f0", (src + "/l").c_str()), 0);
    ProgramResult c = run_shell_in(dir_.path(), kTavix + " -c -e 2 a.tavix d");
    ASSERT_EQ(c.status, 0) << c.err;
    // A later copy of f3, far from the first.
    put_file(src + "/f3", "the later copy\n", 0640, 1800000000);
    c = run_shell_in(dir_.path(), kTavix + " -r a.tavix d/f3");
    ASSERT_EQ(c.status, 0) << c.err;
  }
  ProgramResult tavix(const std::string &window, const std::string &args) {
    std::string env = window.empty() ? "" : "TAVIX_TEST_WINDOW_ENTRIES=" + window + " ";
    return run_shell_in(dir_.path(), env + kTavix + " " + args);
  }
  ScratchDir dir_;
};

const std::vector<std::string> kWindows = {"1", "2", "3", "5"};

TEST_F(TavixWindows, ExtractAndTestGiveWhatOneWindowGivesAtAnyJobs) {
  for (const std::string jobs : {"1", "4"}) {
    SCOPED_TRACE("-j " + jobs);
    ProgramResult whole_t = tavix("", "-t -v -j " + jobs + " a.tavix");
    ASSERT_EQ(whole_t.status, 0) << whole_t.err;
    ASSERT_EQ(mkdir(dir_.file("x").c_str(), 0755), 0);
    ProgramResult whole_x = tavix("", "-x -v -j " + jobs + " -C x a.tavix");
    ASSERT_EQ(whole_x.status, 0) << whole_x.err;
    const std::string tree = tree_of(dir_.file("x"));
    EXPECT_EQ(slurp_file(dir_.file("x/d/f3")), "the later copy\n");
    EXPECT_NE(tree.find("./d/h f 644 800 2  1700000001."), std::string::npos) << tree;
    for (const std::string &w : kWindows) {
      SCOPED_TRACE("window " + w);
      ProgramResult t = tavix(w, "-t -v -j " + jobs + " a.tavix");
      EXPECT_EQ(t.status, whole_t.status);
      EXPECT_EQ(t.out, whole_t.out);
      EXPECT_EQ(t.err, whole_t.err);
      std::string into = "x" + w + "j" + jobs;
      ASSERT_EQ(mkdir(dir_.file(into).c_str(), 0755), 0);
      ProgramResult x = tavix(w, "-x -v -j " + jobs + " -C " + into + " a.tavix");
      EXPECT_EQ(x.status, whole_x.status);
      EXPECT_EQ(x.out, whole_x.out);
      EXPECT_EQ(x.err, whole_x.err);
      EXPECT_EQ(tree_of(dir_.file(into)), tree);
    }
    run_shell_in(dir_.path(), "rm -rf x x*j" + jobs);
  }
}

TEST_F(TavixWindows, RepairAndDamageGiveWhatOneWindowGives) {
  std::vector<uint8_t> intact = read_bytes_file(dir_.file("a.tavix"));
  ASSERT_GT(intact.size(), 4000u);
  // A flipped bit inside the entries (repaired), then also bytes smashed further on.
  for (bool smashed : {false, true}) {
    SCOPED_TRACE(smashed ? "smashed" : "one bit");
    std::vector<uint8_t> bytes = intact;
    bytes[intact.size() / 5] ^= 0x10;
    if (smashed)
      for (size_t i = intact.size() / 2; i < intact.size() / 2 + 300; i += 3) bytes[i] ^= 0x5a;
    std::vector<ProgramResult> runs;
    std::vector<std::vector<uint8_t>> repaired;
    for (const std::string &w : {std::string(), std::string("1"), std::string("3")}) {
      ASSERT_TRUE(write_bytes_file(dir_.file("a.tavix"), bytes));
      runs.push_back(tavix(w, "-t a.tavix"));
      runs.push_back(tavix(w, "--repair a.tavix"));
      repaired.push_back(read_bytes_file(dir_.file("a.tavix")));
    }
    for (size_t i = 2; i < runs.size(); i++) {
      EXPECT_EQ(runs[i].status, runs[i % 2].status) << i;
      EXPECT_EQ(runs[i].out, runs[i % 2].out) << i;
      EXPECT_EQ(runs[i].err, runs[i % 2].err) << i;
    }
    if (!smashed) {
      EXPECT_NE(runs[1].out.find("entries written"), std::string::npos) << runs[1].out;
    }
    for (size_t i = 1; i < repaired.size(); i++) EXPECT_EQ(repaired[i], repaired[0]) << i;
  }
}

}  // namespace
