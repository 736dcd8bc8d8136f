// Writing extracted entries under a target directory without ever leaving it: parents are
// opened component by component with O_NOFOLLOW, files are written to a temporary name and
// renamed into place, and directories get their mode and mtime after their contents.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/header.h"

class Extractor {
 public:
  Extractor() = default;
  ~Extractor();
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

  // Opens the target directory; 0, or -1 after a diagnostic.
  int open(const std::string &dir);
  // Each returns 0, or -1 after a diagnostic naming the entry.
  int directory(const EntryInfo &info);
  int file(const EntryInfo &info, const std::vector<uint8_t> &content);
  // Modes and modification times of the extracted directories, deepest first.
  int finish();

 private:
  struct DirTimes {
    std::string path;
    uint32_t mode;
    int64_t mtime;
  };
  // The parent directory of `path` (created as needed), and its last component in `leaf`.
  int open_parent(const std::string &path, bool create, std::string *leaf);

  int root_ = -1;
  std::string root_name_;
  std::vector<DirTimes> dirs_;
  unsigned temp_counter_ = 0;
};
