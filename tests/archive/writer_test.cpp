// ArchiveWriter: streamed, complete and copied entries give the same bytes; every failure
// leaves no temporary file behind.
#include "archive/writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "support/archive_builder.h"
#include "support/random_data.h"
#include "support/test_files.h"

namespace {

// Names in `dir` that start with ".tavix-tmp-".
std::vector<std::string> temp_files_in(const std::string &dir) {
  std::vector<std::string> out;
  DIR *d = opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as one without temporary files.
  if (!d) return out;
  while (dirent *e = readdir(d))
    if (std::strncmp(e->d_name, ".tavix-tmp-", 11) == 0) out.push_back(e->d_name);
  closedir(d);
  return out;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return {s.begin(), s.end()}; }

// One size serves all three size fields, so the entry is described as stored without compression.
// The fixed mtime lets archives built separately be compared byte for byte. blob_crc16 is a
// constant, not computed from the contents, and commits with random data still succeed.
EntryInfo file_info(const std::string &path, size_t stored) {
  EntryInfo info;
  info.path = path;
  info.original_size = info.stored_size = info.blob_size = stored;
  info.mode = 0644;
  info.mtime = 1700000000;
  info.blob_crc16 = 0x1234;
  return info;
}

// Sizes around the writer's 1 MiB buffer, so that headers and rewinds meet flushed bytes.
constexpr size_t kMiB = size_t(1) << 20;
const size_t kSizes[] = {0, 1, 4000, kMiB - 200, kMiB - 40, kMiB + 7, 3 * kMiB + 11};

TEST(ArchiveWriter, StreamedEntriesMatchCompleteOnes) {
  ScratchDir dir;
  std::vector<std::vector<uint8_t>> contents;
  for (size_t i = 0; i < std::size(kSizes); i++)
    contents.push_back(random_bytes(kSizes[i], unsigned(i + 1)));

  ArchiveWriter whole;
  ASSERT_TRUE(whole.open(dir.file("whole.tavix"), 77).ok());
  for (size_t i = 0; i < contents.size(); i++)
    ASSERT_TRUE(whole
                    .append(file_info("f" + std::to_string(i), contents[i].size()),
                            contents[i].data(), contents[i].size())
                    .ok());
  ASSERT_TRUE(whole.commit(0644).ok());

  // Each streamed entry first gets a longer false start (as a compression that did not
  // shrink would), dropped by rewind_entry, then its bytes in uneven pieces. Before it, an
  // entry begun and taken back whole by drop_entry (a file that failed half read) leaves
  // nothing, whether its bytes reached the file or not.
  ArchiveWriter streamed;
  ASSERT_TRUE(streamed.open(dir.file("streamed.tavix"), 77).ok());
  for (size_t i = 0; i < contents.size(); i++) {
    const std::vector<uint8_t> &c = contents[i];
    std::string path = "f" + std::to_string(i);
    std::vector<uint8_t> dropped(kSizes[(i + 3) % std::size(kSizes)], 0xDD);
    ASSERT_TRUE(streamed.begin_entry("dropped" + path).ok());
    ASSERT_TRUE(streamed.write_stored(dropped.data(), dropped.size()).ok());
    ASSERT_TRUE(streamed.drop_entry().ok());
    ASSERT_TRUE(streamed.begin_entry(path).ok());
    std::vector<uint8_t> junk(c.size() + 300, 0xEE);
    ASSERT_TRUE(streamed.write_stored(junk.data(), junk.size()).ok());
    ASSERT_TRUE(streamed.rewind_entry().ok());
    for (size_t at = 0, step = 1; at < c.size(); at += step, step = step * 3 + 1) {
      size_t n = std::min(step, c.size() - at);
      ASSERT_TRUE(streamed.write_stored(c.data() + at, n).ok());
    }
    ASSERT_TRUE(streamed.end_entry(file_info(path, c.size())).ok()) << i;
  }
  EXPECT_EQ(streamed.entry_count(), contents.size());
  ASSERT_TRUE(streamed.commit(0644).ok());

  EXPECT_EQ(read_bytes_file(dir.file("streamed.tavix")), read_bytes_file(dir.file("whole.tavix")));
  EXPECT_EQ(streamed.index().count(), contents.size());
  EXPECT_EQ(streamed.scan().archive_param, 77u);
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

// Copies four entries by each copy method, with a complete entry in between and a renamed one at
// the end. Both outputs must be the same file.
TEST(ArchiveWriter, CopiesEntriesVerbatimWithBothCopies) {
  ScratchDir dir;
  std::vector<FixtureEntry> entries;
  entries.push_back(fixture_dir("d"));
  entries.push_back(fixture_file("d/a", std::string(2 * kMiB + 5, 'q')));
  entries.push_back(fixture_file("d/empty", ""));
  entries.push_back(fixture_file("b", "bee"));
  FixtureOptions opt;
  opt.archive_param = 5;
  std::string src = dir.file("src.tavix");
  ASSERT_TRUE(write_archive_file(src, entries, opt));
  EntryIndex index;
  ASSERT_TRUE(scan_archive_file(src.c_str(), &index).ok());
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "pread/pwrite" : "copy_file_range");
    std::string out = dir.file(plain ? "plain.tavix" : "fast.tavix");
    ArchiveWriter w;
    // The copy method is chosen before the writer is opened.
    w.set_plain_copy(plain);
    ASSERT_TRUE(w.open(out, 5).ok());
    // A complete entry between copies checks the buffer is flushed around them.
    for (size_t i = 0; i < index.items.size(); i++) {
      ASSERT_TRUE(w.copy_entry(fd, index.items[i].header_offset, index.items[i].span).ok());
      if (i == 1) {
        // The temporary vector lives until the end of the full expression, so its data stays valid
        // during append.
        ASSERT_TRUE(w.append(file_info("mid", 3), bytes_of("mid").data(), 3).ok());
      }
    }
    // The blob of "b" under a new name, its header from memory.
    EntryInfo renamed;
    ASSERT_TRUE(read_entry_at(fd, index.items[3].header_offset, &renamed).ok());
    // The path lies between an entry's header and its blob, so the blob is located while `renamed`
    // still holds the source path; "c/renamed" is longer than "b".
    int64_t blob_at = stored_offset(index.items[3].header_offset, renamed);
    renamed.path = "c/renamed";
    ASSERT_TRUE(w.append_copied(renamed, fd, blob_at).ok());
    ASSERT_TRUE(w.commit(0600).ok());

    EntryIndex got;
    ASSERT_TRUE(scan_archive_file(out.c_str(), &got).ok());
    // Four copied entries, "mid" and the renamed one, which comes last and so has index 5.
    ASSERT_EQ(got.count(), 6u);
    std::vector<uint8_t> src_bytes = read_bytes_file(src), out_bytes = read_bytes_file(out);
    // The first two entries sit at the same offsets in both files.
    uint64_t first_two = uint64_t(index.items[2].header_offset);
    EXPECT_TRUE(std::equal(src_bytes.begin(), src_bytes.begin() + first_two, out_bytes.begin()));
    int ofd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    EntryInfo info;
    ASSERT_TRUE(read_entry_at(ofd, got.items[5].header_offset, &info).ok());
    std::vector<uint8_t> stored;
    ASSERT_TRUE(
        read_stored(ofd, stored_offset(got.items[5].header_offset, info), info.stored_size, &stored)
            .ok());
    close(ofd);
    EXPECT_EQ(info.path, "c/renamed");
    EXPECT_EQ(stored, bytes_of("bee"));
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the mode handed to commit.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  close(fd);
  EXPECT_EQ(read_bytes_file(dir.file("plain.tavix")), read_bytes_file(dir.file("fast.tavix")));
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

// A failure case: what it does to a writer opened on `dir`/out.tavix, and what it returns.
struct FailureCase {
  const char *name;
  WriteStatus expected;
  // Gets a writer that is already open and returns the status of the step that failed, which may
  // be the commit itself.
  WriteStatus (*run)(ArchiveWriter &w, const std::string &dir);
};

WriteStatus count_mismatch(ArchiveWriter &w, const std::string &dir) {
  // Two entries copied in one call: the scan finds one more than was appended.
  std::string src = dir + "/two.tavix";
  if (!write_archive_file(src, {fixture_file("a", "1"), fixture_file("b", "2")})) return {};
  EntryIndex index;
  scan_archive_file(src.c_str(), &index);
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  // Adjacent entries make the sum of their spans one valid range. The copy succeeds and counts as
  // one entry, so the mismatch comes to light when commit scans the file and finds two.
  WriteResult r =
      w.copy_entry(fd, index.items[0].header_offset, index.items[0].span + index.items[1].span);
  close(fd);
  if (!r.ok()) return r.status;
  return w.commit(0644).status;
}

WriteStatus bad_span(ArchiveWriter &w, const std::string &dir) {
  std::string src = dir + "/one.tavix";
  if (!write_archive_file(src, {fixture_file("a", "12345")})) return {};
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  // The span covers the header, the one-byte path "a" and two of the five content bytes. The copy
  // takes this as it is; the scan in commit then meets an entry that ends too early.
  WriteResult r = w.copy_entry(fd, ARCHIVE_HEADER_SIZE, ENTRY_HEADER_SIZE + 1 + 2);
  close(fd);
  if (!r.ok()) return r.status;
  return w.commit(0644).status;
}

WriteStatus source_too_short(ArchiveWriter &w, const std::string &dir) {
  std::string src = dir + "/one.tavix";
  if (!write_archive_file(src, {fixture_file("a", "12345")})) return {};
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  // Asks for 1 MiB, far more than the source holds after its archive header. The copy itself fails
  // here, without waiting for commit.
  WriteResult r = w.copy_entry(fd, ARCHIVE_HEADER_SIZE, 1 << 20);
  close(fd);
  return r.status;
}

WriteStatus wrong_stored_size(ArchiveWriter &w, const std::string &) {
  w.begin_entry("x");
  w.write_stored(reinterpret_cast<const uint8_t *>("abc"), 3);
  // Three bytes were written but the description says two, so the entry is refused when it ends.
  return w.end_entry(file_info("x", 2)).status;
}

WriteStatus wrong_path(ArchiveWriter &w, const std::string &) {
  w.begin_entry("x");
  return w.end_entry(file_info("y", 0)).status;
}

WriteStatus empty_path(ArchiveWriter &w, const std::string &) {
  // The path is what gets refused: null data with size 0 describes an empty entry.
  return w.append(file_info("", 0), nullptr, 0).status;
}

WriteStatus commit_inside_entry(ArchiveWriter &w, const std::string &) {
  w.begin_entry("x");
  // An entry still open makes commit fail, and that failure also has to remove the temporary file.
  return w.commit(0644).status;
}

WriteStatus target_is_directory(ArchiveWriter &w, const std::string &dir) {
  // The writer's target is dir/out.tavix: made a non-empty directory, no rename can replace it.
  ::mkdir((dir + "/out.tavix").c_str(), 0755);
  write_bytes_file(dir + "/out.tavix/keep", {1});
  // The entry is valid, so writing and checking succeed and the failure comes at the last step,
  // the rename.
  w.append(file_info("a", 1), reinterpret_cast<const uint8_t *>("a"), 1);
  return w.commit(0644).status;
}

const FailureCase kFailures[] = {
    {"count mismatch", WriteStatus::CountMismatch, count_mismatch},
    {"cut entry", WriteStatus::CheckFailed, bad_span},
    {"source too short", WriteStatus::CopyFailed, source_too_short},
    {"wrong stored size", WriteStatus::BadEntry, wrong_stored_size},
    {"wrong path", WriteStatus::BadEntry, wrong_path},
    {"empty path", WriteStatus::BadEntry, empty_path},
    {"commit inside entry", WriteStatus::BadState, commit_inside_entry},
    {"target is a directory", WriteStatus::RenameFailed, target_is_directory},
};

// The check finds the same faults whether it lists the entries or only counts them.
TEST(ArchiveWriter, FailuresLeaveNoTemporaryFile) {
  for (bool keep_index : {true, false})
    for (const FailureCase &c : kFailures) {
      SCOPED_TRACE(std::string(c.name) + (keep_index ? "" : ", entries counted"));
      ScratchDir dir;
      ArchiveWriter w;
      w.set_keep_index(keep_index);
      ASSERT_TRUE(w.open(dir.file("out.tavix")).ok());
      EXPECT_EQ(temp_files_in(dir.path()).size(), 1u);
      EXPECT_EQ(c.run(w, dir.path()), c.expected);
      EXPECT_TRUE(temp_files_in(dir.path()).empty());
      // A spent writer refuses everything else.
      EXPECT_EQ(w.commit(0644).status, WriteStatus::BadState);
    }
}

TEST(ArchiveWriter, ScanFailureCarriesTheScanStatus) {
  ScratchDir dir;
  ArchiveWriter w2;
  ASSERT_TRUE(w2.open(dir.file("out2.tavix")).ok());
  std::string src = dir.file("one.tavix");
  ASSERT_TRUE(write_archive_file(src, {fixture_file("a", "12345")}));
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  // The copy must pass, so that the error below can come from commit's scan alone.
  ASSERT_TRUE(w2.copy_entry(fd, ARCHIVE_HEADER_SIZE, ENTRY_HEADER_SIZE + 1 + 2).ok());
  close(fd);
  WriteResult r = w2.commit(0644);
  EXPECT_EQ(r.status, WriteStatus::CheckFailed);
  EXPECT_EQ(r.scan.status, ScanStatus::CorruptHeader);
  // The scan runs before the rename, so the detail names the temporary file. Its suffix varies,
  // hence the comparison of the leading part.
  EXPECT_EQ(r.detail.find(dir.path() + "/.tavix-tmp-"), 0u);
}

// The temporary file is created in the target's own directory, so a missing parent already fails
// in open, and the writer does not create it.
TEST(ArchiveWriter, MissingTargetDirectory) {
  ScratchDir dir;
  ArchiveWriter w;
  WriteResult r = w.open(dir.file("no/such/out.tavix"));
  EXPECT_EQ(r.status, WriteStatus::CreateFailed);
  EXPECT_EQ(r.error, ENOENT);
  // No file was created, so the detail still shows the name template with its X's.
  EXPECT_EQ(r.detail, dir.file("no/such/.tavix-tmp-XXXXXX"));
  EXPECT_EQ(w.append(file_info("a", 0), nullptr, 0).status, WriteStatus::BadState);
}

TEST(ArchiveWriter, DestroyedUncommittedOrFinishedRemovesItsFile) {
  ScratchDir dir;
  {
    ArchiveWriter w;
    ASSERT_TRUE(w.open(dir.file("out.tavix")).ok());
    // Left open on purpose: the destructor has to clean up in the middle of an entry too.
    ASSERT_TRUE(w.begin_entry("half").ok());
  }
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
  {
    ArchiveWriter w;
    ASSERT_TRUE(w.open(dir.file("out.tavix")).ok());
    // finish completes the archive without renaming it, so destruction still removes the temporary
    // file and the target never appears.
    ASSERT_TRUE(w.finish(0644).ok());
  }
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
  EXPECT_FALSE(path_exists(dir.file("out.tavix")));
  std::string kept;
  {
    ArchiveWriter w;
    ASSERT_TRUE(w.open(dir.file("out.tavix")).ok());
    ASSERT_TRUE(w.finish(0644).ok());
    // keep returns the file's path and stops the destructor from removing it.
    kept = w.keep();
  }
  // Removing the directory and its slash leaves the bare name that temp_files_in lists; that one
  // file must remain.
  EXPECT_EQ(kept.empty() ? std::vector<std::string>{} : temp_files_in(dir.path()),
            std::vector<std::string>{kept.substr(dir.path().size() + 1)});
}

// The file system fills up (a 64 KiB tmpfs) or the file size limit is hit mid-entry.
TEST(ArchiveWriter, FullFileSystem) {
  ScratchDir dir;
  std::string mnt = dir.file("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  // Mounting needs privileges that a test run may lack, so the test is skipped in that case.
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  // Eight times the size of the file system, yet below the writer's 1 MiB buffer.
  std::vector<uint8_t> big = random_bytes(512 * 1024, 3);
  for (bool streamed : {false, true}) {
    ArchiveWriter w;
    ASSERT_TRUE(w.open(mnt + "/out.tavix").ok());
    WriteResult r;
    if (streamed) {
      ASSERT_TRUE(w.begin_entry("big").ok());
      // 512 KiB is exactly 128 pieces of 4096 bytes, so no shorter last piece is needed. The loop
      // stops at the first failure to keep its result.
      for (size_t at = 0; r.ok() && at < big.size(); at += 4096)
        r = w.write_stored(big.data() + at, 4096);
      if (r.ok()) r = w.end_entry(file_info("big", big.size()));
    } else {
      r = w.append(file_info("big", big.size()), big.data(), big.size());
    }
    // Buffered bytes may not reach the disk until commit, so the error can appear there; `r` holds
    // whichever failure came first.
    if (r.ok()) r = w.commit(0644);
    EXPECT_EQ(r.status, WriteStatus::WriteFailed);
    EXPECT_EQ(r.error, ENOSPC);
    // Removal also frees the space, so the second pass starts on an empty file system.
    EXPECT_TRUE(temp_files_in(mnt).empty());
  }
  // Each writer is gone by now; a file still open on the mount would make it busy.
  umount(mnt.c_str());
}

TEST(ArchiveWriter, FileSizeLimit) {
  ScratchDir dir;
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit alone; the hard limit stays, so the old value can be set again without
  // privileges.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::vector<uint8_t> big = random_bytes(300000, 4);
  ArchiveWriter w;
  WriteResult r = w.open(dir.file("out.tavix"));
  if (r.ok()) r = w.append(file_info("big", big.size()), big.data(), big.size());
  if (r.ok()) r = w.commit(0644);
  // Limit and handler are restored before any expectation, and nothing since the limit was set can
  // return early, so later tests do not inherit them.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(r.status, WriteStatus::WriteFailed);
  EXPECT_EQ(r.error, EFBIG);
  EXPECT_TRUE(temp_files_in(dir.path()).empty());
}

}  // namespace

namespace {

// Runs of entries copied whole, at the offset they had (where blocks may be cloned) and shifted
// by a dropped entry (never cloned): the fast copy and its plain twin give the same bytes, and
// the count is the writer's entry count its check holds the file to.
TEST(ArchiveWriterCopyEntries, RunsCopiedAsTheyAre) {
  ScratchDir dir;
  std::vector<FixtureEntry> entries;
  // Sizes run from 9000 to 34000 bytes with a different letter each, so a misplaced or mixed-up
  // entry changes the result.
  for (int i = 0; i < 6; i++)
    entries.push_back(
        fixture_file("f" + std::to_string(i), std::string(9000 + 5000 * i, char('a' + i))));
  std::string src = dir.file("src.tavix");
  ASSERT_TRUE(write_archive_file(src, entries));
  EntryIndex index;
  ASSERT_TRUE(scan_archive_file(src.c_str(), &index).ok());
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Sums the spans of entries `from` up to but not including `to`. Entries lie back to back, so
  // the sum is the length of the run.
  auto run_bytes = [&](size_t from, size_t to) {
    uint64_t n = 0;
    for (size_t i = from; i < to; i++) n += index.items[i].span;
    return n;
  };
  // Indexed by the bool: 0 holds the fast copy, 1 the plain one.
  std::vector<uint8_t> results[2];
  for (bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "plain" : "fast");
    std::string out = dir.file(plain ? "plain.tavix" : "fast.tavix");
    ArchiveWriter w;
    w.set_plain_copy(plain);
    ASSERT_TRUE(w.open(out).ok());
    ASSERT_TRUE(w.copy_entries(fd, index.items[0].header_offset, run_bytes(0, 3), 3).ok());
    // f3 is left out: the rest lands 3 spans earlier than it sat.
    ASSERT_TRUE(w.copy_entries(fd, index.items[4].header_offset, run_bytes(4, 6), 2).ok());
    ASSERT_TRUE(w.commit(0644).ok());
    // Whether the fast copy clones depends on the file system, so the count is checked for the
    // plain one alone.
    if (plain) {
      EXPECT_EQ(w.cloned_bytes(), 0u);
    }
    EntryIndex got;
    ASSERT_TRUE(scan_archive_file(out.c_str(), &got).ok());
    std::vector<std::string> paths;
    for (const EntryIndexItem &item : got.items) paths.push_back(item.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"f0", "f1", "f2", "f4", "f5"}));
    results[plain] = read_bytes_file(out);
  }
  EXPECT_EQ(results[0], results[1]);

  // A count the bytes cannot hold, or one the check does not find, fails.
  ArchiveWriter w;
  ASSERT_TRUE(w.open(dir.file("bad.tavix")).ok());
  // Two entries cannot fit in 100 bytes, so the call fails at once, before any commit.
  EXPECT_EQ(w.copy_entries(fd, index.items[0].header_offset, 100, 2).status, WriteStatus::BadEntry);
  ArchiveWriter miscount;
  ASSERT_TRUE(miscount.open(dir.file("bad.tavix")).ok());
  // The run holds two entries but is long enough for three, so the copy accepts the count and
  // commit's scan finds the difference.
  ASSERT_TRUE(miscount.copy_entries(fd, index.items[0].header_offset, run_bytes(0, 2), 3).ok());
  EXPECT_EQ(miscount.commit(0644).status, WriteStatus::CountMismatch);
  // Neither writer got as far as the rename.
  EXPECT_FALSE(path_exists(dir.file("bad.tavix")));
  close(fd);
}

}  // namespace

namespace {

// On a file system that shares blocks (XFS, Btrfs), named by TAVIX_REFLINK_DIR, the whole
// blocks of an entry run at its old place are cloned, not copied, and the bytes are the same.
TEST(ArchiveWriterCopyEntries, ClonesWhereTheFileSystemCan) {
  const char *where = std::getenv("TAVIX_REFLINK_DIR");
  if (!where || !*where) GTEST_SKIP() << "TAVIX_REFLINK_DIR names no directory on XFS or Btrfs";
  // These files lie outside any ScratchDir because cloning needs both on the named file system, so
  // the test unlinks them itself.
  std::string src = std::string(where) + "/tavix-clone-src.tavix";
  std::string out = std::string(where) + "/tavix-clone-out.tavix";
  std::vector<FixtureEntry> entries = {fixture_file("a", std::string(3 << 20, 'a')),
                                       fixture_file("b", "bee")};
  ASSERT_TRUE(write_archive_file(src, entries));
  EntryIndex index;
  ASSERT_TRUE(scan_archive_file(src.c_str(), &index).ok());
  int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ArchiveWriter w;
  ASSERT_TRUE(w.open(out).ok());
  // Both entries form one run that starts right after the archive header in source and output
  // alike. Equal offsets are what allow whole blocks to be shared.
  uint64_t n = index.items[0].span + index.items[1].span;
  ASSERT_TRUE(w.copy_entries(fd, index.items[0].header_offset, n, 2).ok());
  ASSERT_TRUE(w.commit(0644).ok());
  close(fd);
  // The bound is 3145728 - 8192 = 3137536 bytes; the content of "a" alone has to supply nearly all
  // of it.
  EXPECT_GE(w.cloned_bytes(), uint64_t(3 << 20) - 8192);  // all but the partial first and last
  std::vector<uint8_t> a = read_bytes_file(src), b = read_bytes_file(out);
  EXPECT_EQ(a, b);
  unlink(src.c_str());
  unlink(out.c_str());
}

}  // namespace
