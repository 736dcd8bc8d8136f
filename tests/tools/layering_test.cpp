// scripts/check-layering.sh: the real tree passes; a small tree fails for an include against
// the link graph, a bare include of no neighbour, and a link graph that runs backwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kScript = std::string(TAVIX_SOURCE_DIR) + "/scripts/check-layering.sh";

ProgramResult check(const std::string &root) { return run_program({"/bin/bash", kScript, root}); }

// root/CMakeLists.txt with the given graph, and src/<lib>/x.cpp for each library.
void make_tree(const std::string &root, const std::string &deps_of_high) {
  ASSERT_EQ(mkdir((root + "/src").c_str(), 0755), 0);
  for (const char *lib : {"low", "high", "tools"})
    ASSERT_EQ(mkdir((root + "/src/" + lib).c_str(), 0755), 0);
  put_file(
      root + "/CMakeLists.txt",
      "set(TAVIX_LIBS low high)\nset(TAVIX_DEPS_low)\nset(TAVIX_DEPS_high " + deps_of_high + ")\n",
      0644, 1700000000);
  put_file(root + "/src/low/x.h", "", 0644, 1700000000);
  put_file(root + "/src/low/x.cpp", "#include \"low/x.h\"\n#include \"x.h\"\n#include <vector>\n",
           0644, 1700000000);
  put_file(root + "/src/high/x.cpp", "#include \"low/x.h\"\n", 0644, 1700000000);
  put_file(root + "/src/tools/main.cpp", "#include \"high/x.h\"\n", 0644, 1700000000);
}

TEST(Layering, TheRepositoryPasses) {
  ProgramResult r = check(TAVIX_SOURCE_DIR);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Layering, ViolationsFail) {
  struct Case {
    const char *name;
    const char *deps_of_high;
    const char *file;  // overwritten with `text`, or null
    const char *text;
    const char *message;  // a part of the diagnostic, or null when the tree passes
  };
  const Case cases[] = {
      {"good", "low", nullptr, nullptr, nullptr},
      {"upward include", "low", "src/low/y.cpp", "#include \"high/x.h\"\n",
       "src/low/y.cpp:1: src/low may not include \"high/x.h\""},
      {"include beside the link graph", "", "src/high/x.cpp", "  #  include \"low/x.h\"\n",
       "src/high may not include \"low/x.h\""},
      {"bare include of no neighbour", "low", "src/high/y.cpp", "#include \"x.h\"\n",
       "\"x.h\" is not a header beside it"},
      {"link to a library above", "low", "CMakeLists.txt",
       "set(TAVIX_LIBS low high)\nset(TAVIX_DEPS_low high)\nset(TAVIX_DEPS_high low)\n",
       "low links high, which is not below it"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    make_tree(dir.path(), c.deps_of_high);
    if (c.file) put_file(dir.file(c.file), c.text, 0644, 1700000000);
    ProgramResult r = check(dir.path());
    EXPECT_EQ(r.status, c.message ? 1 : 0) << r.err;
    if (c.message) {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

}  // namespace
