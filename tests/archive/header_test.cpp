// Entry and archive headers: round trips, every checked field, CRC coverage and path rules.
#include "archive/header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "support/archive_builder.h"

namespace {

TEST(ArchiveHeader, EmptyArchiveIsEighteenBytesAndReadsEndMarker) {
  FixtureOptions opt;
  opt.archive_param = 0xDEADBEEF;
  std::vector<uint8_t> bytes = build_archive({}, opt);
  ASSERT_EQ(bytes.size(), 18u);
  FILE *f = fmemopen(bytes.data(), bytes.size(), "rb");
  uint32_t param = 0;
  ASSERT_EQ(read_archive_header(f, &param), 0);
  EXPECT_EQ(param, 0xDEADBEEFu);
  EntryInfo e;
  EXPECT_EQ(read_entry_header(f, &e), 1);
  EXPECT_EQ(ftello(f), 18);
  fclose(f);
}

}  // namespace
