// What tavix -c and the mount's commit share of packing an entry: the header fields a packed
// blob decides, content held in memory packed whole, and large content packed slice by slice
// (a member each) on worker threads and written in order.
#pragma once

#include <cstdint>
#include <vector>

#include "archive/header.h"
#include "codec/blob_writer.h"

// The fields `r` decides (level, code, the ECC flag, digest, CRC-16, sizes); path, mode, time
// and the other flags stay.
void set_packed_fields(EntryInfo *info, const BlobResult &r);

// The blob parameters of `content_size` bytes at `level`: one member up to `member_size`, else
// a member each `member_size` bytes; level 0 stores.
BlobParams entry_blob_params(int level, uint64_t content_size,
                             uint64_t member_size = BLOB_MEMBER_SIZE);

// Packs content held in memory into `stored` (replaced), stored as it is when lzip does not
// shrink it; true with `result` set. `encoder` is the calling thread's, kept between entries.
bool pack_whole(const uint8_t *content, uint64_t len, int level, const EccPolicy &policy,
                LzMemberEncoder *encoder, std::vector<uint8_t> *stored, BlobResult *result,
                uint64_t member_size = BLOB_MEMBER_SIZE);

// Content bytes per slice of a large entry: one member of `member_size`, or at level 0 (no
// members) with a code the whole codewords that fit in BLOB_MEMBER_SIZE (slices then start on
// codeword boundaries).
uint64_t entry_slice_size(int level, const EccPolicy &policy,
                          uint64_t member_size = BLOB_MEMBER_SIZE);

// One slice packed on a worker: its lzip member, or at level 0 its codewords and the CRC-16
// register of their whole codewords' bytes (empty without a code).
// A slice of a file stored as it is because its head does not compress (`raw`) has the
// codewords of its `raw_whole` bytes after the first `raw_head` in `member` (those across its
// ends are made where it is written), or none.
struct PackedSlice {
  std::vector<uint8_t> member;
  uint16_t whole_reg = 0;
  bool raw = false;
  uint64_t raw_head = 0, raw_whole = 0;
};

// Packs the slice `content` of an entry of `entry_size` bytes (at `offset` of it); 0, or -1.
// With `out->raw` set it is stored as it is whatever `level` says.
int pack_entry_slice(const uint8_t *content, uint64_t len, int level, uint64_t entry_size,
                     const EccPolicy &policy, LzMemberEncoder *encoder, PackedSlice *out,
                     uint64_t member_size = BLOB_MEMBER_SIZE, uint64_t offset = 0);
// Hands the slice packed by pack_entry_slice, in order, to the entry's blob writer; its result.
int write_entry_slice(BlobWriter *blob, int level, const EccPolicy &policy, const uint8_t *content,
                      uint64_t len, const PackedSlice &packed);
