// Mending an entry header that fails its CRC-32: the flipped bits found from the CRC's syndrome.
// Over the 640 bits of a header (76 checked bytes and the CRC itself) the CRC-32 keeps every
// pattern of up to four flipped bits apart, so one or two flipped bits are always found exactly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/header.h"

// Bursts: patterns of three or more flipped bits within this many consecutive bits (bit j of a
// header being bit j % 8, from the least significant, of byte j / 8), so any damaged byte.
inline constexpr int HEADER_MEND_BURST_BITS = 8;

struct HeaderMend {
  int bits = 0;                            // the bits flipped back (0: nothing mended)
  bool burst = false;                      // the pattern was a burst of three or more bits
  uint8_t header[ENTRY_HEADER_SIZE] = {};  // the mended header (when bits > 0)
};

// The header `h` (80 bytes) with the one error pattern whose syndrome is its CRC's flipped back:
// one bit, else two bits, else a burst (when exactly one burst has that syndrome). 0 when the
// header's CRC-32 matches as it is, -1 when no pattern does (or several bursts do), else the
// number of bits flipped back. Only the CRC is considered: the caller checks the fields.
int mend_entry_header(const uint8_t *h, HeaderMend *out);
// The same by flipping every bit, pair of bits and burst and computing the CRC-32 afresh each
// time: the plain twin, for tests.
int mend_entry_header_plain(const uint8_t *h, HeaderMend *out);

// The syndromes of every one- and two-bit error of an entry header (205,120 of the 2^32), for a
// search that computes a rolling syndrome at every offset of a buffer: a bitmap over the top 23
// bits of the syndrome turns almost every offset away with one load, a second bitmap over a hash
// of it most of the rest, and a sorted table gives the bits of the few left. Immutable once
// built.
class HeaderSyndromeFilter {
 public:
  HeaderSyndromeFilter();
  // False when no one- or two-bit error has syndrome `s` (true for about 1 in 40 others).
  bool maybe(uint32_t s) const { return (first_[s >> 15] >> ((s >> 9) & 63)) & 1; }
  // Starts fetching what maybe(s) reads.
  void prefetch(uint32_t s) const { __builtin_prefetch(&first_[s >> 15]); }
  // Starts fetching what probably(s) reads.
  void prefetch_second(uint32_t s) const { __builtin_prefetch(&second_[hash(s) >> 6]); }
  // The same by the second bitmap (true for about 1 in 80 others), for what maybe() let by.
  bool probably(uint32_t s) const { return (second_[hash(s) >> 6] >> (hash(s) & 63)) & 1; }
  // The bits (bit j of a header being bit j % 8 of byte j / 8) whose flips give syndrome `s`:
  // 1 or 2 of them into bits[0..1], else 0 (also for s == 0).
  int bits_of(uint32_t s, int bits[2]) const;

 private:
  static uint32_t hash(uint32_t s) { return (s * 0x9E3779B1u) >> 8; }  // 24 bits

  std::vector<uint64_t> first_;   // bit s >> 9 set when some error has syndrome s
  std::vector<uint64_t> second_;  // bit hash(s) set when some error has syndrome s
  std::vector<uint64_t> table_;   // syndrome << 32 | first bit << 16 | second bit + 1, sorted
};

// Built on first use; safe to call from several threads at once.
const HeaderSyndromeFilter &header_syndrome_filter();

// Whether a mended header `h` agrees with itself and with its stored `path`: level and code id
// valid, the stored size what the blob's size and code make it, the blob the content itself when
// uncompressed, and the path meeting the check in the mode word (`path_checked` set: it passes
// or its check repairs it) or, without a check, the path rules. What follows the entry is the
// caller's to look at.
bool mended_header_agrees(const uint8_t *h, const std::string &path, bool *path_checked);
