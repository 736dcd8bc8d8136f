// The target of a symbolic-link entry, decoded and proven like any content, for -l and -x.
#pragma once

#include <cstdint>
#include <string>

#include "archive/header.h"
#include "codec/blob_reader.h"

// Longest link target kept; Linux itself refuses targets of PATH_MAX bytes or more.
inline constexpr uint64_t kLinkTargetMax = 65535;

// A sink that keeps the content in a string, up to kLinkTargetMax bytes (more fails it).
class TargetSink : public ContentSink {
 public:
  bool write(const uint8_t *data, size_t len) override;
  bool restart() override;
  std::string target;
};

// The stored bytes at `blob_offset` of `fd` decoded into `target`: true when they decode,
// prove and fit. Prints nothing.
bool read_link_target(int fd, uint64_t blob_offset, const EntryInfo &info, std::string *target);
