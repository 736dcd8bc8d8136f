// tavix -l, -t and -x on damaged archives: past the failed strict scan the salvage reader lists,
// tests and extracts every intact entry and reports each damaged place on its own line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;

FixtureEntry proper_file(const std::string &path, const std::string &content) {
  FixtureEntry e = fixture_file(path, content);
  sha256(content.data(), content.size(), e.info.digest);
  e.info.blob_crc16 = crc16_buf(content.data(), content.size());
  return e;
}

// Five files; "o/c" is the middle one (a bit flip turns its 'o' into '/').
const std::vector<std::string> kNames = {"a", "b", "o/c", "d", "e"};

std::string content_of(const std::string &name) {
  return random_text(700, unsigned(name[0]), true);
}

struct Fixture {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> offsets;  // entry headers, then the end marker
};

Fixture build(const FixtureOptions &options = {}, const std::string &middle = "o/c") {
  std::vector<FixtureEntry> entries;
  for (const std::string &n : kNames)
    entries.push_back(proper_file(n == "o/c" ? middle : n, content_of(n)));
  Fixture f;
  f.bytes = build_archive(entries, options, &f.offsets);
  return f;
}

struct DamageCase {
  const char *name;
  std::function<Fixture()> make;
  std::set<std::string> written;     // files -x extracts
  std::vector<std::string> reports;  // each appears in standard error of -t and -x (and -l)
  bool headers_damaged = true;       // false: the strict scan passes, -l is clean
};

Fixture truncated(int64_t entry, int64_t into) {
  Fixture f = build();
  f.bytes.resize(size_t(f.offsets[size_t(entry)] + into));
  return f;
}

const DamageCase kCases[] = {
    {"flip in header 3",
     [] {
       Fixture f = build();
       f.bytes[size_t(f.offsets[2] + 12)] ^= 0x10;
       return f;
     },
     {"a", "b", "d", "e"},
     {"is truncated or has a corrupt entry header", "skipped 783 bytes at offset "}},
    {"flip in path",
     [] {
       Fixture f = build();
       f.bytes[size_t(f.offsets[2] + 80)] ^= 0x40;  // 'o' -> '/'
       return f;
     },
     {"a", "b", "d", "e"},
     {"entry '//c' at offset ", "refused: unsafe path"}},
    {"truncated in a blob",
     [] { return truncated(2, 300); },
     {"a", "b"},
     {"entry 'o/c' at offset ", "is truncated (", "missing or damaged end marker"}},
    {"truncated in a header",
     [] { return truncated(3, 40); },
     {"a", "b", "o/c"},
     {"is truncated ("}},
    {"truncated in the end marker",
     [] { return truncated(5, 1); },
     {"a", "b", "o/c", "d", "e"},
     {"missing or damaged end marker at offset "}},
    {"missing end marker",
     [] {
       FixtureOptions o;
       o.end = EndMarker::kOmitted;
       return build(o);
     },
     {"a", "b", "o/c", "d", "e"},
     {"missing or damaged end marker at offset "}},
    {"trailing bytes",
     [] {
       FixtureOptions o;
       o.trailing = {'\n'};
       return build(o);
     },
     {"a", "b", "o/c", "d", "e"},
     {"has trailing bytes after the end marker", "1 trailing bytes at offset "}},
    {"unsafe path in the middle",
     [] { return build({}, "../c"); },
     {"a", "b", "d", "e"},
     {"entry '../c' at offset ", "refused: unsafe path"}},
    {"zeroed blob",
     [] {
       Fixture f = build();
       int64_t blob = f.offsets[2] + 80 + 3;
       std::fill(f.bytes.begin() + blob, f.bytes.begin() + f.offsets[3], 0);
       return f;
     },
     {"a", "b", "d", "e"},
     {"o/c: damaged, cannot be recovered"},
     false},
};

std::set<std::string> files_under(const std::string &dir) {
  std::set<std::string> found;
  for (const std::string &n : kNames)
    if (path_exists(dir + "/" + n)) found.insert(n);
  return found;
}

TEST(TavixSalvage, DamagedArchivesGiveUpOnlyWhatIsDamaged) {
  for (const DamageCase &c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ASSERT_TRUE(write_bytes_file(dir.file("a.tavix"), c.make().bytes));
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);

    ProgramResult x = run_shell_in(dir.path(), kTavix + " -x -C out a.tavix");
    EXPECT_EQ(x.status, 3) << x.err;
    EXPECT_EQ(files_under(dir.file("out")), c.written) << x.err;
    for (const std::string &n : c.written)
      EXPECT_EQ(slurp_file(dir.file("out/" + n)), content_of(n));

    ProgramResult t = run_shell_in(dir.path(), kTavix + " -t a.tavix");
    EXPECT_EQ(t.status, 3) << t.err;
    ProgramResult l = run_shell_in(dir.path(), kTavix + " -l a.tavix");
    EXPECT_EQ(l.status, c.headers_damaged ? 3 : 0) << l.err;
    for (const std::string &n : c.written) EXPECT_NE(l.out.find(" " + n + "\n"), std::string::npos);
    std::vector<const ProgramResult *> damaged = {&x, &t};
    if (c.headers_damaged) damaged.push_back(&l);
    for (const ProgramResult *r : damaged)
      for (const std::string &want : c.reports)
        EXPECT_NE(r->err.find(want), std::string::npos) << want << "\n" << r->err;
    // The failed scan is said once; the salvage reader's findings one line each.
    size_t said = 0;
    for (size_t at = 0;
         (at = x.err.find("reading the entries that can be salvaged", at)) != std::string::npos;
         at++)
      said++;
    EXPECT_EQ(said, c.headers_damaged ? 1u : 0u) << x.err;
  }
}

TEST(TavixSalvage, SelectorsApplyToSalvagedEntries) {
  ScratchDir dir;
  Fixture f = build();
  f.bytes[size_t(f.offsets[1] + 12)] ^= 0x10;  // header of b
  ASSERT_TRUE(write_bytes_file(dir.file("a.tavix"), f.bytes));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  ProgramResult x = run_shell_in(dir.path(), kTavix + " -x -C out a.tavix o d");
  EXPECT_EQ(x.status, 3);
  EXPECT_EQ(files_under(dir.file("out")), (std::set<std::string>{"o/c", "d"}));
}

}  // namespace
