// The check of an entry's path kept in the upper half of its mode word (bits 16-31, above the
// POSIX type and permission bits that readers mask): the CRC-16 of the path bytes. The header's
// CRC-32 covers the mode word but not the path, so this is what tells a damaged path, and the
// CRC's syndrome finds the one or two flipped bits that make it match again.
#pragma once

#include <cstdint>
#include <string>

inline constexpr int ENTRY_PATH_CHECK_SHIFT = 16;
inline constexpr uint32_t ENTRY_MODE_LOW_MASK = 0xFFFF;  // type and permission bits

// The check of `path` (CRC-16/CCITT-FALSE of its bytes); 0 means "no check", so the 1 path in
// 65,536 whose CRC is 0 goes unchecked.
uint16_t entry_path_check(const std::string &path);
// `mode` with its upper half replaced by the check of `path`.
uint32_t mode_with_path_check(uint32_t mode, const std::string &path);

enum class PathCheckStatus {
  Absent,    // no check stored (bits 16-31 zero): accepted as it is
  Good,      // the path matches its check
  Repaired,  // one or two flipped bits found; `path` holds the repaired path
  Failed,    // the path does not match and no unique repair of one or two bits passes the rules
};

struct PathCheckResult {
  PathCheckStatus status = PathCheckStatus::Absent;
  std::string path;  // Repaired: the path that matches its check
  int bits = 0;      // Repaired: bits flipped back
};

// Checks `path` against the check in `mode`; a mismatch is repaired by syndrome lookup when
// exactly one pattern of one flipped bit (else of two) matches and gives a path that passes
// check_entry_path.
PathCheckResult verify_entry_path(const std::string &path, uint32_t mode);
// The same by trying every one- and two-bit flip (quadratic in the path's bits): the plain twin,
// for tests.
PathCheckResult verify_entry_path_plain(const std::string &path, uint32_t mode);
