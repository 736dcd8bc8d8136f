// The descriptor helpers: whole transfers through short and interrupted calls, the owning
// descriptor, unnamed temporary files and path names split by text.
#include "common/io.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/path_name.h"
#include "common/temp_files.h"
#include "support/archive_builder.h"
#include "support/test_files.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 131 + (i >> 9));
  return v;
}

void no_op(int) {}

// A pipe of one page, so that every large transfer comes in many short calls, and a second
// thread that interrupts the blocked side with a signal (installed without SA_RESTART) before
// it takes its part: without the EINTR and short-transfer loops the data would be cut short.
// Each call on the side that blocks first.
TEST(IoThread, WholeTransfersThroughShortAndInterruptedCalls) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = no_op;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  void (*old_pipe)(int) = signal(SIGPIPE, SIG_IGN);  // a side cut short closes its end
  const std::vector<uint8_t> data = pattern(size_t(1) << 20);
  for (const char *call : {"read_all", "read_to_end", "write_all"}) {
    SCOPED_TRACE(call);
    const bool reading = call[0] == 'r';
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETPIPE_SZ, 4096);
    UniqueFd in(p[0]), out(p[1]);
    std::vector<uint8_t> got(data.size() + 1);  // one more than is written: ends at the end
    pthread_t self = pthread_self();
    std::thread other([&] {
      for (int i = 0; i < 20; i++) {
        pthread_kill(self, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // The other side of the pipe, in pieces of its own.
      if (reading) {
        bool ok = true;
        for (size_t at = 0; ok && at < data.size(); at += 3000)
          ok = write_all(out.get(), data.data() + at, std::min<size_t>(3000, data.size() - at));
        EXPECT_TRUE(ok);
        out.reset();
      } else {
        EXPECT_EQ(read_all(in.get(), got.data(), got.size()), ssize_t(data.size()));
        in.reset();  // a writer cut short fails instead of waiting
      }
    });
    if (call == std::string("read_to_end")) {
      std::string all = "kept";  // appended to
      EXPECT_TRUE(read_to_end(in.get(), &all));
      in.reset();
      ASSERT_EQ(all.size(), 4 + data.size());
      EXPECT_EQ(all.compare(0, 4, "kept"), 0);
      std::memcpy(got.data(), all.data() + 4, data.size());
    } else if (reading) {
      EXPECT_EQ(read_all(in.get(), got.data(), got.size()), ssize_t(data.size()));
      in.reset();
    } else {
      EXPECT_TRUE(write_all(out.get(), data.data(), data.size()));
      out.reset();
    }
    other.join();
    got.resize(data.size());
    EXPECT_TRUE(got == data);
  }
  sigaction(SIGUSR1, &old, nullptr);
  signal(SIGPIPE, old_pipe);
}

TEST(Io, PositionedTransfersAndTheirErrors) {
  UniqueFd fd = open_unnamed_temp(temp_dir());
  ASSERT_TRUE(fd) << std::strerror(errno);
  const std::vector<uint8_t> data = pattern(100000);
  ASSERT_TRUE(pwrite_all(fd.get(), data.data(), data.size(), 5000));
  std::vector<uint8_t> got(data.size());
  EXPECT_EQ(pread_all(fd.get(), got.data(), got.size(), 5000), ssize_t(data.size()));
  EXPECT_TRUE(got == data);
  // Fewer only where the file ends; none past it.
  EXPECT_EQ(pread_all(fd.get(), got.data(), got.size(), 5000 + 99000), 1000);
  EXPECT_EQ(pread_all(fd.get(), got.data(), got.size(), 1 << 30), 0);
  // The hole before the data reads as zeros.
  EXPECT_EQ(pread_all(fd.get(), got.data(), 5000, 0), 5000);
  EXPECT_EQ(std::count(got.begin(), got.begin() + 5000, 0), 5000);

  int ro = open(temp_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  errno = 0;
  EXPECT_EQ(pread_all(ro, got.data(), 10, 0), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_FALSE(pwrite_all(ro, data.data(), 10, 0));
  EXPECT_EQ(errno, EBADF);
  close(ro);
  UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  EXPECT_FALSE(write_all(full.get(), data.data(), data.size()));
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(write_all(full.get(), data.data(), 0));  // nothing to write is no failure
}

TEST(UniqueFd, ClosesOnceAndOnlyWhatItHolds) {
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC), b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd x(a);
    UniqueFd y(std::move(x));
    EXPECT_FALSE(x);
    EXPECT_EQ(y.get(), a);
    UniqueFd z(b);
    z = std::move(y);  // b closed, a moved on
    EXPECT_FALSE(is_open(b));
    EXPECT_TRUE(is_open(a));
    z = std::move(z);  // onto itself: still held
    EXPECT_TRUE(is_open(a));
    EXPECT_EQ(z.get(), a);
  }
  EXPECT_FALSE(is_open(a));

  int c = open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd r(c);
  EXPECT_EQ(r.release(), c);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.close(), 0);  // holds none: nothing closed
  EXPECT_TRUE(is_open(c));
  r.reset(c);
  r.reset(c);  // the same descriptor again is not closed
  EXPECT_TRUE(is_open(c));
  EXPECT_EQ(r.close(), 0);
  EXPECT_FALSE(is_open(c));
}

TEST(UnnamedTemp, LeavesNoNameAndReportsAMissingDirectory) {
  ScratchDir dir;
  {
    UniqueFd fd = open_unnamed_temp(dir.path().c_str());
    ASSERT_TRUE(fd) << std::strerror(errno);
    EXPECT_TRUE(pwrite_all(fd.get(), "abc", 3, 0));
    char back[3];
    EXPECT_EQ(pread_all(fd.get(), back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    DIR *d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    int names = 0;
    while (dirent *e = readdir(d)) names += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(names, 0);
  }
  errno = 0;
  EXPECT_FALSE(open_unnamed_temp(dir.file("missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
}

TEST(PathName, DirAndBase) {
  struct Case {
    const char *path, *dir, *base;
  };
  const Case cases[] = {
      {"a", ".", "a"},     {"/a", "/", "a"},  {"a/b", "a", "b"},       {"a/b/", "a/b", ""},
      {"/a/b", "/a", "b"}, {"", ".", ""},     {"/", "/", ""},          {"//a", "/", "a"},
      {"a//b", "a/", "b"}, {"./f", ".", "f"}, {"../x/y", "../x", "y"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(dir_of(c.path), c.dir) << c.path;
    EXPECT_EQ(base_of(c.path), c.base) << c.path;
  }
}

}  // namespace
