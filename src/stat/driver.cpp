// tavix_stat: classifies the path (archive file, mount point, or a path inside a mount),
// walks the entry headers of the archive and prints the statistics table.
#include "stat/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "archive/crc32.h"
#include "archive/header.h"
#include "archive/select.h"
#include "common/display.h"
#include "common/exit_status.h"
#include "common/program.h"
#include "mount/mount_proc.h"
#include "mount/mount_table.h"
#include "mount/path.h"
#include "stat/report.h"

static_assert(sizeof(off_t) == 8, "the walk seeks with 64-bit offsets");

namespace {

const char kUsage[] =
    "usage: %s <path> [selector...]\n"
    "  <path> may be an .tavix archive, an tavix_mount mount point, or a\n"
    "  file or directory inside an tavix_mount mount.\n"
    "  Selectors use tavix selector semantics (exact path, or a\n"
    "  directory prefix where the next char must be '/').\n"
    "  Statistics come from the entry headers only: nothing is\n"
    "  decompressed.\n";

const char kMountedNote[] =
    "note: %s is mounted on %s; figures below are the on-disk (committed) state \xe2\x80\x94 "
    "unflushed changes in the mount are not included.\n";
const char kCommittedNote[] =
    "note: showing the on-disk (committed) state of %s (mounted on %s); unflushed changes in "
    "the mount are not included.\n";
const char kNotCommittedNote[] =
    "note: %s exists in the mount on %s but is not in the on-disk archive yet \xe2\x80\x94 it was "
    "created in the mount and is committed only on unmount or fsync, so there are no committed "
    "statistics to show.\n";

// Table output goes out in large blocks when it does not go to a terminal.
char g_stdout_buffer[1 << 16];

// Stored bytes of up to kSkipByRead are passed over by reading them into a scratch buffer:
// glibc's fseeko keeps its read buffer on a short forward seek but still makes an lseek
// system call every time, which would dominate a walk over many small entries. Reading
// through the stream buffer has the outcome of the seek: a skip that runs past the end of
// the file leaves the stream at its end, and the next header read comes up short. Longer
// skips seek; the stream keeps its default buffer of one file-system block, so a seek over
// a large (or sparse) blob reads the one block holding the next header, not a run of the
// blob behind it.
constexpr uint64_t kSkipByRead = 4096;
char g_skip_scratch[kSkipByRead];

// Moves the stream forward by `count` bytes; false when the seek fails.
bool skip_forward(FILE *stream, uint64_t count) {
  if (count > uint64_t(INT64_MAX)) return false;  // no forward offset
  if (count == 0) return true;
  if (count <= kSkipByRead) {
    size_t got = std::fread(g_skip_scratch, 1, size_t(count), stream);
    (void)got;  // a short read is the end of the file; the next header read reports it
    return true;
  }
  return fseeko(stream, off_t(count), SEEK_CUR) == 0;
}

// Keeps rows already printed ahead of a diagnostic when both streams share a file.
void flush_before_diag() { std::fflush(stdout); }

// True when `path` opens and its first four bytes are the archive magic.
bool has_archive_magic(const char *path) {
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return false;
  char magic[4];
  return std::fread(magic, 1, 4, file.get()) == 4 &&
         std::memcmp(magic, ARCHIVE_MAGIC, sizeof magic) == 0;
}

// Fills `target` for the path argument; prints the note that goes with it. Returns false
// when the path is neither an archive nor inside a tavix_mount mount.
bool classify(const char *path, const struct stat &st, StatTarget *target) {
  if (S_ISREG(st.st_mode) && has_archive_magic(path)) {
    target->mode = SelectionMode::direct_archive;
    target->archive_path = canonical_path(path);
    std::string mount_point;
    if (find_mount_for_archive(target->archive_path.c_str(), &mount_point) == 1) {
      target->mount_point = mount_point;
      std::printf(kMountedNote, target->archive_path.c_str(), target->mount_point.c_str());
    }
    return true;
  }
  if (find_mount_for_path(path, &target->archive_path, &target->mount_point, &target->inner_path) !=
      0)
    return false;
  std::printf(kCommittedNote, target->archive_path.c_str(), target->mount_point.c_str());
  if (target->inner_path.empty())
    target->mode = SelectionMode::mount_root;
  else if (S_ISDIR(st.st_mode))
    target->mode = SelectionMode::mount_directory;
  else
    target->mode = SelectionMode::mount_file;
  return true;
}

}  // namespace

bool stat_entry_selected(const StatTarget &target, const std::string &path,
                         const char *const *selectors, int selector_count) {
  switch (target.mode) {
    case SelectionMode::mount_directory:
      if (!selector_matches(target.inner_path.c_str(), path.c_str())) return false;
      break;
    case SelectionMode::mount_file:
      if (path != target.inner_path) return false;
      break;
    case SelectionMode::direct_archive:
    case SelectionMode::mount_root:
      break;
  }
  return path_selected(path.c_str(), selectors, selector_count) == 1;
}

void stat_closing_lines(const StatTarget &target, const StatTotals &totals, int selector_count) {
  if (totals.row_count == 0 && target.mode == SelectionMode::mount_file)
    std::printf(kNotCommittedNote, target.inner_path.c_str(), target.mount_point.c_str());
  else if (totals.row_count == 0 &&
           (selector_count > 0 || target.mode == SelectionMode::mount_directory))
    std::fputs("no entries match the given selector(s)\n", stdout);
  else if (target.mode != SelectionMode::mount_file)
    report_finish(&totals);
}

int stat_main(int argc, char **argv) {
  set_program_name("tavix_stat");
  install_oom_handler();
  crc32_init();

  if (argc < 2) {
    std::fprintf(stderr, kUsage, argc > 0 && argv[0] ? argv[0] : "tavix_stat");
    return exit_code(ExitStatus::kUsage);
  }
  if (!isatty(STDOUT_FILENO)) std::setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);

  const char *path = argv[1];
  const char *const *selectors = argv + 2;
  int selector_count = argc - 2;

  struct stat st;
  if (stat(path, &st) != 0) {
    // ENOENT keeps its fixed wording; any other reason (a mount whose server died answers
    // ENOTCONN) is said as the system says it.
    if (errno == ENOENT) {
      diag("%s: no such file or directory\n", path);
    } else {
      std::string why = std::strerror(errno);
      if (!why.empty()) why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
      diag("%s: %s\n", quote_name(path).c_str(), why.c_str());
    }
    return exit_code(ExitStatus::kTrouble);
  }

  StatTarget target;
  if (!classify(path, st, &target)) {
    flush_before_diag();
    diag("%s: not an .tavix archive and not inside an tavix_mount mount\n", path);
    return exit_code(ExitStatus::kTrouble);
  }

  FilePtr archive(std::fopen(target.archive_path.c_str(), "rb"));
  if (!archive) {
    flush_before_diag();
    diag("cannot open %s\n", target.archive_path.c_str());
    return exit_code(ExitStatus::kTrouble);
  }
  uint32_t archive_param = 0;
  if (read_archive_header(archive.get(), &archive_param) != 0) {
    flush_before_diag();
    diag("%s is not an tavix archive (bad magic/version)\n", target.archive_path.c_str());
    return exit_code(ExitStatus::kDamaged);
  }

  report_header();
  bool terminal = isatty(STDOUT_FILENO) == 1;
  StatTotals totals;
  EntryInfo entry;  // reused for every entry, its path buffer included
  for (;;) {
    int r = read_entry_header(archive.get(), &entry);
    if (r == 1) break;
    if (r != 0) {
      flush_before_diag();
      diag("truncated or corrupt entry header\n");
      return exit_code(ExitStatus::kDamaged);
    }
    if (stat_entry_selected(target, entry.path, selectors, selector_count)) {
      // Bytes are kept for pipes and files; a terminal is spared the control sequences.
      if (terminal) mask_controls(&entry.path);
      report_entry(&entry, &totals);
    }
    if (!skip_forward(archive.get(), entry.stored_size)) {
      flush_before_diag();
      diag("truncated archive\n");
      return exit_code(ExitStatus::kDamaged);
    }
  }
  archive.reset();

  stat_closing_lines(target, totals, selector_count);
  return finish_stdout(exit_code(ExitStatus::kOk));
}
