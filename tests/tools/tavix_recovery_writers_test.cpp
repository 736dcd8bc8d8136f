// Every writer of an archive (-c, -c --recovery, -r, --delete, --repair, --add-recovery, a mount's
// commit) against every kind of damage (none, a byte in an old entry, a byte in a new one, a
// zeroed 4 KiB block, a damaged recovery entry, recovery entries of another archive of the same
// layout): afterwards every file is extracted byte for byte under its name, or the run says so
// with a non-zero status; never missing or different with status 0, before or after --repair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"
#include "support/archive_builder.h"
#include "support/program_runner.h"
#include "support/test_files.h"
#include "tools/mount_harness.h"

namespace {

const std::string kTavix = TAVIX_BIN;
constexpr uint64_t kBlock = 4096;

using Files = std::map<std::string, std::string>;  // entry name -> content

std::vector<EntryIndexItem> entries_of(const std::string &archive) {
  EntryIndex index;
  int version = 0;
  uint32_t param = 0;
  int64_t end = 0, marker = 0;
  EXPECT_EQ(scan_archive(archive.c_str(), &version, &param, &end, &index, &marker), 0) << archive;
  return index.items;
}

const EntryIndexItem *entry(const std::vector<EntryIndexItem> &items, const std::string &path) {
  for (const EntryIndexItem &e : items)
    if (e.path == path) return &e;
  return nullptr;
}

// What a writer left: the archive, the files it must hold, and the ones it wrote itself.
struct Written {
  std::string archive;
  Files files;
  std::vector<std::string> fresh;
  bool recovery = false;
};

enum class Damage { None, OldByte, NewByte, ZeroedBlock, RecoveryEntry, ForeignSet };

const char *damage_name(Damage d) {
  switch (d) {
    case Damage::None:
      return "none";
    case Damage::OldByte:
      return "a byte in an old entry";
    case Damage::NewByte:
      return "a byte in a new entry";
    case Damage::ZeroedBlock:
      return "a zeroed 4 KiB block";
    case Damage::RecoveryEntry:
      return "a damaged recovery entry";
    case Damage::ForeignSet:
      return "recovery entries of another archive";
  }
  return "?";
}

void flip_stored_byte(std::vector<uint8_t> *bytes, const EntryIndexItem &e) {
  uint64_t head = ENTRY_HEADER_SIZE + e.path.size();
  (*bytes)[uint64_t(e.header_offset) + head + (e.span - head) / 2] ^= 0x20;
}

// A run that says every entry it read is proven intact: 0, or 4 when that took repairs in memory.
bool whole(int status) { return status == 0 || status == 4; }

class RecoveryWriters : public testing::TestWithParam<const char *> {
 protected:
  ProgramResult run(const std::string &dir, const std::string &args) {
    return run_shell_in(dir, kTavix + " " + args);
  }

  // The writer of GetParam() run in a directory of its own on contents drawn from `seed`.
  Written write(const std::string &tag, unsigned seed) {
    std::string writer = GetParam();
    std::string dir = dir_.file(tag);
    EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
    EXPECT_EQ(mkdir((dir + "/src").c_str(), 0755), 0);
    Written w;
    w.archive = dir + "/w.tavix";
    const std::pair<const char *, size_t> sizes[] = {
        {"src/a", 30000}, {"src/b", 12000}, {"src/c", 5000}, {"src/d", 200}};
    for (const auto &[name, n] : sizes) {
      w.files[name] = random_text(n, seed++, true);
      put_file(dir + "/" + name, w.files[name], 0644, 1700000000);
    }
    std::string added = random_text(7000, seed + 50, true);
    auto ok = [&](const std::string &args) {
      ProgramResult r = run(dir, args);
      EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    };
    w.recovery = writer != "-c";
    if (writer == "-c") {
      ok("-0 -c w.tavix src");
    } else if (writer == "-c --recovery" || writer == "--add-recovery") {
      ok(writer == "-c --recovery" ? "-0 -c --recovery 5 w.tavix src" : "-0 -c w.tavix src");
      if (writer == "--add-recovery") ok("--add-recovery 5 w.tavix");
    } else if (writer == "-r") {
      ok("-0 -c --recovery 5 w.tavix src");
      put_file(dir + "/new", added, 0644, 1700000000);
      ok("-0 -r w.tavix new");
      w.files["new"] = added;
      w.fresh.push_back("new");
    } else if (writer == "--delete") {
      ok("-0 -c --recovery 5 w.tavix src");
      ok("--delete w.tavix src/c");
      w.files.erase("src/c");
    } else if (writer == "--repair") {
      ok("-0 -c --recovery 5 w.tavix src");
      std::vector<uint8_t> bytes = read_bytes_file(w.archive);
      flip_stored_byte(&bytes, *entry(entries_of(w.archive), "src/b"));
      EXPECT_TRUE(write_bytes_file(w.archive, bytes));
      ok("--repair w.tavix");
      w.fresh.push_back("src/b");
    } else if (writer == "mount, adding") {
      // Only appended: the old set still covers its range exactly.
      ok("-0 -c --recovery 5 w.tavix src");
      EXPECT_EQ(mkdir((dir + "/mnt").c_str(), 0755), 0);
      mount_test::Mount m;
      if (!m.start(w.archive, dir + "/mnt", {"-0"})) {
        ADD_FAILURE() << m.error();
        return w;
      }
      put_file(dir + "/mnt/src/new", added, 0644, 1700000000);
      EXPECT_EQ(m.unmount(), 0) << m.server_stderr();
      w.files["src/new"] = added;
      w.fresh = {"src/new"};
    } else if (writer == "mount") {
      ok("-0 -c --recovery 5 w.tavix src");
      EXPECT_EQ(mkdir((dir + "/mnt").c_str(), 0755), 0);
      mount_test::Mount m;
      if (!m.start(w.archive, dir + "/mnt", {"-0"})) {
        ADD_FAILURE() << m.error();
        return w;
      }
      std::string changed = random_text(12000, seed + 60, true);
      put_file(dir + "/mnt/src/new", added, 0644, 1700000000);
      put_file(dir + "/mnt/src/b", changed, 0644, 1700000000);
      EXPECT_EQ(unlink((dir + "/mnt/src/c").c_str()), 0);
      EXPECT_EQ(m.unmount(), 0) << m.server_stderr();
      w.files["src/new"] = added;
      w.files["src/b"] = changed;
      w.files.erase("src/c");
      w.fresh = {"src/new", "src/b"};
    }
    return w;
  }

  // The archive of `w` with `d` done to it; false when `d` does not apply.
  bool damage(const Written &w, Damage d, const std::string &tag, std::vector<uint8_t> *out) {
    std::vector<uint8_t> bytes = read_bytes_file(w.archive);
    std::vector<EntryIndexItem> items = entries_of(w.archive);
    const EntryIndexItem *r0 = entry(items, ".tavix-recovery/0");
    const EntryIndexItem *r1 = entry(items, ".tavix-recovery/1");
    EXPECT_EQ(r0 != nullptr, w.recovery);
    EXPECT_EQ(r1 != nullptr, w.recovery);
    if (w.recovery) {
      EXPECT_TRUE(r0 == &items.front() && r1 == &items.back()) << "not around";
    }
    switch (d) {
      case Damage::None:
        break;
      case Damage::OldByte:
        flip_stored_byte(&bytes, *entry(items, "src/a"));
        break;
      case Damage::NewByte: {
        const EntryIndexItem *e =
            w.fresh.empty() ? entry(items, "src/d") : entry(items, w.fresh[0]);
        flip_stored_byte(&bytes, *e);
        break;
      }
      case Damage::ZeroedBlock: {
        uint64_t at = bytes.size() / 2 / kBlock * kBlock;
        std::fill(bytes.begin() + int64_t(at), bytes.begin() + int64_t(at + kBlock), 0);
        break;
      }
      case Damage::RecoveryEntry:
        if (!r0) return false;
        std::fill_n(bytes.begin() + r0->header_offset + 200, 1024, 0);
        break;
      case Damage::ForeignSet: {
        if (!r0) return false;
        // The same writer over other contents of the same sizes: the same layout.
        Written other = write(tag + "-other", 900);
        std::vector<uint8_t> theirs = read_bytes_file(other.archive);
        std::vector<EntryIndexItem> their_items = entries_of(other.archive);
        EXPECT_EQ(theirs.size(), bytes.size());
        EXPECT_EQ(their_items.size(), items.size());
        if (theirs.size() != bytes.size() || their_items.size() != items.size()) return false;
        for (size_t i = 0; i < items.size(); i++)
          EXPECT_EQ(their_items[i].header_offset, items[i].header_offset);
        uint64_t from = uint64_t(items[1].header_offset), to = uint64_t(r1->header_offset);
        std::copy(bytes.begin() + int64_t(from), bytes.begin() + int64_t(to),
                  theirs.begin() + int64_t(from));
        bytes.swap(theirs);
        break;
      }
    }
    *out = std::move(bytes);
    return true;
  }

  // Extracts `archive` into a fresh directory and holds the result to the rule; the status.
  int extract_and_check(const std::string &dir, const Files &files, const std::string &context) {
    run_shell_in(dir, "rm -rf out && mkdir out");
    ProgramResult x = run(dir, "-x -C out d.tavix");
    ProgramResult found = run_shell_in(dir + "/out", "find . -type f | sort");
    std::istringstream names(found.out);
    std::set<std::string> seen;
    for (std::string line; std::getline(names, line);) {
      std::string name = line.substr(2);
      seen.insert(name);
      auto it = files.find(name);
      EXPECT_TRUE(it != files.end())
          << context << ": extracted what the archive no longer holds: " << name;
      if (it != files.end()) {
        EXPECT_TRUE(slurp_file(dir + "/out/" + name) == it->second)
            << context << ": " << name << " differs\n"
            << x.err;
      }
    }
    if (whole(x.status)) {
      for (const auto &[name, content] : files)
        EXPECT_TRUE(seen.count(name)) << context << ": " << name << " missing, status 0\n" << x.err;
    }
    return x.status;
  }

  void check_all() {
    const Damage damages[] = {Damage::None,        Damage::OldByte,       Damage::NewByte,
                              Damage::ZeroedBlock, Damage::RecoveryEntry, Damage::ForeignSet};
    Written w = write("w", 1);
    ASSERT_FALSE(HasFailure());
    int cell = 0;
    for (Damage d : damages) {
      std::string context = std::string(GetParam()) + " x " + damage_name(d);
      std::string tag = "cell" + std::to_string(cell++);
      std::vector<uint8_t> bytes;
      if (!damage(w, d, tag, &bytes)) continue;
      SCOPED_TRACE(context);
      std::string dir = dir_.file(tag);
      mkdir(dir.c_str(), 0755);
      ASSERT_TRUE(write_bytes_file(dir + "/d.tavix", bytes));
      ProgramResult t = run(dir, "-t d.tavix");
      int x = extract_and_check(dir, w.files, context + ", -x");
      if (whole(t.status)) {
        EXPECT_TRUE(whole(x)) << context << ": -t passed, -x did not";
      }
      // Error correction mends a byte; recovery data mends the rest.
      bool clean = w.recovery || d == Damage::None || d == Damage::OldByte || d == Damage::NewByte;
      if (clean) {
        EXPECT_TRUE(whole(x)) << context << "\n" << t.out << t.err;
      }
      if (d == Damage::ForeignSet) {
        EXPECT_NE(t.err.find("does not match the entries"), std::string::npos) << context << t.err;
      }
      ProgramResult r = run(dir, "--repair d.tavix");
      if (clean) {
        EXPECT_EQ(r.status, 0) << context << "\n" << r.err;
      }
      int after = extract_and_check(dir, w.files, context + ", --repair then -x");
      if (r.status == 0) {
        EXPECT_EQ(after, 0) << context;  // nothing left to repair
      }
      // What --repair wrote keeps its recovery data, around every entry.
      if (w.recovery && r.status == 0) {
        std::vector<EntryIndexItem> items = entries_of(dir + "/d.tavix");
        ASSERT_GE(items.size(), 2u);
        EXPECT_EQ(items.front().path, ".tavix-recovery/0") << context;
        EXPECT_EQ(items.back().path, ".tavix-recovery/1") << context;
        ProgramResult again = run(dir, "-t d.tavix");
        EXPECT_EQ(again.status, 0) << context;
        EXPECT_EQ(again.err, "") << context;
      }
    }
  }

  ScratchDir dir_;
};

TEST_P(RecoveryWriters, EveryFileExtractedOrTheRunFails) { check_all(); }

// Through a mount the recovery entries are the archive's own: not shown, their names refused,
// and written again around the entries by the commit; a user's directory of that name is a
// directory like any other.
TEST(RecoveryMount, RecoveryEntriesAreNotShownAndTheirNamesRefused) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("src").c_str(), 0755), 0);
  put_file(dir.file("src/a"), random_text(20000, 3, true), 0644, 1700000000);
  ASSERT_EQ(run_shell_in(dir.path(), kTavix + " -c --recovery 5 w.tavix src").status, 0);
  ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0755), 0);
  mount_test::Mount m;
  ASSERT_TRUE(m.start(dir.file("w.tavix"), dir.file("mnt"))) << m.error();
  EXPECT_EQ(mount_test::dir_names(dir.file("mnt")), std::set<std::string>{"src"});
  ASSERT_EQ(mkdir(dir.file("mnt/.tavix-recovery").c_str(), 0755), 0);
  int fd = open(dir.file("mnt/.tavix-recovery/0").c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_LT(fd, 0);
  EXPECT_EQ(errno, EPERM);
  if (fd >= 0) close(fd);
  put_file(dir.file("mnt/.tavix-recovery/notes"), "mine\n", 0644, 1700000000);
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  std::vector<EntryIndexItem> items = entries_of(dir.file("w.tavix"));
  ASSERT_GE(items.size(), 4u);
  EXPECT_EQ(items.front().path, ".tavix-recovery/0");
  EXPECT_EQ(items.back().path, ".tavix-recovery/1");
  ProgramResult t = run_shell_in(dir.path(), kTavix + " -t w.tavix");
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.err, "");
  ASSERT_EQ(mkdir(dir.file("out").c_str(), 0755), 0);
  EXPECT_EQ(run_shell_in(dir.path(), kTavix + " -x -C out w.tavix").status, 0);
  EXPECT_EQ(slurp_file(dir.file("out/.tavix-recovery/notes")), "mine\n");
}

INSTANTIATE_TEST_SUITE_P(Writers, RecoveryWriters,
                         testing::Values("-c", "-c --recovery", "-r", "--delete", "--repair",
                                         "--add-recovery", "mount, adding", "mount"),
                         [](const testing::TestParamInfo<const char *> &i) {
                           std::string n;
                           for (const char *p = i.param; *p; p++)
                             if (std::isalnum(static_cast<unsigned char>(*p))) n += *p;
                           return n;
                         });

}  // namespace
