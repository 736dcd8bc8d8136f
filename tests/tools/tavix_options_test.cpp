// tavix's command line: bundled short options and long names mean what the separate short
// spellings mean, and the old spellings and their messages stay as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

// Runs the tavix program through a shell in scratch directories and judges it only from outside,
// by exit status, output and the files it leaves. Two tests run pairs of command lines, one in an
// older and one in a newer spelling, and want equal results; another holds usage errors to their
// exact text. The last test turns this round: a run with an option has to differ from its partner
// without it, and its table is checked against the names that --help prints. The tables hold the
// cases, so a new spelling or option usually means a new row and no new code.
const std::string kTavix = TAVIX_BIN;

// googletest builds a new fixture object for each test, so every test gets its own directory,
// while the rows of a table inside one test share it and can see files that earlier rows left.
class TavixOptions : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(dir_.file("d").c_str(), 0755), 0);
    // The two times lie on either side of the 22:14:00 used with --after below: 1700000000 is
    // 2023-11-14 22:13:20 UTC and 1700000100 is 22:15:00 UTC. The zone is not set here, but both
    // runs of a pair use the same one, so their outputs can still be compared.
    put_file(dir_.file("d/a"), random_text(20000, 1, false), 0644, 1700000000);
    put_file(dir_.file("d/b"), "beta\n", 0600, 1700000100);
    ASSERT_EQ(mkdir(dir_.file("out").c_str(), 0755), 0);
  }
  // The arguments are pasted into a shell command unquoted, so the shell splits them into words.
  // The variable is set for both sides of a pair, and whatever it adds to the output is therefore
  // compared as well.
  ProgramResult run(const std::string &args) {
    return run_shell_in(dir_.path(), "TAVIX_SHOW_JOBS=1 " + kTavix + " " + args);
  }
  ScratchDir dir_;
};

// Each pair creates byte-identical archives, prints the same and exits the same.
TEST_F(TavixOptions, NewSpellingsMeanTheOldOnes) {
  // The rows cover the ways a value can be attached. In "-c9e2" the 2 is the rest of the bundle
  // after e, in "-c9e 2" the bundle ends at e and the value is the next word, and "--cre" is a
  // prefix of --create. Each row has to name new.tavix, because the loop reads and removes that
  // file.
  struct Case {
    const char *old_args, *new_args;
  } cases[] = {
      {"-c -9 -e 2 -j 3 new.tavix d", "-c9e2 -j3 new.tavix d"},
      {"-c -9 -e 2 -j 3 new.tavix d", "-c9e 2 -j 3 new.tavix d"},
      {"-c -9 -e 2 -j 3 new.tavix d", "--create --level=9 --ecc 2 --jobs=3 new.tavix d"},
      {"-c -e3 --poly 12 new.tavix d", "--cre --ecc=3 --poly=12 new.tavix d"},
      {"-c -0 new.tavix d/b d/a", "new.tavix -c0 d/b -- d/a"},
      {"-c new.tavix d -1", "-1c new.tavix d"},  // options after the operands
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.old_args) + " | " + c.new_args);
    ProgramResult a = run(c.old_args);
    // The bytes are kept in memory because both spellings write to the same name.
    std::vector<uint8_t> old_bytes = read_bytes_file(dir_.file("new.tavix"));
    ASSERT_EQ(a.status, 0) << a.err;
    // Removing the first archive makes the second run create its own. If it stayed, a new spelling
    // that wrote nothing would still pass the byte comparison below.
    ASSERT_EQ(unlink(dir_.file("new.tavix").c_str()), 0);
    ProgramResult b = run(c.new_args);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(read_bytes_file(dir_.file("new.tavix")), old_bytes);
    // Leaves no archive behind, so the next row's first run also starts without new.tavix.
    unlink(dir_.file("new.tavix").c_str());
  }

  // The rows below share this one archive and run in order, each command line working in the
  // directory as the previous one left it.
  ASSERT_EQ(run("-c a.tavix d").status, 0);
  struct Read {
    const char *old_args, *new_args;
  } reads[] = {
      {"-l a.tavix", "--list a.tavix"},
      {"-l --after 2023-11-14T22:14:00 a.tavix d", "--list --after=2023-11-14T22:14:00 a.tavix d"},
      {"-t a.tavix", "--te a.tavix"},  // a prefix that names one option
      {"-l --year 2023 a.tavix", "-l --year=2023 a.tavix"},
      {"-t -j 2 a.tavix", "-tj2 a.tavix"},
      {"-t -j 2 a.tavix", "--test --jobs 2 a.tavix"},
      {"-t --deep-repair 1 a.tavix d/a", "a.tavix -t d/a --deep-repair=1"},
      {"-x -C out -j 1 a.tavix d/b", "-xC out -j1 a.tavix d/b"},
      {"-x -C out -j 1 a.tavix d/b", "--extract --directory=out --jobs=1 a.tavix d/b"},
      {"-x -C out -j 1 a.tavix d/b", "-xCout -j1 a.tavix d/b"},
      {"--repair a.tavix", "--rep a.tavix"},
      {"--repair --drop-damaged a.tavix", "--repair --drop a.tavix"},
  };
  for (const Read &c : reads) {
    SCOPED_TRACE(std::string(c.old_args) + " | " + c.new_args);
    // The old spelling is expected to succeed too; otherwise two runs failing with the same
    // message would count as equal.
    ProgramResult a = run(c.old_args);
    EXPECT_EQ(a.status, 0) << a.err;
    ProgramResult b = run(c.new_args);
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
  }
  // Checked once, after three extracting rows of two runs each have written into out. All of them
  // select d/b alone, so a d/a here would mean that some spelling lost its operand or took it for
  // something else.
  EXPECT_TRUE(path_exists(dir_.file("out/d/b")));
  EXPECT_FALSE(path_exists(dir_.file("out/d/a")));
}

// Usage errors: one line each, status 1, the messages as they always were for the old
// spellings; the bundled and long forms name the option as written.
TEST_F(TavixOptions, UsageErrors) {
  // Several values sit just outside a limit: 16383 is one byte below 16K (16384), and code id 83
  // is one above 82. The twenty-digit size is larger than 64 bits can hold, so it must be refused
  // and not wrap round into the allowed range. No archive exists in this directory, so the usage
  // error has to be reported before a failure to open one.
  struct Case {
    // Only the middle of the line; the program name in front and the hint about --help behind are
    // added where it is compared.
    const char *args, *message;
  } cases[] = {
      {"-c -e", "option '-e' needs a value"},
      {"-c -e9 out.tavix d", "bad error-correction level '9' (0 to 7)"},
      {"-c --ecc=9 out.tavix d", "bad error-correction level '9' (0 to 7)"},
      {"-c --poly", "option '--poly' needs a value"},
      {"-c --poly=83 out.tavix d", "bad code id '83' (1 to 82)"},
      {"-c -j 0 out.tavix d", "bad job count '0'"},
      {"-c --jobs=x out.tavix d", "bad job count 'x'"},
      {"-c --level=10 out.tavix d", "bad compression level '10' (0 to 9)"},
      {"-c --member-size out.tavix d", "bad member size 'out.tavix' (16K to 64M)"},
      {"-c --member-size", "option '--member-size' needs a value"},
      {"-c --member-size=15K out.tavix d", "bad member size '15K' (16K to 64M)"},
      {"-c --member-size=16383 out.tavix d", "bad member size '16383' (16K to 64M)"},
      {"-c --member-size=65M out.tavix d", "bad member size '65M' (16K to 64M)"},
      {"-c --member-size=1G out.tavix d", "bad member size '1G' (16K to 64M)"},
      {"-c --member-size=128KiB out.tavix d", "bad member size '128KiB' (16K to 64M)"},
      {"-c --member-size=-128K out.tavix d", "bad member size '-128K' (16K to 64M)"},
      {"-c --member-size=M out.tavix d", "bad member size 'M' (16K to 64M)"},
      {"-c --member-size=99999999999999999999K out.tavix d",
       "bad member size '99999999999999999999K' (16K to 64M)"},
      {"-x --member-size 128K out.tavix", "--member-size applies to -c, -r and -u only"},
      {"-x -C '' a.tavix", "empty directory name"},
      {"-q out.tavix", "unknown option '-q'"},
      {"-cq out.tavix d", "unknown option '-q'"},
      {"--frobnicate out.tavix", "unknown option '--frobnicate'"},
      {"--foo=1 out.tavix", "unknown option '--foo=1'"},
      {"--repair=x out.tavix", "option '--repair' takes no value"},
      {"--list=foo out.tavix", "option '--list' takes no value"},
      {"--bogus=1 out.tavix", "unknown option '--bogus=1'"},
      {"-x -f", "option '-f' needs a value"},
      {"-x --strip-components x a.tavix", "bad component count 'x'"},
      {"-t -k a.tavix",
       "-k, --skip-old-files, --keep-newer-files, --overwrite, --unlink-first, -O, -G and "
       "--strip-components apply to -x only"},
      {"-x -k --skip-old-files a.tavix",
       "only one of -k, --skip-old-files, --keep-newer-files, --overwrite and --unlink-first"},
      {"-ru a.tavix d", "only one of -c, -r, -u, -l, -t, -x, --delete, --repair, --add-recovery"},
      {"--d out.tavix", "unknown option '--d'"},  // --deep-repair, --directory, ...
      {"-xC", "option '-C' needs a value"},
      {"--directory", "option '--directory' needs a value"},
      {"-cl out.tavix d", "only one of -c, -r, -u, -l, -t, -x, --delete, --repair, --add-recovery"},
      {"--create --list out.tavix d",
       "only one of -c, -r, -u, -l, -t, -x, --delete, --repair, --add-recovery"},
      {"out.tavix",
       "one of -c, -r, -u, -l, -t, -x, --delete, --repair, --add-recovery is required"},
      {"-c", "no archive given"},
      {"-c out.tavix", "nothing to archive"},
      {"-l -j2 out.tavix", "-j does not apply to -l"},
      {"-l --ecc 2 out.tavix", "-0 ... -9, -e and --poly apply to -c only"},
      {"-tC out out.tavix", "-C applies to -c and -x only"},
      {"-x --after 2024-01-01 out.tavix", "--after, --before and --year apply to -l only"},
      {"-c -- -e", "nothing to archive"},  // after --, "-e" is the archive's name
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    // Goes round run(), so TAVIX_SHOW_JOBS is not added while standard error is compared whole.
    // The shell still parses the arguments, which is how '' in a row becomes an empty directory
    // name.
    ProgramResult r = run_shell_in(dir_.path(), kTavix + " " + c.args);
    EXPECT_EQ(r.status, 1);
    // Equality, not a search: a second message or a missing newline fails the row.
    EXPECT_EQ(r.err, std::string("tavix: ") + c.message + " (try 'tavix --help')\n");
    // A refused command line must not leave a new archive, not even an empty one.
    EXPECT_FALSE(path_exists(dir_.file("out.tavix")));
  }
}

// Help has to win over the rest of the command line, before or after it: "-l" and "-c" without an
// archive would otherwise be usage errors, yet both runs must exit with 0 and print the full help
// text.
TEST_F(TavixOptions, HelpAndVersionByAnyName) {
  ProgramResult help = run_shell_in(dir_.path(), kTavix + " --help");
  ASSERT_EQ(help.status, 0);
  for (const char *args : {"-l --hel", "--he -c"}) {
    ProgramResult r = run_shell_in(dir_.path(), kTavix + " " + args);
    EXPECT_EQ(r.status, 0) << args;
    EXPECT_EQ(r.out, help.out) << args;
  }
  // "--vers" is the shortest prefix that tells --version from --verbose.
  ProgramResult version = run_shell_in(dir_.path(), kTavix + " --vers");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, run_shell_in(dir_.path(), kTavix + " --version").out);
}

// Every long option that --help names is taken and changes what a run does: the run with it
// and the same run without it differ in status, output or the files left. An option added to
// the table without its handling would fail here (as an internal error, never silently). The
// aliases --help does not name (--preserve-permissions) are run as well.
TEST(TavixLongOptions, EachOneHelpNamesHasAnEffect) {
  struct Case {
    // `option` is the name without its dashes, in the form the help scan yields. `without` is the
    // run to differ from, which is not always the same line minus the option: --update is set
    // against --append, and --add-recovery against -t. A null means that the option only has to be
    // accepted.
    const char *option, *with, *without;
  } cases[] = {
      {"create", "--create n.tavix d", "n.tavix d"},
      {"list", "--list a.tavix", "a.tavix"},
      {"test", "--test -v a.tavix", "-v a.tavix"},
      {"extract", "--extract -C out a.tavix", "-C out a.tavix"},
      {"append", "--append a.tavix d/b", "a.tavix d/b"},
      {"delete", "--delete a.tavix d/b", "a.tavix d/b"},
      {"repair", "--repair bad.tavix", "bad.tavix"},
      {"keep-damaged", "-x -C out --keep-damaged bad.tavix", "-x -C out bad.tavix"},
      {"drop-damaged", "--repair --drop-damaged bad.tavix", "--repair bad.tavix"},
      {"verbose", "-c --verbose n.tavix d", "-c n.tavix d"},
      {"same-permissions", "-x --same-permissions -C out a.tavix", "-x -C out a.tavix"},
      {"preserve-permissions", "-x --preserve-permissions -C out a.tavix", "-x -C out a.tavix"},
      {"wildcards", "-l --wildcards a.tavix 'd/?'", "-l a.tavix 'd/?'"},
      {"human-readable", "-l --human-readable a.tavix", "-l a.tavix"},
      {"utc", "-l --utc a.tavix", "-l a.tavix"},
      {"json", "-l --json a.tavix", "-l a.tavix"},
      {"totals", "-l --totals a.tavix", "-l a.tavix"},
      {"level", "-c --level 0 n.tavix d", "-c n.tavix d"},
      {"ecc", "-c --ecc 0 n.tavix d", "-c n.tavix d"},
      {"poly", "-c --poly 28 n.tavix d", "-c n.tavix d"},
      {"jobs", "-t --jobs 77 a.tavix", "-t a.tavix"},
      {"member-size", "-c --member-size 16K n.tavix d", "-c n.tavix d"},  // d/a in two members
      {"memory", "-c --memory 1 n.tavix d", nullptr},  // taken; the output is the same
      {"directory", "-x --directory out a.tavix", "-x a.tavix"},
      {"files-from", "-c --files-from list n.tavix", "-c n.tavix"},
      {"null", "-c -T list0 --null n.tavix", "-c -T list0 n.tavix"},
      {"exclude", "-c --exclude b n.tavix d", "-c n.tavix d"},
      {"ignore-failed-read", "-c --ignore-failed-read n.tavix d nosuch", "-c n.tavix d nosuch"},
      {"deep-repair", "-t --deep-repair 0.01 bad.tavix", nullptr},  // taken; no effect here
      {"after", "-l --after 2023-11-14T22:14:00 --utc a.tavix", "-l --utc a.tavix"},
      {"before", "-l --before 2023-11-14T22:14:00 --utc a.tavix", "-l --utc a.tavix"},
      {"year", "-l --year 2020 a.tavix", "-l a.tavix"},
      {"recovery", "-c --recovery 5 n.tavix d", "-c n.tavix d"},
      {"add-recovery", "--add-recovery 5 a.tavix", "-t a.tavix"},
      {"no-attributes", "-c --no-attributes n.tavix d", "-c n.tavix d"},
      {"atime", "-c --atime n.tavix d", "-c n.tavix d"},
      {"numeric-owner", "-l -v --numeric-owner a.tavix", "-l -v a.tavix"},
      // Taken; the fixture has no extended attributes, ACLs, devices or other owners.
      {"xattrs", "-c --xattrs n.tavix d", nullptr},
      {"no-xattrs", "-x --no-xattrs -C out a.tavix", nullptr},
      {"acls", "-x --acls -C out a.tavix", nullptr},
      {"no-acls", "-c --no-acls n.tavix d", nullptr},
      {"same-owner", "-x --same-owner -C out a.tavix", nullptr},
      {"no-same-owner", "-x --no-same-owner -C out a.tavix", nullptr},
      {"devices", "-c --devices n.tavix d", nullptr},
      {"no-recovery", "--repair --no-recovery r.tavix", "--repair r.tavix"},
      {"file", "-c --file n.tavix d", "-c d n.tavix"},
      {"update", "--update a.tavix d", "--append a.tavix d"},
      {"newer", "-c --newer 2099-01-01 n.tavix d", "-c n.tavix d"},
      {"after-date", "-c --after-date 2099-01-01 n.tavix d", "-c n.tavix d"},
      {"newer-mtime", "-c --newer-mtime 2023-11-15T07:14:00 n.tavix d", "-c n.tavix d"},
      {"listed-incremental", "-c --listed-incremental snap n.tavix d", "-c n.tavix d"},
      {"incremental", "-x --incremental -C out a.tavix", nullptr},  // no deletions listed
      {"exclude-from", "-c --exclude-from list n.tavix d", "-c n.tavix d"},
      {"exclude-vcs", "-c --exclude-vcs n.tavix d", nullptr},          // no such names here
      {"one-file-system", "-c --one-file-system n.tavix d", nullptr},  // one file system
      // Extracted over itself, d/b loses its set-id bit unless the existing file stays.
      {"keep-old-files", "-x --keep-old-files a.tavix", "-x a.tavix"},
      {"skip-old-files", "-x --skip-old-files a.tavix", "-x a.tavix"},
      {"keep-newer-files", "-x --keep-newer-files a.tavix", "-x a.tavix"},
      {"overwrite", "-x --overwrite a.tavix", nullptr},        // the same files, in place
      {"unlink-first", "-x --unlink-first a.tavix", nullptr},  // the same files, made anew
      {"to-stdout", "-x --to-stdout a.tavix d/b", "-x a.tavix d/b"},
      {"strip-components", "-x --strip-components 1 -C out a.tavix", "-x -C out a.tavix"},
      {"progress", "-t --progress a.tavix", nullptr},  // a short run draws no line
      {"no-progress", "-t --no-progress a.tavix", nullptr},
      {"help", "--help", ""},
      {"version", "--version", ""},
  };

  ScratchDir probe;
  std::string help = run_shell_in(probe.path(), kTavix + " --help").out;
  std::set<std::string> named, covered;
  // A name starts and ends with a letter, so "--jobs=N" would yield "jobs" and punctuation after a
  // name is left out. Digits are not matched: a long option with one in its name would need a
  // wider pattern.
  const std::regex long_name("--([a-z][a-z-]*[a-z])");
  // The iterator refers to the help text and the pattern without copying them, so both have to be
  // named variables that outlive the loop.
  for (auto it = std::sregex_iterator(help.begin(), help.end(), long_name);
       it != std::sregex_iterator(); ++it)
    named.insert((*it)[1]);
  for (const Case &c : cases) covered.insert(c.option);
  // The check goes one way: a name in the help without a row fails, while a row for a name the
  // help leaves out is allowed.
  for (const std::string &name : named) EXPECT_TRUE(covered.count(name)) << "--" << name;

  // What a run leaves: its status and messages, then every file's type, mode, size and digest.
  auto observe = [](const std::string &args) {
    // Every observation builds its own directory, because the runs change archives and extract
    // over files. Both sides of a row thus start from the same state.
    ScratchDir dir;
    EXPECT_EQ(mkdir(dir.file("d").c_str(), 0755), 0);
    EXPECT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
    put_file(dir.file("d/a"), random_text(20000, 1, false), 0644, 1700000000);
    // Unlike the fixture's d/b, this one carries the set-user-ID bit, which lets the mode in the
    // listing show whether a run kept, restored or dropped it.
    put_file(dir.file("d/b"), "beta\n", 04755, 1700000100);
    put_file(dir.file("list"), "d/b\n", 0644, 1700000000);
    // The length is given because the literal contains null bytes; built from the bare literal,
    // the string would end after "d/a". The 8 counts two names of three characters and their two
    // terminators.
    put_file(dir.file("list0"), std::string("d/a\0d/b\0", 8), 0644, 1700000000);
    EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -c a.tavix d").status, 0);
    EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -c --recovery 5 r.tavix d").status, 0);
    EXPECT_TRUE(write_archive_file(dir.file("bad.tavix"),
                                   {fixture_file("ok", "fine"), fixture_file("bad", "z")}));
    // In POSIX notation JST-9 is nine hours ahead of UTC, so --utc visibly changes the listed
    // times. The files' times become 07:13:20 and 07:15:00 on 15 November, and the --newer-mtime
    // row's 07:14:00 falls between them.
    ProgramResult r = run_shell_in(dir.path(), "TZ=JST-9 TAVIX_SHOW_JOBS=1 " + kTavix + " " + args);
    // Sorting removes the order in which find meets the files, which could differ between two
    // equal directories. Paths are relative, so the scratch directory's own name does not count as
    // a difference. Modification times are not listed: an option that changes only those would
    // need another column here.
    ProgramResult files =
        run_shell_in(dir.path(),
                     "find . -printf '%y %m %s %p\\n' | sort; find . -type f -print0 | sort -z | "
                     "xargs -0 sha256sum");
    return std::make_tuple(r.status, r.out, r.err, files.out);
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.with) + " | " + (c.without ? c.without : "-"));
    auto with = observe(c.with);
    EXPECT_EQ(std::get<2>(with).find("unknown option"), std::string::npos) << std::get<2>(with);
    EXPECT_EQ(std::get<2>(with).find("internal error"), std::string::npos) << std::get<2>(with);
    // Status 1 is what the usage errors above exit with, so it would mean the row itself was
    // refused. Other nonzero statuses may pass, since some rows work on damaged archives or name a
    // missing file.
    EXPECT_NE(std::get<0>(with), 1) << std::get<2>(with);
    if (c.without) {
      // One differing element of the four is enough: status, standard output, standard error or
      // the file listing.
      EXPECT_NE(with, observe(c.without));
    }
  }
}

}  // namespace
