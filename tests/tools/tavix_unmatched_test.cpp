// tavix -l, -t and -x with selectors that pick no entry: each is reported on its own line after
// the run and the status says so, while the selectors that matched are served as usual.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

class TavixUnmatched : public testing::Test {
 protected:
  void SetUp() override {
    // "bad" keeps a zero digest: it fails -t and -x as a damaged entry.
    std::vector<FixtureEntry> entries = {fixture_dir("d"), proper_file("d/a.txt", "alpha"),
                                         fixture_dir("d/sub"), proper_file("d/sub/b", "beta"),
                                         fixture_file("bad", "gamma")};
    ASSERT_TRUE(write_archive_file(dir_.file("a.tavix"), entries));
  }
  ScratchDir dir_;
};

TEST_F(TavixUnmatched, EachUnmatchedSelectorIsReportedAndFailsTheRun) {
  struct Case {
    std::string selectors;
    int status;
    std::string not_found;            // the lines expected on standard error, in order
    std::vector<std::string> served;  // listed or extracted
    int tested;
  } cases[] = {
      {"d/a.txt", 0, "", {"d/a.txt"}, 1},
      {"d/ d/sub/b", 0, "", {"d/a.txt", "d/sub/b"}, 4},  // overlapping selectors both count
      {"nosuch", 2, "tavix: nosuch: not found in archive\n", {}, 0},
      {"d/a", 2, "tavix: d/a: not found in archive\n", {}, 0},  // a prefix is not a component
      {"d/sub/b nosuch d/zz",
       2,
       "tavix: nosuch: not found in archive\ntavix: d/zz: not found in archive\n",
       {"d/sub/b"},
       1},
      {"nosuch nosuch",
       2,
       "tavix: nosuch: not found in archive\ntavix: nosuch: not found in archive\n",
       {},
       0},
  };
  for (const Case &c : cases) {
    for (const std::string mode : {"-l", "-t", "-x -C out"}) {
      SCOPED_TRACE(mode + " " + c.selectors);
      std::string out = dir_.file("out");
      run_shell_in(dir_.path(), "rm -rf out && mkdir out");
      ProgramResult r = run_shell_in(dir_.path(), kTavix + " " + mode + " a.tavix " + c.selectors);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.err, c.not_found);
      for (const std::string &path : c.served) {
        if (mode == "-l") {
          EXPECT_NE(r.out.find(" " + path + "\n"), std::string::npos) << r.out;
        } else if (mode[1] == 'x') {
          EXPECT_TRUE(path_exists(out + "/" + path)) << path;
        }
      }
      if (mode == "-t") {  // the summary comes first: every selected entry was tried
        EXPECT_EQ(r.out.rfind(std::to_string(c.tested) + " entries tested", 0), 0u) << r.out;
      }
    }
  }
}

TEST_F(TavixUnmatched, DamageOutranksAndNoSelectorMeansEverything) {
  // A damaged entry and an unmatched selector: both reported, the graver status wins.
  ProgramResult t = run_shell_in(dir_.path(), kTavix + " -t a.tavix bad nosuch");
  EXPECT_EQ(t.status, 3);
  EXPECT_NE(t.err.find("bad: damaged"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("tavix: nosuch: not found in archive\n"), std::string::npos) << t.err;

  ProgramResult l = run_shell_in(dir_.path(), kTavix + " -l a.tavix");
  EXPECT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.err, "");

  // A selector counts as found by its name, as tar's do, even when the dates filter its
  // entries out of the listing.
  ProgramResult y = run_shell_in(dir_.path(), kTavix + " -l --year 1999 a.tavix d nosuch");
  EXPECT_EQ(y.status, 2);
  EXPECT_EQ(y.out, "");
  EXPECT_EQ(y.err, "tavix: nosuch: not found in archive\n");
}

}  // namespace
