// The temporary-file registry behind the out-of-memory exit, and the processor count.
#include "common/temp_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/processors.h"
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
