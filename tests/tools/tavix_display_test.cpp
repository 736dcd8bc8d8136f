// tavix shows entry paths quoted the way tar does, in listings and in messages, so a crafted
// name can neither forge a line nor reach the terminal; extraction still uses the raw bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

TEST(TavixDisplay, CraftedNamesQuotedInListingAndMessages) {
  ScratchDir dir;
  const std::string forged = "a\n-rw-r--r--            1 2023-11-14 22:13:20 forged";
  const std::string esc = "b\033[2J\\";
  // "bad\r" keeps a zero digest: -t reports it damaged by name.
  ASSERT_TRUE(write_archive_file(
      dir.file("a.tavix"),
      {proper_file(forged, "x"), proper_file(esc, "y"), fixture_file("bad\r", "z")}));
  ProgramResult l = run_shell_in(dir.path(), "TZ=UTC " + kTavix + " -l a.tavix");
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 3) << l.out;
  EXPECT_NE(l.out.find(" a\\n-rw-r--r--            1 2023-11-14 22:13:20 forged\n"),
            std::string::npos)
      << l.out;
  EXPECT_NE(l.out.find(" b\\033[2J\\\\\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find(" bad\\r\n"), std::string::npos) << l.out;

  ProgramResult t = run_shell_in(dir.path(), kTavix + " -t a.tavix");
  EXPECT_EQ(t.status, 3);
  EXPECT_NE(t.err.find("\ntavix: bad\\r: damaged, cannot be recovered\n"), std::string::npos)
      << t.err;

  ProgramResult none = run_shell_in(dir.path(), kTavix + " -l a.tavix \"$(printf 'no\\033such')\"");
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "tavix: no\\033such: not found in archive\n");

  // The files themselves get the names' bytes.
  ASSERT_EQ(run_shell_in(dir.path(), "mkdir out").status, 0);
  ProgramResult x = run_shell_in(dir.path(), kTavix + " -x -C out a.tavix");
  EXPECT_EQ(x.status, 3);
  EXPECT_TRUE(path_exists(dir.file("out/" + forged)));
  EXPECT_TRUE(path_exists(dir.file("out/" + esc)));

  // -x's own refusals name the entry quoted too: a link with an empty target.
  FixtureEntry link = proper_file("l\033[2J", "");
  link.info.mode = 0120777;
  ASSERT_TRUE(write_archive_file(dir.file("l.tavix"), {link}));
  ProgramResult xl = run_shell_in(dir.path(), kTavix + " -x -C out l.tavix");
  EXPECT_NE(xl.status, 0);
  EXPECT_EQ(xl.err,
            "tavix: l\\033[2J: not extracted: the link target is empty or holds a NUL byte\n")
      << xl.err;
}

// File-system names in -c's messages are quoted as entry names are: a socket (skipped), a
// missing input, the archive met in the walk and an archive name that is a directory.
TEST(TavixDisplay, CraftedFileNamesQuotedInCreateMessages) {
  ScratchDir dir;
  const std::string odd = "s\n\033[2J";
  std::string src = dir.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  put_file(src + "/f", "x", 0644, 1500000000);
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = src + "/" + odd;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  close(s);

  ProgramResult c = run_shell_in(dir.path(), kTavix + " -c \"src/a$(printf '\\033').tavix\" src");
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.err,
            "tavix: skipping src/s\\n\\033[2J: not a regular file or directory\n"
            "tavix: 1 sockets or devices not archived\n");
  ProgramResult again =
      run_shell_in(dir.path(), kTavix + " -c \"src/a$(printf '\\033').tavix\" src/f src");
  EXPECT_NE(again.err.find("tavix: skipping src/a\\033.tavix: it is the archive being written\n"),
            std::string::npos)
      << again.err;

  ProgramResult missing =
      run_shell_in(dir.path(), kTavix + " -c b.tavix \"$(printf 'no\\nsuch\\033')\"");
  EXPECT_NE(missing.status, 0);
  EXPECT_EQ(missing.err.substr(0, missing.err.find("tavix: 1 input")),
            "tavix: cannot stat no\\nsuch\\033: No such file or directory\n"
            "tavix: not archived: no\\nsuch\\033\n");

  ASSERT_EQ(mkdir(dir.file("d\ne").c_str(), 0755), 0);
  ProgramResult to_dir = run_shell_in(dir.path(), kTavix + " -c \"$(printf 'd\\ne')\" src/f");
  EXPECT_NE(to_dir.status, 0);
  EXPECT_EQ(to_dir.err, "tavix: d\\ne is a directory\n");
}

}  // namespace
