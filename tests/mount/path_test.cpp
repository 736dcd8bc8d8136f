// Canonical paths, joining and mount-table field decoding.
#include "mount/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "mount/proc_fixture.h"
#include "support/archive_builder.h"

namespace {

std::string real(const std::string &p) {
  char buf[PATH_MAX];
  return realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

class CanonicalPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    base_ = real(scratch_.path());
    ASSERT_FALSE(base_.empty());
    ASSERT_EQ(mkdir((base_ + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("dir", (base_ + "/link").c_str()), 0);
  }
  ScratchDir scratch_;
  std::string base_;  // the scratch directory in canonical form
};

TEST_F(CanonicalPathTest, ExistingPathsResolve) {
  EXPECT_EQ(canonical_path((base_ + "/dir/").c_str()), base_ + "/dir");
  EXPECT_EQ(canonical_path((base_ + "/dir//./").c_str()), base_ + "/dir");
  EXPECT_EQ(canonical_path((base_ + "/link").c_str()), base_ + "/dir");
  EXPECT_EQ(canonical_path((base_ + "/dir/../dir").c_str()), base_ + "/dir");
  EXPECT_EQ(canonical_path("/"), "/");
  CwdGuard cwd(base_);
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(canonical_path("dir"), base_ + "/dir");
  EXPECT_EQ(canonical_path("."), base_);
}

TEST_F(CanonicalPathTest, MissingTailsAreAppendedAsWritten) {
  // A missing file in an existing directory, also through a symbolic link.
  EXPECT_EQ(canonical_path((base_ + "/dir/new.txt").c_str()), base_ + "/dir/new.txt");
  EXPECT_EQ(canonical_path((base_ + "/link/new.txt").c_str()), base_ + "/dir/new.txt");
  // Several missing components; "." and ".." among them stay as written.
  EXPECT_EQ(canonical_path((base_ + "/link/x/./y/../z").c_str()), base_ + "/dir/x/./y/../z");
  // A missing path ending in '/' keeps it: the part after the last '/' is empty.
  EXPECT_EQ(canonical_path((base_ + "/link/missing/").c_str()), base_ + "/dir/missing/");
  // Nothing resolves: an absolute path comes back unchanged.
  EXPECT_EQ(canonical_path("/no-such-root-tavix/a/b"), "/no-such-root-tavix/a/b");
}

TEST_F(CanonicalPathTest, RelativePathThatNeverResolvesStaysRelative) {
  CwdGuard cwd(base_);
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(canonical_path("no-such-name"), "no-such-name");
  EXPECT_EQ(canonical_path("dir/no-such-name"), base_ + "/dir/no-such-name");
  EXPECT_EQ(canonical_path("no-such-dir/x"), "no-such-dir/x");
  EXPECT_EQ(canonical_path(""), "");
}

// A backslash is an ordinary byte of a name here; the mount table decodes \134 to it, so it
// must survive canonicalisation for such a mount point to be found.
TEST_F(CanonicalPathTest, BackslashIsAnOrdinaryByte) {
  ASSERT_EQ(mkdir((base_ + "/m\\nt").c_str(), 0755), 0);
  EXPECT_EQ(canonical_path((base_ + "/m\\nt/").c_str()), base_ + "/m\\nt");
  EXPECT_EQ(canonical_path((base_ + "/m\\nt/x\\y").c_str()), base_ + "/m\\nt/x\\y");
  EXPECT_EQ(canonical_path("a\\b"), "a\\b");
}

TEST_F(CanonicalPathTest, LongMissingPathDoesNotExhaustTheStack) {
  std::string path = base_ + "/dir";
  std::string tail;
  for (int i = 0; i < 5000; ++i) tail += "/x";
  EXPECT_EQ(canonical_path((path + tail).c_str()), path + tail);
}

TEST(JoinPath, Table) {
  struct Case {
    const char *rel;
    const char *base;
    const char *want;
  };
  const Case cases[] = {
      {"x", "/a/", "/a/x"}, {"x", "/a", "/a/x"},       {"/y", "/a", "/y"}, {"x", "", "x"},
      {"x", nullptr, "x"},  {"../x", "/a", "/a/../x"}, {"x/", "/", "/x/"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(join_path(c.rel, c.base), c.want) << c.rel << " + " << (c.base ? c.base : "null");
}

TEST(UnescapeMountField, Table) {
  struct Case {
    std::string field;
    std::string want;
  };
  const Case cases[] = {
      {"a\\040b", "a b"},
      {"a\\011b\\012c\\134d", "a\tb\nc\\d"},
      {"a\\04", "a\\04"},
      {"\\8", "\\8"},
      {"\\0408", " 8"},
      {"\\777", "\xff"},
      {"\\400", std::string("\0", 1).substr(0, 0)},  // 256 wraps to 0, which ends the string
      {"a\\000b", "a"},
      {"\\\\040", "\\ "},
      {"", ""},
      {"plain", "plain"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(unescape_mount_field(c.field.data(), c.field.size()), c.want) << c.field;
}

// The field ends at `length` even when the bytes behind it would complete an escape.
TEST(UnescapeMountField, StopsAtLength) {
  const char text[] = "ab\\040cd";
  EXPECT_EQ(unescape_mount_field(text, 3), "ab\\");
  EXPECT_EQ(unescape_mount_field(text, 5), "ab\\04");
  EXPECT_EQ(unescape_mount_field(text, 6), "ab ");
  EXPECT_EQ(unescape_mount_field(text, 0), "");
}

}  // namespace
