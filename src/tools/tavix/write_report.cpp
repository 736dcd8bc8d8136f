// The one report of a failed archive write, for -r, --delete, --repair and the recovery data.
#include "tools/tavix/write_report.h"

#include <cerrno>
#include <cstring>

#include "archive/scan.h"
#include "archive/temp_names.h"
#include "common/display.h"
#include "common/program.h"
#include "tools/tavix/tavix.h"

// The status picks the one sentence printed; a status without a branch of its own ends in "cannot
// write". The result is EXIT_IO even when the new archive failed its check, unlike
// scan_failure_status, which tells damage apart.
int report_write_failure(const ArchiveWriter &w, const WriteResult &r, const std::string &archive,
                         const std::string &check_failed) {
  // A result that carries no errno value is shown as EIO, since strerror(0) would describe a
  // success.
  int e = r.error ? r.error : EIO;
  const std::string name = quote_name(archive), detail = quote_name(r.detail);
  if (r.status == WriteStatus::CreateFailed) {
    diag("cannot create temp file %s: %s\n", detail.c_str(), std::strerror(e));
  } else if (r.status == WriteStatus::CheckFailed || r.status == WriteStatus::CountMismatch) {
    // The result's own scan is used if it holds a failure, otherwise the writer's. The message
    // names the temporary, the file that was checked, and brings its own newline.
    std::string m = scan_message(w.temp_path().c_str(), r.scan.ok() ? w.scan() : r.scan);
    if (!m.empty()) diag("%s", m.c_str());
    diag("%s\n", check_failed.c_str());
  } else if (r.status == WriteStatus::RenameFailed) {
    diag("cannot rename %s to %s: %s\n", detail.c_str(), name.c_str(), std::strerror(e));
  } else if (r.status == WriteStatus::CopyFailed) {
    diag("cannot copy the entries of %s: %s\n", name.c_str(), std::strerror(e));
  } else {
    diag("cannot write %s: %s\n", detail.c_str(), std::strerror(e));
  }
  return EXIT_IO;
}

void sweep_temps_of(const std::string &target) {
  const std::string name = quote_name(target);
  for (const LeftTemp &t : sweep_left_temps(target)) {
    const std::string temp = quote_name(t.path);
    // The order matters: a failed removal is reported as such even if a process id is known, so
    // only an entry with neither removal nor error counts as a running writer's.
    if (t.removed)
      diag("removed %s, left by a writer of %s that was killed (process %ld)\n", temp.c_str(),
           name.c_str(), t.pid);
    else if (t.error)
      diag("cannot remove %s, left by a killed writer of %s: %s\n", temp.c_str(), name.c_str(),
           std::strerror(t.error));
    else if (t.pid)
      diag("%s belongs to process %ld, a writer of %s that still runs; not removed\n", temp.c_str(),
           t.pid, name.c_str());
    else
      diag(
          "%s may be left by a writer that was killed; it is not %s (check it with tavix -t, "
          "then remove it)\n",
          temp.c_str(), name.c_str());
  }
}

// `shown` goes in as given, without quoting.
std::string not_an_archive_message(const std::string &shown) {
  return shown + " does not look like a tavix archive\n";
}

std::string scan_report(const std::string &path, const ScanResult &scan) {
  if (scan.status == ScanStatus::NotArchive) return not_an_archive_message(path);
  return scan_message(path.c_str(), scan);
}

// Success is not tested for: any status but these three gives EXIT_DAMAGED, so call it only after
// a failed scan.
int scan_failure_status(const ScanResult &scan) {
  return scan.status == ScanStatus::CannotOpen || scan.status == ScanStatus::CannotStat ||
                 scan.status == ScanStatus::NotArchive
             ? EXIT_IO
             : EXIT_DAMAGED;
}
