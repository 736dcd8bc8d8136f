// End to end: archives with recovery entries (-c --recovery, --add-recovery) damaged by zeroed
// sectors and blocks (headers and paths too), a burst, a cut tail and a damaged recovery entry;
// -t, -x and --repair rebuild every file byte for byte within the parity, and say so beyond it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive/header.h"
#include "archive/le.h"
#include "archive/scan.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"

namespace {

const std::string kTavix = TAVIX_BIN;
const std::string kTavixStat = TAVIX_STAT_BIN;
constexpr uint64_t kBlock = 4096;

std::vector<EntryIndexItem> entries_of(const std::string &archive) {
  EntryIndex index;
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EXPECT_EQ(scan_archive(archive.c_str(), &version, &param, &end, &index, &marker), 0);
  return index.items;
}

bool is_recovery(const std::string &path) { return path.rfind(".tavix-recovery/", 0) == 0; }

void zero(std::vector<uint8_t> *bytes, uint64_t at, uint64_t n) {
  for (uint64_t i = at; i < at + n && i < bytes->size(); i++) (*bytes)[i] = 0;
}

class TavixRecovery : public testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.file("src");
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/sub").c_str(), 0755), 0);
    // Incompressible data, so that the archive has a few hundred blocks, and many small
    // entries, so that a zeroed block often holds headers and paths.
    files_ = {{"big.bin", random_text(700000, 1, true)}, {"text", random_text(300000, 2, false)}};
    for (int i = 0; i < 40; i++)
      files_.push_back({"sub/small-" + std::to_string(i), random_text(300 + 97 * i, 10 + i, true)});
    for (const auto &[name, content] : files_)
      put_file(src_ + "/" + name, content, 0644, 1700000000);
  }

  ProgramResult tavix(const std::string &args) {
    return run_shell_in(dir_.path(), kTavix + " " + args);
  }

  void create(const std::string &name, const std::string &opts) {
    ProgramResult c =
        run_shell_in(src_, kTavix + " -c " + opts + " ../" + name + " big.bin text sub");
    ASSERT_EQ(c.status, 0) << c.err;
  }

  // Every file back byte for byte, and no recovery entry among them.
  void expect_extracted(const std::string &archive, int status, const std::string &context) {
    std::string out = dir_.file("out");
    run_shell_in(dir_.path(), "rm -rf out && mkdir out");
    ProgramResult x = tavix("-x -C out " + archive);
    EXPECT_EQ(x.status, status) << context << "\n" << x.err;
    for (const auto &[name, content] : files_)
      EXPECT_TRUE(slurp_file(out + "/" + name) == content) << context << ": " << name;
    EXPECT_FALSE(path_exists(out + "/.tavix-recovery")) << context;
  }

  ScratchDir dir_;
  std::string src_;
  std::vector<std::pair<std::string, std::string>> files_;
};

TEST_F(TavixRecovery, RecoveryEntriesSurroundTheEntriesOfThePlainArchive) {
  create("plain.tavix", "");
  create("r.tavix", "--recovery 5");
  std::vector<uint8_t> plain = read_bytes_file(dir_.file("plain.tavix"));
  std::vector<uint8_t> r = read_bytes_file(dir_.file("r.tavix"));
  std::vector<EntryIndexItem> pe = entries_of(dir_.file("plain.tavix"));
  std::vector<EntryIndexItem> re = entries_of(dir_.file("r.tavix"));
  for (const EntryIndexItem &e : pe) EXPECT_FALSE(is_recovery(e.path)) << e.path;
  ASSERT_EQ(re.size(), pe.size() + 2);
  EXPECT_EQ(re.front().path, ".tavix-recovery/0");
  EXPECT_EQ(re.back().path, ".tavix-recovery/1");
  // Between the recovery entries stand the plain archive's entries, byte for byte.
  uint64_t from = uint64_t(re[1].header_offset), to = uint64_t(re.back().header_offset);
  EXPECT_EQ(from % kBlock, 0u);  // a lost disk block costs one block of the set
  std::vector<uint8_t> inner(plain.begin() + ARCHIVE_HEADER_SIZE, plain.end() - 2);
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + from, r.begin() + to), inner);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + ARCHIVE_HEADER_SIZE),
            std::vector<uint8_t>(plain.begin(), plain.begin() + ARCHIVE_HEADER_SIZE));
  // Parity of 5% of the protected blocks, and the index twice, at about that share.
  double share = double(r.size() - plain.size()) / double(plain.size());
  EXPECT_GT(share, 0.05);
  EXPECT_LT(share, 0.07);

  // --add-recovery on the plain archive writes the same bytes; run again (a refresh) too.
  ASSERT_EQ(tavix("--add-recovery 5 plain.tavix").status, 0);
  EXPECT_EQ(read_bytes_file(dir_.file("plain.tavix")), r);
  ProgramResult again = tavix("--add-recovery 5 plain.tavix");
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_bytes_file(dir_.file("plain.tavix")), r);
  ASSERT_EQ(tavix("--add-recovery 10 plain.tavix").status, 0);
  std::vector<EntryIndexItem> refreshed = entries_of(dir_.file("plain.tavix"));
  EXPECT_EQ(refreshed.size(), re.size());
  EXPECT_GT(read_bytes_file(dir_.file("plain.tavix")).size(), r.size());
}

TEST_F(TavixRecovery, ListingStatAndExtractionTreatRecoveryEntries) {
  create("r.tavix", "--recovery 5");
  ProgramResult l = tavix("-l r.tavix");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find(" .tavix-recovery/0  (recovery data)\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find(" .tavix-recovery/1  (recovery data)\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find(" big.bin\n"), std::string::npos) << l.out;
  EXPECT_NE(l.out.find("recovery data: 2 entries; can rebuild up to "), std::string::npos) << l.out;
  // tavix_stat shows them as the ordinary entries they are.
  ProgramResult s = run_shell_in(dir_.path(), kTavixStat + " r.tavix");
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_NE(s.out.find(".tavix-recovery/0 "), std::string::npos) << s.out;
  EXPECT_NE(s.out.find(".tavix-recovery/1 "), std::string::npos) << s.out;
  ProgramResult t = tavix("-t r.tavix");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find(std::to_string(files_.size() + 1 + 2) + " entries tested"),
            std::string::npos)
      << t.out;
  expect_extracted("r.tavix", 0, "intact");
  // Asked for by name, a recovery entry is still not extracted.
  run_shell_in(dir_.path(), "rm -rf out && mkdir out");
  EXPECT_EQ(tavix("-x -C out r.tavix .tavix-recovery/0").status, 0);
  EXPECT_FALSE(path_exists(dir_.file("out/.tavix-recovery")));
}

// One kind of damage: what it does to the archive's bytes, given its entries.
struct Damage {
  const char *name;
  std::function<void(std::vector<uint8_t> *, const std::vector<EntryIndexItem> &, std::mt19937 *)>
      apply;
};

// The protected range: from the first entry after .tavix-recovery/0 to .tavix-recovery/1.
uint64_t range_start(const std::vector<EntryIndexItem> &e) { return uint64_t(e[1].header_offset); }
uint64_t range_end(const std::vector<EntryIndexItem> &e) {
  return uint64_t(e.back().header_offset);
}

// Within the parity: the archive has about 226 protected blocks in one stripe of 12 parity
// blocks at 5%, half of them in each recovery entry (a cut tail leaves 6).
const Damage kWithin[] = {
    {"scattered 512 B sectors",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       for (int i = 0; i < 5; i++)
         zero(b, range_start(e) + (*rng)() % (range_end(e) - range_start(e)) / 512 * 512, 512);
     }},
    {"scattered 4 KiB blocks",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       for (int i = 0; i < 5; i++)
         zero(b, range_start(e) + (*rng)() % (range_end(e) - range_start(e)), kBlock);
     }},
    {"entry headers and paths",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *) {
       // The first protected header, and a block of small entries' headers and paths.
       zero(b, range_start(e), 512);
       zero(b, uint64_t(e[e.size() - 10].header_offset), kBlock);
     }},
    {"archive header and the first index",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &, std::mt19937 *) {
       zero(b, 0, kBlock);
     }},
    {"a flipped version byte and a damaged block",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       (*b)[4] ^= 0x10;  // 5 -> 21
       zero(b, range_start(e) + (*rng)() % (range_end(e) - range_start(e)), kBlock);
     }},
    {"a burst of consecutive blocks",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       uint64_t span = range_end(e) - range_start(e) - 10 * kBlock;
       zero(b, range_start(e) + (*rng)() % span, 10 * kBlock);
     }},
    {"the tail cut", [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e,
                        std::mt19937 *) { b->resize(range_end(e) - 5 * kBlock); }},
    {"every checksum packet and zeroed blocks",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       // Damaged blocks can then only be told by reading as zeros; the digest proves the rest.
       const char magic[] = "TVXRECV\n";
       for (auto at = std::search(b->begin(), b->end(), magic, magic + 8); at != b->end();
            at = std::search(at + 8, b->end(), magic, magic + 8))
         if (at[12] == 2) zero(b, uint64_t(at - b->begin()) + 40, 16);
       for (int i = 0; i < 3; i++)
         zero(b, range_start(e) + ((*rng)() % (range_end(e) - range_start(e))) / kBlock * kBlock,
              kBlock);
     }},
    // Bytes removed or inserted: the blocks after them are found where they moved.
    {"1000 bytes removed in the middle",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       uint64_t at = range_start(e) + (range_end(e) - range_start(e)) / 3 + (*rng)() % 20000;
       b->erase(b->begin() + int64_t(at), b->begin() + int64_t(at + 1000));
     }},
    {"100 bytes inserted in the middle",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       uint64_t at = range_start(e) + (range_end(e) - range_start(e)) / 2 + (*rng)() % 20000;
       b->insert(b->begin() + int64_t(at), 100, uint8_t((*rng)()));
     }},
    {"a damaged recovery entry and a damaged block",
     [](std::vector<uint8_t> *b, const std::vector<EntryIndexItem> &e, std::mt19937 *rng) {
       zero(b, uint64_t(e[0].header_offset) + 3 * kBlock, 2 * kBlock);
       zero(b, uint64_t(e.back().header_offset) + 512, kBlock);
       zero(b, range_start(e) + (*rng)() % (range_end(e) - range_start(e)), 512);
     }},
};

TEST_F(TavixRecovery, DamageWithinTheParityIsRebuiltByteForByte) {
  create("r.tavix", "--recovery 5");
  std::vector<uint8_t> original = read_bytes_file(dir_.file("r.tavix"));
  std::vector<EntryIndexItem> entries = entries_of(dir_.file("r.tavix"));
  for (const Damage &d : kWithin) {
    for (unsigned seed = 1; seed <= 3; seed++) {
      std::string context = std::string(d.name) + ", seed " + std::to_string(seed);
      std::mt19937 rng(seed);
      std::vector<uint8_t> bytes = original;
      d.apply(&bytes, entries, &rng);
      ASSERT_NE(bytes, original) << context;
      ASSERT_TRUE(write_bytes_file(dir_.file("d.tavix"), bytes));
      ProgramResult t = tavix("-t d.tavix");
      EXPECT_EQ(t.status, 4) << context << "\n" << t.out << t.err;
      EXPECT_EQ(t.err.find("cannot be recovered"), std::string::npos) << context << "\n" << t.err;
      EXPECT_NE(t.out.find("tavix --repair"), std::string::npos) << context << "\n" << t.out;
      expect_extracted("d.tavix", 4, context);
      // --repair writes the archive as it was, recovery entries included.
      ProgramResult r = tavix("--repair d.tavix");
      EXPECT_EQ(r.status, 0) << context << "\n" << r.err;
      EXPECT_TRUE(read_bytes_file(dir_.file("d.tavix")) == original) << context;
    }
  }
}

// At 80% a codeword holds at most 320 blocks, so this archive's blocks are interleaved over
// two codewords: -l says what that rebuilds, a run of the parity over both is rebuilt, and
// one block more than its parity in one codeword is not, though fewer than the parity in all.
TEST_F(TavixRecovery, InterleavedCodewordsRebuildARunButNotOneCodewordOverloaded) {
  files_.push_back({"sub/more.bin", random_text(600000, 3, true)});
  put_file(src_ + "/sub/more.bin", files_.back().second, 0644, 1700000000);
  create("r.tavix", "--recovery 80");
  const std::vector<uint8_t> original = read_bytes_file(dir_.file("r.tavix"));
  std::vector<EntryIndexItem> entries = entries_of(dir_.file("r.tavix"));
  const uint64_t from = uint64_t(entries[1].header_offset);
  const uint64_t blocks = (uint64_t(entries.back().header_offset) - from + kBlock - 1) / kBlock;
  ASSERT_GT(blocks, 320u);
  ASSERT_LE(blocks, 640u);
  const uint64_t each = ((blocks * 4 + 4) / 5 + 1) / 2;  // 80% rounded up, over two codewords
  ProgramResult l = tavix("-l r.tavix");
  ASSERT_EQ(l.status, 0) << l.err;
  const std::string line =
      "can rebuild up to " + std::to_string(2 * each) + " damaged 4096-byte blocks";
  EXPECT_NE(l.out.find(line), std::string::npos) << l.out;
  EXPECT_NE(l.out.find(" in one run, or scattered up to " + std::to_string(each) +
                       " in each of 2 interleaved codewords (blocks i, i + 2, ...)\n"),
            std::string::npos)
      << l.out;

  std::vector<uint8_t> bytes = original;
  zero(&bytes, from + 10 * kBlock, 2 * each * kBlock);
  ASSERT_TRUE(write_bytes_file(dir_.file("d.tavix"), bytes));
  expect_extracted("d.tavix", 4, "a run of the parity");
  ProgramResult r = tavix("--repair d.tavix");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes_file(dir_.file("d.tavix")) == original);

  // The even blocks from the 10th, one more than codeword 0's parity.
  bytes = original;
  for (uint64_t b = 5; b <= 5 + each; b++) zero(&bytes, from + 2 * b * kBlock, kBlock);
  ASSERT_TRUE(write_bytes_file(dir_.file("d.tavix"), bytes));
  ProgramResult t = tavix("-t d.tavix");
  EXPECT_NE(t.err.find(std::to_string(each + 1) + " damaged block(s) of " + std::to_string(blocks)),
            std::string::npos)
      << t.err;
  EXPECT_EQ(t.out.find("rebuilt from the recovery data"), std::string::npos) << t.out;
  EXPECT_TRUE(read_bytes_file(dir_.file("d.tavix")) == bytes) << "-t writes nothing";
}

TEST_F(TavixRecovery, DamageBeyondTheParityIsReportedAndTheRestExtracted) {
  create("r.tavix", "--recovery 5");
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("r.tavix"));
  std::vector<EntryIndexItem> entries = entries_of(dir_.file("r.tavix"));
  // 40 blocks inside big.bin: more than both stripes' parity.
  uint64_t big = 0;
  for (const EntryIndexItem &e : entries)
    if (e.path == "big.bin") big = uint64_t(e.header_offset);
  zero(&bytes, (big / kBlock + 10) * kBlock, 40 * kBlock);  // whole blocks of the range
  ASSERT_TRUE(write_bytes_file(dir_.file("d.tavix"), bytes));
  ProgramResult t = tavix("-t d.tavix");
  EXPECT_EQ(t.status, 3);
  EXPECT_NE(t.err.find("d.tavix: 40 damaged block(s) of "), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("beyond what the recovery data can rebuild"), std::string::npos) << t.err;
  EXPECT_NE(t.err.find("big.bin: damaged, cannot be recovered"), std::string::npos) << t.err;
  std::string out = dir_.file("out");
  ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  ProgramResult x = tavix("-x -C out d.tavix");
  EXPECT_EQ(x.status, 3);
  EXPECT_FALSE(path_exists(out + "/big.bin"));
  for (const auto &[name, content] : files_)
    if (name != "big.bin") {
      EXPECT_TRUE(slurp_file(out + "/" + name) == content) << name;
    }
  ProgramResult r = tavix("--repair d.tavix");
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("big.bin: damaged, cannot be recovered; kept as stored"), std::string::npos)
      << r.err;
}

TEST_F(TavixRecovery, BeyondTheParityErrorCorrectionStillRepairsBits) {
  create("r.tavix", "-e 4 --recovery 1");
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("r.tavix"));
  uint64_t stored = 0;
  for (const EntryIndexItem &e : entries_of(dir_.file("r.tavix")))
    if (e.path == "big.bin") stored = uint64_t(e.header_offset) + ENTRY_HEADER_SIZE + 7;
  // One bit in each of 6 blocks: more blocks than the 1% of parity (3), fewer bits than t = 8.
  for (uint64_t k = 0; k < 6; k++) bytes[stored + 100 + k * 20000] ^= 0x10;
  ASSERT_TRUE(write_bytes_file(dir_.file("d.tavix"), bytes));
  ProgramResult t = tavix("-t d.tavix");
  EXPECT_EQ(t.status, 4) << t.err;
  EXPECT_NE(t.err.find("beyond what the recovery data can rebuild"), std::string::npos) << t.err;
  EXPECT_NE(t.out.find("big.bin: repaired, 6 bits corrected"), std::string::npos) << t.out;
  expect_extracted("d.tavix", 4, "bits");
  ProgramResult r = tavix("--repair d.tavix");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_bytes_file(dir_.file("d.tavix")) == read_bytes_file(dir_.file("r.tavix")));
}

TEST_F(TavixRecovery, StaleRecoveryDataIsNotTakenForDamage) {
  create("r.tavix", "--recovery 5");
  ASSERT_EQ(run_shell_in(dir_.path(), "cp r.tavix r0.tavix").status, 0);
  // An entry left out (as an edit through an older mount would): the set no longer ends at the
  // last recovery entry.
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("r.tavix"));
  std::vector<EntryIndexItem> e = entries_of(dir_.file("r.tavix"));
  const EntryIndexItem &gone = e[e.size() - 3];
  bytes.erase(bytes.begin() + gone.header_offset,
              bytes.begin() + gone.header_offset + int64_t(gone.span));
  ASSERT_TRUE(write_bytes_file(dir_.file("r.tavix"), bytes));
  ProgramResult t = tavix("-t r.tavix");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.err.find("the recovery data does not match the entries"), std::string::npos) << t.err;
  EXPECT_EQ(t.err.find("damaged block"), std::string::npos) << t.err;
  // The same with damage as well, so that the strict scan fails: the stale set must not
  // "rebuild" the archive it was made for (the removed entry back, the others as they were).
  std::vector<uint8_t> stale = bytes;
  zero(&stale, uint64_t(e[4].header_offset) + 20, 16);  // a header past mending: skipped
  ASSERT_TRUE(write_bytes_file(dir_.file("s.tavix"), stale));
  ProgramResult st = tavix("-t s.tavix");
  EXPECT_NE(st.status, 0);
  EXPECT_NE(st.err.find("the recovery data does not match the entries"), std::string::npos)
      << st.err;
  run_shell_in(dir_.path(), "rm -rf out && mkdir out");
  EXPECT_NE(tavix("-x -C out s.tavix").status, 0);
  EXPECT_FALSE(path_exists(dir_.file("out/" + gone.path))) << "a removed entry came back";
  EXPECT_NE(tavix("--repair s.tavix").status, 0);
  EXPECT_FALSE(read_bytes_file(dir_.file("s.tavix")) == read_bytes_file(dir_.file("r0.tavix")));
  run_shell_in(dir_.path(), "rm -rf out && mkdir out");
  tavix("-x -C out s.tavix");
  EXPECT_FALSE(path_exists(dir_.file("out/" + gone.path))) << "a removed entry came back";

  ASSERT_EQ(tavix("--add-recovery 5 r.tavix").status, 0);
  t = tavix("-t r.tavix");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
}

TEST_F(TavixRecovery, AddRecoveryGathersEntriesFromBetweenOldRecoveryEntries) {
  create("r.tavix", "--recovery 5");
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("r.tavix"));
  std::vector<EntryIndexItem> e = entries_of(dir_.file("r.tavix"));
  // The recovery entries moved in among the others (a valid archive, its set stale).
  auto add = [&](std::vector<uint8_t> *out, const EntryIndexItem &i) {
    out->insert(out->end(), bytes.begin() + i.header_offset,
                bytes.begin() + i.header_offset + int64_t(i.span));
  };
  std::vector<uint8_t> mixed(bytes.begin(), bytes.begin() + ARCHIVE_HEADER_SIZE);
  for (size_t i = 1; i + 1 < e.size(); i++) {
    if (i == 3) add(&mixed, e.back());
    if (i == 10) add(&mixed, e.front());
    add(&mixed, e[i]);
  }
  mixed.push_back(0);
  mixed.push_back(0);
  ASSERT_TRUE(write_bytes_file(dir_.file("m.tavix"), mixed));
  ASSERT_EQ(entries_of(dir_.file("m.tavix")).size(), e.size());
  ProgramResult a = tavix("--add-recovery 5 m.tavix");
  ASSERT_EQ(a.status, 0) << a.err;
  // The same archive as made at once, and no draft left behind.
  EXPECT_TRUE(read_bytes_file(dir_.file("m.tavix")) == bytes);
  ProgramResult ls = run_shell_in(dir_.path(), "ls -A");
  EXPECT_EQ(ls.out, "m.tavix\nr.tavix\nsrc\n");
}

TEST_F(TavixRecovery, BadRecoveryOptionsAreUsageErrors) {
  create("r.tavix", "");
  for (const char *args :
       {"-c --recovery 0 x.tavix src", "-c --recovery 101 x.tavix src",
        "-c --recovery x x.tavix src", "-t --recovery 5 r.tavix", "--add-recovery 0 r.tavix",
        "--add-recovery 5", "--add-recovery 5 r.tavix big.bin", "-x --add-recovery 5 r.tavix"}) {
    ProgramResult r = tavix(args);
    EXPECT_EQ(r.status, 1) << args << "\n" << r.err;
  }
  EXPECT_FALSE(path_exists(dir_.file("x.tavix")));
  // A damaged archive gets no recovery data: it is to be repaired first.
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("r.tavix"));
  zero(&bytes, ARCHIVE_HEADER_SIZE + 20, 8);
  ASSERT_TRUE(write_bytes_file(dir_.file("r.tavix"), bytes));
  ProgramResult a = tavix("--add-recovery 5 r.tavix");
  EXPECT_EQ(a.status, 3);
  EXPECT_NE(a.err.find("run tavix --repair first"), std::string::npos) << a.err;
  EXPECT_EQ(read_bytes_file(dir_.file("r.tavix")), bytes);
}

// -r, --delete and --repair rewrite the recovery data over the changed archive at the share it
// had, never keeping it stale in the middle; --no-recovery leaves it out on purpose.
TEST_F(TavixRecovery, WritersRefreshTheRecoveryDataOrDropItOnPurpose) {
  put_file(src_ + "/late", "appended later\n", 0644, 1700000000);
  struct Case {
    const char *args;  // after the archive is created with --recovery 5
    bool recovery_after;
  } cases[] = {
      {"-r r.tavix src/late", true},
      {"-r --recovery 5 r.tavix src/late", true},
      {"--delete r.tavix text", true},
      {"-r --no-recovery r.tavix src/late", false},
      {"--delete --no-recovery r.tavix text", false},
      {"--repair --no-recovery r.tavix", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args);
    create("r.tavix", "--recovery 5");
    uint64_t before = read_bytes_file(dir_.file("r.tavix")).size();
    ProgramResult u = tavix(c.args);
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.err, "");
    std::vector<EntryIndexItem> items = entries_of(dir_.file("r.tavix"));
    size_t recovery = 0;
    for (size_t i = 0; i < items.size(); i++) {
      if (!is_recovery(items[i].path)) continue;
      recovery++;
      EXPECT_TRUE(i == 0 || i + 1 == items.size()) << "a recovery entry in the middle";
    }
    EXPECT_EQ(recovery, c.recovery_after ? 2u : 0u);
    ProgramResult t = tavix("-t r.tavix");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    if (!c.recovery_after) continue;
    // The same share as before: about as many bytes of parity over about as many entries.
    double ratio = double(read_bytes_file(dir_.file("r.tavix")).size()) / double(before);
    EXPECT_GT(ratio, 0.7);
    EXPECT_LT(ratio, 1.05);
    // And it rebuilds a zeroed block of the changed archive.
    std::vector<uint8_t> bytes = read_bytes_file(dir_.file("r.tavix"));
    std::vector<uint8_t> good = bytes;
    zero(&bytes, range_start(items) + 5 * kBlock, kBlock);
    ASSERT_TRUE(write_bytes_file(dir_.file("r.tavix"), bytes));
    ProgramResult r = tavix("--repair r.tavix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes_file(dir_.file("r.tavix")) == good);
  }
}

// A main packet whose checksum and set id are right but whose layout claims 60,000 blocks of
// 64 MiB, in every index copy of a damaged 20 KB archive: the claim is checked against the
// file before any work, so every run ends at once, the set unused and every file still
// extracted.
TEST_F(TavixRecovery, AForgedLayoutIsRefusedBeforeAnyWork) {
  std::string small = dir_.file("small");
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  std::string content = random_text(12000, 5, true);
  put_file(small + "/f", content, 0644, 1700000000);
  ASSERT_EQ(run_shell_in(small, kTavix + " -c --recovery 5 ../f.tavix f").status, 0);
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("f.tavix"));
  ASSERT_LT(bytes.size(), 30000u);
  const char magic[] = "TVXRECV\n";
  int forged = 0;
  for (auto at = std::search(bytes.begin(), bytes.end(), magic, magic + 8); at != bytes.end();
       at = std::search(at + 8, bytes.end(), magic, magic + 8)) {
    uint8_t *p = &*at;
    if (load_le32(p + 12) != 1) continue;  // main packets only
    // One wide codeword as its rules allow: 60,000 blocks of 64 MiB and 5,000 parity blocks.
    const uint64_t len = load_le64(p + 16);
    ASSERT_EQ(len, 120u);
    uint8_t *b = p + 40;
    store_le32(b, 64u << 20);
    store_le32(b + 4, 1);
    store_le32(b + 8, 60000);
    store_le32(b + 12, 5000);
    store_le64(b + 24, uint64_t(60000) << 26);
    store_le64(b + 32, 5000);
    uint8_t id[32];
    sha256(b, size_t(len) - 40, id);
    std::memcpy(p + 24, id, 16);
    store_le32(p + 8, crc32_buf(p + 12, size_t(len) - 12));
    forged++;
  }
  ASSERT_EQ(forged, 3);
  // Bytes after the end marker fail the strict scan: the set is searched for and its layout
  // read without the entries' placement to check it against.
  bytes.insert(bytes.end(), 10, 'j');
  ASSERT_TRUE(write_bytes_file(dir_.file("f.tavix"), bytes));
  RunOptions quick;
  quick.cwd = dir_.path();
  quick.timeout = std::chrono::seconds(30);
  for (const char *args : {"-t", "-x -C out", "--repair"}) {
    SCOPED_TRACE(args);
    run_shell_in(dir_.path(), "rm -rf out && mkdir out");
    ProgramResult r = run_program({"/bin/sh", "-c", kTavix + " " + args + " f.tavix"}, quick);
    EXPECT_NE(r.status, -2) << "still running";
    EXPECT_EQ(r.err.find("damaged block"), std::string::npos) << r.err;
    if (std::string(args) == "-x -C out") {
      EXPECT_TRUE(slurp_file(dir_.file("out/f")) == content);
    }
  }
  // --repair wrote the archive again without the unreadable set; its file is intact.
  run_shell_in(dir_.path(), "rm -rf out && mkdir out");
  EXPECT_EQ(tavix("-x -C out f.tavix").status, 0);
  EXPECT_TRUE(slurp_file(dir_.file("out/f")) == content);
}

// Bytes removed inside a file stored twice: the block they cut is found again, whole, in the
// other copy. That place is not where the shift puts it, so it is rebuilt from the parity like
// any block not found, and every file comes back (the set was taken for stale before).
TEST_F(TavixRecovery, ABlockFoundAgainInACopyOfItsFileIsRebuiltWhereItWas) {
  const std::string twin = random_text(60000, 77, true);
  put_file(src_ + "/twin-a", twin, 0644, 1700000000);
  put_file(src_ + "/twin-b", twin, 0644, 1700000000);
  files_.push_back({"twin-a", twin});
  files_.push_back({"twin-b", twin});
  ProgramResult c = run_shell_in(src_, kTavix + " -c --recovery 5 ../t.tavix twin-a twin-b sub");
  ASSERT_EQ(c.status, 0) << c.err;
  files_.erase(files_.begin(), files_.begin() + 2);  // big.bin and text are not in this one
  const std::vector<uint8_t> original = read_bytes_file(dir_.file("t.tavix"));
  // The two entries' stored bytes are the same: where twin-a's stand.
  uint64_t stored = 0, length = 0;
  for (const EntryIndexItem &e : entries_of(dir_.file("t.tavix")))
    if (e.path == "twin-a") {
      stored = uint64_t(e.header_offset) + ENTRY_HEADER_SIZE + e.path.size();
      length = e.span - ENTRY_HEADER_SIZE - e.path.size();
    }
  ASSERT_GT(length, 3 * kBlock);
  // Across the start of the block that holds twin-a's end: the block before is found again in
  // twin-b, this one (reaching into twin-b's header) nowhere. In the middle, both are found.
  const uint64_t start = range_start(entries_of(dir_.file("t.tavix")));
  const uint64_t last = start + (stored + length - 1 - start) / kBlock * kBlock;
  ASSERT_GE(last - kBlock, stored);
  for (uint64_t at : {last - 500, stored + length / 2}) {
    SCOPED_TRACE(at);
    std::vector<uint8_t> bytes = original;
    bytes.erase(bytes.begin() + int64_t(at), bytes.begin() + int64_t(at + 1000));
    ASSERT_TRUE(write_bytes_file(dir_.file("d.tavix"), bytes));
    expect_extracted("d.tavix", 4, "1000 bytes removed");
    ProgramResult r = tavix("--repair d.tavix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes_file(dir_.file("d.tavix")) == original);
  }
}

// An archive whose recovery data is in stripes of GF(2^8) codewords, as written before the
// wide code: -l describes it as before, damage within a stripe's parity is rebuilt by -x, and
// --repair writes the archive back byte for byte, its set refreshed in the same layout.
TEST_F(TavixRecovery, SetsInStripesAreStillReadAndRefreshedAsTheyAre) {
  const std::string fixture =
      std::string(TAVIX_SOURCE_DIR) + "/tests/tools/data/recovery-stripes.tavix";
  const std::vector<uint8_t> original = read_bytes_file(fixture);
  ASSERT_TRUE(write_bytes_file(dir_.file("s.tavix"), original));
  ProgramResult l = tavix("-l s.tavix");
  ASSERT_EQ(l.status, 0) << l.err;
  EXPECT_NE(l.out.find("recovery data: 2 entries; can rebuild up to 8 KiB (10.8% of the archive) "
                       "in damaged 4096-byte blocks\n"),
            std::string::npos)
      << l.out;
  run_shell_in(dir_.path(), "rm -rf want && mkdir want");
  ASSERT_EQ(tavix("-x -C want s.tavix").status, 0);
  std::vector<EntryIndexItem> entries = entries_of(dir_.file("s.tavix"));
  const uint64_t from = range_start(entries), to = range_end(entries);
  ASSERT_EQ((to - from + kBlock - 1) / kBlock, 16u);  // one stripe of 16 blocks and 2 parity
  struct Case {
    const char *name;
    std::vector<uint64_t> blocks;  // zeroed, of the range
    int status;                    // of -x
  };
  const Case cases[] = {{"two blocks", {1, 12}, 4}, {"three blocks: beyond", {0, 6, 14}, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = original;
    for (uint64_t b : c.blocks) zero(&bytes, from + b * kBlock, kBlock);
    ASSERT_TRUE(write_bytes_file(dir_.file("s.tavix"), bytes));
    run_shell_in(dir_.path(), "rm -rf out && mkdir out");
    ProgramResult x = tavix("-x -C out s.tavix");
    EXPECT_EQ(x.status, c.status) << x.err;
    if (c.status != 4) continue;
    for (const char *f : {"a.bin", "b.txt", "c"})
      EXPECT_TRUE(slurp_file(dir_.file(std::string("out/") + f)) ==
                  slurp_file(dir_.file(std::string("want/") + f)))
          << f;
    ProgramResult r = tavix("--repair s.tavix");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_bytes_file(dir_.file("s.tavix")) == original);
  }
}

// A user's own directory named .tavix-recovery holds ordinary files: archived, extracted and kept
// by --add-recovery like any other; only the two names of the recovery entries are refused.
TEST_F(TavixRecovery, AUsersRecoveryDirectoryIsOrdinaryFiles) {
  std::string own = src_ + "/.tavix-recovery";
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  put_file(own + "/notes", "my own notes\n", 0644, 1700000000);
  put_file(own + "/2", "not a recovery entry\n", 0644, 1700000000);
  ASSERT_EQ(run_shell_in(src_, kTavix + " -c ../u.tavix .tavix-recovery big.bin").status, 0);
  ASSERT_EQ(tavix("--add-recovery 5 u.tavix").status, 0);
  ASSERT_EQ(tavix("--add-recovery 5 u.tavix").status, 0);  // refreshed: the files stay
  run_shell_in(dir_.path(), "rm -rf out && mkdir out");
  ProgramResult x = tavix("-x -C out u.tavix");
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(slurp_file(dir_.file("out/.tavix-recovery/notes")), "my own notes\n");
  EXPECT_EQ(slurp_file(dir_.file("out/.tavix-recovery/2")), "not a recovery entry\n");
  EXPECT_FALSE(path_exists(dir_.file("out/.tavix-recovery/0")));

  put_file(own + "/0", "would pass for recovery data\n", 0644, 1700000000);
  ProgramResult c = run_shell_in(src_, kTavix + " -c ../v.tavix .tavix-recovery");
  EXPECT_NE(c.status, 0);
  EXPECT_NE(c.err.find("is reserved for recovery data"), std::string::npos) << c.err;
  // Left out as an input that cannot be archived: the others are, and it never passes for
  // recovery data.
  run_shell_in(dir_.path(), "rm -rf out && mkdir out");
  EXPECT_EQ(tavix("-x -C out v.tavix").status, 0);
  EXPECT_EQ(slurp_file(dir_.file("out/.tavix-recovery/notes")), "my own notes\n");
  EXPECT_FALSE(path_exists(dir_.file("out/.tavix-recovery/0")));
  ProgramResult r = run_shell_in(src_, kTavix + " -r ../u.tavix .tavix-recovery/0");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(tavix("-t u.tavix").status, 0);
}

// Damage inside one recovery entry, the range it protects intact: -t names that entry, exits 4
// (run --repair) and --repair writes it again.
TEST_F(TavixRecovery, DamagedRecoveryEntryIsNamed) {
  create("r.tavix", "--recovery 5");
  std::vector<uint8_t> bytes = read_bytes_file(dir_.file("r.tavix"));
  std::vector<EntryIndexItem> e = entries_of(dir_.file("r.tavix"));
  const EntryIndexItem &last = e.back();
  ASSERT_EQ(last.path, ".tavix-recovery/1");
  bytes[size_t(last.header_offset) + last.span / 2] ^= 0x40;
  ASSERT_TRUE(write_bytes_file(dir_.file("r.tavix"), bytes));
  ProgramResult t = tavix("-t r.tavix");
  EXPECT_EQ(t.status, 4) << t.err;
  EXPECT_NE(t.out.find("the recovery entries are damaged (.tavix-recovery/1: "), std::string::npos)
      << t.out;
  ASSERT_EQ(tavix("--repair r.tavix").status, 0);
  EXPECT_EQ(tavix("-t r.tavix").status, 0);
}

}  // namespace
