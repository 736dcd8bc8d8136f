// End to end: what attribute records keep (owners, hard links, holes, nanosecond times,
// extended attributes, ACLs, devices) comes back as tar restores it; a damaged record costs
// only its attributes; records never make a link to a file the extraction did not write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "archive/attributes.h"
#include "archive/scan.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"
#include "tools/attr_tree.h"

namespace {

const std::string kTavix = TAVIX_BIN;

class TavixAttrs : public testing::Test {
 protected:
  ProgramResult run(const std::string &cmd) { return run_shell_in(dir_.path(), cmd); }
  std::string listing(const std::string &sub) { return attr_tree::listing(dir_.path(), sub); }
  void make_tree() {
    ProgramResult r = attr_tree::make(dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
  }
  bool can_run() { return attr_tree::can_run(dir_.path()); }
  ScratchDir dir_;
};

TEST_F(TavixAttrs, RoundTripRestoresWhatTarRestores) {
  if (!can_run()) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  make_tree();
  ProgramResult c = run(kTavix + " -c --devices t.tavix -C src .");
  ASSERT_EQ(c.status, 0) << c.err;
  ASSERT_EQ(run("mkdir tar-out tavix-out pipe-out").status, 0);
  const std::string tar = "tar --xattrs --xattrs-include='*' --acls --numeric-owner -S";
  ASSERT_EQ(run(tar + " -C src -cf t.tar . && " + tar + " -C tar-out -xf t.tar").status, 0);
  ProgramResult x = run(kTavix + " -x -C tavix-out t.tavix");
  ASSERT_EQ(x.status, 0) << x.err;
  std::string expected = listing("tar-out");
  EXPECT_NE(expected.find("1234 5678 664 2 8"), std::string::npos) << expected;  // the fixture
  EXPECT_NE(expected.find("c 0 0 644"), std::string::npos) << expected;
  EXPECT_EQ(listing("tavix-out"), expected);
  // The sparse file took no more blocks than its data.
  struct stat st;
  ASSERT_EQ(stat(dir_.file("tavix-out/sp").c_str(), &st), 0);
  EXPECT_LE(st.st_blocks, 64);
  // Read front to back from a pipe, the same.
  ProgramResult p = run("cat t.tavix | " + kTavix + " -x -C pipe-out -");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(listing("pipe-out"), expected);
  // -O gives the sparse file's bytes, its holes as zeros.
  EXPECT_EQ(run(kTavix + " -x -O t.tavix sp | cmp - src/sp").status, 0);
  // The hard link's content is stored once, the holes not at all.
  ProgramResult s = run(std::string(TAVIX_STAT_BIN) + " t.tavix");
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find(".tavix-attrs/1"), std::string::npos) << s.out;
  struct stat ast;
  ASSERT_EQ(stat(dir_.file("t.tavix").c_str(), &ast), 0);
  EXPECT_LT(ast.st_size, 64 * 1024);

  // -l -v as tar -tv shows owners (names or, with --numeric-owner, ids), links and holes.
  ProgramResult l = run(kTavix + " -l -v --numeric-owner t.tavix");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("-rw-rw-r-- 2 1234/5678            8 2021-03-04 05:06:07 a/f\n"),
            std::string::npos)
      << l.out;
  EXPECT_NE(l.out.find(" b/g link to a/f\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("20971520 "), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("sp  (sparse: 8192 bytes of data)"), std::string::npos) << l.out;
  EXPECT_EQ(l.out.find(".tavix-attrs"), std::string::npos) << l.out;
  ProgramResult j = run(kTavix + " -l --json t.tavix");
  EXPECT_NE(j.out.find("\"uid\":1234,\"gid\":5678"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"mtime_nsec\":123456789"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("\"xattrs\":[\"user.note\",\"security.capability\","
                       "\"system.posix_acl_access\"]"),
            std::string::npos)
      << j.out;
  EXPECT_NE(j.out.find("\"hard_link\":\"a/f\""), std::string::npos) << j.out;
}

// The ways -x places files in entry order (over existing files with --overwrite or -U, beside
// them with -k and the like, an incremental restore), from a file and from a pipe: each file
// still gets its record (owner, xattrs, ACL, nanosecond time, hard link, holes) as tar gives it.
TEST_F(TavixAttrs, FilesPlacedInOrderGetTheirRecords) {
  if (!can_run()) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  make_tree();
  ASSERT_EQ(run(kTavix + " -c --devices t.tavix -C src . && " + kTavix +
                " -c --devices -g snap i.tavix -C src .")
                .status,
            0);
  const std::string tar = "tar --xattrs --xattrs-include='*' --acls --numeric-owner -S";
  ASSERT_EQ(
      run("mkdir tar-out && " + tar + " -C src -cf t.tar . && " + tar + " -C tar-out -xf t.tar")
          .status,
      0);
  const std::string expected = listing("tar-out");
  struct Case {
    const char *options;
    bool existing;  // over a plain copy: root's files, no xattrs, the link broken, no holes
    bool pipe;
    const char *archive;
  } cases[] = {
      {"--overwrite", true, false, "t.tavix"},
      {"--overwrite", true, true, "t.tavix"},
      {"-U", true, false, "t.tavix"},
      {"-k", false, false, "t.tavix"},
      {"--skip-old-files", false, true, "t.tavix"},
      {"--keep-newer-files", false, false, "t.tavix"},
      {"-G", false, false, "i.tavix"},
      {"-G", false, true, "i.tavix"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.options) + (c.existing ? " over a copy" : "") +
                 (c.pipe ? " from a pipe" : ""));
    ASSERT_EQ(run("rm -rf out && mkdir out").status, 0);
    if (c.existing) {
      ASSERT_EQ(run("cp -r --sparse=never src/. out/ && touch out/a/f out/sp").status, 0);
      ASSERT_NE(listing("out"), expected);
    }
    std::string x = kTavix + " -x " + c.options + " -C out ";
    ProgramResult r =
        run(c.pipe ? "cat " + std::string(c.archive) + " | " + x + "-" : x + c.archive);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing("out"), expected);
  }
}

TEST_F(TavixAttrs, OptionsLeaveOutWhatTheyTurnOff) {
  if (!can_run()) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  make_tree();
  struct Case {
    std::string create, extract;
    std::string absent;  // in the listing of what was extracted
    std::string present;
  } cases[] = {
      {"--no-xattrs", "", "user.note", "user::rw-"},
      {"", "--no-xattrs --no-acls", "user.note", "1234 5678"},
      {"--no-acls", "", "user:1234:rw-", "user.note"},
      {"", "--no-same-owner", "1234 5678", "user.note"},
      {"--no-attributes", "", "f 1234", "f 0 0 664 1 8"},  // links stored in full, no owners
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.create + " | " + c.extract);
    ASSERT_EQ(run("rm -rf out && mkdir out").status, 0);
    ProgramResult cr = run(kTavix + " -c " + c.create + " t.tavix -C src a b");
    ASSERT_EQ(cr.status, 0) << cr.err;
    ProgramResult x = run(kTavix + " -x " + c.extract + " -C out t.tavix");
    ASSERT_EQ(x.status, 0) << x.err;
    std::string got = listing("out");
    EXPECT_EQ(got.find(c.absent), std::string::npos) << got;
    EXPECT_NE(got.find(c.present), std::string::npos) << got;
  }
}

// Access times change as files are read, so they are recorded only with --atime; -x gives
// back those recorded (a file's, a link's, a directory's, to the nanosecond) and leaves the
// others as extracting made them. ctime is never recorded: nothing can set it.
TEST_F(TavixAttrs, AccessTimesOnlyWhenAsked) {
  ASSERT_EQ(run("mkdir -p src/d && echo x > src/d/f && ln -s f src/d/l").status, 0);
  const std::string times = "cd out && stat -c '%n %x' d d/f && stat -c '%n %x' d/l";
  for (bool atime : {false, true}) {
    SCOPED_TRACE(atime);
    // Set again each time: archiving the tree read it.
    ASSERT_EQ(run("rm -rf out t.tavix && mkdir out && "
                  "touch -a -d '2001-02-03 04:05:06.123456789' src/d/f src/d && "
                  "touch -h -a -d '2002-01-01 00:00:00.25' src/d/l")
                  .status,
              0);
    ProgramResult c = run(kTavix + " -c" + (atime ? " --atime" : "") + " t.tavix -C src d");
    ASSERT_EQ(c.status, 0) << c.err;
    ProgramResult x = run(kTavix + " -x -C out t.tavix");
    ASSERT_EQ(x.status, 0) << x.err;
    std::string got = run(times).out;
    for (const char *want : {"d 2001-02-03 04:05:06.123456789", "d/f 2001-02-03 04:05:06.123456789",
                             "d/l 2002-01-01 00:00:00.250000000"})
      EXPECT_EQ(got.find(want) != std::string::npos, atime) << want << "\n" << got;
  }
  ProgramResult bad = run(kTavix + " -x --atime -C out t.tavix");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("--atime applies to -c and -r"), std::string::npos) << bad.err;
}

// A record whose stored bytes cannot be recovered: every entry is still extracted, the ones it
// described are named as having lost their attributes, and the status is 3.
TEST_F(TavixAttrs, DamagedRecordCostsOnlyTheAttributesOfItsRun) {
  ASSERT_EQ(run("mkdir -p src && echo one > src/one && echo two > src/two && "
                "chown 1234:5678 src/one src/two")
                .status,
            0);
  ASSERT_EQ(run(kTavix + " -c -e 0 -0 t.tavix -C src one two").status, 0);
  EntryIndex index;
  ASSERT_TRUE(scan_archive_file(dir_.file("t.tavix").c_str(), &index).ok());
  ASSERT_TRUE(is_attribute_entry(index.items[0].path));
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("t.tavix"));
  size_t at = size_t(index.items[0].header_offset) + 80 + index.items[0].path.size() + 20;
  for (size_t i = 0; i < 8; i++) bytes[at + i] ^= 0xff;  // no error correction to repair it
  ASSERT_TRUE(write_bytes_file(dir_.file("t.tavix"), bytes));
  ProgramResult x = run("mkdir out && " + kTavix + " -x -C out t.tavix");
  EXPECT_EQ(x.status, 3);
  EXPECT_NE(x.err.find(".tavix-attrs/1: damaged, cannot be recovered; the attributes of the "
                       "entries after it are lost"),
            std::string::npos)
      << x.err;
  EXPECT_NE(x.err.find("tavix: one: attributes lost: its attribute record is damaged\n"),
            std::string::npos)
      << x.err;
  EXPECT_NE(x.err.find("tavix: two: attributes lost"), std::string::npos) << x.err;
  EXPECT_EQ(slurp_file(dir_.file("out/one")), "one\n");
  EXPECT_EQ(slurp_file(dir_.file("out/two")), "two\n");
  EXPECT_FALSE(path_exists(dir_.file("out/.tavix-attrs")));
  ProgramResult t = run(kTavix + " -t t.tavix");
  EXPECT_EQ(t.status, 3);
  EXPECT_NE(t.out.find("2 entries tested: 2 intact"), std::string::npos) << t.out;
}

FixtureEntry record_entry(const std::vector<EntryAttributes> &items) {
  AttributeRecordBuilder b;
  for (const EntryAttributes &a : items) EXPECT_TRUE(b.add(a));
  std::vector<uint8_t> content = b.take();
  return proper_file(attribute_entry_path(1), std::string(content.begin(), content.end()));
}

EntryAttributes hard_link(const std::string &path, const std::string &target) {
  EntryAttributes a;
  a.path = path;
  a.hard_link = target;
  return a;
}

// Records from a hostile archive: a link only ever to a file this extraction wrote, a record
// that does not parse or fit its entry is reported, and an attribute the file system refuses is
// a warning and status 2.
TEST_F(TavixAttrs, RecordsFromAnUntrustedArchive) {
  EntryAttributes target = hard_link("t", "");
  target.links = 2;
  EntryAttributes bad_xattr;
  bad_xattr.path = "x";
  bad_xattr.xattrs = {{"nosuchnamespace.a", "v"}};
  EntryAttributes sparse;
  sparse.path = "s";
  sparse.sparse = true;
  sparse.sparse_size = 100;
  sparse.segments = {{50, 7}};  // the entry holds 3 bytes, not 7
  std::string hostile = std::string(kAttrMagic, 8) + std::string("\x01\x00\x00\x00", 4) +
                        std::string("\xff\xff\x00\x00", 4);  // an item past the end
  struct Case {
    const char *what;
    std::vector<FixtureEntry> entries;
    int status;
    std::string err;
    std::string left;  // what the extraction left: "name=content ..."
  } cases[] = {
      {"a link to a file the extraction wrote",
       {record_entry({target, hard_link("l", "t")}), proper_file("t", "data"),
        proper_file("l", "")},
       0,
       "",
       "l=data t=data victim=secret"},
      {"a link to a file already there (not written by it)",
       {record_entry({hard_link("l", "victim")}), proper_file("l", "")},
       2,
       "tavix: l: not extracted: its hard link target victim was not extracted\n",
       "victim=secret"},
      {"a link out of the tree",
       {record_entry({hard_link("l", "../victim")}), proper_file("l", "")},
       3,
       "tavix: .tavix-attrs/1: attribute record has a bad field at byte 19; the attributes of "
       "the entries after it are lost\ntavix: l: attributes lost: its attribute record is "
       "damaged\n",
       "l= victim=secret"},
      {"a record that does not parse",
       {proper_file(attribute_entry_path(1), hostile), proper_file("f", "x")},
       3,
       "tavix: .tavix-attrs/1: attribute record cut short at byte 12; the attributes of the "
       "entries after it are lost\ntavix: f: attributes lost: its attribute record is damaged\n",
       "f=x victim=secret"},
      {"a sparse map that does not fit",
       {record_entry({sparse}), proper_file("s", "abc")},
       3,
       "tavix: s: attributes not used: its sparse map does not match its content\n",
       "s=abc victim=secret"},
      {"an attribute the file system refuses",
       {record_entry({bad_xattr}), proper_file("x", "y")},
       2,
       "tavix: x: cannot set 'nosuchnamespace.a': Operation not supported\n",
       "victim=secret x=y"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run("rm -rf out && mkdir out && echo -n secret > out/victim").status, 0);
    ASSERT_TRUE(write_archive_file(dir_.file("h.tavix"), c.entries));
    ProgramResult x = run(kTavix + " -x -C out h.tavix");
    EXPECT_EQ(x.status, c.status) << x.err;
    EXPECT_EQ(x.err, c.err);
    std::string left =
        run("cd out && for f in *; do printf '%s=%s ' \"$f\" \"$(cat \"$f\")\"; done").out;
    EXPECT_EQ(left, c.left + " ");
    struct stat l, t;
    if (c.status == 0) {  // one file of two names
      ASSERT_EQ(stat(dir_.file("out/t").c_str(), &t), 0);
      ASSERT_EQ(stat(dir_.file("out/l").c_str(), &l), 0);
      EXPECT_EQ(l.st_ino, t.st_ino);
    }
  }
}

// -r records what it appends; --delete takes the deleted entries' names and attributes out of
// their records too, the others keep theirs, and a record left with nothing goes.
TEST_F(TavixAttrs, AppendAndDeleteKeepRecordsWithTheirEntries) {
  ASSERT_EQ(run("mkdir src && echo k > src/keep && echo s > src/secret-name && "
                "chown 1234:5678 src/keep")
                .status,
            0);
  for (const char *level : {"-0", "-6"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(run(kTavix + " -c " + level + " t.tavix -C src keep secret-name").status, 0);
    ASSERT_EQ(run(kTavix + " --delete t.tavix secret-name").status, 0);
    if (std::string(level) == "-0") {  // stored as they are: the name would show
      EXPECT_EQ(slurp_file(dir_.file("t.tavix")).find("secret-name"), std::string::npos);
    }
    ProgramResult l = run(kTavix + " -l -v --numeric-owner t.tavix");
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("1 1234/5678 "), std::string::npos) << l.out;
    EXPECT_EQ(run(kTavix + " -t t.tavix").status, 0);
    // -r adds a record of its own for what it appends.
    ASSERT_EQ(run("chown 4321:8765 src/secret-name").status, 0);
    ASSERT_EQ(run(kTavix + " -r " + std::string(level) + " t.tavix -C src secret-name").status, 0);
    l = run(kTavix + " -l -v --numeric-owner t.tavix");
    EXPECT_NE(l.out.find("1 4321/8765 "), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("1 1234/5678 "), std::string::npos) << l.out;
    ASSERT_EQ(run(kTavix + " --delete t.tavix keep secret-name").status, 0);
    ASSERT_EQ(run("chown 0:0 src/secret-name").status, 0);
    EntryIndex index;
    ASSERT_TRUE(scan_archive_file(dir_.file("t.tavix").c_str(), &index).ok());
    EXPECT_EQ(index.count(), 0u);
  }
}

// A large sparse file: only its data is read, stored and written back; the holes stay holes.
// Small files are decoded in runs on several threads: each one's record still applies (owner,
// nanosecond time, mode), a hard link in a later run finds its target placed, and -j 1 and
// -j 4 give back the tree tar gives back.
TEST_F(TavixAttrs, SmallFilesExtractedOnThreadsKeepTheirAttributes) {
  if (!can_run()) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  ProgramResult r =
      run("mkdir -p src/d0 src/d1 src/d2 && cd src && for i in $(seq 0 299); do "
          "f=d$((i % 3))/f$i; echo file $i > $f; chown $((1000 + i)):$((2000 + i % 7)) $f; "
          "chmod $((i % 2 ? 640 : 444)) $f; touch -d \"2022-01-01 00:00:$((i % 60)).$((100000000 + "
          "i))\" $f; "
          "done && setfattr -n user.k -v v d1/f100 && ln d0/f0 d2/late && ln d2/f299 d0/last && "
          "touch -d '2020-02-02 02:02:02.25' d0 d1 d2");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run(kTavix + " -c t.tavix -C src .").status, 0);
  const std::string tar = "tar --xattrs --xattrs-include='*' --acls --numeric-owner";
  ASSERT_EQ(
      run("mkdir tar-out && " + tar + " -C src -cf t.tar . && " + tar + " -C tar-out -xf t.tar")
          .status,
      0);
  std::string expected = listing("tar-out");
  EXPECT_NE(expected.find("1299 2005 640 2 "), std::string::npos) << expected;  // the fixture
  for (const char *jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    std::string out = std::string("out") + jobs;
    ProgramResult x =
        run("mkdir " + out + " && " + kTavix + " -x -j " + jobs + " -C " + out + " t.tavix");
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(listing(out), expected);
  }
}

// Files made in a setgid directory take its group, not the process's: the owner a new file
// has is not assumed to be the record's, and root's files come back root's, on threads or not.
TEST_F(TavixAttrs, OwnerRestoredUnderASetgidDirectory) {
  if (!can_run()) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  ASSERT_EQ(run("mkdir -p src/d && for i in 1 2 3; do echo $i > src/d/f$i; done && "
                "chown 1234:5678 src/d/f2 && " +
                kTavix + " -c t.tavix -C src d")
                .status,
            0);
  for (const char *jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    ASSERT_EQ(run("rm -rf out && mkdir out && chgrp 5678 out && chmod g+s out").status, 0);
    ProgramResult x = run(kTavix + " -x -j " + jobs + " -C out t.tavix");
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(run("cd out && find d -type f -printf '%U:%G %p\\n' | sort").out,
              "0:0 d/f1\n0:0 d/f3\n1234:5678 d/f2\n");
  }
}

// A default ACL on the target, not the umask, gives new files their first mode: files still get
// the archived mode, as tar gives them, with records or without, on threads or not.
TEST_F(TavixAttrs, DefaultAclOfTheTargetLeavesModesAsArchived) {
  if (!can_run()) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  ASSERT_EQ(run("mkdir -p src/d && echo a > src/d/a && echo b > src/d/b && chmod 644 src/d/a && "
                "chmod 755 src/d/b && tar -C src -cf t.tar d && " +
                kTavix + " -c t.tavix -C src d && " + kTavix +
                " -c --no-attributes n.tavix -C src d && mkdir tar-out && "
                "setfacl -d -m u::rwx,u:1234:rwx,g::r-x,o::--- tar-out && tar -C tar-out -xf t.tar")
                .status,
            0);
  // Times in whole seconds: the archive without records keeps no more.
  auto seconds = [](const std::string &l) {
    return std::regex_replace(l, std::regex("\\.[0-9]{10} "), " ");
  };
  const std::string expected = seconds(listing("tar-out"));
  ASSERT_NE(expected.find("f 0 0 644 1 2"), std::string::npos) << expected;  // the fixture
  for (const char *archive : {"t.tavix", "n.tavix"})
    for (const char *jobs : {"1", "4"}) {
      SCOPED_TRACE(std::string(archive) + " -j " + jobs);
      ASSERT_EQ(run("rm -rf out && mkdir out && setfacl -d -m u::rwx,u:1234:rwx,g::r-x,o::--- out")
                    .status,
                0);
      ProgramResult x = run(kTavix + " -x -j " + jobs + " -C out " + archive);
      ASSERT_EQ(x.status, 0) << x.err;
      EXPECT_EQ(seconds(listing("out")), expected);
    }
}

// More directories and symbolic links than -x keeps in memory while they wait for the end (the
// older ones go to a temporary file and come back), and hundreds of hard links: each directory
// still gets its own mode, owner, extended attribute and nanosecond time after its contents,
// each link its target, owner and time, each hard link its file, as tar gives them.
TEST_F(TavixAttrs, ManyDirectoriesAndLinksGetTheirOwnAttributesAtTheEnd) {
  if (!can_run()) GTEST_SKIP() << "needs root, tar, attr, acl and user xattrs";
  ASSERT_EQ(run("python3 -c \"\n"
                "import os\n"
                "for t in range(40):\n"
                "  for s in range(20):\n"
                "    d = 'src/t%d/s%d' % (t, s); os.makedirs(d)\n"
                "    n = t * 20 + s\n"
                "    open(d + '/f', 'w').write(d)\n"
                "    os.symlink('f%d' % n, d + '/l')\n"
                "    os.link(d + '/f', 'src/t%d/h%d' % (t, s))\n"
                "    if n % 5 == 0: os.lchown(d + '/l', 3000 + n, 4000)\n"
                "    os.utime(d + '/l', ns=(0, 1400000000 * 10**9 + n), follow_symlinks=False)\n"
                "    os.chmod(d, (0o700, 0o755, 0o750)[n % 3])\n"
                "    if n % 7 == 0: os.chown(d, 1000 + n, 2000 + n)\n"
                "    if n % 200 == 1: os.setxattr(d, 'user.n', str(n).encode())\n"
                "    os.utime(d, ns=(0, 1600000000 * 10**9 + n * 1000003))\n"
                "  os.utime('src/t%d' % t, ns=(0, 1500000000 * 10**9 + t))\n"
                "\" && " +
                kTavix +
                " -c t.tavix -C src . && tar --xattrs --xattrs-include='*' --numeric-owner "
                "-C src -cf t.tar . && mkdir tar-out out && tar --xattrs "
                "--xattrs-include='*' --numeric-owner -C tar-out -xf t.tar")
                .status,
            0);
  const std::string expected = listing("tar-out");
  ASSERT_NE(expected.find("d 1007 2007 755 2 "), std::string::npos) << expected;  // the fixture
  ASSERT_NE(expected.find("l 3005 4000 777 1 2 0 1400000000.0000000050 ./t0/s5/l f5"),
            std::string::npos)
      << expected;
  ProgramResult x = run(kTavix + " -x -C out t.tavix");
  ASSERT_EQ(x.status, 0) << x.err;
  // The first line that differs (gtest's diff of two long listings takes gigabytes).
  std::istringstream got(listing("out")), want(expected);
  std::string g, w;
  while (std::getline(want, w)) {
    ASSERT_TRUE(std::getline(got, g)) << "missing: " << w;
    ASSERT_EQ(g, w);
  }
  EXPECT_FALSE(std::getline(got, g)) << "more: " << g;
}

TEST_F(TavixAttrs, SparseFileKeepsItsHoles) {
  ASSERT_EQ(run("mkdir src && truncate -s 1G src/big && "
                "printf head | dd of=src/big conv=notrunc status=none && "
                "printf mid | dd of=src/big bs=1 seek=600000000 conv=notrunc status=none")
                .status,
            0);
  ProgramResult c = run(kTavix + " -c t.tavix -C src big");
  ASSERT_EQ(c.status, 0) << c.err;
  struct stat st;
  ASSERT_EQ(stat(dir_.file("t.tavix").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 16 * 1024);
  for (const char *how : {"", "cat t.tavix | "}) {
    SCOPED_TRACE(how);
    ASSERT_EQ(run("rm -rf out && mkdir out").status, 0);
    std::string archive = *how ? "-" : "t.tavix";
    ProgramResult x = run(std::string(how) + kTavix + " -x -C out " + archive);
    ASSERT_EQ(x.status, 0) << x.err;
    ASSERT_EQ(stat(dir_.file("out/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, off_t(1) << 30);
    EXPECT_LE(st.st_blocks, 64);
    // The data at its places (the rest, holes, reads as zeros).
    EXPECT_EQ(run("head -c 4 out/big; dd if=out/big bs=1 skip=600000000 count=3 status=none").out,
              "headmid");
  }
}

}  // namespace
