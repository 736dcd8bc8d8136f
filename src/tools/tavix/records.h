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
  // The same, with the report (a whole line, or empty) in `message` instead of printed.
  int record(const EntryInfo &info, bool decoded, const std::vector<uint8_t> &content,
             std::string *message);
  const EntryAttributes *entry(const EntryInfo &info, int *status, std::string *message);

 private:
  std::function<bool(std::string *)> rename_;
  AttributeRun run_;
};

// A record with the attributes of every entry of its run looked up ahead, as a RecordReader
// reading them in order finds them: workers apply them to the files they write, and the
// reports are printed in entry order by whoever hands the entries out. Immutable once built.
class RecordRun {
 public:
  // The record entry `info` (`decoded`: its content recovered) and the entries after it up to
  // the next record entry, `run[0..n)`.
  RecordRun(std::function<bool(std::string *)> rename, const EntryInfo &info, bool decoded,
            const std::vector<uint8_t> &content, const EntryInfo *run, size_t n);
  RecordRun(const RecordRun &) = delete;
  RecordRun &operator=(const RecordRun &) = delete;
  // What the record itself calls for: its status and report (empty: none).
  int status() const { return status_; }
  const std::string &message() const { return message_; }
  // Entry k of the run: its attributes (null: none), raising `status` and printing the
  // report when they were lost or not used.
  const EntryAttributes *entry(size_t k, int *status) const;
  // The same without a report: what a worker applies.
  const EntryAttributes *attributes(size_t k) const {
    return k < entries_.size() ? entries_[k].attrs : nullptr;
  }

 private:
  struct Item {
    const EntryAttributes *attrs = nullptr;
    int status = 0;
    std::string message;
  };
  RecordReader reader_;  // holds the items
  int status_ = 0;
  std::string message_;
  std::vector<Item> entries_;
};

// The record entry `old` (stored bytes at `blob_offset` of `fd`) without the items of the
// entries after it that `gone` says are dropped (`run`: those entries' paths, in order), packed
// again at its level and with its code, into `info` and `stored`. 0: rewritten; 1: nothing of
// it is dropped, or it cannot be read (it is kept as it is); 2: no item is left (it goes too);
// -1: it could not be packed.
int prune_record(int fd, uint64_t blob_offset, const EntryInfo &old,
                 const std::vector<std::string> &run, const std::vector<bool> &gone,
                 EntryInfo *info, std::vector<uint8_t> *stored);
