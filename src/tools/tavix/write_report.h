// What tavix prints when writing a new archive through the archive writer failed.
#pragma once

#include <string>

#include "archive/writer.h"

// Says why `r` failed, naming the files; `check_failed` is the line for an archive that did not
// pass its check (after the check's own message), saying what was left as it was. EXIT_IO.
int report_write_failure(const ArchiveWriter &w, const WriteResult &r, const std::string &archive,
                         const std::string &check_failed);

// The temporaries that earlier writers of `target` left beside it: those of killed writers
// removed, each named; the others named and left.
void sweep_temps_of(const std::string &target);
