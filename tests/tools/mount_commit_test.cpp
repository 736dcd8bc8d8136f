// tavix_mount's commits and the rest of the mount: a commit holds the tree only while it takes
// its snapshot, so reads, lookups and writes go on while it packs and writes, and what changes
// meanwhile is held for the next commit.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "integrity/sha256.h"
#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;
using Clock = std::chrono::steady_clock;

using MountCommitTest = MountDirTest;

std::string digest_of(const std::string &content) {
  uint8_t d[32];
  sha256(content.data(), content.size(), d);
  return std::string(reinterpret_cast<const char *>(d), 32);
}

std::string digest_in(const std::vector<EntryInfo> &entries, const std::string &path) {
  const EntryInfo *e = entry_named(entries, path);
  return e ? std::string(reinterpret_cast<const char *>(e->digest), 32) : std::string();
}

bool has_temp_file(const std::string &dir) {
  bool found = false;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d))
      if (std::strncmp(e->d_name, ".tavix-tmp-", 11) == 0) found = true;
    closedir(d);
  }
  return found;
}

// While a commit of a 256 MiB file runs on one thread (an fsync), another thread looks up and
// reads a file it never touched (the kernel has nothing of it cached: each goes to the
// server), changes a held file the commit is packing and makes a new one: all of that is done
// before the commit is, the commit holds the held file as it was when it began, and the next
// commit holds what changed meanwhile.
TEST_F(MountCommitTest, ThreadsReadAndWriteWhileACommitRuns) {
  const std::string other = random_text(300000, 1, true), before = random_text(3 << 20, 2, true);
  ASSERT_TRUE(
      write_archive_file(archive_, {packed_file("other.bin", other), packed_file("a", "a")}));
  Mount m;
  // Stored as they are: the commit's time goes to reading, digesting and writing the bytes.
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-0", "-e", "0", "-j2"});
  ASSERT_TRUE(write_text(mp_ + "/held.bin", before));
  ASSERT_TRUE(write_text(mp_ + "/small.txt", "small, held on the heap"));
  int big = open((mp_ + "/big.bin").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(big, 0);
  ASSERT_EQ(ftruncate(big, off_t(256) << 20), 0);

  std::atomic<bool> committed{false};
  int fsync_result = -1;
  // The fsync of another file commits every change (one of the file itself would keep the
  // kernel from passing on writes to it until it returned).
  int trigger = open((mp_ + "/a").c_str(), O_RDONLY);
  ASSERT_GE(trigger, 0);
  std::thread commit([&] {
    fsync_result = fsync(trigger);
    committed = true;
  });
  // The commit writes its temporary archive once its snapshot is taken.
  auto give_up = Clock::now() + std::chrono::seconds(30);
  while (!has_temp_file(base_) && !committed && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool running = !committed;

  auto started = Clock::now();
  struct stat st;
  EXPECT_EQ(stat((mp_ + "/other.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t(other.size()));
  EXPECT_EQ(slurp_file(mp_ + "/other.bin"), other);
  int held = open((mp_ + "/held.bin").c_str(), O_WRONLY);
  ASSERT_GE(held, 0);
  EXPECT_EQ(pwrite(held, "CHANGED", 7, 1000), 7);
  close(held);
  // The file being committed, and one small enough to be held on the heap, change too.
  EXPECT_EQ(pwrite(big, "X", 1, 1 << 20), 1);
  ASSERT_TRUE(write_text(mp_ + "/small.txt", "small, changed"));
  put_file(mp_ + "/during.txt", "made during the commit", 0644, 1700000000);
  double took = std::chrono::duration<double>(Clock::now() - started).count();
  bool still_running = !committed;
  commit.join();
  ASSERT_EQ(fsync_result, 0) << m.server_stderr();
  close(trigger);
  ASSERT_TRUE(running) << "the commit ended before it could be watched";
  EXPECT_TRUE(still_running) << "the reads and writes waited for the commit (" << took << " s)";
  EXPECT_LT(took, 5.0);

  std::string after = before;
  std::memcpy(&after[1000], "CHANGED", 7);
  std::vector<EntryInfo> entries;
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_EQ(digest_in(entries, "held.bin"), digest_of(before));
  EXPECT_EQ(entry_named(entries, "during.txt"), nullptr);
  ASSERT_NE(entry_named(entries, "big.bin"), nullptr);
  EXPECT_EQ(entry_named(entries, "big.bin")->original_size, 256u << 20);
  EXPECT_EQ(digest_in(entries, "small.txt"), digest_of("small, held on the heap"));
  std::string big_first = digest_in(entries, "big.bin");
  // The mount shows the changes still, and the next commit holds them.
  EXPECT_EQ(slurp_file(mp_ + "/held.bin"), after);
  char x = 0;
  EXPECT_EQ(pread(big, &x, 1, 1 << 20), 1);
  EXPECT_EQ(x, 'X');
  close(big);
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  ASSERT_TRUE(read_entries(archive_, &entries));
  EXPECT_EQ(digest_in(entries, "held.bin"), digest_of(after));
  EXPECT_EQ(digest_in(entries, "during.txt"), digest_of("made during the commit"));
  EXPECT_EQ(entry_named(entries, "big.bin")->original_size, 256u << 20);
  EXPECT_NE(digest_in(entries, "big.bin"), big_first);  // with the X written meanwhile
  EXPECT_EQ(digest_in(entries, "small.txt"), digest_of("small, changed"));
}

// Runs `args` with standard output and error on a new pseudo-terminal (raw: the bytes come back
// as written); what it wrote there, and its exit status in `status`.
std::string run_on_terminal(const std::vector<std::string> &args, int *status) {
  int master = -1, slave = -1;
  struct termios raw;
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return "openpty failed";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, STDOUT_FILENO);
    dup2(slave, STDERR_FILENO);
    int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    close(master);
    close(slave);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(slave);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0)
      out.append(buf, size_t(n));
    else if (!(n < 0 && errno == EINTR))
      break;  // EIO once the child closed its side
  }
  close(master);
  int ws = 0;
  waitpid(pid, &ws, 0);
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return out;
}

// On a terminal `tavix_mount -u` shows a commit that takes more than a second as it goes
// (entries and bytes of their totals, a rate), clears that line and ends with what it committed.
TEST_F(MountCommitTest, UnmountShowsTheCommitOnATerminal) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a", "a")}));
  Mount m;
  // In the background, so that -u waits for the server; level 9 on one thread takes seconds.
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-9", "-j", "1"}, "", false);
  ASSERT_TRUE(write_text(mp_ + "/words.txt", random_text(6 << 20, 3, false)));
  int status = -1;
  std::string shown = run_on_terminal({kMountBin, "-u", mp_}, &status);
  EXPECT_EQ(status, 0) << shown;
  EXPECT_EQ(m.unmount(), 0);
  size_t line = shown.find("\rtavix_mount: committing ");
  ASSERT_NE(line, std::string::npos) << shown;
  std::string first = shown.substr(line + 1, shown.find('\r', line + 1) - line - 1);
  EXPECT_NE(first.find("/2 entries, "), std::string::npos) << first;
  EXPECT_NE(first.find(" of 6.0 MiB"), std::string::npos) << first;
  EXPECT_NE(shown.find("/s\033[K"), std::string::npos) << shown;  // a rate, once there is one
  // The line is cleared before the last one, which says what was committed.
  size_t clear = shown.rfind("\r\033[K");
  ASSERT_NE(clear, std::string::npos) << shown;
  EXPECT_EQ(shown.substr(clear + 4, 30), "tavix_mount: committed 1 entry");
}

}  // namespace
