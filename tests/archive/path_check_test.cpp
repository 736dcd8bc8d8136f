// The path check in the mode word: written beside the type and permission bits, every one- and
// two-bit flip of a path detected, and repaired by syndrome as the exhaustive search repairs it.
#include "archive/path_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const std::vector<std::string> kPaths = {
    "a",
    "notes.txt",
    "src/tools/tavix/main.cpp",
    "usr/share/doc/libstdc++6/changelog.Debian.gz",
    "photos/2026/12/24/IMG_4711 (copy).jpg",
    std::string(300, 'x') + "/deep/" + std::string(200, 'y'),
};

std::string flipped(std::string p, size_t bit) {
  p[bit / 8] = char(p[bit / 8] ^ (0x80 >> (bit % 8)));
  return p;
}

}  // namespace

TEST(PathCheck, KeepsTheTypeAndPermissionBits) {
  for (uint32_t mode : {0644u, 04755u, uint32_t(S_IFLNK | 0777), uint32_t(S_IFIFO | 0600)}) {
    uint32_t checked = mode_with_path_check(mode | 0xABCD0000u, "dir/file");
    EXPECT_EQ(checked & ENTRY_MODE_LOW_MASK, mode);
    EXPECT_EQ(checked >> ENTRY_PATH_CHECK_SHIFT, entry_path_check("dir/file"));
    EXPECT_EQ(verify_entry_path("dir/file", checked).status, PathCheckStatus::Good);
  }
  // Entries written without a check are accepted as they are, whatever the path.
  EXPECT_EQ(verify_entry_path("dir/file", 0644).status, PathCheckStatus::Absent);
  EXPECT_EQ(verify_entry_path("dir/fild", S_IFLNK | 0777).status, PathCheckStatus::Absent);
}

// Every single flipped bit of each path is detected; the repair is the original path unless the
// flip-back would break the path rules, and the syndrome lookup agrees with the plain search.
TEST(PathCheck, EverySingleBitFlipDetectedAndRepaired) {
  size_t flips = 0, repaired = 0;
  for (const std::string &path : kPaths) {
    uint32_t mode = mode_with_path_check(0644, path);
    for (size_t bit = 0; bit < path.size() * 8; bit++) {
      std::string damaged = flipped(path, bit);
      PathCheckResult r = verify_entry_path(damaged, mode);
      flips++;
      ASSERT_NE(r.status, PathCheckStatus::Good) << path << " bit " << bit;
      if (r.status == PathCheckStatus::Repaired) {
        EXPECT_EQ(r.path, path) << "bit " << bit;
        EXPECT_EQ(r.bits, 1);
        repaired++;
      }
      if (path.size() < 64) {
        PathCheckResult plain = verify_entry_path_plain(damaged, mode);
        EXPECT_EQ(plain.status, r.status) << path << " bit " << bit;
        EXPECT_EQ(plain.path, r.path);
      }
    }
  }
  std::printf("single flips: %zu, detected %zu, repaired %zu\n", flips, flips, repaired);
  EXPECT_EQ(repaired, flips);  // the original always passes the rules
}

TEST(PathCheck, TwoBitFlipsDetectedAndRepairedAsThePlainSearchRepairsThem) {
  size_t pairs = 0, detected = 0, repaired = 0;
  for (const std::string &path : {kPaths[1], kPaths[2]}) {
    uint32_t mode = mode_with_path_check(0755, path);
    size_t bits = path.size() * 8;
    for (size_t i = 0; i < bits; i += 3)
      for (size_t j = i + 1; j < bits; j += 7) {
        std::string damaged = flipped(flipped(path, i), j);
        PathCheckResult r = verify_entry_path(damaged, mode);
        PathCheckResult plain = verify_entry_path_plain(damaged, mode);
        pairs++;
        detected += r.status != PathCheckStatus::Good;
        EXPECT_EQ(r.status, plain.status) << path << " " << i << " " << j;
        EXPECT_EQ(r.path, plain.path);
        if (r.status == PathCheckStatus::Repaired) {
          EXPECT_EQ(r.path, path);
          repaired++;
        }
      }
  }
  std::printf("double flips: %zu, detected %zu, repaired %zu\n", pairs, detected, repaired);
  EXPECT_EQ(detected, pairs);
  // 16 check bits cannot tell every pair of flips in paths of a few hundred bits apart: a pair
  // is repaired only when no other pair has its syndrome (so a repair is never wrong), which
  // here is about half of them.
  EXPECT_GE(repaired * 100, pairs * 40);
}

// Three flipped bits are beyond the repair: never taken for a good path, and a repair, when the
// syndrome points at one or two other bits, at least gives a path that matches its check.
TEST(PathCheck, ThreeBitFlipsAreNeverGood) {
  const std::string path = kPaths[3];
  uint32_t mode = mode_with_path_check(0644, path);
  for (size_t i = 0; i + 40 < path.size() * 8; i += 11) {
    std::string damaged = flipped(flipped(flipped(path, i), i + 17), i + 40);
    PathCheckResult r = verify_entry_path(damaged, mode);
    EXPECT_NE(r.status, PathCheckStatus::Good) << i;
    if (r.status == PathCheckStatus::Repaired) {
      EXPECT_EQ(entry_path_check(r.path), mode >> ENTRY_PATH_CHECK_SHIFT);
    }
  }
}
