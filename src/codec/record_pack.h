// Attribute records as every writer of archives puts them before their runs: a run's items
// gathered within the run's bounds, and the record packed as an entry of the archive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "archive/attributes.h"
#include "archive/header.h"
#include "codec/blob_writer.h"

struct RecordRun {
  size_t end = 0;               // the first entry after the run
  size_t items = 0;             // items in `content`
  std::vector<size_t> refused;  // entries of the run whose attributes would not encode
  std::vector<uint8_t> content;
  int64_t newest = 0;  // the newest mtime of its items: an archive then depends on the tree alone
};

// The run of entries from `first` (of `count`), at most kAttrRunEntries items and about
// kAttrRunBytes of record; `item(k)` gives entry k's attributes, or null when it has none.
RecordRun gather_record_run(size_t first, size_t count,
                            const std::function<const EntryAttributes *(size_t)> &item);

// The record entry `number` holding `content`, packed as a file held in memory is (`level`,
// `policy`, `member_size`), into `info` and `stored`. False when it cannot be packed.
bool pack_record_entry(const std::vector<uint8_t> &content, uint64_t number, int64_t mtime,
                       int level, const EccPolicy &policy, uint64_t member_size,
                       LzMemberEncoder *encoder, EntryInfo *info, std::vector<uint8_t> *stored);
