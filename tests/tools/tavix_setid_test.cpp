// tavix -x on modes an untrusted archive may carry: setuid, setgid and sticky on files, and the
// sticky bit on directories, which alone is kept.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"

namespace {

const std::string kTavix = TAVIX_BIN;

const std::string kScript = "#!/bin/sh\n";

FixtureEntry file_with_mode(const std::string &path, uint32_t mode) {
  FixtureEntry e = fixture_file(path, kScript);
  sha256(kScript.data(), kScript.size(), e.info.digest);
  e.info.blob_crc16 = crc16_buf(kScript.data(), kScript.size());
  e.info.mode = mode;
  return e;
}

FixtureEntry dir_with_mode(const std::string &path, uint32_t mode) {
  FixtureEntry e = fixture_dir(path);
  e.info.mode = mode;
  return e;
}

TEST(TavixSetId, ExtractionDropsSetIdBitsAndKeepsTheRest) {
  // Run as root this is the case that matters: root owns what it extracts.
  if (geteuid() != 0) std::printf("note: not root; the bits are checked on the caller's files\n");
  ScratchDir dir;
  struct Case {
    const char *path;
    uint32_t stored, restored;
    bool is_dir;
  } cases[] = {
      {"d", 03755, 01755, true},  // a shared directory keeps its sticky bit only
      {"d/suid", 04755, 0755, false},
      {"d/sgid", 02750, 0750, false},
      {"d/both", 06711, 0711, false},
      {"d/sticky", 01644, 0644, false},
      {"d/all", 07777, 0777, false},
      {"d/plain", 0640, 0640, false},
      {"d/noexec-suid", 04644, 0644, false},
  };
  std::vector<FixtureEntry> entries;
  for (const Case &c : cases)
    entries.push_back(c.is_dir ? dir_with_mode(c.path, c.stored)
                               : file_with_mode(c.path, c.stored));
  ASSERT_TRUE(write_archive_file(dir.file("setid.tavix"), entries));
  ASSERT_EQ(mkdir(dir.file("dest").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.file("same").c_str(), 0755), 0);

  ProgramResult x = run_shell_in(dir.path(), kTavix + " -x -C dest setid.tavix");
  ASSERT_EQ(x.status, 0) << x.err;
  // -p (--same-permissions) asks for every bit, from a file or read front to back from a pipe.
  for (const char *p : {"-p setid.tavix", "--same-permissions setid.tavix", "-p - < setid.tavix"}) {
    ASSERT_EQ(run_shell_in(dir.path(), "rm -rf same && mkdir same").status, 0);
    ProgramResult same = run_shell_in(dir.path(), kTavix + " -x -C same " + p);
    ASSERT_EQ(same.status, 0) << same.err;
    for (const Case &c : cases) {
      struct stat st {};
      ASSERT_EQ(lstat(dir.file(std::string("same/") + c.path).c_str(), &st), 0) << c.path;
      EXPECT_EQ(st.st_mode & 07777, c.stored) << p << " " << c.path;
    }
  }
  for (const Case &c : cases) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.file(std::string("dest/") + c.path).c_str(), &st), 0) << c.path;
    EXPECT_EQ(S_ISDIR(st.st_mode), c.is_dir) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.restored) << c.path << " stored as " << std::oct << c.stored;
  }
  EXPECT_EQ(slurp_file(dir.file("dest/d/suid")), kScript);

  // The listing still shows what the archive holds.
  ProgramResult l = run_shell_in(dir.path(), kTavix + " -l setid.tavix d/suid");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out.substr(0, 10), "-rwsr-xr-x") << l.out;
}

}  // namespace
