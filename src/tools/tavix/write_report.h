// What tavix prints when writing a new archive through the archive writer failed.
#pragma once

#include <string>

#include "archive/scan.h"
#include "archive/writer.h"

// Says why `r` failed, naming the files; `check_failed` is the line for an archive that did not
// pass its check (after the check's own message), saying what was left as it was. EXIT_IO.
int report_write_failure(const ArchiveWriter &w, const WriteResult &r, const std::string &archive,
                         const std::string &check_failed);

// The temporaries that earlier writers of `target` left beside it: those of killed writers
// removed, each named; the others named and left.
void sweep_temps_of(const std::string &target);
// What a failed scan of an archive is reported as: scan_message's words, except for a file that
// is no archive at all (no magic), which is trouble with the file named (status 2), not damage.
std::string scan_report(const std::string &path, const ScanResult &scan);
// EXIT_IO for a file that cannot be opened or is no archive, EXIT_DAMAGED for the rest.
int scan_failure_status(const ScanResult &scan);
// The line for a file without the archive magic.
std::string not_an_archive_message(const std::string &shown);
