// tavix archive names as users expect: a symbolic link written through, "-", pipes and devices
// written and read in order (never replaced by a file), the same bytes and results as a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

const std::string kTavix = TAVIX_BIN;

class TavixStream : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run("mkdir -p src/d dest && echo hello > src/d/f && ln -s f src/d/l && "
                  "mkfifo src/d/p && head -c 3000000 /dev/urandom > src/big")
                  .status,
              0);
    ProgramResult c = run(kTavix + " -c -e 2 file.tavix src");
    ASSERT_EQ(c.status, 0) << c.err;
  }
  ProgramResult run(const std::string &cmd) { return run_shell_in(dir_.path(), cmd); }
  std::string bytes(const std::string &name) { return slurp_file(dir_.file(name)); }
  // Compared whole; a mismatch is not printed (megabytes of binary).
  bool same_bytes(const std::string &a, const std::string &b) { return bytes(a) == bytes(b); }
  bool temp_left(const std::string &sub) {
    return run("ls -a " + sub + " | grep -q '^\\.tavix-tmp-'").status == 0;
  }

  ScratchDir dir_;
};

TEST_F(TavixStream, ArchiveNamesThatAreLinksAreWrittenThrough) {
  ASSERT_EQ(run("mkdir -p keep other && ln -s ../keep/real.tavix other/link.tavix && "
                "ln -s other/link.tavix top.tavix && ln -s nosuch.tavix dangling.tavix")
                .status,
            0);
  // A chain of links, the last one relative to its own directory; the target made anew.
  ProgramResult c = run(kTavix + " -c -e 2 top.tavix src");
  ASSERT_EQ(c.status, 0) << c.err;
  struct stat st;
  ASSERT_EQ(lstat(dir_.file("top.tavix").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat(dir_.file("other/link.tavix").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(same_bytes("keep/real.tavix", "file.tavix"));
  // Written again over the existing target; a dangling link gets its target created.
  EXPECT_EQ(run(kTavix + " -c top.tavix src/d").status, 0);
  EXPECT_EQ(run(kTavix + " -l keep/real.tavix").out, run(kTavix + " -l top.tavix").out);
  EXPECT_EQ(run(kTavix + " -c -e 2 dangling.tavix src").status, 0);
  EXPECT_TRUE(same_bytes("nosuch.tavix", "file.tavix"));
  ASSERT_EQ(lstat(dir_.file("dangling.tavix").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // --repair through a link replaces the target too.
  EXPECT_EQ(run(kTavix + " --repair top.tavix").status, 0);
  EXPECT_FALSE(temp_left(".") || temp_left("keep") || temp_left("other"));
  ASSERT_EQ(run("ln -s loop.tavix loop.tavix").status, 0);
  EXPECT_EQ(run(kTavix + " -c loop.tavix src").status, 2);
}

TEST_F(TavixStream, StreamsAreWrittenInOrder) {
  // "-" and a pipe: the bytes of the file form.
  ProgramResult out = run(kTavix + " -c -e 2 - src | cat > piped.tavix");
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_TRUE(same_bytes("piped.tavix", "file.tavix"));
  ASSERT_EQ(run("mkfifo named").status, 0);
  ProgramResult fifo = run("(cat named > from-fifo.tavix &) ; " + kTavix + " -c -e 2 named src");
  ASSERT_EQ(fifo.status, 0) << fifo.err;
  ASSERT_EQ(run("sleep 0.2; test -p named").status, 0);  // still a FIFO, not a file
  EXPECT_TRUE(same_bytes("from-fifo.tavix", "file.tavix"));
  // A device is written to, not replaced.
  ASSERT_EQ(run(kTavix + " -c /dev/null src").status, 0);
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_FALSE(temp_left(".") || temp_left("/dev"));
  // --repair needs a file.
  EXPECT_EQ(run("cat file.tavix | " + kTavix + " --repair -").status, 2);
}

TEST_F(TavixStream, StreamsAreReadInOrder) {
  struct Case {
    std::string options, selectors;
  } cases[] = {
      {"-l", ""}, {"-t", ""}, {"-t -j 1", ""}, {"-l", " src/d"}, {"-t", " src/big nosuch"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options + c.selectors);
    ProgramResult from_file = run(kTavix + " " + c.options + " file.tavix" + c.selectors);
    ProgramResult piped = run("cat file.tavix | " + kTavix + " " + c.options + " -" + c.selectors);
    EXPECT_EQ(piped.status, from_file.status) << piped.err;
    EXPECT_EQ(piped.out, from_file.out);
    EXPECT_EQ(piped.err, from_file.err);
  }
  // Both ways through pipes, links and FIFOs included.
  ProgramResult x = run(kTavix + " -c - src | " + kTavix + " -x -C dest -");
  ASSERT_EQ(x.status, 0) << x.err;
  std::string find = "find . -printf '%y %m %s %l %P\\n' | sort";
  EXPECT_EQ(run("cd src && " + find).out, run("cd dest/src && " + find).out);
  ProgramResult sel = run("cat file.tavix | " + kTavix + " -x -C dest - nosuch");
  EXPECT_EQ(sel.status, 2);
  EXPECT_EQ(sel.err, "tavix: nosuch: not found in archive\n");
}

// A header a bit or two off is mended by its CRC-32 as it streams past (its path check vouching
// for it, since what follows cannot be looked at first), and a bad archive header is read past
// when an entry follows it: the stream gives back what the file does.
TEST_F(TavixStream, HeadersMendedByTheirCrcInStreams) {
  std::vector<uint8_t> b = read_bytes_file(dir_.file("file.tavix"));
  b[4] ^= 0x01;        // version 5 -> 4
  b[16 + 30] ^= 0x20;  // the first entry's digest
  b[16 + 60] ^= 0x01;  // and another bit of it
  ASSERT_TRUE(write_bytes_file(dir_.file("flip.tavix"), b));
  ProgramResult file = run(kTavix + " -t flip.tavix");
  ProgramResult piped = run("cat flip.tavix | " + kTavix + " -t -");
  EXPECT_EQ(piped.status, 4) << piped.err;
  EXPECT_EQ(file.status, 4) << file.err;
  EXPECT_EQ(piped.out, file.out);
  EXPECT_NE(piped.err.find("bad archive header (magic or version); the entries after it are read"),
            std::string::npos)
      << piped.err;
  EXPECT_NE(piped.err.find("at offset 16: header repaired by its CRC-32 (2 bits)"),
            std::string::npos)
      << piped.err;
  ProgramResult x = run("cat flip.tavix | " + kTavix + " -x -C dest -");
  ASSERT_EQ(x.status, 4) << x.err;
  std::string find = "find . -printf '%y %m %s %l %P\\n' | sort";
  EXPECT_EQ(run("cd src && " + find).out, run("cd dest/src && " + find).out);
  EXPECT_TRUE(same_bytes("src/big", "dest/src/big"));
}

TEST_F(TavixStream, DamagedStreamsStopWhereTheyCannotGoOn) {
  std::string size = std::to_string(bytes("file.tavix").size());
  struct Case {
    std::string feed;
    std::string error;
  } cases[] = {
      {"head -c 2000 file.tavix", "ends inside the entry 'src/big'"},
      {"head -c 16 file.tavix", "ends inside an entry header (missing end marker)"},
      {"(cat file.tavix; echo x)", "trailing bytes after the end marker at offset " + size},
      // The first entry's header CRC broken.
      {"(head -c 20 file.tavix; printf 'Z'; tail -c +22 file.tavix)",
       "corrupt entry header or unsafe path at offset 16"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.feed);
    ProgramResult t = run(c.feed + " | " + kTavix + " -t -");
    EXPECT_EQ(t.status, 3);
    EXPECT_NE(t.err.find(c.error), std::string::npos) << t.err;
  }
  ProgramResult junk = run("echo not an archive at all | " + kTavix + " -l -");
  EXPECT_EQ(junk.status, 2);
  EXPECT_EQ(junk.err, "tavix: standard input does not look like a tavix archive\n");
}

}  // namespace

namespace {

// A spool in a full $TMPDIR is trouble (status 2) that names the spool: never taken for damage
// of the archive read, nor blamed on the stream written.
TEST(TavixSpool, AFullSpoolIsTroubleAndNamedAsTheSpool) {
  ScratchDir dir;
  mount_test::SmallTmpfs tmp(dir.file("tmp"));
  if (!tmp.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << tmp.error();
  ASSERT_EQ(run_shell_in(dir.path(), "mkdir dest && head -c 9000000 /dev/urandom > huge && " +
                                         kTavix + " -c -0 huge.tavix huge")
                .status,
            0);
  const std::string full = std::strerror(ENOSPC);
  struct Case {
    std::string command, message;
  } cases[] = {
      {"-t - < huge.tavix", "tavix: cannot write the spool file in tmp for huge: " + full},
      {"-x -C dest - < huge.tavix", "tavix: cannot write the spool file in tmp for huge: " + full},
      {"-c -0 - huge > /dev/null", "tavix: cannot write the spool file in tmp: " + full},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.command);
    ProgramResult r = run_shell_in(dir.path(), "TMPDIR=tmp " + kTavix + " " + c.command);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.rfind(c.message + "\n", 0), 0u) << r.err;
  }
}

}  // namespace
