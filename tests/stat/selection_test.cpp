// Which entries get a row in each selection mode, and which lines close the table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stat/driver.h"

namespace {

// Checks the two decisions that depend on how the program was pointed at an archive: whether an
// entry gets a row, and what text follows the rows. Each test runs a table of cases through a
// StatTarget built here, calling stat_entry_selected or stat_closing_lines directly with no
// archive involved. The paths are plain strings that need not exist. Only a direct archive has no
// mount point.
StatTarget target_of(SelectionMode mode, const std::string &inner) {
  StatTarget t;
  t.mode = mode;
  t.archive_path = "/srv/a.tavix";
  t.mount_point = mode == SelectionMode::direct_archive ? "" : "/mnt/a";
  t.inner_path = inner;
  return t;
}

}  // namespace

TEST(StatSelection, ModesAndSelectors) {
  using M = SelectionMode;
  // A selector matches a path exactly or as a directory above it, and a trailing slash on it is
  // ignored: "a" takes "a/b" but not "ab". With several selectors one match is enough, and with
  // none nothing is filtered. In the mount modes the inner path is tested as well, so selector
  // "other" cannot bring back an entry outside "docs".
  struct Case {
    M mode;
    const char *inner;
    const char *path;
    std::vector<const char *> selectors;
    bool shown;
  } cases[] = {
      {M::direct_archive, "", "a/b", {}, true},
      {M::direct_archive, "", "a/b", {"a"}, true},
      {M::direct_archive, "", "ab", {"a"}, false},
      {M::direct_archive, "", "a/b", {"x", "a/b/"}, true},
      {M::direct_archive, "", "-v", {"-v"}, true},  // a selector like any other
      {M::direct_archive, "", "v", {"-v"}, false},
      {M::mount_root, "", "x/y", {}, true},
      {M::mount_root, "", "x/y", {"y"}, false},
      // At or below the directory, its own entry included; then the selectors.
      {M::mount_directory, "docs", "docs", {}, true},
      {M::mount_directory, "docs", "docs/a.txt", {}, true},
      {M::mount_directory, "docs", "docs/sub/b", {}, true},
      {M::mount_directory, "docs", "docsx", {}, false},
      {M::mount_directory, "docs", "other/docs", {}, false},
      {M::mount_directory, "docs", "docs/a.txt", {"docs/b.txt"}, false},
      {M::mount_directory, "docs", "docs/b.txt", {"docs/b.txt"}, true},
      {M::mount_directory, "docs", "other", {"other"}, false},
      // Exactly the file's path.
      {M::mount_file, "docs/a.txt", "docs/a.txt", {}, true},
      {M::mount_file, "docs/a.txt", "docs/a.txt/", {}, false},
      {M::mount_file, "docs/a.txt", "docs/a.txt/x", {}, false},
      {M::mount_file, "docs/a.txt", "docs", {}, false},
      {M::mount_file, "docs/a.txt", "docs/a.txt", {"docs"}, true},
      {M::mount_file, "docs/a.txt", "docs/a.txt", {"zzz"}, false},
  };
  for (const Case &c : cases) {
    StatTarget t = target_of(c.mode, c.inner);
    EXPECT_EQ(stat_entry_selected(t, c.path, c.selectors.data(), int(c.selectors.size())),
              c.shown)
        << int(c.mode) << " inner=" << c.inner << " path=" << c.path;
  }
}

TEST(StatSelection, ClosingLines) {
  using M = SelectionMode;
  const std::string summary =
      "1 entries (0 directories, 1 files)\n"
      "total uncompressed: 10 B, total compressed (blob): 10 B, total stored: 10 B\n"
      "overall compression: 100.0% (stored/original)\n"
      "total parity bits: 0, overall ECC overhead: 0.000%\n";
  // The dash is spelled as its UTF-8 bytes. The space after \x94 ends the escape, since a hex
  // escape takes in every hex digit that follows.
  const std::string not_committed =
      "note: docs/new.txt exists in the mount on /mnt/a but is not in the on-disk archive yet "
      "\xe2\x80\x94 it was created in the mount and is committed only on unmount or fsync, so "
      "there are no committed statistics to show.\n";
  const std::string no_match = "no entries match the given selector(s)\n";
  const std::string no_entries = "no entries in this archive\n";
  // With a row, a single mounted file gets no closing text and the other modes get the summary.
  // Without rows, a mounted file gets the note whatever the selectors. A mounted directory reports
  // no match even with no selectors, because the directory itself narrows the listing.
  struct Case {
    M mode;
    bool rows;
    int selectors;
    std::string text;
  } cases[] = {
      {M::mount_file, true, 0, ""},
      {M::mount_file, true, 1, ""},
      {M::direct_archive, true, 0, summary},
      {M::mount_root, true, 2, summary},
      {M::mount_directory, true, 0, summary},
      {M::mount_file, false, 0, not_committed},
      {M::mount_file, false, 1, not_committed},
      {M::direct_archive, false, 1, no_match},
      {M::mount_root, false, 1, no_match},
      {M::mount_directory, false, 0, no_match},
      {M::direct_archive, false, 0, no_entries},
      {M::mount_root, false, 0, no_entries},
  };
  for (const Case &c : cases) {
    // The mounted file's inner path has to be the one quoted in the note above.
    StatTarget t = target_of(c.mode, c.mode == M::mount_file ? "docs/new.txt" : "docs");
    StatTotals totals;
    // Whether there were rows is known from the totals alone, so the default, all-zero totals
    // stand for an empty listing.
    if (c.rows) totals = {1, 0, 1, 10, 10, 10, 0};
    testing::internal::CaptureStdout();
    stat_closing_lines(t, totals, c.selectors);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text)
        << int(c.mode) << " rows=" << c.rows << " selectors=" << c.selectors;
  }
}
