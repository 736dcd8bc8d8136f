// Recovery data for a byte range of an archive file: per-block CRC-32s that locate damage, and
// Reed-Solomon parity that rebuilds it, in one of two layouts (the main packet says which).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

// Layouts. The range is cut into blocks of block_size bytes (the last one zero-padded).
//
// Wide (code 2, what is written): Reed-Solomon codewords over GF(2^16) (a Cauchy matrix,
// src/recovery/recovery_internal.h) interleaved as the stripes are: block i belongs to codeword
// i % stripes, at position i / stripes, and every codeword has parity_per_stripe parity blocks
// (`parity` = stripes * parity_per_stripe as planned; a reader takes parity_per_stripe or one
// fewer, as for stripes). A codeword rebuilds any of its damaged blocks up to the parity blocks
// it has left, wherever they lie. Its cost is about its parity in multiply-adds a byte, so a
// codeword is bounded: at most kRecoveryWideMaxData data blocks and about
// kRecoveryWideMaxParity parity blocks. Up to that there is one codeword of every 4 KiB block
// (16 MiB of range at 5%); beyond it the 4 KiB blocks are interleaved over as many codewords as
// keep them in bound (1 GiB at 5%: 64 codewords of 4,096 blocks and 205 parity blocks), so any
// run of damage up to the parity is rebuilt (it falls on every codeword alike) and scattered
// blocks are while no codeword holds more than its parity. Sets written before hold one
// codeword (stripes = 1) over blocks grown in 4 KiB steps; they are read and rebuilt as ever.
// Several codewords are valid over 4 KiB blocks only.
//
// Stripes (code 1, read and refreshed as before): block i belongs to stripe i % stripes, so
// stripe s holds blocks s, s + S, s + 2S, ... Every stripe is one Reed-Solomon codeword over
// GF(2^8) (ISA-L's Cauchy matrix) of data_per_stripe data blocks (blocks past the range count
// as zeros) and parity_per_stripe or one fewer parity blocks (the first stripes take the
// longer ones, so the parity comes to exactly `parity` blocks), at most 255 in all. A stripe
// rebuilds as many damaged blocks as it has parity blocks left, so any run of consecutive
// blocks up to about `parity` long is rebuilt, as are scattered blocks while no stripe holds
// more than its parity.
//
// Serialised form: a stream of self-identifying packets, each
//   magic "TVXRECV\n" | u32 crc32 of every byte after this field | u32 type | u64 length of the
//   whole packet | 16-byte set id | body
// (little-endian), so good packets are found in any damaged bytes by their magic and checksum.
// The set id is the first 16 bytes of the SHA-256 of the main packet's body. Types:
//   Main: the layout, the range's offset and length, and the SHA-256 of the whole range (the
//     wide layout's body adds its code number: 80 bytes against 72);
//   Checksums: the CRC-32s of a run of up to kChecksumsPerPacket consecutive blocks;
//   Parity: one parity block of one stripe (or codeword).
// The main and checksum packets (the index, about 0.1% of the range) are written index_copies
// times (default 2: at the start and in the middle), and parity packets are ordered parity index
// first (every stripe's parity 0, then every stripe's parity 1, ...), so losing part of the stream
// costs every stripe alike.
//
// Intended use by the programs (`tavix -c --recovery PERCENT`, `tavix --add-recovery PERCENT`):
// the stream is carried by ordinary entries under a reserved path, split at an index copy
// (tavix writes three and splits at the last, recovery_index_copy_offset(layout, 3, 2)) into one
// entry placed before the protected entries and one after, so that a cut tail leaves most of
// the parity and an index copy; the
// range is then read from a first draft of the archive (read_offset) and recorded where it
// will sit in the final file (layout.offset), since entries are copied verbatim. `tavix -t` runs
// parse_recovery_packets over the whole file (packets are found without the archive's
// headers) and verify_recovery_range; `-x` and `--repair` run rebuild_recovery_range before
// BCH, deep repair and salvage.

constexpr uint32_t kRecoveryBlockSize = 4096;   // a 512 B sector or a 4 KiB block costs one block
constexpr uint32_t kRecoveryMaxCodeword = 255;  // data + parity blocks of one stripe
constexpr uint32_t kRecoveryWideMaxCodeword = 65536;  // data + parity blocks of the wide code
constexpr uint32_t kRecoveryWideMaxData = 4096;
constexpr uint32_t kRecoveryWideMaxParity = 256;
constexpr uint32_t kChecksumsPerPacket = 1024;
constexpr size_t kRecoveryPacketHeader = 40;
constexpr int kRecoveryDefaultIndexCopies = 2;

enum class RecoveryPacketType : uint32_t { Main = 1, Checksums = 2, Parity = 3 };
enum class RecoveryCode : uint32_t { Stripes = 1, Wide = 2 };

struct RecoveryLayout {
  RecoveryCode code = RecoveryCode::Stripes;
  uint32_t block_size = kRecoveryBlockSize;
  uint32_t stripes = 0;
  uint32_t data_per_stripe = 0;
  uint32_t parity_per_stripe = 0;  // of the first stripes; the others have one fewer
  uint64_t parity = 0;             // parity blocks in all
  uint64_t offset = 0;             // where the range starts in the file the packets describe
  uint64_t length = 0;
  uint64_t blocks() const { return length == 0 ? 0 : (length - 1) / block_size + 1; }
  uint64_t parity_blocks() const { return parity; }
  // Parity blocks of stripe s: parity_per_stripe for the first ones, one fewer after them.
  uint32_t stripe_parity(uint32_t s) const {
    uint64_t longer = parity - uint64_t{stripes} * (parity_per_stripe - 1);
    return s < longer ? parity_per_stripe : parity_per_stripe - 1;
  }
};

// The layout for `length` bytes at `offset` with parity of `percent` of the blocks, rounded
// up (at least one parity block a stripe): the fewest stripes whose codewords fit in 255
// blocks, so each stripe is as long as it can be. False when percent is not in (0, 100] or
// block_size is 0.
bool plan_recovery(uint64_t offset, uint64_t length, double percent, uint32_t block_size,
                   RecoveryLayout *layout);
// The wide layout for `length` bytes at `offset` with parity of `percent` of the 4 KiB blocks,
// rounded up (at least one): the fewest interleaved codewords that keep each within
// kRecoveryWideMaxData data blocks and about kRecoveryWideMaxParity parity blocks, each with
// the same parity (the total rounded up to a multiple of the codewords). False when percent is
// not in (0, 100] or the codewords would pass 2^32.
bool plan_recovery_wide(uint64_t offset, uint64_t length, double percent, RecoveryLayout *layout);
// The planner of the layout's code.
bool plan_recovery_like(const RecoveryLayout &like, uint64_t offset, uint64_t length,
                        double percent, RecoveryLayout *layout);

// Bytes of the packet stream build_recovery writes for `layout` with `index_copies` copies.
uint64_t recovery_stream_size(const RecoveryLayout &layout, int index_copies);
// Stream offset of index copy `g` (0 <= g < index_copies): the place to split the stream
// between entries, so that each piece starts with a whole index.
uint64_t recovery_index_copy_offset(const RecoveryLayout &layout, int index_copies, int g);

enum class RecoveryStatus {
  Ok,
  BadArgument,  // a layout that does not fit (see plan_recovery), index_copies < 1
  ReadFailed,   // a pread of the source failed (error holds errno); short reads are not errors
  WriteFailed,  // the sink refused bytes, or a pwrite of the rebuilt file failed
  NoIndex,      // no good main packet (or several sets and none chosen)
  TooDamaged,   // some stripe has more damaged blocks than parity left; nothing was written
  Mismatch,     // the rebuilt range does not match the set's SHA-256; nothing was written
};

// Receives the stream: `n` bytes for stream offset `at`. Parity packets come stripe by stripe,
// so offsets are not increasing; every byte of [0, recovery_stream_size) is given once.
using RecoverySink = std::function<bool(uint64_t at, const uint8_t *p, size_t n)>;

struct RecoveryBuildResult {
  RecoveryStatus status = RecoveryStatus::Ok;
  int error = 0;
  RecoveryLayout layout;
  uint8_t set_id[16] = {};
  uint64_t stream_size = 0;
  bool ok() const { return status == RecoveryStatus::Ok; }
};

// Reads the range [read_offset, read_offset + layout.length) of `fd` with pread and writes the
// packet stream to `sink`: stripes one stripe's blocks at a time (memory: about 255 blocks);
// one wide codeword in passes over slices of every block, the parity's slices within about
// kRecoveryWideMemory bytes, its work shared out over `threads` threads (0: the machine's, up
// to 8); interleaved wide codewords one a thread (memory: about its parity and 64 blocks each,
// the sink called under a lock). The range is recorded as sitting at layout.offset, which may
// differ from read_offset (the range is to be copied elsewhere). Bytes missing at the end of the
// file read as zeros. Prints nothing; safe on several threads at once for different sinks.
constexpr size_t kRecoveryWideMemory = size_t(32) << 20;
RecoveryBuildResult build_recovery(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                   const RecoverySink &sink,
                                   int index_copies = kRecoveryDefaultIndexCopies, int threads = 0);
// The same into memory: the whole stream (for tests and small archives).
RecoveryBuildResult build_recovery_bytes(int fd, uint64_t read_offset, const RecoveryLayout &layout,
                                         std::vector<uint8_t> *out,
                                         int index_copies = kRecoveryDefaultIndexCopies);

struct RecoverySet;
// The stream of a set whose index and parity are complete (every CRC-32 known, every parity
// block found), written from the set alone without reading the range: the bytes build_recovery
// writes over a range that matches the set. WriteFailed when the sink refuses bytes,
// BadArgument when the set is not complete.
RecoveryStatus write_recovery_stream(const RecoverySet &set, const RecoverySink &sink,
                                     int index_copies = kRecoveryDefaultIndexCopies);

// Where the packets of a stream start and end, in order: (offset, length) of each packet
// whose header is readable, for splitting a stream between entries at packet boundaries.
std::vector<std::pair<uint64_t, uint64_t>> recovery_packet_spans(const uint8_t *p, size_t n);

// The good packets of one recovery set, gathered from any bytes.
struct RecoverySet {
  RecoveryLayout layout;
  uint8_t set_id[16] = {};
  uint8_t range_sha256[32] = {};
  std::vector<uint32_t> crcs;   // one per block
  std::vector<bool> crc_known;  // false where no good checksum packet was found
  std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> parity;  // (stripe, index)
};

struct RecoveryParseResult {
  RecoveryStatus status = RecoveryStatus::Ok;  // Ok or NoIndex
  RecoverySet set;
  uint64_t packets_good = 0;   // packets of the chosen set that passed their checks
  uint64_t packets_bad = 0;    // magic found, but checksum, length or layout wrong
  uint64_t packets_other = 0;  // good packets of other sets
  bool ok() const { return status == RecoveryStatus::Ok; }
};

// Searches `n` bytes for packets (a damaged packet is skipped; the search goes on from the
// byte after its magic) and keeps the good ones of one set: `want_set` when given, else the
// set of the first good main packet. Duplicates are dropped. Prints nothing.
RecoveryParseResult parse_recovery_packets(const uint8_t *p, size_t n,
                                           const uint8_t *want_set = nullptr);

struct RecoveryVerifyResult {
  RecoveryStatus status = RecoveryStatus::Ok;  // Ok, ReadFailed
  int error = 0;
  std::vector<uint64_t> damaged;  // blocks whose CRC-32 does not match (missing bytes too)
  std::vector<uint64_t> unknown;  // blocks with no known CRC-32
  uint64_t parity_missing = 0;    // parity blocks of the set not found
  bool sha256_ok = false;         // the whole range matches the set's SHA-256
  // True when every stripe has no more damaged and unknown blocks than parity left.
  bool rebuildable = false;
  bool ok() const { return status == RecoveryStatus::Ok; }
};

// Checks the range of `fd` (at set.layout.offset) block by block against the set. BadArgument
// for a set whose checksum arrays do not match its layout; ReadFailed with errno in error.
RecoveryVerifyResult verify_recovery_range(int fd, const RecoverySet &set);

struct RecoveryRebuildResult {
  RecoveryStatus status = RecoveryStatus::Ok;
  int error = 0;
  std::vector<uint64_t> rebuilt;      // blocks written
  std::vector<uint32_t> too_damaged;  // TooDamaged: the stripes beyond their parity
  bool ok() const { return status == RecoveryStatus::Ok; }
};

// Rebuilds the damaged (and unknown) blocks of the range of `in` and writes them with pwrite to
// `out` at the same offsets: `out` may be `in` (in place, the file is extended if it was cut)
// or a copy of it. Every stripe is decoded and the whole range checked against the set's
// SHA-256 before the first write, so TooDamaged and Mismatch leave `out` untouched; blocks
// that could not be located (unknown CRC-32) are rebuilt as erasures when the parity allows.
// Holds the rebuilt blocks in memory until the check passes (at most the parity's size).
// Ok with nothing rebuilt when the range already matches its digest. The wide code's decode
// (k erasures in a codeword: about k times the codeword's bytes in multiply-adds, memory the
// rebuilt blocks and slices within kRecoveryWideMemory) runs on `threads` threads (0: the
// machine's, up to 8): one damaged codeword on all of them, several one a thread.
// Prints nothing.
RecoveryRebuildResult rebuild_recovery_range(int in, int out, const RecoverySet &set,
                                             int threads = 0);

// "ok", "bad argument", ...: for the programs' messages.
const char *recovery_status_name(RecoveryStatus status);
