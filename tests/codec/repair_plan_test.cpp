// The repair planner over a table of entry states: what --repair copies, writes afresh, restores,
// keeps damaged or drops, and why; a restored stored form is the one the entry was packed with.
#include "codec/repair_plan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/entry_pack.h"
#include "codec/pack.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

std::vector<uint8_t> text_like(size_t n) {
  std::vector<uint8_t> v;
  for (unsigned line = 0; v.size() < n; line++) {
    std::string s = std::to_string(line * 2654435761u % 1000003) + " a line of an entry\n";
    v.insert(v.end(), s.begin(), s.end());
  }
  // The loop stops only after a whole line reaches or passes n, so the last line is cut here.
  v.resize(n);
  return v;
}

struct Packed {
  EntryInfo info;
  std::vector<uint8_t> stored;
};

// An entry packed as tavix -c packs it, with a code correcting 8 bits a codeword.
Packed pack(int level, size_t size) {
  Packed p;
  // Level 0 takes random bytes, any other level the repetitive text.
  std::vector<uint8_t> content = level ? text_like(size) : random_bytes(size, 5);
  EccPolicy policy;
  policy.strength = 8;
  LzMemberEncoder encoder;
  BlobResult r;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_TRUE(pack_whole(content.data(), content.size(), level, policy, &encoder, &p.stored, &r));
  p.info.path = "d/file";
  p.info.mode = 0100644;
  set_packed_fields(&p.info, r);
  // Without parity the rows that expect three corrected bits would have nothing to correct with.
  EXPECT_TRUE(p.info.flags & ENTRY_FLAG_ECC);
  return p;
}

// Bit numbers count from the lowest bit of byte 0: bit 411 is bit 3 of byte 51. Each must be below
// 8 * b.size(), and one listed twice would cancel itself out.
void flip(std::vector<uint8_t> &b, std::initializer_list<size_t> bits) {
  for (size_t bit : bits) b[bit / 8] ^= uint8_t(1u << (bit % 8));
}

// 0xa5 has four bits set, so six neighbouring bytes already hold 12 wrong bits, more than the 8 a
// codeword can correct.
void smash(std::vector<uint8_t> &b) {
  for (size_t i = 0; i < b.size(); i += 2) b[i] ^= 0xa5;
}

TEST(RepairPlan, FateOfEveryEntryState) {
  using F = RepairFate;
  using R = RepairReason;
  using Damage = std::function<void(std::vector<uint8_t> &)>;
  const Damage none = [](std::vector<uint8_t> &) {};
  // Three flips stay within the 8 correctable bits even if they all fall in one codeword.
  const Damage three = [](std::vector<uint8_t> &b) { flip(b, {3, 200, 411}); };
  struct Case {
    const char *name;
    int level;
    Damage damage;
    PathCheckStatus path;
    int header_bits;
    bool drop;
    bool too_large;  // beyond what the planner rewrites
    bool dir;
    F fate;
    R reason;
    uint64_t bits;  // corrected, kRestore
  };
  const PathCheckStatus good = PathCheckStatus::Good;
  // The rows also fix which state wins: a failed path decides before header or content, a restore
  // outranks a mere header rewrite, and dropping changes only entries that would otherwise stay
  // damaged beyond repair.
  const std::vector<Case> cases = {
      {"intact", 6, none, good, 0, false, false, false, F::kKeep, R::kNone, 0},
      {"intact, header mended", 6, none, good, 2, false, false, false, F::kRewriteHeader, R::kNone,
       0},
      {"intact, path repaired", 6, none, PathCheckStatus::Repaired, 0, false, false, false,
       F::kRewriteHeader, R::kNone, 0},
      {"directory, header mended", 6, none, good, 1, false, false, true, F::kRewriteHeader,
       R::kNone, 0},
      {"path fails", 6, none, PathCheckStatus::Failed, 1, false, false, false, F::kKeepDamaged,
       R::kPathFails, 0},
      {"path fails, dropping", 6, none, PathCheckStatus::Failed, 0, true, false, false, F::kDrop,
       R::kPathFails, 0},
      {"three bits", 6, three, good, 0, false, false, false, F::kRestore, R::kNone, 3},
      {"three bits, header mended", 6, three, good, 1, false, false, false, F::kRestore, R::kNone,
       3},
      {"three bits, stored as it is", 0, three, good, 0, false, false, false, F::kRestore, R::kNone,
       3},
      {"smashed", 6, smash, good, 0, false, false, false, F::kKeepDamaged, R::kUnrecoverable, 0},
      {"smashed, dropping", 6, smash, good, 0, true, false, false, F::kDrop, R::kUnrecoverable, 0},
      {"too large, intact", 6, none, good, 0, true, true, false, F::kKeep, R::kNone, 0},
      // What error correction repairs is never dropped, even when dropping is asked for.
      {"too large, three bits, dropping", 6, three, good, 0, true, true, false, F::kKeepDamaged,
       R::kTooLargeRepairable, 0},
      {"too large, smashed", 6, smash, good, 0, false, true, false, F::kKeepDamaged,
       R::kTooLargeDamaged, 0},
      {"too large, smashed, dropping", 6, smash, good, 0, true, true, false, F::kDrop,
       R::kTooLargeDamaged, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Packed anew for each row, since the directory branch below alters the entry.
    Packed p = pack(c.level, 6000);
    if (c.dir) {
      p.info.flags = ENTRY_FLAG_DIR;
      p.info.stored_size = p.info.blob_size = p.info.original_size = 0;
      p.stored.clear();
    }
    // The zeros in front make a plan that ignores blob_offset read the wrong bytes.
    std::vector<uint8_t> bytes(100, 0);  // the stored bytes at offset 100
    // Damage goes to a copy; p.stored stays intact as the reference for the restored form.
    std::vector<uint8_t> stored = p.stored;
    c.damage(stored);
    bytes.insert(bytes.end(), stored.begin(), stored.end());
    ScratchDir dir;
    ASSERT_TRUE(write_bytes_file(dir.file("a"), bytes));
    int fd = open(dir.file("a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    RepairEntryState state;
    state.info = &p.info;
    state.blob_offset = 100;
    state.path_status = c.path;
    state.header_bits = c.header_bits;
    RepairPlanOptions o;
    o.drop_damaged = c.drop;
    // A limit of 10 bytes makes this small entry count as too large, so no huge file is needed.
    if (c.too_large) o.max_rewritten = 10;
    RepairPlan plan = plan_entry_repair(fd, state, o);
    close(fd);
    EXPECT_EQ(plan.fate, c.fate);
    EXPECT_EQ(plan.reason, c.reason);
    bool failed = c.path == PathCheckStatus::Failed;
    // A failed path suppresses the header restore even when header bits were mended, as in the
    // "path fails" row with one bit.
    EXPECT_EQ(plan.header_restored, !failed && c.header_bits > 0);
    EXPECT_EQ(plan.path_restored, c.path == PathCheckStatus::Repaired);
    EXPECT_EQ(plan.bits_corrected, c.bits);
    if (c.fate == F::kRestore)
      EXPECT_EQ(plan.stored, p.stored);  // the entry's own stored form, bit for bit
    else
      EXPECT_TRUE(plan.stored.empty());
  }
}

TEST(RepairPlan, UnreadableStoredBytesStopThePlan) {
  Packed p = pack(6, 3000);
  ScratchDir dir;
  ASSERT_TRUE(write_bytes_file(dir.file("a"), p.stored));
  int fd = open(dir.file("a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  for (uint64_t max : {uint64_t(256) << 20, uint64_t(100)}) {  // rewritten, and only checked
    RepairEntryState state;
    state.info = &p.info;
    // The file holds just the stored bytes, so starting at 50 leaves the last 50 of them past its
    // end. That has to come out as a read failure, not as damage, under either limit.
    state.blob_offset = 50;  // the file ends before the stored bytes do
    RepairPlanOptions o;
    o.max_rewritten = max;
    EXPECT_EQ(plan_entry_repair(fd, state, o).fate, RepairFate::kReadFailed);
  }
  close(fd);
}

}  // namespace
