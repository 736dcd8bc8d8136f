// tavix for backups: -g incremental series (with deletions) restored by -x --incremental, -u
// and --newer storing only what changed, and -x's handling of files that exist already.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

class TavixBackup : public ::testing::Test {
 protected:
  ProgramResult tavix(const std::string &args) {
    return run_shell_in(dir_.path(), kTavix + " " + args);
  }
  ProgramResult sh(const std::string &command) { return run_shell_in(dir_.path(), command); }
  // Path, type, permissions, size, whole-second mtime and content digest of everything below
  // `root`, sorted: two trees are the same when these are.
  std::string listing(const std::string &root) {
    ProgramResult r = sh("cd " + root +
                         " && find . -mindepth 1 -printf '%p %y %m %s %TY%Tm%Td%TH%TM%TS\\n' | "
                         "sed 's/\\.[0-9]*$//' | sort && find . -type f | sort | xargs -r md5sum");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  ScratchDir dir_;
};

// Three nights of -g over a tree that gains, changes and loses files (a file that becomes a
// directory, a directory removed with what it held); extracting the series with --incremental
// gives the third night's tree exactly.
TEST_F(TavixBackup, ThreeNightsOfIncrementalsRestoreTheLastTree) {
  const std::string t = dir_.file("home");
  ASSERT_EQ(sh("mkdir -p home/docs home/old home/keep && ln -s docs/a home/link").status, 0);
  put_file(t + "/docs/a", "alpha", 0644, 1700000000);
  put_file(t + "/docs/b", random_text(300000, 1, true), 0600, 1700000000);
  put_file(t + "/old/x", "x", 0644, 1700000000);
  put_file(t + "/keep/k", "k", 0644, 1700000000);
  put_file(t + "/becomes-dir", "file", 0644, 1700000000);
  ProgramResult n1 = tavix("-c -g snap night1.tavix home");
  ASSERT_EQ(n1.status, 0) << n1.err;

  put_file(t + "/docs/a", "alpha, longer", 0644, 1700000100);  // changed
  put_file(t + "/docs/c", "new", 0644, 1700000100);            // gained
  ASSERT_EQ(sh("rm -r home/old").status, 0);                   // lost, with what it held
  ProgramResult n2 = tavix("-c -g snap night2.tavix home");
  ASSERT_EQ(n2.status, 0) << n2.err;
  // Only what changed is stored (directories always are), and the deletions are listed.
  ProgramResult l2 = tavix("-l night2.tavix");
  EXPECT_NE(l2.out.find(" home/docs/a\n"), std::string::npos) << l2.out;
  EXPECT_NE(l2.out.find(" home/docs/c\n"), std::string::npos) << l2.out;
  EXPECT_EQ(l2.out.find(" home/docs/b\n"), std::string::npos) << l2.out;
  EXPECT_EQ(l2.out.find(" home/keep/k\n"), std::string::npos) << l2.out;

  put_file(t + "/docs/b", random_text(300000, 2, true), 0600, 1700000000);  // same size and time
  ASSERT_EQ(sh("rm home/becomes-dir && mkdir home/becomes-dir && echo in > home/becomes-dir/in "
               "&& rm home/docs/c && chmod 0700 home/keep/k")
                .status,
            0);
  ProgramResult n3 = tavix("-c -g snap night3.tavix home");
  ASSERT_EQ(n3.status, 0) << n3.err;
  EXPECT_NE(tavix("-l night3.tavix").out.find(" home/docs/b\n"), std::string::npos);

  ASSERT_EQ(mkdir(dir_.file("restore").c_str(), 0755), 0);
  for (const char *night : {"night1", "night2", "night3"}) {
    ProgramResult x = tavix(std::string("-x --incremental -C restore ") + night + ".tavix");
    EXPECT_EQ(x.status, 0) << night << "\n" << x.err;
  }
  EXPECT_EQ(listing("restore/home"), listing("home"));
  EXPECT_FALSE(path_exists(dir_.file("restore/.tavix-incremental")));

  // With a selector only its part is restored, and only the deletions in it are applied.
  ASSERT_EQ(sh("mkdir -p part/home/old && echo stays > part/home/old/x").status, 0);
  for (const char *night : {"night1", "night2", "night3"})
    ASSERT_EQ(tavix(std::string("-x -G -C part ") + night + ".tavix home/docs").status, 0);
  EXPECT_EQ(listing("part/home/docs"), listing("home/docs"));
  EXPECT_EQ(slurp_file(dir_.file("part/home/old/x")), "stays\n");
  EXPECT_FALSE(path_exists(dir_.file("part/home/keep")));

  // Without --incremental the deletions are not applied (and their list is no file).
  ASSERT_EQ(mkdir(dir_.file("plain").c_str(), 0755), 0);
  for (const char *night : {"night1", "night2"})
    ASSERT_EQ(tavix(std::string("-x -C plain ") + night + ".tavix").status, 0);
  EXPECT_TRUE(path_exists(dir_.file("plain/home/docs/c")));
  EXPECT_FALSE(path_exists(dir_.file("plain/.tavix-incremental")));

  // A snapshot file that is not one is refused, and nothing is written.
  put_file(dir_.file("bad-snap"), "not a snapshot", 0644, 1700000000);
  ProgramResult bad = tavix("-c -g bad-snap night4.tavix home");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("is not a tavix snapshot file"), std::string::npos) << bad.err;
  EXPECT_FALSE(path_exists(dir_.file("night4.tavix")));
}

// The same nights run by a user over their tree, which holds one file only root may read: each
// night names it and exits 2, the archive holds everything else, and the series restores the
// third night's tree without it.
TEST_F(TavixBackup, NightsOfAUserNameTheUnreadableFileAndKeepTheRest) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the nights as another user";
  if (sh("command -v setpriv").status != 0) GTEST_SKIP() << "no setpriv";
  const std::string t = dir_.file("home");
  ASSERT_EQ(sh("mkdir -p home/docs home/old && chown -R 65534:65534 .").status, 0);
  put_file(t + "/docs/a", "alpha", 0644, 1700000000);
  put_file(t + "/docs/b", random_text(300000, 1, true), 0644, 1700000000);
  put_file(t + "/old/x", "x", 0644, 1700000000);
  put_file(t + "/docs/secret", "root only", 0600, 1700000000);  // owned by root
  const std::string as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups " + kTavix;
  auto night = [&](const std::string &name) {
    SCOPED_TRACE(name);
    ProgramResult r = sh(as_user + " -c -g snap " + name + ".tavix home");
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("cannot open home/docs/secret: Permission denied"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("tavix: not archived: home/docs/secret\n"), std::string::npos) << r.err;
    EXPECT_EQ(tavix("-l " + name + ".tavix").out.find("home/docs/secret"), std::string::npos);
  };
  night("night1");
  put_file(t + "/docs/a", "alpha, longer", 0644, 1700000100);  // changed
  put_file(t + "/docs/c", "new", 0644, 1700000100);            // gained
  ASSERT_EQ(sh("rm -r home/old").status, 0);                   // lost, with what it held
  night("night2");
  ASSERT_EQ(sh("rm home/docs/c && echo more >> home/docs/b").status, 0);
  night("night3");

  ASSERT_EQ(mkdir(dir_.file("restore").c_str(), 0755), 0);
  for (const char *n : {"night1", "night2", "night3"}) {
    ProgramResult x = tavix(std::string("-x --incremental -C restore ") + n + ".tavix");
    EXPECT_EQ(x.status, 0) << n << "\n" << x.err;
  }
  // The tree as it is but the unreadable file (removing it would change its directory's time).
  std::string expected, line;
  for (std::istringstream lines(listing("home")); std::getline(lines, line);)
    if (line.find("/docs/secret") == std::string::npos) expected += line + "\n";
  EXPECT_EQ(listing("restore/home"), expected);
}

// -u appends the files whose last copy differs (time, size, mode, kind) and leaves an archive
// with nothing to add as it was; --newer and --newer-mtime leave out older files.
TEST_F(TavixBackup, UpdateAndNewerStoreOnlyWhatChanged) {
  ASSERT_EQ(sh("mkdir -p t/sub").status, 0);
  put_file(dir_.file("t/a"), "a", 0644, 1700000000);
  put_file(dir_.file("t/sub/b"), "b", 0644, 1700000000);
  // Directory times fixed: a name made in a later second would make -u store its directory too.
  const std::string fix_dirs = "touch -m -d @1700000000 t t/sub";
  ASSERT_EQ(sh(fix_dirs).status, 0);
  ASSERT_EQ(tavix("-c a.tavix t").status, 0);
  struct stat before;
  ASSERT_EQ(stat(dir_.file("a.tavix").c_str(), &before), 0);
  ProgramResult same = tavix("-uv a.tavix t");
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");
  struct stat after;
  ASSERT_EQ(stat(dir_.file("a.tavix").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not written again

  put_file(dir_.file("t/a"), "A", 0644, 1700000000);  // same size and time: not seen, as tar
  put_file(dir_.file("t/sub/b"), "bb", 0644, 1700000000);
  ASSERT_EQ(chmod(dir_.file("t/a").c_str(), 0600), 0);
  put_file(dir_.file("t/new"), "n", 0644, 1700000000);
  ASSERT_EQ(sh(fix_dirs).status, 0);
  ProgramResult u = tavix("--update -v a.tavix t");
  EXPECT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(u.out, "t/a\nt/new\nt/sub/b\n");
  ASSERT_EQ(sh("mkdir out && " + kTavix + " -x -C out a.tavix").status, 0);
  EXPECT_EQ(slurp_file(dir_.file("out/t/sub/b")), "bb");
  EXPECT_EQ(slurp_file(dir_.file("out/t/a")), "A");

  // The contents of unchanged files are never opened (the walk's fstatat decides).
  if (sh("command -v strace").status == 0) {
    put_file(dir_.file("t/a"), "AA", 0644, 1700000000);
    ProgramResult traced =
        // LeakSanitizer cannot run under ptrace (sanitizer builds).
        sh("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=open,openat -o trace.txt " + kTavix +
           " -u a.tavix t");
    EXPECT_EQ(traced.status, 0) << traced.err;
    std::string trace = slurp_file(dir_.file("trace.txt"));
    // Inputs are opened relative to their directory's descriptor: by their last component.
    EXPECT_NE(trace.find(", \"a\", O_RDONLY"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"b\""), std::string::npos) << trace;
    EXPECT_EQ(trace.find("\"new\""), std::string::npos) << trace;
  }

  // --newer DATE (or a file's time); directories stay.
  put_file(dir_.file("t/old"), "o", 0644, 1600000000);
  ProgramResult n = tavix("-cv --newer-mtime 2023-01-01 n.tavix t");
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_EQ(n.out, "t/\nt/a\nt/new\nt/sub/\nt/sub/b\n");
  put_file(dir_.file("stamp"), "", 0644, 1700000050);
  ProgramResult nf = tavix("-cv --newer-mtime ./stamp nf.tavix t");
  EXPECT_EQ(nf.out, "t/\nt/sub/\n");
  EXPECT_EQ(tavix("-c --newer yesterday-ish x.tavix t").status, 1);
  EXPECT_EQ(tavix("-x -g s a.tavix").status, 1);
}

// What -x does with files that exist, as tar's options say; -O writes contents only.
TEST_F(TavixBackup, ExistingFilesAndStandardOutput) {
  ASSERT_EQ(mkdir(dir_.file("src").c_str(), 0755), 0);
  put_file(dir_.file("src/f"), "archived", 0644, 1700000000);
  put_file(dir_.file("src/g"), "second", 0644, 1700000000);
  ASSERT_EQ(sh("cd src && " + kTavix + " -c ../a.tavix f g").status, 0);
  struct Case {
    const char *options;
    int64_t disk_mtime;  // of the file in the way
    int status;
    const char *content;  // of out/f afterwards
    bool same_inode;      // out/f is the file that was there (its hard link sees the content)
    const char *err;      // in stderr, or nullptr for nothing
  } cases[] = {
      {"", 1600000000, 0, "archived", false, nullptr},
      {"-k", 1600000000, 2, "on disk", true, "f: not extracted: it exists (--keep-old-files)"},
      {"--skip-old-files", 1600000000, 0, "on disk", true, nullptr},
      {"--keep-newer-files", 1800000000, 0, "on disk", true, "f: not extracted: the file on disk"},
      {"--keep-newer-files", 1600000000, 0, "archived", false, nullptr},
      {"--overwrite", 1600000000, 0, "archived", true, nullptr},
      {"--unlink-first", 1600000000, 0, "archived", false, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(sh("rm -rf out && mkdir out").status, 0);
    put_file(dir_.file("out/f"), "on disk", 0600, c.disk_mtime);
    ASSERT_EQ(link(dir_.file("out/f").c_str(), dir_.file("out/link").c_str()), 0);
    ProgramResult x = tavix(std::string("-x -C out ") + c.options + " a.tavix");
    EXPECT_EQ(x.status, c.status) << x.err;
    EXPECT_EQ(slurp_file(dir_.file("out/f")), c.content);
    EXPECT_EQ(slurp_file(dir_.file("out/link")), c.same_inode ? c.content : "on disk");
    EXPECT_EQ(slurp_file(dir_.file("out/g")), "second");  // the rest is extracted all the same
    if (c.err)
      EXPECT_NE(x.err.find(c.err), std::string::npos) << x.err;
    else
      EXPECT_EQ(x.err, "");
  }
  // --overwrite never writes through a link in the way: the link is replaced.
  ASSERT_EQ(sh("rm -rf out && mkdir out && echo target > victim && ln -s ../victim out/f").status,
            0);
  EXPECT_EQ(tavix("-x -C out --overwrite a.tavix").status, 0);
  EXPECT_EQ(slurp_file(dir_.file("victim")), "target\n");
  EXPECT_EQ(slurp_file(dir_.file("out/f")), "archived");
  EXPECT_EQ(tavix("-x -k --overwrite a.tavix").status, 1);

  // -O: the contents in entry order, nothing made on disk, -v names on stderr.
  ASSERT_EQ(sh("rm -rf out && mkdir out").status, 0);
  ProgramResult o = run_shell_in(dir_.file("out"), kTavix + " -xvO ../a.tavix");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "archivedsecond");
  EXPECT_EQ(o.err, "f\ng\n");
  EXPECT_EQ(sh("ls -A out").out, "");
  ProgramResult one = tavix("--extract --to-stdout a.tavix g");
  EXPECT_EQ(one.out, "second");
  ProgramResult piped = sh("cat a.tavix | " + kTavix + " -xO - f");
  EXPECT_EQ(piped.out, "archived");
  EXPECT_EQ(tavix("-xO -C out a.tavix").status, 1);
}

// tar's habits for naming, walking and placing: -f, --strip-components, --exclude-vcs,
// --exclude-from, --one-file-system, and -c into /dev/stdout or /proc/self/fd/N of a pipe.
TEST_F(TavixBackup, TarHabitsForNamesAndWalks) {
  ASSERT_EQ(sh("mkdir -p p/q/.git p/q/r && echo 1 > p/q/r/f && echo 2 > p/q/.git/HEAD && "
               "echo 3 > p/q/skip.o && echo 4 > p/q/.gitignore && printf '*.o\\n\\n' > pats")
                .status,
            0);
  ProgramResult c = tavix("-cv --exclude-vcs --exclude-from pats -f a.tavix p");
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.out, "p/\np/q/\np/q/r/\np/q/r/f\n");
  ProgramResult x = tavix("-xv --strip-components 2 -C . -f a.tavix");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out, "r/\nr/f\n");  // p and p/q have nothing left and are left out
  EXPECT_EQ(slurp_file(dir_.file("r/f")), "1\n");
  ASSERT_EQ(sh("cat a.tavix | " + kTavix + " -x --strip-components=3 -C . -").status, 0);
  EXPECT_EQ(slurp_file(dir_.file("f")), "1\n");
  EXPECT_EQ(tavix("-c --exclude-from missing b.tavix p").status, 2);

  for (const char *name : {"/dev/stdout", "/proc/self/fd/1"}) {
    ProgramResult pipe = sh(kTavix + " -c " + name + " p | " + kTavix + " -l - | wc -l");
    EXPECT_EQ(pipe.status, 0) << name << pipe.err;
    EXPECT_EQ(pipe.out, "8\n") << name << pipe.err;
  }

  ASSERT_EQ(sh("mkdir -p p/mnt").status, 0);
  if (mount("tavix-test", dir_.file("p/mnt").c_str(), "tmpfs", 0, nullptr) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(sh("echo m > p/mnt/inside").status, 0);
  ProgramResult one = tavix("-cv --one-file-system o.tavix p");
  umount(dir_.file("p/mnt").c_str());
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_NE(one.out.find("p/mnt/\n"), std::string::npos) << one.out;
  EXPECT_EQ(one.out.find("p/mnt/inside"), std::string::npos) << one.out;
  EXPECT_NE(one.err.find("is on another file system"), std::string::npos) << one.err;
}

}  // namespace
