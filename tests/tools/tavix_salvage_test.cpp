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

#include "archive/attributes.h"
#include "archive/scan.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

// Damages archives at chosen offsets, runs the program on them and checks exit status, messages
// and resulting bytes. The first half builds five-file archives in memory and runs a table of
// damage cases through -x, -t and -l. The second half packs three files with error correction,
// keeps the clean bytes and the position of each file entry, and compares what --repair writes
// with those bytes. Throughout, 3 means something was lost or is still damaged, 4 means all of it
// was mended in memory, and 0 means success. The offsets rest on an 80-byte entry header followed
// by the path and then the stored bytes.
const std::string kTavix = TAVIX_BIN;

// Five files; "o/c" is the middle one (a bit flip turns its 'o' into '/').
const std::vector<std::string> kNames = {"a", "b", "o/c", "d", "e"};

// The seed is the first letter of the name, so a test can compute the expected content again
// without storing it. The five names start with different letters and therefore get different
// seeds.
std::string content_of(const std::string &name) {
  return random_text(700, unsigned(name[0]), true);
}

// offsets[i] belongs to kNames[i], and offsets[5] is the end marker. The offsets describe the
// archive as built; a case that cuts bytes out does not update them.
struct Fixture {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> offsets;  // entry headers, then the end marker
};

// `middle` changes just the path stored for the third entry. Its content is still that of "o/c".
Fixture build(const FixtureOptions &options = {}, const std::string &middle = "o/c") {
  std::vector<FixtureEntry> entries;
  for (const std::string &n : kNames)
    entries.push_back(proper_file(n == "o/c" ? middle : n, content_of(n)));
  Fixture f;
  f.bytes = build_archive(entries, options, &f.offsets);
  return f;
}

// Damage no CRC-32 mends: bits flipped all over a header's sizes and digest.
void smash(std::vector<uint8_t> &b, int64_t header) {
  // Hits bytes 6, 9, ... 60 of the header: 19 bytes with four flipped bits each. The path and the
  // stored bytes behind the header stay as they were, yet the entry is lost because its header can
  // no longer be read.
  for (int i = 6; i < 62; i += 3) b[size_t(header + i)] ^= 0x5a;
}

// `written` is compared as an exact set, so a file too many fails as well as one too few.
// `reports` are substrings that may appear in any order.
struct DamageCase {
  const char *name;
  std::function<Fixture()> make;
  std::set<std::string> written;     // files -x extracts
  std::vector<std::string> reports;  // each appears in standard error of -t and -x (and -l)
  bool headers_damaged = true;       // false: the strict scan passes, -l is clean
};

// Keeps `into` bytes of the given entry and nothing after them. truncated(2, 300) leaves o/c its
// header, its path and 300 - 83 = 217 of 700 content bytes; entry 5 stands for the end marker.
Fixture truncated(int64_t entry, int64_t into) {
  Fixture f = build();
  f.bytes.resize(size_t(f.offsets[size_t(entry)] + into));
  return f;
}

// All these cases must end with status 3 from -x and -t, even those around the end marker where
// the five files come back whole.
const DamageCase kCases[] = {
    {"smashed header 3",  // beyond what its CRC-32 mends
     [] {
       // The 783 skipped bytes are the whole entry: 80 of header, 3 of path "o/c" and 700 of
       // content.
       Fixture f = build();
       smash(f.bytes, f.offsets[2]);
       return f;
     },
     {"a", "b", "d", "e"},
     {"is truncated or has a corrupt entry header", "skipped 783 bytes at offset "}},
    {"scattered bits in header 3, one bit in header 4",  // 3 is lost, 4 mended and read
     [] {
       Fixture f = build();
       // Three single bits spread over 60 bytes are more than the CRC-32 can locate, whereas the
       // one bit in the next header can be found and turned back.
       for (int i : {10, 40, 70}) f.bytes[size_t(f.offsets[2] + i)] ^= 0x04;
       f.bytes[size_t(f.offsets[3] + 20)] ^= 0x10;
       return f;
     },
     {"a", "b", "d", "e"},
     {"skipped 783 bytes at offset ", "entry 'd' at offset ",
      ": header repaired by its CRC-32 (1 bit)"}},
    {"flip in path",
     [] {
       Fixture f = build();
       // Byte 80 is the first of the path. 'o' is 0x6f, and 0x6f ^ 0x40 is 0x2f, so the path
       // becomes the absolute "//c" and is refused.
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
    {"hole in a blob",  // 50 bytes cut out: the later headers stand earlier than o/c claims
     [] {
       Fixture f = build();
       // The cut begins 200 bytes into the content and leaves 650 of 700. The header of d now
       // stands 50 bytes before f.offsets[3], so the reader has to find it by looking, not by
       // adding up sizes.
       auto from = f.bytes.begin() + f.offsets[2] + 80 + 3 + 200;
       f.bytes.erase(from, from + 50);
       return f;
     },
     {"a", "b", "d", "e"},
     {"entry 'o/c' at offset ", "is truncated ("}},
    {"zeroed blob",
     [] {
       Fixture f = build();
       int64_t blob = f.offsets[2] + 80 + 3;
       // Header and path stay intact, so a scan of the headers finds nothing wrong. The damage
       // shows when the content is checked, which is why -l succeeds here and -x and -t do not.
       std::fill(f.bytes.begin() + blob, f.bytes.begin() + f.offsets[3], 0);
       return f;
     },
     {"a", "b", "d", "e"},
     {"o/c: damaged, cannot be recovered"},
     false},
};

// Probes for the five fixture names instead of listing the directory, so the result is a subset of
// kNames.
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
    if (c.headers_damaged) {  // each intact entry once, a truncated one not at all
      std::multiset<std::string> listed;
      for (size_t at = 0, nl; (nl = l.out.find('\n', at)) != std::string::npos; at = nl + 1)
        listed.insert(l.out.substr(at + 44, nl - at - 44));
      EXPECT_EQ(listed, std::multiset<std::string>(c.written.begin(), c.written.end())) << l.out;
    }
    std::vector<const ProgramResult *> damaged = {&x, &t};
    // When the headers are intact, -l has nothing to report, so its standard error is left out of
    // the search.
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

// The selector "o" names a directory and picks up o/c beneath it. The status is 3 although both
// selected files are whole, because the header of b, which was not asked for, is lost.
TEST(TavixSalvage, SelectorsApplyToSalvagedEntries) {
  ScratchDir dir;
  Fixture f = build();
  smash(f.bytes, f.offsets[1]);  // header of b
  ASSERT_TRUE(write_bytes_file(dir.file("a.tavix"), f.bytes));
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  ProgramResult x = run_shell_in(dir.path(), kTavix + " -x -C out a.tavix o d");
  EXPECT_EQ(x.status, 3);
  EXPECT_EQ(files_under(dir.file("out")), (std::set<std::string>{"o/c", "d"}));
}

}  // namespace

// --repair on an archive made by tavix -c with error correction.
class TavixRepairWrite : public testing::Test {
 protected:
  void SetUp() override {
    std::string src = dir_.file("d");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    for (int i = 0; i < 3; i++)
      put_file(src + "/f" + std::to_string(i), random_text(20000, unsigned(10 + i), false), 0644,
               1700000000);
    ProgramResult c = run_shell_in(dir_.path(), kTavix + " -c -e 3 a.tavix d");
    ASSERT_EQ(c.status, 0) << c.err;
    // Taken before any damage; the tests measure what --repair writes against these bytes.
    original_ = read_bytes_file(archive());
    EntryIndex index;
    ASSERT_TRUE(scan_archive_file(archive().c_str(), &index).ok());
    for (const EntryIndexItem &item : index.items)
      if (!item.is_dir && !is_attribute_entry(item.path))
        files_.push_back({item.header_offset, item.header_offset + 80 + int64_t(item.path.size()),
                          item.header_offset + int64_t(item.span)});
    ASSERT_EQ(files_.size(), 3u);
  }
  std::string archive() const { return dir_.file("a.tavix"); }
  // Edits the archive as it stands on disk, so successive calls add up. A test that wants a fresh
  // start must write the clean bytes back first.
  void damage(const std::function<void(std::vector<uint8_t> &)> &how) {
    std::vector<uint8_t> b = read_bytes_file(archive());
    how(b);
    ASSERT_TRUE(write_bytes_file(archive(), b));
  }
  ProgramResult run(const std::string &args) {
    return run_shell_in(dir_.path(), kTavix + " " + args);
  }
  // Nothing but the archive and the sources: no temporary file left behind.
  void expect_no_leftovers() {
    // -A shows names that start with a dot, as the temporaries do. A test that extracts into this
    // directory must remove its output before calling this.
    ProgramResult ls = run_shell_in(dir_.path(), "ls -A");
    EXPECT_EQ(ls.out, "a.tavix\nd\n");
  }

  // `stored` is the first byte after the path and `end` is one past the entry, so the midpoint of
  // the two lies within the stored bytes.
  struct Span {
    int64_t header, stored, end;
  };
  ScratchDir dir_;
  std::vector<uint8_t> original_;
  std::vector<Span> files_;
};

TEST_F(TavixRepairWrite, CorrectedEntriesAreWrittenBackAsPacked) {
  // One flipped bit per file is within reach of the normal decoder. The later count of four
  // entries is these three files plus the directory d.
  damage([&](std::vector<uint8_t> &b) {
    for (const Span &s : files_) b[size_t((s.stored + s.end) / 2)] ^= 0x08;
  });
  ProgramResult r = run("--repair a.tavix");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("3 restored, 0 damaged kept, 0 dropped"), std::string::npos) << r.out;
  EXPECT_TRUE(read_bytes_file(archive()) == original_);
  ProgramResult t = run("-t a.tavix");
  EXPECT_EQ(t.status, 0);
  EXPECT_NE(t.out.find("4 entries tested: 4 intact, 0 repaired, 0 damaged"), std::string::npos)
      << t.out;
  // An archive with nothing to repair is left alone.
  ProgramResult again = run("--repair a.tavix");
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;
  expect_no_leftovers();
}

TEST_F(TavixRepairWrite, DeepRepairedCompressedEntryIsPackedAgain) {
  // t + 1 bits in one codeword: beyond the normal decoder; the lzip blob comes back only by
  // compressing the recovered content again.
  damage(
      [&](std::vector<uint8_t> &b) { b[size_t((files_[1].stored + files_[1].end) / 2)] ^= 0x1f; });
  ProgramResult t = run("-t --deep-repair 20 a.tavix");
  EXPECT_EQ(t.status, 4) << t.err;
  EXPECT_NE(t.out.find("d/f1: worst codeword: more than 4 bits wrong (1 of "), std::string::npos)
      << t.out;
  // This run must leave the damage in place, since the deep repair below starts from the archive
  // it leaves behind.
  EXPECT_EQ(run("--repair a.tavix").status, 3);  // without deep repair: kept as stored
  ProgramResult r = run("--repair --deep-repair 20 a.tavix");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("d/f1: restored, 5 bits corrected"), std::string::npos) << r.out;
  // Equality here also means that compressing the recovered content again gave the same blob as
  // the first packing did.
  EXPECT_TRUE(read_bytes_file(archive()) == original_);
  expect_no_leftovers();
}

TEST_F(TavixRepairWrite, TestSaysHowCloseEachRepairedEntryCameToTheLimit) {
  damage([&](std::vector<uint8_t> &b) {
    // -e 3 corrects up to four bits per codeword, so three flips come within one of the limit.
    b[size_t((files_[0].stored + files_[0].end) / 2)] ^= 0x07;  // three bits in one codeword
    b[size_t((files_[2].stored + files_[2].end) / 2)] ^= 0x10;
  });
  ProgramResult t = run("-t a.tavix");
  EXPECT_EQ(t.status, 4) << t.err;
  EXPECT_NE(t.out.find("d/f0: repaired, 3 bits corrected\n"
                       "d/f0: worst codeword: 3 of 4 correctable bits wrong;"),
            std::string::npos)
      << t.out;
  EXPECT_NE(t.out.find("d/f2: worst codeword: 1 of 4 correctable bits wrong;"), std::string::npos)
      << t.out;
  EXPECT_EQ(t.out.find("d/f1: worst"), std::string::npos) << t.out;  // intact: no line
}

TEST_F(TavixRepairWrite, SkippedRegionsAreLeftOutAndTheRestRestored) {
  damage([&](std::vector<uint8_t> &b) {
    smash(b, files_[1].header);                                 // the header of d/f1
    b[size_t((files_[2].stored + files_[2].end) / 2)] ^= 0x40;  // a correctable bit
  });
  ProgramResult r = run("--repair a.tavix");
  // Status 3 tells that f1 was lost, although the archive just written passes -t with status 0.
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("skipped"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("1 restored"), std::string::npos) << r.out;
  ProgramResult t = run("-t a.tavix");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("3 entries tested: 3 intact"), std::string::npos) << t.out;  // d, f0, f2
  // The result is the undamaged archive without d/f1's bytes.
  std::vector<uint8_t> expect = original_;
  expect.erase(expect.begin() + files_[1].header, expect.begin() + files_[1].end);
  EXPECT_TRUE(read_bytes_file(archive()) == expect);
  expect_no_leftovers();
}

// Headers that fail their CRC-32 by a bit or two (one in the CRC itself), a damaged byte, and an
// archive header whose version byte flipped: -t and -x give every file back and say which
// headers were mended, --repair writes the archive as it was.
TEST_F(TavixRepairWrite, HeadersMendedByTheirCrcAreWrittenBack) {
  // `repair_out` is compared with the beginning of the output of --repair, so the summary that
  // follows it is not pinned down.
  struct Case {
    const char *name;
    std::function<void(std::vector<uint8_t> &)> how;
    std::vector<std::string> reports;
    const char *repair_out;
  };
  const Span f0 = files_[0], f1 = files_[1], f2 = files_[2];
  const Case cases[] = {
      {"bits in two headers",
       [&](std::vector<uint8_t> &b) {
         b[size_t(f0.header + 15)] ^= 0x02;  // the stored size
         b[size_t(f2.header + 40)] ^= 0x01;  // the digest
         b[size_t(f2.header + 78)] ^= 0x80;  // the CRC
       },
       {"entry 'd/f0' at offset " + std::to_string(f0.header) +
            ": header repaired by its CRC-32 (1 bit)",
        "entry 'd/f2' at offset " + std::to_string(f2.header) +
            ": header repaired by its CRC-32 (2 bits)"},
       "d/f0: header restored\nd/f2: header restored\n"},
      {"a damaged byte and the version",
       [&](std::vector<uint8_t> &b) {
         b[4] ^= 0x10;  // version 5 -> 21
         // 0xe6 has five bits set, all in one byte. Such a run of neighbouring bits can be mended,
         // while three bits far apart in a header, as in the table above, cannot.
         b[size_t(f1.header + 66)] ^= 0xe6;
       },
       {"bad archive header", "entry 'd/f1' at offset " + std::to_string(f1.header) +
                                  ": header repaired by its CRC-32 (5 bits)"},
       "d/f1: header restored\na.tavix: archive header restored\n"},
      {"the magic",
       [&](std::vector<uint8_t> &b) { b[1] ^= 0x04; },
       {"bad archive header"},
       "a.tavix: archive header restored\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from clean bytes, so a failed repair in one case cannot spill into the
    // next.
    ASSERT_TRUE(write_bytes_file(archive(), original_));
    damage(c.how);
    ProgramResult t = run("-t a.tavix");
    EXPECT_EQ(t.status, 4) << t.err;  // nothing lost, all mended in memory: run --repair
    for (const std::string &want : c.reports)
      EXPECT_NE(t.err.find(want), std::string::npos) << want << "\n" << t.err;
    EXPECT_NE(t.out.find("4 entries tested"), std::string::npos) << t.out;
    // Listing needs just the headers, so once they are mended it returns 0 where -t and -x return
    // 4.
    ProgramResult l = run("-l a.tavix");
    EXPECT_EQ(l.status, 0) << l.err;
    for (const char *name : {" d/f0\n", " d/f1\n", " d/f2\n"})
      EXPECT_NE(l.out.find(name), std::string::npos) << name << l.out;
    ProgramResult x =
        run_shell_in(dir_.path(), "mkdir out && " + kTavix +
                                      " -x -C out a.tavix; s=$?; diff -r d out/d && exit $s");
    EXPECT_EQ(x.status, 4) << x.err << x.out;
    ProgramResult r = run("--repair a.tavix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, std::string(c.repair_out).size()), c.repair_out) << r.out;
    EXPECT_TRUE(read_bytes_file(archive()) == original_);
    run_shell_in(dir_.path(), "rm -rf out");
  }
  expect_no_leftovers();
}

// Entries are decided on -j workers: a corrected, a deep-repaired and an unrecoverable entry give
// the same lines in the same order and the same archive for every -j.
TEST_F(TavixRepairWrite, EveryJobCountWritesTheSameArchive) {
  damage([&](std::vector<uint8_t> &b) {
    b[size_t((files_[0].stored + files_[0].end) / 2)] ^= 0x08;
    b[size_t((files_[1].stored + files_[1].end) / 2)] ^= 0x1f;
    // With its stored bytes all zero, f2 is beyond even deep repair and has to be kept as it is.
    std::fill(b.begin() + files_[2].stored, b.begin() + files_[2].end, 0);
  });
  const std::vector<uint8_t> damaged = read_bytes_file(archive());
  ProgramResult first;
  std::vector<uint8_t> first_bytes;
  // 1 must come first: that run is checked against the literal text and becomes the reference for
  // the others. 8 is more workers than the four entries can occupy.
  for (int jobs : {1, 2, 3, 8}) {
    SCOPED_TRACE(jobs);
    // The previous run repaired the archive in place, so the damage has to be put back for each
    // job count.
    ASSERT_TRUE(write_bytes_file(archive(), damaged));
    ProgramResult r = run("--repair --deep-repair 20 -j " + std::to_string(jobs) + " a.tavix");
    EXPECT_EQ(r.status, 3);
    std::vector<uint8_t> bytes = read_bytes_file(archive());
    if (jobs == 1) {
      EXPECT_EQ(r.out,
                "d/f0: restored, 1 bit corrected\n"
                "d/f1: restored, 5 bits corrected\n"
                "a.tavix: 4 entries written: 2 restored, 1 damaged kept, 0 dropped\n");
      EXPECT_EQ(r.err, "tavix: d/f2: damaged, cannot be recovered; kept as stored\n");
      // The expected result is the clean archive with one difference: f2 keeps its zeroed stored
      // bytes under an intact header.
      std::vector<uint8_t> expect = original_;
      std::copy(damaged.begin() + files_[2].stored, damaged.begin() + files_[2].end,
                expect.begin() + files_[2].stored);
      EXPECT_TRUE(bytes == expect);
      first = r;
      first_bytes = bytes;
    }
    EXPECT_EQ(r.out, first.out);
    EXPECT_EQ(r.err, first.err);
    EXPECT_TRUE(bytes == first_bytes);
  }
  expect_no_leftovers();
}

TEST_F(TavixRepairWrite, UnrecoverableEntriesAreKeptUnlessDropped) {
  damage([&](std::vector<uint8_t> &b) {
    std::fill(b.begin() + files_[0].stored, b.begin() + files_[0].end, 0);
  });
  ProgramResult keep = run("--repair a.tavix");
  EXPECT_EQ(keep.status, 3);
  EXPECT_NE(keep.err.find("d/f0: damaged, cannot be recovered; kept as stored"), std::string::npos)
      << keep.err;
  // Read after the first repair, so that the dropping run is compared with the archive it really
  // started from.
  std::vector<uint8_t> damaged = read_bytes_file(archive());
  EXPECT_EQ(run("-t a.tavix").status, 3);

  ProgramResult drop = run("--repair --drop-damaged a.tavix");
  // Dropping loses a file, so the status is still 3 even though the remaining archive tests clean.
  EXPECT_EQ(drop.status, 3);
  EXPECT_NE(drop.err.find("d/f0: damaged, cannot be recovered; dropped"), std::string::npos);
  EXPECT_NE(drop.out.find("1 dropped"), std::string::npos) << drop.out;
  ProgramResult t = run("-t a.tavix");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(run("-l a.tavix").out.find("d/f0"), std::string::npos);
  // A dropped entry goes completely, header and path included, and the entries after it move up
  // unchanged.
  damaged.erase(damaged.begin() + files_[0].header, damaged.begin() + files_[0].end);
  EXPECT_TRUE(read_bytes_file(archive()) == damaged);
  expect_no_leftovers();
}
