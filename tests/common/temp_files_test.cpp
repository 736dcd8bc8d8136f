// The temporary-file registry behind the out-of-memory exit, and the processor count.
#include "common/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/processors.h"
#include "common/program.h"
#include "support/archive_builder.h"
#include "support/test_files.h"

namespace {

TEST(TempFiles, RemovesWhatIsRegisteredAndNothingElse) {
  ScratchDir dir;
  for (const char *name : {"kept", "gone", "forgotten", "rel"})
    put_file(dir.file(name), "x", 0644, 1700000000);
  int dfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dfd, 0);
  int gone = temp_file_register(AT_FDCWD, dir.file("gone").c_str());
  int forgotten = temp_file_register(AT_FDCWD, dir.file("forgotten").c_str());
  int rel = temp_file_register(dfd, "rel");
  ASSERT_GE(gone, 0);
  ASSERT_GE(forgotten, 0);
  ASSERT_GE(rel, 0);
  temp_file_unregister(forgotten);
  temp_files_remove_all();
  EXPECT_TRUE(path_exists(dir.file("kept")));
  EXPECT_TRUE(path_exists(dir.file("forgotten")));
  EXPECT_FALSE(path_exists(dir.file("gone")));
  EXPECT_FALSE(path_exists(dir.file("rel")));
  temp_file_unregister(gone);
  temp_file_unregister(rel);
  temp_file_unregister(-1);  // "not registered" is accepted
  close(dfd);
}

// The checked allocation's exit: one line, status 2, and every registered temporary file gone
// (the exit runs no destructors, so nothing else would remove them).
TEST(TempFiles, OutOfMemoryExitRemovesRegisteredFiles) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator reports the failed allocation itself";
#else
  ScratchDir dir;
  const std::string kept = dir.file("kept"), temp = dir.file(".tavix-tmp-oom");
  put_file(kept, "k", 0644, 1700000000);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        put_file(temp, "t", 0644, 1700000000);
        set_program_name("tavix");
        install_oom_handler();
        temp_file_register(AT_FDCWD, temp.c_str());
        // More than any address space: operator new fails and calls the handler.
        volatile size_t huge = size_t(1) << 62;
        char *p = new char[huge];
        std::printf("%p\n", static_cast<void *>(p));
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "tavix: out of memory");
  EXPECT_FALSE(path_exists(temp));
  EXPECT_TRUE(path_exists(kept));
#endif
}

TEST(TempFiles, FullOrOverlongIsNotRegistered) {
  EXPECT_EQ(temp_file_register(AT_FDCWD, std::string(5000, 'a').c_str()), -1);
  std::vector<int> slots;
  for (int s; (s = temp_file_register(AT_FDCWD, "/nonexistent/x")) >= 0;) slots.push_back(s);
  EXPECT_GE(slots.size(), 16u);
  temp_file_unregister(slots.back());
  // A freed slot is taken again.
  EXPECT_EQ(temp_file_register(AT_FDCWD, "/nonexistent/y"), slots.back());
  for (int s : slots) temp_file_unregister(s);
}

TEST(Processors, CountsTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(usable_processors(), CPU_COUNT(&set));
}

}  // namespace
