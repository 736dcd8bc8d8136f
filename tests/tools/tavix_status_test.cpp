// The exit statuses of the three programs, each row of the README's table made by a real run:
// what a cron job sees for an intact archive, a usage error, trouble, damage beyond repair and
// damage that was repaired in memory only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;
const std::string kStat = TAVIX_STAT_BIN;
const std::string kMount = TAVIX_MOUNT_BIN;

class StatusTable : public ::testing::Test {
 protected:
  void SetUp() override {
    put_file(dir_.file("data"), random_text(200000, 5, true), 0644, 1700000000);
    ASSERT_EQ(run("tavix -c -0 good.tavix data").status, 0);
    // One bit flipped inside the stored bytes: error correction repairs it in memory.
    std::vector<uint8_t> b = read_bytes_file(dir_.file("good.tavix"));
    b[b.size() / 2] ^= 0x04;
    ASSERT_TRUE(write_bytes_file(dir_.file("flipped.tavix"), b));
    b = read_bytes_file(dir_.file("good.tavix"));
    b[0] ^= 0x01;  // the archive header's magic: read past, the entries after it check
    ASSERT_TRUE(write_bytes_file(dir_.file("magic.tavix"), b));
    ASSERT_TRUE(write_archive_file(dir_.file("bad.tavix"),
                                   {proper_file("good", "g"), fixture_file("bad", "b")}));
    ASSERT_EQ(run("cp flipped.tavix fix.tavix").status, 0);  // for --repair
    ASSERT_TRUE(write_archive_file(dir_.file("cut.tavix"), {proper_file("a", "a")},
                                   FixtureOptions{0, ARCHIVE_VERSION, EndMarker::kOmitted, {}}));
    ASSERT_TRUE(write_bytes_file(dir_.file("junk"), std::vector<uint8_t>(64, 'j')));
    ASSERT_EQ(mkdir(dir_.file("mp").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir_.file("out").c_str(), 0755), 0);
  }

  // The programs' names in `command` (words of their own) stand for the built programs.
  ProgramResult run(const std::string &command) {
    std::istringstream words(command);
    std::string c;
    for (std::string w; words >> w;) {
      if (w == "tavix") w = kTavix;
      if (w == "tavix_stat") w = kStat;
      if (w == "tavix_mount") w = kMount;
      c += (c.empty() ? "" : " ") + w;
    }
    return run_shell_in(dir_.path(), c);
  }

  ScratchDir dir_;
};

TEST_F(StatusTable, EveryRowComesFromARealRun) {
  struct Case {
    const char *command;
    int status;
    const char *err;  // a piece of stderr, or nullptr for none at all
  } cases[] = {
      {"tavix -t good.tavix", 0, nullptr},
      {"tavix -x -C out good.tavix", 0, nullptr},
      {"tavix -t --no-such-option good.tavix", 1, "unknown option '--no-such-option'"},
      {"tavix -t", 1, "no archive given"},
      {"tavix -t junk", 2, "junk does not look like a tavix archive"},
      {"tavix -l junk", 2, "junk does not look like a tavix archive"},
      {"tavix -t missing.tavix", 2, "cannot open missing.tavix"},
      {"tavix -t good.tavix nosuch", 2, "nosuch: not found in archive"},
      {"tavix -x -k -C out good.tavix", 2, "data: not extracted: it exists (--keep-old-files)"},
      {"tavix -t bad.tavix", 3, "bad: damaged, cannot be recovered"},
      {"tavix -t cut.tavix", 3, "cut.tavix is truncated or has a corrupt entry header"},
      {"tavix -t flipped.tavix", 4, nullptr},
      {"tavix -x -C out flipped.tavix", 4, nullptr},
      {"cat flipped.tavix | tavix -t -", 4, nullptr},
      {"tavix -t magic.tavix", 4, "bad archive header (magic or version)"},
      {"cat magic.tavix | tavix -x -C out -", 4, "bad archive header (magic or version)"},
      // The most severe wins: 3, then 2, then 4.
      {"tavix -t flipped.tavix nosuch", 2, "nosuch: not found in archive"},
      {"tavix -t bad.tavix bad nosuch", 3, "nosuch: not found in archive"},
      // Once the repairs are written back, the archive tests intact.
      {"tavix --repair fix.tavix && tavix -t fix.tavix", 0, nullptr},
      {"tavix_stat good.tavix", 0, nullptr},
      {"tavix_stat", 1, nullptr},
      {"tavix_stat missing.tavix", 2, "no such file or directory"},
      {"tavix_stat junk", 2, "not an .tavix archive and not inside an tavix_mount mount"},
      {"tavix_stat cut.tavix", 3, "truncated or corrupt entry header"},
      {"tavix_mount --version", 0, nullptr},
      {"tavix_mount -f -x good.tavix mp", 1, "unknown option"},
      {"tavix_mount -f missing.tavix mp", 2, "cannot open"},
      {"tavix_mount -f junk mp", 3, "is not an tavix archive"},
  };
  for (const Case &c : cases) {
    ProgramResult r = run(c.command);
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.err;
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << c.command << "\n" << r.err;
    } else if (std::string(c.command).find("tavix_stat") == std::string::npos) {
      EXPECT_EQ(r.err.find("tavix: "), std::string::npos) << c.command << "\n" << r.err;
    }
  }
}

}  // namespace
