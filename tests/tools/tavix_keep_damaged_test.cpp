// tavix -x --keep-damaged: the members that still decode of an entry that fails verification,
// under a marked name that never takes a verified file's place; the status stays 3.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/display.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;
constexpr size_t kMember = size_t(4) << 20;  // content bytes per lzip member that tavix writes

}  // namespace

TEST(TavixKeepDamaged, GoodMembersKeptBesideTheEntryNeverOverIt) {
  ScratchDir dir;
  const std::string big = random_text(10 << 20, 8, false);
  ASSERT_EQ(run_shell_in(dir.path(), "mkdir src").status, 0);
  put_file(dir.file("src/big.txt"), big, 0644, 1700000000);
  put_file(dir.file("src/big.txt.damaged"), "a verified file of that name\n", 0644, 1700000000);
  ASSERT_EQ(run_shell_in(dir.file("src"), kTavix + " -c -1 -e 0 ../a.tavix big.txt big.txt.damaged")
                .status,
            0);
  // Damage the second member of big.txt (no error correction: it cannot be repaired).
  std::vector<uint8_t> bytes = read_bytes_file(dir.file("a.tavix"));
  const std::string magic("LZIP\x01", 5);
  // big.txt's blob follows its path (the attribute record before it is lzip too).
  const std::string start = "big.txt" + magic;
  auto first = std::search(bytes.begin(), bytes.end(), start.begin(), start.end()) + 7;
  auto second = std::search(first + 1, bytes.end(), magic.begin(), magic.end());
  ASSERT_NE(second, bytes.end());
  for (int i = 0; i < 64; i++) second[1000 + i] ^= 0x21;
  ASSERT_TRUE(write_bytes_file(dir.file("a.tavix"), bytes));

  ProgramResult plain = run_shell_in(dir.path(), "mkdir p && " + kTavix + " -x -C p a.tavix");
  EXPECT_EQ(plain.status, 3);
  EXPECT_FALSE(path_exists(dir.file("p/big.txt")));
  EXPECT_FALSE(path_exists(dir.file("p/big.txt.damaged.2")));

  ProgramResult x =
      run_shell_in(dir.path(), "mkdir out && " + kTavix + " -x --keep-damaged -C out a.tavix");
  EXPECT_EQ(x.status, 3) << x.err;
  EXPECT_NE(x.err.find("big.txt: damaged, cannot be recovered; not extracted"), std::string::npos)
      << x.err;
  EXPECT_NE(
      x.out.find("big.txt: kept as big.txt.damaged.2: " + std::to_string(big.size() - kMember) +
                 " of " + std::to_string(big.size()) + " bytes from good members; lost " +
                 std::to_string(kMember) + "-" + std::to_string(2 * kMember) + "\n"),
      std::string::npos)
      << x.out;
  EXPECT_FALSE(path_exists(dir.file("out/big.txt")));
  EXPECT_EQ(slurp_file(dir.file("out/big.txt.damaged")), "a verified file of that name\n");
  std::string kept = slurp_file(dir.file("out/big.txt.damaged.2"));
  ASSERT_EQ(kept.size(), big.size());
  EXPECT_EQ(kept.substr(0, kMember), big.substr(0, kMember));
  EXPECT_EQ(kept.substr(kMember, kMember), std::string(kMember, '\0'));
  EXPECT_EQ(kept.substr(2 * kMember), big.substr(2 * kMember));

  EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -t --keep-damaged a.tavix").status, 1);
}

// Read from a pipe, the damaged entry is kept the same way. The names of entries not read yet
// are unknown then: a later entry of the kept file's name is extracted over it (the verified
// file wins).
TEST(TavixKeepDamaged, KeptFromAPipeToo) {
  ScratchDir dir;
  const std::string big = random_text(10 << 20, 8, false);
  ASSERT_EQ(run_shell_in(dir.path(), "mkdir src").status, 0);
  put_file(dir.file("src/big.txt"), big, 0644, 1700000000);
  put_file(dir.file("src/big.txt.damaged"), "a verified file of that name\n", 0644, 1700000000);
  // big.txt's second member damaged (no error correction: it cannot be repaired).
  auto damaged_archive = [&](const std::string &name, const std::string &inputs) {
    ASSERT_EQ(
        run_shell_in(dir.file("src"), kTavix + " -c -1 -e 0 ../" + name + " " + inputs).status, 0);
    std::vector<uint8_t> bytes = read_bytes_file(dir.file(name));
    const std::string magic("LZIP\x01", 5);
    // big.txt's blob follows its path (the attribute record before it is lzip too).
  const std::string start = "big.txt" + magic;
  auto first = std::search(bytes.begin(), bytes.end(), start.begin(), start.end()) + 7;
    auto second = std::search(first + 1, bytes.end(), magic.begin(), magic.end());
    ASSERT_NE(second, bytes.end());
    for (int i = 0; i < 64; i++) second[1000 + i] ^= 0x21;
    ASSERT_TRUE(write_bytes_file(dir.file(name), bytes));
  };
  damaged_archive("a.tavix", "big.txt");
  damaged_archive("b.tavix", "big.txt big.txt.damaged");
  const std::string kept_line =
      "big.txt: kept as big.txt.damaged: " + std::to_string(big.size() - kMember) + " of " +
      std::to_string(big.size()) + " bytes from good members; lost " + std::to_string(kMember) +
      "-" + std::to_string(2 * kMember) + "\n";

  ProgramResult a =
      run_shell_in(dir.path(), "mkdir a && cat a.tavix | " + kTavix + " -x --keep-damaged -C a -");
  EXPECT_EQ(a.status, 3) << a.err;
  EXPECT_NE(a.err.find("big.txt: damaged, cannot be recovered; not extracted"), std::string::npos)
      << a.err;
  EXPECT_EQ(a.out, kept_line);
  EXPECT_FALSE(path_exists(dir.file("a/big.txt")));
  std::string kept = slurp_file(dir.file("a/big.txt.damaged"));
  ASSERT_EQ(kept.size(), big.size());
  EXPECT_EQ(kept.substr(0, kMember), big.substr(0, kMember));
  EXPECT_EQ(kept.substr(kMember, kMember), std::string(kMember, '\0'));
  EXPECT_EQ(kept.substr(2 * kMember), big.substr(2 * kMember));

  ProgramResult b =
      run_shell_in(dir.path(), "mkdir b && cat b.tavix | " + kTavix + " -x --keep-damaged -C b -");
  EXPECT_EQ(b.status, 3) << b.err;
  EXPECT_EQ(b.out, kept_line);
  EXPECT_FALSE(path_exists(dir.file("b/big.txt")));
  EXPECT_EQ(slurp_file(dir.file("b/big.txt.damaged")), "a verified file of that name\n");

  // Without --keep-damaged nothing of it is written.
  ProgramResult plain =
      run_shell_in(dir.path(), "mkdir p && cat a.tavix | " + kTavix + " -x -C p -");
  EXPECT_EQ(plain.status, 3);
  EXPECT_FALSE(path_exists(dir.file("p/big.txt.damaged")));
}

// The kept name is one that no entry implies, as a directory either (an intact "x.damaged/inner"
// is extracted beside it), and the line that names it quotes both names.
TEST(TavixKeepDamaged, KeptNameIsNoDirectoryOfTheArchiveAndIsQuoted) {
  ScratchDir dir;
  const std::string name = "x\x1b[1m";
  FixtureEntry bad = proper_file(name, "content that does not verify any more");
  bad.stored[3] ^= 0x40;
  ASSERT_TRUE(
      write_archive_file(dir.file("a.tavix"), {bad, proper_file(name + ".damaged/inner", "ok\n")}));
  for (const char *jobs : {"1", "4"}) {
    std::string out = std::string("out") + jobs;
    ProgramResult x = run_shell_in(dir.path(), "mkdir " + out + " && " + kTavix + " -x -j " + jobs +
                                                   " --keep-damaged -C " + out + " a.tavix");
    EXPECT_EQ(x.status, 3) << x.err;
    EXPECT_EQ(slurp_file(dir.file(out + "/" + name + ".damaged/inner")), "ok\n") << x.err;
    EXPECT_TRUE(path_exists(dir.file(out + "/" + name + ".damaged.2")));
    EXPECT_EQ(x.out.find('\x1b'), std::string::npos) << x.out;
    EXPECT_EQ(x.out.find(quote_name(name) + ": kept as " + quote_name(name + ".damaged.2") + ": "),
              0u)
        << x.out;
  }
}

// An entry of which nothing decodes leaves no file behind: an empty or all-zero NAME.damaged
// would only hide that nothing was saved.
TEST(TavixKeepDamaged, NothingRecoveredKeepsNothing) {
  ScratchDir dir;
  ASSERT_EQ(run_shell_in(dir.path(), "mkdir src out").status, 0);
  put_file(dir.file("src/one.txt"), random_text(100000, 3, false), 0644, 1700000000);
  ASSERT_EQ(run_shell_in(dir.file("src"), kTavix + " -c -6 -e 0 ../a.tavix one.txt").status, 0);
  std::vector<uint8_t> bytes = read_bytes_file(dir.file("a.tavix"));
  const std::string magic("LZIP\x01", 5);
  auto member = std::search(bytes.begin(), bytes.end(), magic.begin(), magic.end());
  ASSERT_NE(member, bytes.end());
  for (int i = 0; i < 64; i++) member[100 + i] ^= 0x21;  // its only member
  ASSERT_TRUE(write_bytes_file(dir.file("a.tavix"), bytes));
  ProgramResult x = run_shell_in(dir.path(), kTavix + " -x --keep-damaged -C out a.tavix");
  EXPECT_EQ(x.status, 3);
  EXPECT_NE(x.err.find("one.txt: no part of it could be recovered; nothing kept"),
            std::string::npos)
      << x.err;
  EXPECT_EQ(run_shell_in(dir.path(), "ls -A out").out, "");
}
