// Attribute records as -l, -t and -x meet them: decoded like any content, parsed, and looked up
// for the entries after them, with every loss reported under the entries' names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/attributes.h"
#include "archive/header.h"
#include "codec/blob_reader.h"

// A sink that keeps a record's content, up to kAttrRecordMax bytes (more fails it).
class RecordSink : public ContentSink {
 public:
  bool write(const uint8_t *data, size_t len) override;
  bool restart() override;
  std::vector<uint8_t> content;
};

// The record entry whose stored bytes are at `blob_offset` of `fd`, decoded and proven into
// `content`. False when it does not decode. Prints nothing.
bool read_record_content(int fd, uint64_t blob_offset, const EntryInfo &info,
                         std::vector<uint8_t> *content);

// The run of records a reader is in, with the reports of what was lost.
class RecordReader {
 public:
  // `rename`, when given, maps the entry paths items name as the reader renames entries (false:
  // the entry is left out, and so is its item).
  explicit RecordReader(std::function<bool(std::string *)> rename = nullptr)
      : rename_(std::move(rename)) {}
  // A record entry: `decoded` false when its content could not be recovered. Returns the
  // status it calls for (EXIT_DAMAGED when it is damaged or does not parse, reported).
  int record(const EntryInfo &info, bool decoded, const std::vector<uint8_t> &content);
  // The attributes of the entry `info` (null: none), reporting them lost when their record is
  // damaged or they do not fit the entry, and raising `status` then.
  const EntryAttributes *entry(const EntryInfo &info, int *status);

 private:
  std::function<bool(std::string *)> rename_;
  AttributeRun run_;
};

// The record entry `old` (stored bytes at `blob_offset` of `fd`) without the items of the
// entries after it that `gone` says are dropped (`run`: those entries' paths, in order), packed
// again at its level and with its code, into `info` and `stored`. 0: rewritten; 1: nothing of
// it is dropped, or it cannot be read (it is kept as it is); 2: no item is left (it goes too);
// -1: it could not be packed.
int prune_record(int fd, uint64_t blob_offset, const EntryInfo &old,
                 const std::vector<std::string> &run, const std::vector<bool> &gone,
                 EntryInfo *info, std::vector<uint8_t> *stored);
