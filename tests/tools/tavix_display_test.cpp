// tavix shows entry paths quoted the way tar does, in listings and in messages, so a crafted
// name can neither forge a line nor reach the terminal; extraction still uses the raw bytes.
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

FixtureEntry proper_file(const std::string &path, const std::string &content) {
  FixtureEntry e = fixture_file(path, content);
  sha256(content.data(), content.size(), e.info.digest);
  e.info.blob_crc16 = crc16_buf(content.data(), content.size());
  return e;
}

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
}

}  // namespace
