// tar's habits in tavix: -v lines on create, test and extract, --wildcards selectors with tar's
// rules for '/', and -l, -t, -x reading the archive they opened even when it is renamed over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The path column of -l's lines.
std::set<std::string> listed(const std::string &out) {
  std::set<std::string> paths;
  for (const std::string &l : lines(out)) paths.insert(l.substr(44));
  return paths;
}

TEST(TavixVerbose, OneLinePerEntryOnCreateTestAndExtract) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("d/sub").c_str(), 0755), 0);
  put_file(dir.file("d/a"), "alpha", 0644, 1700000000);
  put_file(dir.file("d/sub/big"), random_text(6 << 20, 3, true), 0644, 1700000000);
  put_file(dir.file("d/new\nline"), "x", 0644, 1700000000);
  const std::vector<std::string> expect = {"d/", "d/a", "d/new\\nline", "d/sub/", "d/sub/big"};

  ProgramResult c = run_shell_in(dir.path(), kTavix + " -cv -0 -j2 a.tavix d");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(lines(c.out), expect);  // the large entry, packed in slices, gets one line too
  EXPECT_EQ(c.err, "");
  ProgramResult quiet = run_shell_in(dir.path(), kTavix + " -c -0 b.tavix d");
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(read_bytes_file(dir.file("a.tavix")), read_bytes_file(dir.file("b.tavix")));

  ProgramResult t = run_shell_in(dir.path(), kTavix + " --test --verbose a.tavix");
  ASSERT_EQ(t.status, 0) << t.err;
  std::vector<std::string> tested = expect;
  tested.push_back("5 entries tested: 5 intact, 0 repaired, 0 damaged");
  EXPECT_EQ(lines(t.out), tested);

  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  ProgramResult x = run_shell_in(dir.path(), kTavix + " -xvC out a.tavix d/sub");
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(lines(x.out), (std::vector<std::string>{"d/sub/", "d/sub/big"}));

  // A damaged entry gets its diagnostic, not a -v line.
  ASSERT_TRUE(write_archive_file(dir.file("bad.tavix"),
                                 {proper_file("good", "g"), fixture_file("bad", "b")}));
  ProgramResult bad = run_shell_in(dir.path(), kTavix + " -xv -C out bad.tavix");
  EXPECT_EQ(bad.status, 3);
  EXPECT_EQ(lines(bad.out), std::vector<std::string>{"good"});

  EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -lv a.tavix").status, 1);
}

TEST(TavixWildcards, SelectorsAsTarMatchesThem) {
  ScratchDir dir;
  ASSERT_TRUE(write_archive_file(
      dir.file("a.tavix"),
      {fixture_dir("src"), proper_file("src/main.c", "m"), fixture_dir("src/lib"),
       proper_file("src/lib/util.c", "u"), proper_file("src/lib/util.h", "h"),
       proper_file("README", "r"), proper_file("a*b", "star"), proper_file("doc.c.txt", "d")}));
  struct Case {
    std::string selectors;
    std::set<std::string> picked;
    std::string not_found;
  } cases[] = {
      {"'*.c'", {"src/main.c", "src/lib/util.c"}, ""},  // '*' crosses '/'
      {"'src/*.c'", {"src/main.c", "src/lib/util.c"}, ""},
      {"'src/l*'", {"src/lib", "src/lib/util.c", "src/lib/util.h"}, ""},  // and what is below
      {"'s?c/lib/'", {"src/lib", "src/lib/util.c", "src/lib/util.h"}, ""},
      {"'*/util.[ch]' README", {"src/lib/util.c", "src/lib/util.h", "README"}, ""},
      {"'a\\*b'", {"a*b"}, ""},  // a backslash takes the next character literally
      {"'lib/*'", {}, "tavix: lib/*: not found in archive\n"},  // anchored at the start
      {"'*.c' '*.o'", {"src/main.c", "src/lib/util.c"}, "tavix: *.o: not found in archive\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.selectors);
    ProgramResult r = run_shell_in(dir.path(), kTavix + " -l --wildcards a.tavix " + c.selectors);
    EXPECT_EQ(r.status, c.not_found.empty() ? 0 : 2);
    EXPECT_EQ(r.err, c.not_found);
    EXPECT_EQ(listed(r.out), c.picked);
    ProgramResult t = run_shell_in(dir.path(), kTavix + " -t --wildcards a.tavix " + c.selectors);
    EXPECT_EQ(t.status, r.status);
    EXPECT_EQ(t.out.rfind(std::to_string(c.picked.size()) + " entries tested", 0), 0u) << t.out;
  }
  // Without --wildcards a pattern is a name.
  ProgramResult plain = run_shell_in(dir.path(), kTavix + " -l a.tavix 'a*b' '*.c'");
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(listed(plain.out), std::set<std::string>{"a*b"});
  EXPECT_EQ(plain.err,
            "tavix: *.c: not found in archive\n"
            "tavix: selectors are names, not patterns: --wildcards reads them as patterns\n");
  ProgramResult named = run_shell_in(dir.path(), kTavix + " -l a.tavix nosuch");
  EXPECT_EQ(named.err, "tavix: nosuch: not found in archive\n");  // no hint without patterns
}

// The archive is renamed over between the open and the first read, as tavix -c and the mount's
// commits do: the run reads the archive it opened, all of it, and none of the new one.
TEST(TavixOpenOnce, ArchiveReplacedAfterTheOpen) {
  ScratchDir dir;
  std::vector<FixtureEntry> old_entries, new_entries;
  for (int i = 0; i < 40; i++)
    old_entries.push_back(proper_file("old/f" + std::to_string(i), random_text(3000 + i, i, true)));
  // Different sizes and names at different offsets: a mix of the two files fails its checks.
  for (int i = 0; i < 7; i++)
    new_entries.push_back(
        proper_file("new" + std::to_string(i), random_text(777 * i, 50 + i, false)));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  for (const std::string mode : {"-l", "-t", "-x -C out"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(write_archive_file(dir.file("a.tavix"), old_entries));
    ASSERT_TRUE(write_archive_file(dir.file("next.tavix"), new_entries));
    ProgramResult r = run_shell_in(
        dir.path(), "TAVIX_TEST_REPLACE_AFTER_OPEN=next.tavix " + kTavix + " " + mode + " a.tavix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(path_exists(dir.file("next.tavix")));  // the hook did run
    if (mode == "-l") {
      EXPECT_EQ(lines(r.out).size(), 40u);
      EXPECT_EQ(r.out.find("new"), std::string::npos);
    } else if (mode == "-t") {
      EXPECT_EQ(r.out, "40 entries tested: 40 intact, 0 repaired, 0 damaged\n");
    } else {
      EXPECT_EQ(slurp_file(dir.file("out/old/f39")), random_text(3039, 39, true));
      EXPECT_FALSE(path_exists(dir.file("out/new1")));
    }
  }
}

}  // namespace
