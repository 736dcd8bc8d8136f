// tavix -c and -l from the command line: the stored tree, listing and filters, options, worker
// threads giving the same bytes, path rules, and failed runs that leave nothing behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/attributes.h"
#include "archive/header.h"
#include "archive/scan.h"
#include "codec/pack.h"
#include "ecc/code_table.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/random_data.h"
#include "support/test_files.h"
#include "tools/entry_members.h"

namespace {

// The path comes from a macro the build has to define as a string literal. The tests paste it
// unquoted into shell commands, so it must be one shell word, without spaces.
const std::string kTavix = TAVIX_BIN;

// The process umask still applies to `mode`: 0750 survives a umask of 022, but under 077 it would
// become 0700 and the exact listing below would not match. The assertion returns from this helper
// only, and the calling test goes on after recording the failure.
void mkdir_at(const std::string &path, mode_t mode) { ASSERT_EQ(mkdir(path.c_str(), mode), 0); }

// Sets access and modification time alike, in whole seconds. AT_SYMLINK_NOFOLLOW makes a link's
// own time change; without it, dating d/link would redate its target a.txt instead.
void set_time(const std::string &path, int64_t mtime) {
  struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// d/ (0750), d/a.txt, d/empty, d/link -> a.txt, d/sub/ (0700), d/sub/b.bin (0755).
void make_tree(const std::string &root) {
  mkdir_at(root + "/d", 0750);
  put_file(root + "/d/a.txt", random_text(4000, 1, false), 0644, 1700000000);
  put_file(root + "/d/empty", "", 0600, 1600000000);
  ASSERT_EQ(symlink("a.txt", (root + "/d/link").c_str()), 0);
  set_time(root + "/d/link", 1620000000);
  mkdir_at(root + "/d/sub", 0700);
  put_file(root + "/d/sub/b.bin", random_text(5000, 2, true), 0755, 1700000000);
  // Directory times come last because creating anything inside a directory updates its
  // modification time. Set any earlier, they would be overwritten with the current time.
  set_time(root + "/d/sub", 1650000000);
  set_time(root + "/d", 1600000000);
}

// Searching backwards from position 0 can match only at the start of the name, so this is a prefix
// test. Only `dir` itself is searched, not its subdirectories.
bool temp_files_left(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  bool found = false;
  while (dirent *e = readdir(d))
    if (std::string(e->d_name).rfind(".tavix-tmp-", 0) == 0) found = true;
  closedir(d);
  return found;
}

TEST(TavixCreate, StoresTheTreeAndListsIt) {
  ScratchDir dir;
  make_tree(dir.path());
  ProgramResult c = run_shell_in(dir.path(), kTavix + " -c out.tavix d");
  ASSERT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "");
  EXPECT_FALSE(temp_files_left(dir.path()));

  ProgramResult l = run_shell_in(dir.path(), kTavix + " -l out.tavix");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_EQ(l.out,
            "drwxr-x---            0 2020-09-13 12:26:40 d\n"
            "-rw-r--r--         4000 2023-11-14 22:13:20 d/a.txt\n"
            "-rw-------            0 2020-09-13 12:26:40 d/empty\n"
            "lrwxrwxrwx            5 2021-05-03 00:00:00 d/link -> a.txt\n"
            "drwx------            0 2022-04-15 05:20:00 d/sub\n"
            "-rwxr-xr-x         5000 2023-11-14 22:13:20 d/sub/b.bin\n");

  ProgramResult s = run_shell_in(dir.path(), std::string(TAVIX_STAT_BIN) + " out.tavix");
  EXPECT_EQ(s.status, 0) << s.err;
  // The statistics command counts a link as a file, as it reads the permission bits only, and
  // shows the attribute record as the ordinary entry it is.
  EXPECT_NE(s.out.find("\n.tavix-attrs/1 "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("7 entries (2 directories, 5 files)"), std::string::npos) << s.out;

  EntryIndex index;
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  ASSERT_EQ(scan_archive(dir.file("out.tavix").c_str(), &version, &param, &end, &index, &marker),
            0);
  ASSERT_EQ(index.count(), 7u);
  EXPECT_EQ(index.items[0].path, ".tavix-attrs/1");
  EXPECT_EQ(index.items[1].is_dir, 1);
  EXPECT_EQ(index.items[2].is_dir, 0);
}

TEST(TavixList, SelectorsAndTimeFilters) {
  ScratchDir dir;
  make_tree(dir.path());
  ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c out.tavix d").status, 0);
  // A selector that names a directory also brings in what is below it. A bare date given to
  // --before includes that whole day: d and d/empty, dated 2020-09-13 12:26:40, pass with
  // 2020-09-13 but not with 2020-09-12. A filter that matches nothing is still a success with
  // empty output.
  struct Case {
    std::string args;
    std::vector<std::string> paths;
  } cases[] = {
      {"out.tavix d/sub", {"d/sub", "d/sub/b.bin"}},
      {"out.tavix d/a.txt d/empty", {"d/a.txt", "d/empty"}},
      {"--after 2023-01-01 out.tavix", {"d/a.txt", "d/sub/b.bin"}},
      {"--before 2020-09-13 out.tavix", {"d", "d/empty"}},
      {"--before 2020-09-12 out.tavix", {}},
      {"--year 2022 out.tavix", {"d/sub"}},
      {"--after 2022-01-01 --before 2022-12-31T00:00:00 out.tavix d", {"d/sub"}},
  };
  for (const Case &c : cases) {
    ProgramResult l = run_shell_in(dir.path(), kTavix + " -l " + c.args);
    ASSERT_EQ(l.status, 0) << c.args << ": " << l.err;
    std::vector<std::string> got;
    std::istringstream lines(l.out);
    for (std::string line; std::getline(lines, line);)
      got.push_back(line.substr(line.rfind(' ') + 1));
    EXPECT_EQ(got, c.paths) << c.args;
  }
  // A day that is not in the calendar and an unacceptable year are usage errors, with status 1,
  // not empty results.
  EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -l --after 2023-02-30 out.tavix").status, 1);
  EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -l --year 69 out.tavix").status, 1);
}

TEST(TavixCreate, WorkerThreadsWriteTheSameBytes) {
  ScratchDir dir;
  std::string tree = dir.file("t");
  mkdir_at(tree, 0755);
  for (int i = 0; i < 40; i++) {
    std::string sub = tree + "/s" + std::to_string(i % 5);
    if (!path_exists(sub)) mkdir_at(sub, 0755);
    // Sizes are spread from 0 (i = 0) to just under 20000: i = 20 gives 19940, and i = 21 wraps to
    // 937. An empty file is therefore part of the comparison.
    size_t size = size_t(i * 997 % 20000);
    put_file(sub + "/f" + std::to_string(i), random_text(size, unsigned(i), i % 3 == 0), 0644,
             1700000000 + i);
  }
  // Within each option set the two runs differ only in -j, so any difference in the bytes must
  // come from how the work was spread over threads.
  for (const std::string opts : {"-6", "-1 -e 3", "-0 --poly 11"}) {
    ProgramResult one = run_shell_in(dir.path(), kTavix + " -c -j 1 " + opts + " one.tavix t");
    ProgramResult many = run_shell_in(dir.path(), kTavix + " -c -j 4 " + opts + " many.tavix t");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    std::vector<uint8_t> a = read_bytes_file(dir.file("one.tavix"));
    // A lower bound on the size, so that two equal but empty outputs cannot pass the comparison
    // below.
    EXPECT_GT(a.size(), 18u);
    EXPECT_EQ(a, read_bytes_file(dir.file("many.tavix"))) << opts;
    ProgramResult t = run_shell_in(dir.path(), kTavix + " -t many.tavix");
    EXPECT_EQ(t.status, 0) << t.err;
    // 46 entries are the directory t, its 5 subdirectories and the 40 files.
    EXPECT_EQ(t.out, "46 entries tested: 46 intact, 0 repaired, 0 damaged\n");
  }
}

// Each entry's path, mode, time, sizes and digest: what an archive holds but for the time of
// -g's list of deleted names, which is the time of its run.
std::string entries_but_run_time(const std::string &archive) {
  std::string out;
  FILE *f = fopen(archive.c_str(), "rb");
  if (!f) return out;
  ScanResult r = scan_archive_stream(f, [&](const EntryInfo &e, int64_t) {
    char line[160];
    snprintf(line, sizeof line, " %o %lld %llu %llu %02x%02x%02x%02x\n", e.mode,
             e.path == ".tavix-incremental/deleted" ? 0LL : (long long)e.mtime,
             (unsigned long long)e.original_size, (unsigned long long)e.stored_size, e.digest[0],
             e.digest[1], e.digest[2], e.digest[3]);
    out += e.path + line;
  });
  fclose(f);
  return r.ok() ? out : "";
}

// The walk runs ahead of the packing by a bounded batch (TAVIX_TEST_LOOK_AHEAD makes it small,
// so that batches end within record runs, between the names of a hard link and inside a file):
// the archive is the one a walk of the whole tree gives, with records whose runs cross batches,
// hard links whose names fall in different batches, a large file sliced across a batch's end,
// and the filters of --newer-mtime and -u applied as the walk goes. -g, whose walk beyond one
// batch goes through a spill file (a sparse file and extended attributes among its items),
// writes the same archive and snapshot.
TEST(TavixCreate, BatchesOfTheWalkWriteWhatOneWalkWrites) {
  ScratchDir dir;
  std::string tree = dir.file("t");
  mkdir_at(tree, 0755);
  for (int d = 0; d < 3; d++) mkdir_at(tree + "/d" + std::to_string(d), 0755);
  for (int i = 0; i < 1300; i++) {
    std::string f = tree + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i);
    // Half of them older than the --newer-mtime date below.
    put_file(f, "file " + std::to_string(i) + "\n", 0644, i % 2 ? 1500000000 : 1700000000 + i);
    ASSERT_EQ(lchown(f.c_str(), uid_t(1000 + i), gid_t(2000 + i % 7)), 0);
  }
  put_file(tree + "/d1/f700", random_text(9 << 19, 3, true), 0644, 1700000000);
  ASSERT_EQ(link((tree + "/d0/f0").c_str(), (tree + "/d2/late").c_str()), 0);
  ASSERT_EQ(link((tree + "/d2/f1298").c_str(), (tree + "/d0/last").c_str()), 0);
  ASSERT_EQ(symlink("d0/f3", (tree + "/link").c_str()), 0);
  ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c --no-attributes old.tavix t/d0").status, 0);
  // The snapshot of a run before: two files deleted since.
  put_file(tree + "/d0/gone1", "1", 0644, 1700000000);
  put_file(tree + "/d2/gone2", "2", 0644, 1700000000);
  ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c -g old.snap g.tavix t").status, 0);
  ASSERT_EQ(unlink((tree + "/d0/gone1").c_str()), 0);
  ASSERT_EQ(unlink((tree + "/d2/gone2").c_str()), 0);
  put_file(tree + "/d0/f3", "changed", 0644, 1700000000);
  // New since: -g stores them.
  ASSERT_EQ(mkfifo((tree + "/d2/fifo").c_str(), 0600), 0);
  put_file(tree + "/d1/x", "x", 0644, 1700000000);
  (void)setxattr((tree + "/d1/x").c_str(), "user.k", "value", 5, 0);  // where supported
  int sparse = open((tree + "/d2/sparse").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(sparse, 0);
  ASSERT_EQ(pwrite(sparse, "end", 3, 6 << 20), 3);
  close(sparse);
  for (const std::string opts :
       {"-c -j 1", "-c -j 4 --no-attributes", "-c -j 2 --newer-mtime 2020-01-01",
        "-u -j 4 --no-attributes", "-c -j 4 -g s.snap"}) {
    SCOPED_TRACE(opts);
    bool incremental = opts.find("-g") != std::string::npos;
    std::vector<uint8_t> whole, snap;
    std::string entries;
    for (const char *look_ahead :
         {"", "TAVIX_TEST_LOOK_AHEAD=600 ", "TAVIX_TEST_LOOK_AHEAD=1000 "}) {
      ASSERT_EQ(
          run_shell_in(dir.path(), "rm -f a.tavix && cp old.tavix a.tavix && cp old.snap s.snap")
              .status,
          0);
      if (opts[1] == 'c') {
        ASSERT_EQ(unlink(dir.file("a.tavix").c_str()), 0);
      }
      ProgramResult r = run_shell_in(dir.path(), look_ahead + kTavix + " " + opts + " a.tavix t");
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      if (whole.empty()) {
        whole = read_bytes_file(dir.file("a.tavix"));
        snap = read_bytes_file(dir.file("s.snap"));
        entries = entries_but_run_time(dir.file("a.tavix"));
        EXPECT_NE(entries, "");
        ProgramResult t = run_shell_in(dir.path(), kTavix + " -t a.tavix");
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_EQ(t.err, "");
      } else {
        if (incremental)
          EXPECT_EQ(entries_but_run_time(dir.file("a.tavix")), entries) << look_ahead;
        else
          EXPECT_EQ(read_bytes_file(dir.file("a.tavix")), whole) << look_ahead;
        EXPECT_EQ(read_bytes_file(dir.file("s.snap")), snap) << look_ahead;
      }
    }
  }
}

// The stored bytes of the entry named `path`, empty when there is none.
std::vector<uint8_t> stored_bytes_of(const std::string &archive, const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(archive.c_str(), "rb");
  if (!f) return out;
  uint32_t param = 0;
  EntryInfo info;
  if (read_archive_header(f, &param) == 0) {
    // Reading a header leaves the file at the entry's stored bytes, so each pass must either read
    // them or skip exactly stored_size bytes to reach the next header.
    while (read_entry_header(f, &info) == 0) {
      if (info.path == path) {
        out.resize(info.stored_size);
        // A short read gives the same empty result as a missing entry, so a truncated archive
        // cannot pass as a partial match.
        if (fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
        break;
      }
      if (fseeko(f, off_t(info.stored_size), SEEK_CUR) != 0) break;
    }
  }
  fclose(f);
  return out;
}

// tavix -c packs through the library's entry packer (whose own test holds every job count to a
// plain writer): files larger than a member are compressed member by member on the workers,
// small ones in runs; a large one whose head does not shrink is stored as it is. -j 1 and -j 4
// give the same bytes, and they extract intact.
TEST(TavixCreate, LargeFilesInMembersWriteTheSameBytesForAnyJobs) {
  ScratchDir dir;
  std::string tree = dir.file("t");
  mkdir_at(tree, 0755);
  put_file(tree + "/big.txt", random_text((4 << 20) + 4321, 3, false), 0644, 1700000000);
  put_file(tree + "/noise.bin", random_text((100 << 10) + 1, 4, true), 0600, 1700000001);
  put_file(tree + "/member.txt", random_text(64 << 10, 5, false), 0644, 1700000002);
  for (int i = 0; i < 150; i++)
    put_file(tree + "/s" + std::to_string(i), random_text(size_t(14 + i * 3), unsigned(i), i % 2),
             0644, 1700000000 + i);
  for (const std::string opts : {"-1 --member-size 64K", "-0 -e 2", "-2 -e 4 --member-size 64K"}) {
    ProgramResult one = run_shell_in(dir.path(), kTavix + " -c -j 1 " + opts + " one.tavix t");
    ProgramResult many = run_shell_in(dir.path(), kTavix + " -c -j 4 " + opts + " many.tavix t");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(read_bytes_file(dir.file("one.tavix")), read_bytes_file(dir.file("many.tavix")))
        << opts;
    ProgramResult t = run_shell_in(dir.path(), kTavix + " -t many.tavix");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "154 entries tested: 154 intact, 0 repaired, 0 damaged\n") << opts;
    ProgramResult x = run_shell_in(dir.path(), "rm -rf out && mkdir out && " + kTavix +
                                                   " -x -C out many.tavix && cmp out/t/big.txt " +
                                                   "t/big.txt && cmp out/t/noise.bin t/noise.bin" +
                                                   " && cmp out/t/member.txt t/member.txt");
    EXPECT_EQ(x.status, 0) << opts << x.err << x.out;
    if (opts == "-0 -e 2") {
      // Parity made slice by slice on the workers: the bytes pack_blob stores for the file.
      std::vector<uint8_t> content = read_bytes_file(dir.file("t/big.txt"));
      EccPolicy policy = ecc_policy_for_level(2);
      std::vector<uint8_t> stored;
      uint64_t stored_len = 0, blob_len = 0;
      uint16_t code_id = 0, crc = 0;
      int has_ecc = 0, level_used = 0;
      uint8_t digest[32];
      ASSERT_EQ(pack_blob(content.data(), content.size(), 0, &policy, &stored, &stored_len,
                          &blob_len, &code_id, &has_ecc, &level_used, digest, &crc),
                0);
      EXPECT_TRUE(stored_bytes_of(dir.file("many.tavix"), "t/big.txt") == stored);
    }
  }
  // Of the last run: the large compressible file is kept compressed, the noise raw.
  FILE *f = fopen(dir.file("many.tavix").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  uint32_t param = 0;
  ASSERT_EQ(read_archive_header(f, &param), 0);
  EntryInfo info;
  int seen = 0;
  while (read_entry_header(f, &info) == 0) {
    if (info.path == "t/big.txt" || info.path == "t/member.txt") {
      EXPECT_EQ(info.level, 2) << info.path;
      EXPECT_LT(info.blob_size, info.original_size / 2) << info.path;
      seen++;
    }
    if (info.path == "t/noise.bin") {
      EXPECT_EQ(info.level, 0);
      EXPECT_EQ(info.blob_size, info.original_size);
      seen++;
    }
    ASSERT_EQ(fseeko(f, off_t(info.stored_size), SEEK_CUR), 0);
  }
  fclose(f);
  EXPECT_EQ(seen, 3);
}

// --member-size cuts the files of -c, -r and -u into members of that size, with any -j and
// error correction; copied entries keep theirs, and the default writes what 4M writes.
TEST(TavixCreate, MemberSizePerEntry) {
  ScratchDir dir;
  put_file(dir.file("a"), random_text(100000, 1, false), 0644, 1700000000);
  put_file(dir.file("b"), random_text(300001, 2, false), 0644, 1700000000);
  put_file(dir.file("c"), random_text(250000, 3, false), 0644, 1700000000);
  put_file(dir.file("tiny"), "tiny", 0644, 1700000000);
  const char *steps[] = {
      "-c -j 1 --member-size 16K one.tavix a tiny",
      "-c -j 3 --member-size 16384 out.tavix a tiny",
      "-r --member-size 64k out.tavix b",
      "-u -e 3 --member-size=32K out.tavix c",
  };
  for (const char *args : steps) {
    ProgramResult r = run_shell_in(dir.path(), kTavix + " " + args);
    ASSERT_EQ(r.status, 0) << args << r.err;
    if (std::string(args).find("-c -j 3") == 0) {
      EXPECT_EQ(read_bytes_file(dir.file("one.tavix")), read_bytes_file(dir.file("out.tavix")));
    }
  }
  std::map<std::string, uint64_t> sizes = entry_members::member_sizes(dir.file("out.tavix"));
  EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{
                       {"a", 16384}, {"tiny", 0}, {"b", 65536}, {"c", 32768}}));
  ProgramResult x = run_shell_in(dir.path(), "mkdir out && " + kTavix +
                                                 " -x -C out out.tavix && cmp a out/a && " +
                                                 "cmp b out/b && cmp c out/c && cmp tiny out/tiny");
  EXPECT_EQ(x.status, 0) << x.err << x.out;

  ProgramResult d = run_shell_in(
      dir.path(), kTavix + " -c d.tavix b && " + kTavix + " -c --member-size 4M d4.tavix b");
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_bytes_file(dir.file("d.tavix")), read_bytes_file(dir.file("d4.tavix")));
  EXPECT_EQ(entry_members::member_sizes(dir.file("d.tavix")).at("b"), 0u);  // one member
}

// The first entry header after the archive header.
EntryInfo first_file_entry(const std::string &archive) {
  FILE *f = fopen(archive.c_str(), "rb");
  EntryInfo info;
  uint32_t param = 0;
  EXPECT_EQ(read_archive_header(f, &param), 0);
  // Past the attribute record that comes before the entries it describes.
  while (read_entry_header(f, &info) == 0 && is_attribute_entry(info.path))
    fseeko(f, off_t(info.stored_size), SEEK_CUR);
  fclose(f);
  return info;
}

TEST(TavixCreate, ErrorCorrectionLevelAndExplicitCode) {
  ScratchDir dir;
  put_file(dir.file("f"), random_text(3000, 3, false), 0644, 1700000000);
  // `id` is set only where --poly names a code, and that code wins over the protection level:
  // "--poly=82 -e 1" gives code 82. `ecc_level` is used only where `id` is 0. The options are also
  // written in several forms, such as "-e 0" and "-e0", and 0x0b for 11.
  struct Case {
    std::string opts;
    bool ecc;
    int t;
    int id;  // 0: the protection level's code for the blob
    int level;
    int ecc_level;
  } cases[] = {{"", true, 8, 0, 6, 4},  // error correction is on by default
               {"-e 0", false, 0, 0, 6, 0},
               {"-e 4", true, 8, 0, 6, 4},
               {"-e0 -9", false, 0, 0, 9, 0},
               {"-e 7 -0", true, 32, 0, 0, 7},
               {"--poly 0x0b", true, 8, 11, 6, 4},
               {"--poly=82 -e 1", true, 32, 82, 6, 1}};
  for (const Case &c : cases) {
    ProgramResult r = run_shell_in(dir.path(), kTavix + " -c " + c.opts + " out.tavix f");
    ASSERT_EQ(r.status, 0) << c.opts << ": " << r.err;
    EntryInfo info = first_file_entry(dir.file("out.tavix"));
    EXPECT_EQ((info.flags & ENTRY_FLAG_ECC) != 0, c.ecc) << c.opts;
    EXPECT_EQ(info.level, c.level) << c.opts;
    if (c.ecc) {
      const BchCode *code = bch_code_by_id(info.code_id());
      ASSERT_NE(code, nullptr);
      EXPECT_EQ(code->t, c.t) << c.opts;
      if (c.id) {
        EXPECT_EQ(info.code_id(), c.id);
      } else {
        // Compares pointers, so both lookups must return the same table object. The level's code
        // is chosen by the size of the blob, after compression, not by that of the original file.
        EXPECT_EQ(code, ecc_code_for_level(unsigned(c.ecc_level), info.blob_size));
      }
    }
  }
}

// A large entry is cut into codewords of the level's largest field, not one field wide enough
// for a single codeword: the code choice that lets it survive scattered bit errors.
TEST(TavixCreate, LevelsCutLargeEntriesIntoCodewordsOfTheirField) {
  ScratchDir dir;
  // A BCH codeword over a field of m = 16 has at most 65535 bits, about 8 KiB, so a 1 MiB blob
  // needs well over a hundred of them. Even m = 22, with 4194303 bits, does not hold it in one.
  put_file(dir.file("f"), random_text(1 << 20, 7, true), 0644, 1700000000);
  struct Case {
    std::string opts;
    uint16_t id;
  } cases[] = {{"", 44},            // default level 4: m = 16, t = 8
               {"-e 1", 41},        // m = 16, t = 1
               {"-e 7", 28},        // m = 13, t = 32
               {"--poly 80", 80}};  // an explicit code is kept: m = 22, t = 8
  for (const Case &c : cases) {
    ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c " + c.opts + " out.tavix f").status, 0);
    EntryInfo info = first_file_entry(dir.file("out.tavix"));
    ASSERT_NE(info.flags & ENTRY_FLAG_ECC, 0) << c.opts;
    EXPECT_EQ(info.code_id(), c.id) << c.opts;
    // The stored size is recomputed from the expected code, so the parity has to match that code
    // and not just the id in the header.
    EXPECT_EQ(info.stored_size, bch_stored_size(info.blob_size, bch_code_by_id(c.id))) << c.opts;
    ProgramResult t = run_shell_in(dir.path(), kTavix + " -t out.tavix");
    EXPECT_EQ(t.status, 0) << c.opts << t.err;
  }
}

TEST(TavixCommandLine, UsageErrorsHelpAndVersion) {
  ScratchDir dir;
  put_file(dir.file("f"), "x", 0644, 1700000000);
  // The list mixes missing operands, values out of range or not numeric, two modes at once, an
  // unknown option, and options used with a mode that does not take them.
  const char *bad[] = {"",
                       "-c",
                       "-c out.tavix",
                       "-c -e 8 out.tavix f",
                       "-c --poly 83 out.tavix f",
                       "-c --poly 0 out.tavix f",
                       "-c --poly 0xzz out.tavix f",
                       "-c -j 0 out.tavix f",
                       "-c -l out.tavix f",
                       "-q out.tavix",
                       "-t -C x out.tavix",
                       "-l --deep-repair 1 out.tavix",
                       "-t --deep-repair -1 out.tavix",
                       "-x --after 2024-01-01 out.tavix",
                       "-l -e 2 out.tavix"};
  for (const char *args : bad) {
    ProgramResult r = run_shell_in(dir.path(), kTavix + " " + args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err.rfind("tavix: ", 0), 0u) << args;
    // Exactly one newline means a single message, with no usage text after it.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << args;
    // No case creates out.tavix, so each starts without it, and a file found here comes from the
    // rejected command itself.
    EXPECT_FALSE(path_exists(dir.file("out.tavix"))) << args;
  }
  ProgramResult help = run_shell_in(dir.path(), kTavix + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: tavix -c", 0), 0u);
  ProgramResult version = run_shell_in(dir.path(), kTavix + " --version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("tavix ", 0), 0u);
}

// Stored names as tar makes them: a leading '/' and everything up to a last ".." removed, with
// one warning per removed prefix; "." components and repeated slashes dropped.
TEST(TavixCreate, PathRules) {
  ScratchDir dir;
  mkdir_at(dir.file("w"), 0755);
  put_file(dir.file("f"), "data", 0644, 1700000000);
  put_file(dir.file("w/g"), "more", 0644, 1700000000);
  struct Case {
    std::string arg;
    std::string stored;
    std::string warning;  // the removed prefix named, empty when none
  } cases[] = {
      {"../f", "f", "'../'"},
      {dir.file("f"), dir.file("f").substr(1), "'/'"},
      {".//../w/./g", "w/g", "'../'"},
      {"./g", "g", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.arg);
    ProgramResult r = run_shell_in(dir.file("w"), kTavix + " -c out.tavix " + c.arg);
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.warning.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err, "tavix: removing leading " + c.warning + " from member names\n");
    ProgramResult l = run_shell_in(dir.file("w"), kTavix + " -l out.tavix");
    EXPECT_EQ(l.out.substr(l.out.rfind(' ') + 1), c.stored + "\n");
  }
  // Through a directory: the prefix up to the last ".." goes, whatever comes before it.
  mkdir_at(dir.file("w/sub"), 0755);
  ProgramResult mid = run_shell_in(dir.file("w"), kTavix + " -c out.tavix sub/../g ../f");
  ASSERT_EQ(mid.status, 0) << mid.err;
  EXPECT_EQ(mid.err,
            "tavix: removing leading 'sub/../' from member names\n"
            "tavix: removing leading '../' from member names\n");

  ProgramResult missing =
      run_shell_in(dir.file("w"), kTavix + " -c out2.tavix " + dir.file("f") + " ./...");
  // "./..." does not exist: named, and the archive holds the rest.
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("tavix: not archived: ./...\n"), std::string::npos) << missing.err;
  ProgramResult l = run_shell_in(dir.file("w"), kTavix + " -l out2.tavix");
  EXPECT_EQ(l.out.substr(l.out.rfind(' ') + 1), dir.file("f").substr(1) + "\n");
  EXPECT_FALSE(temp_files_left(dir.file("w")));
}

TEST(TavixCreate, FailedRunLeavesNoFileAndKeepsTheOldArchive) {
  ScratchDir dir;
  put_file(dir.file("f"), "data", 0644, 1700000000);
  ProgramResult missing = run_shell_in(dir.path(), kTavix + " -c out.tavix nosuch");
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "tavix: cannot stat nosuch: No such file or directory\n"
            "tavix: not archived: nosuch\n"
            "tavix: 1 input could not be read; the archive holds everything else\n"
            "tavix: nothing could be archived; out.tavix was not written\n");
  EXPECT_FALSE(path_exists(dir.file("out.tavix")));

  // Nothing of the inputs could be read: an archive that exists is not replaced by an empty one.
  ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c out.tavix f").status, 0);
  std::vector<uint8_t> before = read_bytes_file(dir.file("out.tavix"));
  EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -c out.tavix nosuch").status, 2);
  EXPECT_EQ(read_bytes_file(dir.file("out.tavix")), before);
  EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -r out.tavix nosuch").status, 2);
  EXPECT_EQ(read_bytes_file(dir.file("out.tavix")), before);
  EXPECT_FALSE(temp_files_left(dir.path()));

  ProgramResult into_dir = run_shell_in(dir.path(), kTavix + " -c . f");
  EXPECT_EQ(into_dir.status, 2);
  ProgramResult no_dir = run_shell_in(dir.path(), kTavix + " -c nodir/out.tavix f");
  EXPECT_EQ(no_dir.status, 2);
  EXPECT_FALSE(temp_files_left(dir.path()));
}

TEST(TavixCreate, TerminationRemovesTheTemporaryFile) {
  ScratchDir dir;
  put_file(dir.file("big"), random_text(3 << 20, 7, false), 0644, 1700000000);
  // Level 9 with a single worker on 3 MiB is meant to be still running when the signal comes after
  // 0.3 seconds. The shell's wait then gives the program's status, which echo prints as the text
  // tested below.
  ProgramResult r = run_shell_in(dir.path(), "(" + kTavix +
                                                 " -c -9 -j 1 out.tavix big & pid=$!; sleep 0.3; "
                                                 "kill -TERM $pid; wait $pid; echo $?)");
  // Holds for both outcomes, as a finished run must not leave its temporary file behind either.
  EXPECT_FALSE(temp_files_left(dir.path()));
  if (r.out == "0\n") {  // finished before the signal came
    EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -t out.tavix").status, 0);
  } else {
    // 143 is 128 + 15, the status a shell reports for a process ended by SIGTERM.
    EXPECT_EQ(r.out, "143\n");
    EXPECT_FALSE(path_exists(dir.file("out.tavix")));
  }
}

}  // namespace

// A large file whose first bytes do not compress is stored as it is, without compressing the
// rest; a compressible one is compressed as before; the same bytes for any -j.
TEST(TavixCreate, LargeFileWhoseHeadDoesNotCompressIsStoredAsItIsOnAnyThreads) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("in").c_str(), 0755), 0);
  std::vector<uint8_t> noise = random_bytes((size_t(9) << 19) + 7, 21);
  const std::string random(noise.begin(), noise.end());
  std::string text;
  const std::string lines = random_text(size_t(1) << 16, 22, false);
  while (text.size() < random.size()) text += lines;
  put_file(dir.file("in/random"), random, 0644, 1700000000);
  put_file(dir.file("in/text"), text, 0644, 1700000000);
  for (const char *jobs : {"1", "3"}) {
    std::string name = std::string("j") + jobs + ".tavix";
    ProgramResult c =
        run_shell_in(dir.file("in"), kTavix + " -c -1 -j " + jobs + " ../" + name + " random text");
    ASSERT_EQ(c.status, 0) << c.err;
  }
  EXPECT_EQ(slurp_file(dir.file("j1.tavix")), slurp_file(dir.file("j3.tavix")));
  // Stored as -0 stores it, codewords made on the workers or where the entry is written.
  for (const char *args : {"-0 -j 1 ../r0.tavix", "-1 -j 1 ../r1.tavix", "-1 -j 3 ../r3.tavix"})
    ASSERT_EQ(run_shell_in(dir.file("in"), kTavix + " -c " + args + " random").status, 0) << args;
  EXPECT_TRUE(slurp_file(dir.file("r0.tavix")) == slurp_file(dir.file("r1.tavix")));
  EXPECT_TRUE(slurp_file(dir.file("r0.tavix")) == slurp_file(dir.file("r3.tavix")));
  FILE *f = std::fopen(dir.file("j1.tavix").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<std::pair<std::string, int>> levels;
  ScanResult scan = scan_archive_stream(f, [&](const EntryInfo &info, int64_t) {
    if (!is_attribute_entry(info.path)) levels.emplace_back(info.path, info.level);
  });
  std::fclose(f);
  ASSERT_TRUE(scan.ok());
  EXPECT_EQ(levels, (std::vector<std::pair<std::string, int>>{{"random", 0}, {"text", 1}}));
  ProgramResult x = run_shell_in(dir.path(), "mkdir out && " + kTavix + " -x -C out j1.tavix");
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_TRUE(slurp_file(dir.file("out/random")) == random);
  EXPECT_TRUE(slurp_file(dir.file("out/text")) == text);
}
