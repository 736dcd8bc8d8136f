// The path check in the mode word's upper half: writing it, verifying it, and repairing one or
// two flipped path bits by the CRC-16's syndrome.
#include "archive/path_check.h"

#include <vector>

#include "archive/header.h"
#include "integrity/crc16.h"

namespace {

constexpr uint16_t kPoly = 0x1021;

uint16_t stored_check(uint32_t mode) { return uint16_t(mode >> ENTRY_PATH_CHECK_SHIFT); }

bool passes_rules(const std::string &p) { return check_entry_path(p.data(), p.size()) == 0; }

void flip(std::string *p, size_t bit) { (*p)[bit / 8] = char((*p)[bit / 8] ^ (0x80 >> (bit % 8))); }

// Syndromes of a flip of each bit of a path of `bits` bits, bit 0 being the most significant
// bit of byte 0: the CRC (no initial value) of that lone bit, x^(bits - 1 - i + 16) mod g.
std::vector<uint16_t> bit_syndromes(size_t bits) {
  std::vector<uint16_t> s(bits);
  uint16_t r = kPoly;  // x^16 mod g, the last bit's
  for (size_t i = bits; i-- > 0;) {
    s[i] = r;
    r = uint16_t((r << 1) ^ ((r & 0x8000) ? kPoly : 0));
  }
  return s;
}

}  // namespace

uint16_t entry_path_check(const std::string &path) { return crc16_buf(path.data(), path.size()); }

uint32_t mode_with_path_check(uint32_t mode, const std::string &path) {
  return (mode & ENTRY_MODE_LOW_MASK) |
         (uint32_t(entry_path_check(path)) << ENTRY_PATH_CHECK_SHIFT);
}

PathCheckResult verify_entry_path(const std::string &path, uint32_t mode) {
  PathCheckResult r;
  uint16_t want = stored_check(mode);
  if (want == 0) return r;
  uint16_t syndrome = uint16_t(want ^ entry_path_check(path));
  if (syndrome == 0) {
    r.status = PathCheckStatus::Good;
    return r;
  }
  r.status = PathCheckStatus::Failed;
  const size_t bits = path.size() * 8;
  std::vector<uint16_t> s = bit_syndromes(bits);
  // Positions by syndrome: first position and count per value.
  std::vector<uint32_t> count(65536, 0), first(65536, 0);
  for (size_t i = 0; i < bits; i++)
    if (count[s[i]]++ == 0) first[s[i]] = uint32_t(i);
  auto accept = [&](std::string candidate, int n) {
    if (!passes_rules(candidate)) return false;
    r.status = PathCheckStatus::Repaired;
    r.path = std::move(candidate);
    r.bits = n;
    return true;
  };
  if (count[syndrome] != 0) {
    // One flipped bit (several matching flips: no way to tell which).
    if (count[syndrome] == 1) {
      std::string c = path;
      flip(&c, first[syndrome]);
      accept(std::move(c), 1);
    }
    return r;
  }
  // Two flips i < j with s[i] ^ s[j] == syndrome; unique, and passing the rules, or none.
  size_t found = 0, fi = 0, fj = 0;
  for (size_t i = 0; i < bits && found < 2; i++) {
    uint16_t other = uint16_t(syndrome ^ s[i]);
    if (count[other] == 0) continue;
    if (count[other] > 1) {
      // The partner is ambiguous unless every match but one lies at or before i.
      for (size_t j = i + 1; j < bits && found < 2; j++)
        if (s[j] == other) found++, fi = i, fj = j;
    } else if (first[other] > i) {
      found++, fi = i, fj = first[other];
    }
  }
  if (found != 1) return r;
  std::string c = path;
  flip(&c, fi);
  flip(&c, fj);
  accept(std::move(c), 2);
  return r;
}

PathCheckResult verify_entry_path_plain(const std::string &path, uint32_t mode) {
  PathCheckResult r;
  uint16_t want = stored_check(mode);
  if (want == 0) return r;
  if (entry_path_check(path) == want) {
    r.status = PathCheckStatus::Good;
    return r;
  }
  r.status = PathCheckStatus::Failed;
  const size_t bits = path.size() * 8;
  std::vector<size_t> ones;
  for (size_t i = 0; i < bits; i++) {
    std::string c = path;
    flip(&c, i);
    if (entry_path_check(c) == want) ones.push_back(i);
  }
  if (ones.size() == 1) {
    std::string c = path;
    flip(&c, ones[0]);
    if (passes_rules(c)) {
      r = {PathCheckStatus::Repaired, c, 1};
      return r;
    }
  }
  if (!ones.empty()) return r;
  size_t found = 0;
  std::string hit;
  for (size_t i = 0; i < bits && found < 2; i++)
    for (size_t j = i + 1; j < bits && found < 2; j++) {
      std::string c = path;
      flip(&c, i);
      flip(&c, j);
      if (entry_path_check(c) == want) found++, hit = c;
    }
  if (found == 1 && passes_rules(hit)) r = {PathCheckStatus::Repaired, hit, 2};
  return r;
}
