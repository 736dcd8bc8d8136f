// The external sorter against std::sort: held in memory, spilled in runs of one record or of
// many, records longer than a run's read buffer, empty and equal records, read twice; and a
// temporary file that cannot be made.
#include "common/external_sort.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

std::vector<std::string> read_all(ExternalSorter *s) {
  std::vector<std::string> out;
  std::string r;
  while (s->next(&r)) out.push_back(r);
  EXPECT_EQ(s->error(), 0);
  return out;
}

TEST(ExternalSorter, GivesTheRecordsInByteOrderWhereverTheyWereHeld) {
  struct Case {
    const char *what;
    size_t run_bytes, count, max_len;
  } cases[] = {
      {"in memory", size_t(1) << 20, 2000, 40},
      {"a run a record", 1, 300, 40},
      {"many runs", 3000, 5000, 60},
      {"records beyond a run's read buffer", 1, 600, 9000},
      {"nothing", 100, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(unsigned(c.count));
    std::vector<std::string> records;
    ExternalSorter sorter(c.run_bytes);
    for (size_t i = 0; i < c.count; i++) {
      // Bytes of the whole range (0 and 0xff included), some records empty or repeated, some
      // the prefix of others.
      std::string r(rng() % (c.max_len + 1), '\0');
      for (char &ch : r) ch = char(rng() % 4 == 0 ? 0xff - rng() % 3 : rng() % 8);
      if (i % 17 == 0 && !records.empty()) r = records[rng() % records.size()];
      if (i % 23 == 0 && !records.empty()) r = records.back().substr(0, r.size() / 2);
      records.push_back(r);
      ASSERT_TRUE(sorter.add(r));
    }
    ASSERT_TRUE(sorter.finish());
    std::sort(records.begin(), records.end());
    EXPECT_TRUE(read_all(&sorter) == records);
    ASSERT_TRUE(sorter.rewind());
    EXPECT_TRUE(read_all(&sorter) == records);
  }
}

TEST(ExternalSorter, ATemporaryFileThatCannotBeMadeIsAnError) {
  const char *old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  setenv("TMPDIR", "/nonexistent-tavix-dir", 1);
  ExternalSorter small(100);
  bool added = true;
  for (int i = 0; i < 10 && added; i++) added = small.add(std::string(20, char('a' + i)));
  EXPECT_FALSE(added);
  EXPECT_EQ(small.error(), ENOENT);
  EXPECT_FALSE(small.finish());
  // What fits in memory needs no file.
  ExternalSorter held(size_t(1) << 20);
  ASSERT_TRUE(held.add("b"));
  ASSERT_TRUE(held.add("a"));
  ASSERT_TRUE(held.finish());
  EXPECT_EQ(read_all(&held), (std::vector<std::string>{"a", "b"}));
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
}

}  // namespace
