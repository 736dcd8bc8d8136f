// Files with chosen content, mode and time for the program tests.
#include "support/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <vector>

#include "support/archive_builder.h"

// Content comes from a seeded generator, in text mode picking among eight letters, a space and a
// newline. put_file turns such content into a file, and path_exists looks at the name itself
// without following a link.
std::string random_text(size_t n, unsigned seed, bool binary) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto &c : s) c = binary ? char(rng()) : "abcdefgh \n"[rng() % 10];
  return s;
}

void put_file(const std::string &path, const std::string &content, mode_t mode, int64_t mtime) {
  ASSERT_TRUE(write_bytes_file(path, std::vector<uint8_t>(content.begin(), content.end())));
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  // Set after the write, which would otherwise renew the modification time.
  struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

bool path_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
