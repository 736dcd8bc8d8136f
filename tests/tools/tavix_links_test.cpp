// tavix with symbolic links, FIFOs and deep trees: crafted archives extracted safely, a tree
// of every kind kept through -c and -x, and -c's input options (-C, -T, --null, --exclude).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "archive/entry_kind.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

// A level-0 entry with its real digest and CRC, and the given mode word.
FixtureEntry proper_entry(const std::string &path, const std::string &content, uint32_t mode) {
  FixtureEntry e = fixture_file(path, content);
  sha256(content.data(), content.size(), e.info.digest);
  e.info.blob_crc16 = crc16_buf(content.data(), content.size());
  e.info.mode = mode;
  return e;
}
FixtureEntry link_entry(const std::string &path, const std::string &target) {
  return proper_entry(path, target, kModeSymlink | 0777);
}
FixtureEntry fifo_entry(const std::string &path, uint32_t perms) {
  return proper_entry(path, "", kModeFifo | perms);
}

// `find -printf` of a tree, one record per file (NUL-separated, since names may hold newlines),
// sorted: type, mode, size (not of directories), link target, mtime (not of the root), path.
std::vector<std::string> tree_listing(const std::string &root) {
  ProgramResult r =
      run_shell_in(root,
                   "find . -mindepth 1 \\( -type d -printf '%y %m - %l %Ts %P\\0' \\) -o -printf "
                   "'%y %m %s %l %Ts %P\\0'");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  size_t at = 0;
  while (at < r.out.size()) {
    size_t end = r.out.find('\0', at);
    if (end == std::string::npos) end = r.out.size();
    out.push_back(r.out.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

void set_time(const std::string &path, int64_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class TavixLinks : public testing::Test {
 protected:
  void SetUp() override {
    dest_ = dir_.file("dest");
    outside_ = dir_.file("outside");
    ASSERT_EQ(mkdir(dest_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside_.c_str(), 0755), 0);
  }
  ProgramResult run(const std::string &args) {
    return run_shell_in(dir_.path(), kTavix + " " + args);
  }
  bool outside_empty() { return tree_listing(outside_).empty(); }

  ScratchDir dir_;
  std::string dest_, outside_;
};

// Crafted archives: what -x makes of each, and that nothing outside the target is touched.
TEST_F(TavixLinks, CraftedArchivesExtractSafely) {
  struct Case {
    const char *name;
    std::vector<FixtureEntry> entries;
    int status;
    std::vector<std::string> tree;  // tree_listing of the target afterwards, times left out
    const char *error;              // a part of stderr, or null for none
  } cases[] = {
      {"a link pointing outside is made, not followed",
       {link_entry("out", outside_), link_entry("up", "../../x")},
       0,
       {"l 777 " + std::to_string(outside_.size()) + " " + outside_ + " out", "l 777 7 ../../x up"},
       nullptr},
      {"a file through an earlier link entry lands in a directory of the target",
       {link_entry("l", outside_), proper_entry("l/x", "data", 0644)},
       2,
       {"d 755 - l", "f 644 4 l/x"},
       "cannot create symbolic link l"},
      {"a link through an earlier link entry is refused",
       {link_entry("a", outside_), link_entry("a/b", "/etc/passwd")},
       2,
       {"l 777 " + std::to_string(outside_.size()) + " " + outside_ + " a"},
       "a/b: not extracted: a is a symbolic link"},
      {"a link replaces a file of its name, not what it points to",
       {proper_entry("f", "first", 0644), link_entry("f", outside_ + "/victim")},
       0,
       {"l 777 " + std::to_string(outside_.size() + 7) + " " + outside_ + "/victim f"},
       nullptr},
      {"FIFOs keep their permission bits, set-id bits dropped",
       {fifo_entry("p", 0640), fifo_entry("d/q", 04711)},
       0,
       {"d 755 - d", "p 640 0 p", "p 711 0 d/q"},
       nullptr},
      {"an empty link target is refused",
       {link_entry("e", ""), proper_entry("ok", "fine", 0600)},
       2,
       {"f 600 4 ok"},
       "e: not extracted: the link target is empty"},
      {"a link over a directory of the archive is refused",
       {proper_entry("d/x", "in d", 0644), link_entry("d", outside_)},
       2,
       {"d 755 - d", "f 644 4 d/x"},
       "cannot create symbolic link d"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_archive_file(dir_.file("c.tavix"), c.entries));
    ProgramResult x = run("-x -C dest c.tavix");
    EXPECT_EQ(x.status, c.status) << x.err;
    if (c.error)
      EXPECT_NE(x.err.find(c.error), std::string::npos) << x.err;
    else
      EXPECT_EQ(x.err, "");
    std::vector<std::string> got;
    for (std::string line : tree_listing(dest_)) {
      // Without the time, which the case does not fix.
      size_t path_at = line.rfind(' ');
      size_t time_at = line.rfind(' ', path_at - 1);
      std::string kept = line.substr(0, time_at) + line.substr(path_at);
      size_t blank = kept.find("  ");  // the empty target of what is no link
      if (blank != std::string::npos) kept.erase(blank, 1);
      got.push_back(kept);
    }
    std::vector<std::string> want = c.tree;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(outside_empty());
    EXPECT_FALSE(path_exists("/x"));
    ASSERT_EQ(run_shell_in(dir_.path(), "rm -rf dest && mkdir dest").status, 0);
  }
}

// -l shows the kind letter and the target as tar -tv does; -t tests links and FIFOs as entries.
TEST_F(TavixLinks, ListAndTestShowLinksAndFifos) {
  FixtureEntry l = link_entry("l", "some/where");
  l.info.mtime = 1600000000;
  FixtureEntry p = fifo_entry("p", 0600);
  p.info.mtime = 1600000000;
  ASSERT_TRUE(write_archive_file(dir_.file("c.tavix"), {l, p}));
  ProgramResult list = run("-l c.tavix");
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "lrwxrwxrwx           10 2020-09-13 12:26:40 l -> some/where\n"
            "prw-------            0 2020-09-13 12:26:40 p\n");
  ProgramResult test = run("-t c.tavix");
  EXPECT_EQ(test.status, 0) << test.err;
  EXPECT_EQ(test.out, "2 entries tested: 2 intact, 0 repaired, 0 damaged\n");
}

// A tree of every kind kept: links (relative, absolute, dangling, to a directory), FIFOs, empty
// and deep directories (deeper than PATH_MAX and than the descriptors the walk keeps open),
// names with a newline, ESC and invalid UTF-8; the same `find` listing on both sides.
TEST_F(TavixLinks, RoundTripOfEveryKind) {
  std::string src = dir_.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  put_file(src + "/file", "content", 0640, 1500000000);
  put_file(src + "/hard", "twice", 0644, 1500000000);
  ASSERT_EQ(link((src + "/hard").c_str(), (src + "/hard2").c_str()), 0);
  ASSERT_EQ(symlink("file", (src + "/rel").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (src + "/abs").c_str()), 0);
  ASSERT_EQ(symlink("no/such/thing", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(mkdir((src + "/empty").c_str(), 0700), 0);
  ASSERT_EQ(symlink("empty", (src + "/dirlink").c_str()), 0);
  ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0620), 0);
  for (const char *odd : {"new\nline", "esc\033[31m", "bad\xff\xfe utf8"})
    put_file(src + "/" + odd, odd, 0600, 1500000000);
  ASSERT_EQ(symlink("new\nline", (src + "/odd\nlink").c_str()), 0);
  // 300 levels of 20-byte names: 6,300 bytes of path.
  int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string level = "level-of-the-tree-xx";
  for (int i = 0; i < 300; i++) {
    ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
    int next = openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(write(f, "deep", 4), 4);
  close(f);
  ASSERT_EQ(symlinkat("../bottom", fd, "up"), 0);
  close(fd);
  for (const char *p : {"/rel", "/abs", "/dangling", "/dirlink", "/fifo", "/odd\nlink"})
    set_time(src + p, 1400000000);
  std::vector<std::string> before = tree_listing(src);

  ProgramResult c = run_shell_in(src, kTavix + " -c -e 2 ../a.tavix .");
  ASSERT_EQ(c.status, 0) << c.err;
  ProgramResult t = run("-t a.tavix");
  EXPECT_EQ(t.status, 0) << t.err;
  ProgramResult x = run("-x -C dest a.tavix");
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(tree_listing(dest_), before);
  // Hard links come back as links: one file of two names.
  struct stat h1, h2;
  ASSERT_EQ(lstat((dest_ + "/hard").c_str(), &h1), 0);
  ASSERT_EQ(lstat((dest_ + "/hard2").c_str(), &h2), 0);
  EXPECT_EQ(h1.st_ino, h2.st_ino);
  EXPECT_EQ(h1.st_nlink, 2u);
  EXPECT_EQ(slurp_file(dest_ + "/hard2"), "twice");
}

// Sockets (and devices) are not archived: each is named, the count closes the run, the archive
// is written all the same and the status is 2.
TEST_F(TavixLinks, SocketsAreSkippedAndCounted) {
  std::string src = dir_.file("src");
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  put_file(src + "/f", "x", 0644, 1500000000);
  for (const char *name : {"/s1", "/s2"}) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = src + name;
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::copy(path.begin(), path.end(), addr.sun_path);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(s);
  }
  ProgramResult c = run("-c a.tavix src");
  EXPECT_EQ(c.status, 2);
  EXPECT_EQ(c.err,
            "tavix: skipping src/s1: not a regular file or directory\n"
            "tavix: skipping src/s2: not a regular file or directory\n"
            "tavix: 2 sockets or devices not archived\n");
  ProgramResult l = run("-l a.tavix");
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(std::count(l.out.begin(), l.out.end(), '\n'), 2) << l.out;
}

// -c's input options: the stored names each one gives.
TEST_F(TavixLinks, CreateInputOptions) {
  ASSERT_EQ(run_shell_in(dir_.path(),
                         "mkdir -p t/a/obj t/b && echo 1 > t/a/x.c && echo 2 > "
                         "t/a/x.o && echo 3 > t/a/obj/y && echo 4 > t/b/z.o && "
                         "printf 't/a/x.c\\nt/b\\n' > list && "
                         "printf 't/a/x.o\\0t/b/z.o\\0' > list0")
                .status,
            0);
  struct Case {
    std::string args;
    std::string names;  // the stored paths, one per line
  } cases[] = {
      {"-C t a", "a\na/obj\na/obj/y\na/x.c\na/x.o\n"},
      {"-C t/a . --exclude '*.o'", "obj\nobj/y\nx.c\n"},
      {"t --exclude obj --exclude b", "t\nt/a\nt/a/x.c\nt/a/x.o\n"},
      {"t --exclude 'a/*'", "t\nt/a\nt/b\nt/b/z.o\n"},
      {"t --exclude 't/*/*.o'", "t\nt/a\nt/a/obj\nt/a/obj/y\nt/a/x.c\nt/b\n"},
      {"-T list", "t/a/x.c\nt/b\nt/b/z.o\n"},
      {"-T list0 --null", "t/a/x.o\nt/b/z.o\n"},
      {"-C t -T ../list0 --null", ""},  // names relative to DIR: not found there
      {"t/a/x.c -T - < list", "t/a/x.c\nt/a/x.c\nt/b\nt/b/z.o\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    ProgramResult r = run("-c a.tavix " + c.args);
    if (c.names.empty()) {
      EXPECT_EQ(r.status, 2);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    ProgramResult l = run_shell_in(dir_.path(), kTavix + " -l a.tavix | awk '{print $NF}'");
    EXPECT_EQ(l.out, c.names);
  }
  EXPECT_EQ(run("-x -T list a.tavix").status, 1);
  EXPECT_EQ(run("-l --exclude x a.tavix").status, 1);
  EXPECT_EQ(run("-c a.tavix -T nosuch").status, 2);
}

}  // namespace
