// tavix -x --keep-damaged: what can be recovered of an entry that fails verification, written
// under a marked name beside where the entry would go, never in place of a verified file.
#pragma once

#include <cstdint>
#include <string>

#include "archive/header.h"
#include "tools/tavix/extract.h"

// The names damaged files must not take: `path` of an entry and each directory above it.
void note_entry_name(const std::string &path, Extractor::NameSet *names);
// "NAME.damaged", or "NAME.damaged.N" when the archive holds an entry of that name or one below
// it (a name its entries need as a directory), as noted in `names`.
std::string damaged_name(const std::string &path, const Extractor::NameSet &names);
// Reads the entry's stored bytes at `offset` of `fd`, recovers what decodes and writes it as
// `name`; one line on stdout saying what was kept, or a diagnostic. 0, or -1.
int keep_damaged(int fd, uint64_t offset, const EntryInfo &info, const std::string &name,
                 Extractor *extractor);
