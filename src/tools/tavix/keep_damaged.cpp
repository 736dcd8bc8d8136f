// tavix -x --keep-damaged: the good codewords and lzip members of a damaged entry, at their
// places in its content, under a marked name.
#include "tools/tavix/keep_damaged.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include "archive/entry_reader.h"
#include "codec/partial.h"
#include "common/display.h"
#include "common/program.h"

namespace {
// Partial recovery holds the stored form and the content in memory, as deep repair does.
constexpr uint64_t kKeepMaxStored = uint64_t(256) << 20;
constexpr uint64_t kKeepMaxContent = uint64_t(1) << 30;
}  // namespace

void note_entry_name(const std::string &path, Extractor::NameSet *names) {
  names->insert(path);
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    names->insert(path.substr(0, slash));
}

std::string damaged_name(const std::string &path, const Extractor::NameSet &names) {
  std::string name = path + ".damaged";
  for (int n = 2; names.contains(name); n++) name = path + ".damaged." + std::to_string(n);
  return name;
}

int keep_damaged(int fd, uint64_t offset, const EntryInfo &info, const std::string &name,
                 Extractor *extractor) {
  if (info.stored_size > kKeepMaxStored || info.original_size > kKeepMaxContent) {
    diag("%s: stored in more than 256 MiB or larger than 1 GiB; nothing kept\n",
         quote_name(info.path).c_str());
    return -1;
  }
  std::vector<uint8_t> stored;
  if (!read_stored(fd, int64_t(offset), info.stored_size, &stored).ok()) {
    diag("%s: cannot read its stored bytes; nothing kept\n", quote_name(info.path).c_str());
    return -1;
  }
  PartialContent part;
  if (partial_content(stored.data(), stored.size(), info.level != 0,
                      (info.flags & ENTRY_FLAG_ECC) != 0, info.code_id(), info.blob_size,
                      info.original_size, &part) != 0) {
    diag("%s: its header does not describe what is stored; nothing kept\n",
         quote_name(info.path).c_str());
    return -1;
  }
  // Nothing decoded and nothing as stored (no bytes, or zeros standing for lost members): such a
  // file would say nothing.
  if (info.original_size > 0 && part.good_bytes() == 0 &&
      std::all_of(part.content.begin(), part.content.end(), [](uint8_t c) { return c == 0; })) {
    diag("%s: no part of it could be recovered; nothing kept\n", quote_name(info.path).c_str());
    return -1;
  }
  EntryInfo kept = info;
  kept.path = name;
  if (extractor->file(kept, part.content) != 0) return -1;
  std::printf("%s: kept as %s: %" PRIu64 " of %" PRIu64 " bytes from good %s",
              quote_name(info.path).c_str(), quote_name(name).c_str(), part.good_bytes(),
              info.original_size, info.level ? "members" : "chunks");
  for (size_t i = 0; i < part.lost.size() && i < 8; i++)
    std::printf("%s%" PRIu64 "-%" PRIu64, i ? ", " : "; lost ", part.lost[i].offset,
                part.lost[i].offset + part.lost[i].size);
  if (part.lost.size() > 8) std::printf(", ...");
  if (part.shifted) std::printf("; parts of unknown size left out, later bytes moved up");
  std::printf("\n");
  return 0;
}
