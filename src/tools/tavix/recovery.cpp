// tavix's recovery entries: the archive written with recovery data around its entries, and the
// damaged blocks of a protected range located and rebuilt before the archive is read.
#include "tools/tavix/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "archive/header.h"
#include "codec/entry_check.h"
#include "common/display.h"
#include "common/fd.h"
#include "common/io.h"
#include "common/program.h"
#include "recovery/archive_set.h"
#include "tools/tavix/archive_name.h"
#include "tools/tavix/progress.h"
#include "tools/tavix/write_report.h"

namespace {

using Spans = std::vector<std::pair<int64_t, uint64_t>>;

// The open, copy and commit failures of write_with_recovery end here, and so does a WriteFailed
// from the recovery writer, so a failed write reads the same whichever path it took.
int write_failed(const ArchiveWriter &w, const WriteResult &r, const std::string &target) {
  return report_write_failure(
      w, r, target,
      "the new archive did not pass its check; " + quote_name(target) + " was not written");
}

// Says why writing the recovery data failed; the exit status.
int report_recovery_write(const ArchiveWriter &w, const RecoveryWriteResult &r,
                          const std::string &target, double percent) {
  // Each case pairs a diagnostic with its status. A share out of range is a usage error because
  // the percentage is the caller's input; the other failures count as I/O. The return after the
  // switch covers a value outside the enumeration.
  switch (r.status) {
    case RecoveryWriteStatus::Ok:
      return EXIT_OK;
    case RecoveryWriteStatus::BadShare:
      diag("bad recovery share %g%%\n", percent);
      return EXIT_USAGE;
    case RecoveryWriteStatus::TempFailed:
      diag("cannot create a temporary file for the recovery data: %s\n", std::strerror(r.error));
      return EXIT_IO;
    case RecoveryWriteStatus::BuildFailed:
      // The errno text is added only when there is one, so a failure without a system error prints
      // the status name alone and no dangling colon.
      diag("cannot build the recovery data: %s%s%s\n", recovery_status_name(r.build.status),
           r.build.error ? ": " : "", r.build.error ? std::strerror(r.build.error) : "");
      return EXIT_IO;
    case RecoveryWriteStatus::Misplaced:
      diag("the recovery data does not cover the entries as placed; %s was not written\n",
           target.c_str());
      return EXIT_IO;
    case RecoveryWriteStatus::WriteFailed:
      return write_failed(w, r.write, target);
  }
  return EXIT_IO;
}

// Reads errno, so it must be called directly after the failing call, before any cleanup that could
// change it.
int read_error(const std::string &archive) {
  diag("cannot open %s: %s\n", quote_name(archive).c_str(), std::strerror(errno));
  return EXIT_IO;
}

}  // namespace

// Takes one of two ways to the same commit: entries copied alone, or entries placed between
// recovery entries. The target is committed only after everything before it succeeded, and each
// failure returns an exit status with its diagnostic already printed.
int write_with_recovery(const std::string &target, int src_fd, const Spans &entries,
                        uint32_t archive_param, mode_t mode, double percent,
                        const RecoverySet *reuse, int progress_mode, int threads) {
  ArchiveWriter w;
  WriteResult wr = w.open(target, archive_param);
  if (!wr.ok()) return write_failed(w, wr, target);
  // Both conditions are needed: a percentage of 0 with a set in `reuse` still writes recovery
  // data.
  if (percent <= 0 && !reuse) {  // the entries alone (--no-recovery)
    // The loop stops at the first failed copy, and wr then keeps that failure for the report
    // below; commit is not reached.
    for (size_t i = 0; wr.ok() && i < entries.size(); i++)
      wr = w.copy_entry(src_fd, entries[i].first, entries[i].second);
    if (wr.ok()) wr = w.commit(mode);
    return wr.ok() ? EXIT_OK : write_failed(w, wr, target);
  }
  // The packet stream's bytes as they are made: how far the parity has come.
  std::unique_ptr<Progress> progress;
  // The display is created on the first callback because the total number of bytes is known only
  // then. If the callback is never called, no display exists, hence the test before clear().
  RecoveryProgress shown = [&](uint64_t made, uint64_t total) {
    if (!progress) progress = std::make_unique<Progress>("protecting", 1, total, progress_mode);
    progress->update(0, made);
  };
  RecoveryWriteResult r =
      write_entries_with_recovery(&w, src_fd, entries, percent, reuse, target, shown, threads);
  // The progress line is taken away before a diagnostic can be printed over it.
  if (progress) progress->clear();
  if (!r.ok()) return report_recovery_write(w, r, target, percent);
  wr = w.commit(mode);
  return wr.ok() ? EXIT_OK : write_failed(w, wr, target);
}

// The archive is written twice: the draft supplies the entries, and write_with_recovery copies
// them into the final file. This function owns the draft once keep() has returned its path, and
// removes it on both ways out.
int install_with_recovery(ArchiveWriter *w, uint32_t archive_param, mode_t mode, double percent,
                          int progress_mode, int threads) {
  std::string draft = w->keep();
  UniqueFd fd(open(draft.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // The diagnostic comes before unlink, which could overwrite the errno that says why the open
    // failed.
    int status = read_error(draft);
    unlink(draft.c_str());
    return status;
  }
  // The offsets come from the writer's own index, so the draft need not be scanned again to find
  // its entries.
  Spans entries;
  for (const EntryIndexItem &item : w->index().items)
    entries.emplace_back(item.header_offset, item.span);
  // The writer's target: a link's, when the archive's name is one.
  int status = write_with_recovery(w->target(), fd.get(), entries, archive_param, mode, percent,
                                   nullptr, progress_mode, threads);
  fd.reset();
  // The draft goes whether or not the second write succeeded; after a failure the status is the
  // only thing returned.
  unlink(draft.c_str());
  return status;
}

// Scans first and writes only when the scan is clean, since parity made over damaged entries would
// preserve the damage. The source stays open through fd while the new archive is written from it.
int add_recovery(const TavixOptions &o) {
  EntryIndex index;
  ScanResult scan = scan_archive_file(o.archive.c_str(), &index);
  if (!scan.ok()) {
    std::string m = scan_report(o.archive, scan);
    if (!m.empty()) diag("%s", m.c_str());
    // A read failure ends here without the advice below, because running a repair would not help
    // with an archive that cannot be read.
    if (scan_failure_status(scan) == EXIT_IO) return EXIT_IO;
    diag("%s: recovery data is added to an intact archive only; run tavix --repair first\n",
         quote_name(o.archive).c_str());
    return EXIT_DAMAGED;
  }
  UniqueFd fd(open(o.archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) return read_error(o.archive);
  std::string target;
  // A nonzero result is already the exit status to return; on 0, target holds the path to write.
  if (int r = regular_target(o.archive, &target)) return r;
  sweep_temps_of(target);
  Spans entries;
  // Old recovery entries are left out, so the new parity covers only the content entries and
  // repeated runs do not pile up recovery data.
  for (const EntryIndexItem &item : index.items)
    if (!is_recovery_entry(item.path)) entries.emplace_back(item.header_offset, item.span);
  // The mask keeps the permission bits and drops the file type: 0100644 becomes 0644. The null set
  // means the layout is made anew from the requested percentage.
  return write_with_recovery(target, fd.get(), entries, scan.archive_param, st.st_mode & 07777,
                             o.recovery, nullptr, o.progress, o.jobs);
}

// The mode comes from the archive's path and not from src_fd, which may be the rebuilt unnamed
// copy, whose mode is not the archive's.
int repair_with_recovery(const TavixOptions &o, int src_fd, const Spans &entries,
                         uint32_t archive_param, const RecoverySet &set) {
  struct stat st;
  if (stat(o.archive.c_str(), &st) != 0) return read_error(o.archive);
  std::string target;
  if (int r = regular_target(o.archive, &target)) return r;
  // Without recovery data, both the percentage and the set must be switched off: 0 and null
  // together select the plain copy in write_with_recovery.
  bool keep = !o.no_recovery;
  int status = write_with_recovery(target, src_fd, entries, archive_param, st.st_mode & 07777,
                                   keep ? recovery_percent_of(set.layout) : 0,
                                   keep ? &set : nullptr, o.progress, o.jobs);
  if (status == EXIT_OK && keep)
    std::printf("%s: %zu entries written with their recovery data\n", quote_name(o.archive).c_str(),
                entries.size());
  return status;
}

// The copy has no name of its own, so it is reached through its descriptor. The path works only in
// this process and only while copy_fd_ stays open; call it when rebuilt() is true.
std::string RecoveryPass::copy_path() const {
  return "/proc/self/fd/" + std::to_string(copy_fd_.get());
}

// Gathers what the scan found, lets recover_archive do the work, then prints its lines and keeps
// its results for the accessors. A return of 0 says that no read failed, not that the archive is
// intact; callers learn that from the accessors.
int RecoveryPass::run(const TavixOptions &o, FILE *archive, const ScanResult &scan,
                      const EntryIndex &index) {
  // A bad version byte is damage like a bad magic: the recovery data may rebuild it.
  if (scan.status == ScanStatus::CannotOpen || scan.status == ScanStatus::CannotStat) return 0;
  RecoveryInputs in;
  in.name = o.archive;
  in.near = o.archive;
  in.scan_ok = scan.ok();
  in.testing = o.mode == 't';
  in.threads = o.jobs;
  for (const EntryIndexItem &item : index.items)
    in.entries.push_back({uint64_t(item.header_offset), item.span, item.path});
  // as_stored is tested first because it is the stronger result: an entry that passes only after
  // correction gives Corrected, and one that does neither gives Fails.
  EntryCheck check = [](int fd, uint64_t at, EntryInfo *info) {
    EntryCheckResult c = entry_passes_checks(fd, at, info);
    return c.as_stored ? EntryVerdict::AsStored
           : c.passes  ? EntryVerdict::Corrected
                       : EntryVerdict::Fails;
  };
  ArchiveRecovery r = recover_archive(fileno(archive), in, check);
  // Both lists are printed before the status is looked at, so findings made before a failure still
  // reach the user. Errors go through diag, notes to standard output.
  for (const std::string &line : r.errors) diag("%s", line.c_str());
  for (const std::string &line : r.notes) std::fputs(line.c_str(), stdout);
  // copy_fd_ takes over the descriptor and closes it with this object; rebuilt() is derived from
  // it alone.
  copy_fd_.reset(r.copy_fd);
  have_set_ = r.have_set;
  needs_refresh_ = r.needs_refresh;
  outside_damaged_ = r.outside_damaged;
  percent_ = r.percent;
  set_ = std::move(r.set);
  return r.status ? EXIT_IO : 0;
}

// Parses only the start of each recovery entry for the layout, then words the limit to suit the
// code used, since how damage is spread matters for one code and not for another.
std::string recovery_listing_note(FILE *archive, const Spans &recovery, uint64_t file_size) {
  if (recovery.empty()) return "";
  int fd = fileno(archive);
  std::vector<uint8_t> head;
  for (const auto &[at, n] : recovery) {
    // At most 64 KiB is read per entry: entries of 200000 and 5000 bytes add 65536 and 5000 bytes
    // to head.
    size_t want = size_t(std::min<uint64_t>(n, 1 << 16));
    size_t old = head.size();
    head.resize(old + want);
    ssize_t got = pread_all(fd, head.data() + old, want, at);
    // Trims head to what arrived. A failed read gives a negative count, which is taken as 0, so
    // that entry adds nothing and the others can still supply the index.
    head.resize(old + size_t(std::max<ssize_t>(got, 0)));
  }
  RecoveryParseResult p = parse_recovery_packets(head.data(), head.size());
  if (!p.ok()) return "recovery data: no readable index\n";
  const RecoveryLayout &l = p.set.layout;
  // One parity block can replace one damaged block: 64 parity blocks of 4096 bytes give 262144
  // bytes, shown as 256 KiB, or 2.5% of a 10 MiB archive.
  uint64_t can = l.parity * l.block_size;
  char buf[320];
  // With 4 stripes, codeword 1 holds blocks 1, 5, 9 and so on, so damage at just those blocks uses
  // up one codeword's parity while the others' stays idle. Hence two limits are printed.
  if (l.code == RecoveryCode::Wide && l.stripes > 1) {
    // Interleaved codewords: a run up to the parity falls on every codeword alike; scattered
    // blocks are rebuilt while no codeword holds more than its own parity.
    std::snprintf(buf, sizeof buf,
                  "recovery data: %zu entries; can rebuild up to %" PRIu64
                  " damaged %u-byte blocks (%" PRIu64
                  " KiB, %.1f%% of the archive) in one run, or scattered up to %u in each of %u"
                  " interleaved codewords (blocks i, i + %u, ...)\n",
                  recovery.size(), l.parity, l.block_size, can / 1024,
                  100.0 * double(can) / double(std::max<uint64_t>(1, file_size)),
                  l.stripe_parity(l.stripes - 1), l.stripes, l.stripes);
    return buf;
  }
  if (l.code == RecoveryCode::Wide) {
    // One codeword: any damaged blocks up to the parity, scattered or not.
    std::snprintf(buf, sizeof buf,
                  "recovery data: %zu entries; can rebuild up to %" PRIu64
                  " damaged %u-byte blocks (%" PRIu64
                  " KiB, %.1f%% of the archive) wherever they lie\n",
                  recovery.size(), l.parity, l.block_size, can / 1024,
                  100.0 * double(can) / double(std::max<uint64_t>(1, file_size)));
    return buf;
  }
  // For other codes only the total is given, with no promise about where the damaged blocks may
  // lie.
  std::snprintf(buf, sizeof buf,
                "recovery data: %zu entries; can rebuild up to %" PRIu64
                " KiB (%.1f%% of the archive) in damaged %u-byte blocks\n",
                recovery.size(), can / 1024,
                100.0 * double(can) / double(std::max<uint64_t>(1, file_size)), l.block_size);
  return buf;
}
