// tavix: creates, lists, tests and extracts TAVX archives.
#include <getopt.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive_lock.h"
#include "archive/header.h"
#include "common/display.h"
#include "common/processors.h"
#include "common/program.h"
#include "mount/mount_table.h"
#include "tools/tavix/archive_name.h"
#include "tools/tavix/cleanup.h"
#include "tools/tavix/recovery.h"
#include "tools/tavix/tavix.h"
#include "tools/tavix/update.h"

namespace {

// Printed with fputs, not as a format, so its percent signs stand single. The ranges quoted here
// are enforced in apply_option and parse_args and have to change together with them.
const char kUsage[] =
    "usage: tavix -c [-v] [-0 ... -9] [-e LEVEL] [--poly ID] [-j N] [-C DIR] [-T FILE [--null]]\n"
    "                [--member-size SIZE] [--exclude PATTERN]... [-X FILE] [--exclude-vcs]\n"
    "                [--one-file-system] [--newer DATE | --newer-mtime DATE] [-g SNAPSHOT]\n"
    "                [--recovery PERCENT] [--ignore-failed-read] [--progress | --no-progress]\n"
    "                ARCHIVE [PATH...]\n"
    "       tavix -l [-v] [-h] [--utc] [--totals | --json] [--after DATE] [--before DATE]\n"
    "                [--year YYYY] [--wildcards] ARCHIVE [SELECTOR...]\n"
    "       tavix -t [-v] [-j N] [--deep-repair SECONDS] [--wildcards] ARCHIVE [SELECTOR...]\n"
    "       tavix -x [-v] [-p] [-j N] [-C DIR | -O] [--deep-repair SECONDS] [--keep-damaged]\n"
    "                [-k | --skip-old-files | --keep-newer-files | --overwrite | -U]\n"
    "                [--strip-components N] [-G] [--same-owner | --no-same-owner]\n"
    "                [--numeric-owner] [--no-xattrs] [--wildcards] ARCHIVE [SELECTOR...]\n"
    "       tavix -r|-u [-v] [-0 ... -9] [-e LEVEL] [--poly ID] [-j N] [-C DIR]\n"
    "                [--member-size SIZE] [-T FILE [--null]] [--exclude PATTERN]... [-X FILE]\n"
    "                [--exclude-vcs] [--one-file-system] [--newer DATE | --newer-mtime DATE]\n"
    "                [--ignore-failed-read] [--recovery PERCENT | --no-recovery] ARCHIVE\n"
    "                [PATH...]\n"
    "       tavix --delete [-v] [--wildcards] [--no-recovery] ARCHIVE SELECTOR...\n"
    "       tavix --repair [-j N] [--deep-repair SECONDS] [--drop-damaged] [--no-recovery]\n"
    "                ARCHIVE\n"
    "       tavix --add-recovery PERCENT ARCHIVE\n"
    "\n"
    "  -c, --create\n"
    "              create ARCHIVE from files and directories (recursively)\n"
    "  -l, --list  list entries: permissions, size, modification time, path\n"
    "  -t, --test  test: decode and verify every selected entry\n"
    "  -x, --extract\n"
    "              extract selected entries into the current directory or DIR\n"
    "  -r, --append\n"
    "              add PATHs to the end of ARCHIVE (created when missing)\n"
    "  -u, --update\n"
    "              as -r, but only the files whose last copy in ARCHIVE differs in time, size,\n"
    "              kind or mode (their contents are not read); nothing changed: ARCHIVE stays\n"
    "  --delete    remove the selected entries from ARCHIVE\n"
    "              (both write a new file renamed over ARCHIVE once it checks; the\n"
    "              entries kept are copied as they are, cloned where the file system can)\n"
    "  --repair    rewrite ARCHIVE (a new file renamed over it once it checks) with every entry\n"
    "              the decoders recover restored to its stored form; intact entries are\n"
    "              copied as they are, entries that cannot be recovered are kept as stored\n"
    "              and reported, headers mended by their CRC-32 are written correct, and\n"
    "              regions the salvage reader skipped are left out\n"
    "  --keep-damaged\n"
    "              with -x: write what can be recovered of an entry that fails verification\n"
    "              (its good chunks or lzip members, the rest zeros or as stored) as\n"
    "              NAME.damaged, never as NAME; the status stays 3 (from a pipe, a later\n"
    "              entry of that name is extracted over it)\n"
    "  --recovery PERCENT\n"
    "              with -c and -r: add recovery data, parity of at least PERCENT (above 0, at\n"
    "              most 100) of the archive's 4 KiB blocks, which -t, -x and --repair use\n"
    "              to rebuild damaged or lost blocks\n"
    "  --no-recovery\n"
    "              with -r, --delete and --repair: leave the archive's recovery data out\n"
    "              (without it they write it again at the share it had)\n"
    "  --add-recovery PERCENT\n"
    "              rewrite ARCHIVE with fresh recovery data (replacing any it had)\n"
    "  --drop-damaged\n"
    "              with --repair: leave out the entries that cannot be recovered\n"
    "  -v, --verbose\n"
    "              -c, -t, -x: a line per entry created, tested or extracted (its path)\n"
    "  -p, --same-permissions\n"
    "              -x: restore setuid, setgid and sticky bits too (never without -p)\n"
    "  --same-owner, --no-same-owner\n"
    "              -x: give files the owners stored (default as root) or the user's\n"
    "  --numeric-owner\n"
    "              -c: store user and group ids only; -x: use the ids, not the names;\n"
    "              -l -v: show ids\n"
    "  --xattrs, --no-xattrs, --acls, --no-acls\n"
    "              -c: store, -x: restore extended attributes and POSIX ACLs (default on;\n"
    "              what the target file system refuses is a warning and status 2)\n"
    "  --devices   -c: archive character and block devices (-x makes them as root)\n"
    "  --no-attributes\n"
    "              -c: no attribute records (no owners, ns times, xattrs; hard links and\n"
    "              sparse files stored in full): entries as the headers alone hold them\n"
    "  --atime     -c: record access times too (-x gives back those recorded)\n"
    "  --wildcards selectors are shell patterns ('*' and '?' match '/' too; a match of a\n"
    "              directory selects what is below it)\n"
    "  -h, --human-readable\n"
    "              -l: sizes in K, M, G ... (units of 1024)\n"
    "  --utc       -l: times, --after, --before and --year in UTC instead of local time\n"
    "  --totals    -l: a last line with the entries, directories, files and bytes listed\n"
    "  --json      -l: one JSON object per entry with every header field, then a summary\n"
    "  -0 ... -9, --level N\n"
    "              compression level (default 6; 0 stores uncompressed)\n"
    "  -e, --ecc LEVEL\n"
    "              error-correction level 0 to 7 (default 4; 0 turns it off): t bits corrected\n"
    "              in each codeword of at most 8 KiB of the entry (1 KiB at level 7); an entry\n"
    "              of up to 64 MiB survives random bit errors at about this share of its bits:\n"
    "              level  1     2     3     4     5     6      7\n"
    "              t      1     2     4     8     16    32     32\n"
    "              parity 0.02% 0.05% 0.1%  0.2%  0.4%  0.8%   5.4%\n"
    "              errors 1e-7  6e-7  4e-6  2e-5  7e-5  2e-4   1.5e-3\n"
    "              (entries shorter than one codeword get one smaller codeword)\n"
    "  --poly ID   use the BCH code with this id (1 to 82, decimal or 0x hex)\n"
    "  -j, --jobs N\n"
    "              pack (-c, -r) or decode (-t, -x, --repair) N entries at once\n"
    "              (default: number of processors)\n"
    "  --member-size SIZE\n"
    "              with -c and -r: compress the files written in independent members of SIZE\n"
    "              bytes (K and M for KiB and MiB; 16K to 64M, default 4M). A read at random\n"
    "              decodes one member: through tavix_mount, 128K reads at random about 20\n"
    "              times faster than 4M, for about a fifth more compressed size\n"
    "  --memory MIB\n"
    "              with -c and -r: memory packing may take, in MiB (default 512); fewer\n"
    "              threads than -j asks for when theirs would not fit, never fewer than one\n"
    "  -C, --directory DIR\n"
    "              extract into DIR; with -c and -r, the paths to archive are taken from DIR\n"
    "  -T, --files-from FILE\n"
    "              with -c and -r: archive the paths listed in FILE (one per line; - reads stdin)\n"
    "  --null      with -T: the names in FILE end with NUL bytes, not newlines\n"
    "  -f, --file ARCHIVE\n"
    "              the archive; every operand is then a path or selector\n"
    "  -X, --exclude-from FILE\n"
    "              with -c, -r, -u: --exclude for each line of FILE\n"
    "  --exclude-vcs\n"
    "              with -c, -r, -u: leave out CVS, RCS, SCCS, .git, .gitignore, .svn, .hg, .bzr,\n"
    "              _darcs and the other files version-control systems keep\n"
    "  --one-file-system\n"
    "              with -c, -r, -u: a directory of another file system is stored, its contents\n"
    "              are not (each named)\n"
    "  -N, --newer, --after-date DATE\n"
    "              with -c, -r, -u: only files modified or changed (ctime) at DATE or later;\n"
    "              DATE as for --after, or a file ('/...' or './...') whose time is taken;\n"
    "              directories are always stored\n"
    "  --newer-mtime DATE\n"
    "              as --newer, the modification time only\n"
    "  -g, --listed-incremental SNAPSHOT\n"
    "              with -c: an incremental series: a missing SNAPSHOT stores everything,\n"
    "              later runs only what changed since (directories always), and an entry\n"
    "              .tavix-incremental/deleted lists the names deleted; SNAPSHOT is written\n"
    "              again once the archive is in place\n"
    "  -G, --incremental\n"
    "              with -x: remove the names an incremental archive lists as deleted;\n"
    "              extracting a series in order with -G gives the last run's tree\n"
    "  -k, --keep-old-files\n"
    "              with -x: an existing file is an error (status 2) and stays as it is\n"
    "  --skip-old-files\n"
    "              with -x: existing files stay as they are, silently\n"
    "  --keep-newer-files\n"
    "              with -x: existing files as new as the entry or newer stay (each named)\n"
    "  --overwrite with -x: an existing regular file is written again in place (its hard links\n"
    "              see the new content; a symbolic link in the way is replaced, never followed)\n"
    "  -U, --unlink-first\n"
    "              with -x: the existing name (an empty directory too) is removed first\n"
    "              (default: the new file is renamed over it)\n"
    "  -O, --to-stdout\n"
    "              with -x: write the contents of the selected files to standard output, in\n"
    "              archive order, each once it is proven; nothing is made on disk\n"
    "  --strip-components N\n"
    "              with -x: remove N leading components from the names; entries with nothing\n"
    "              left are not extracted\n"
    "  --progress, --no-progress\n"
    "              show (or not) the progress line on standard error: by default only on a\n"
    "              terminal; -c and -x end it with a summary line\n"
    "  --exclude PATTERN\n"
    "              with -c and -r: leave out what PATTERN (fnmatch, '*' matches '/') matches,\n"
    "              as a whole name or its tail after any '/'\n"
    "  --ignore-failed-read\n"
    "              with -c and -r: inputs that cannot be read (or vanish) leave the status 0;\n"
    "              they are still named, and left out\n"
    "  --deep-repair SECONDS\n"
    "              try list decoding on entries the normal decoders cannot recover,\n"
    "              for at most SECONDS per entry\n"
    "  --after DATE, --before DATE\n"
    "              list entries modified at or after / at or before DATE\n"
    "              (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, local time unless --utc)\n"
    "  --year YYYY list entries modified in that year (local time unless --utc)\n"
    "  --help, --version\n"
    "\n"
    "Short options may be bundled, a value joined to its letter or given as the next\n"
    "argument; a long name may be cut to a prefix that names one option; options may\n"
    "follow the operands; -- ends the options.\n"
    "Selectors name an entry or a directory and everything below it; a selector that\n"
    "matches no entry is reported as 'NAME: not found in archive' once the rest is done.\n"
    "Exit status: 0 success; 1 usage (nothing was done), or with -c, -r and -u a file that\n"
    "changed while it was read; 2 a file cannot be read or written, a selector matched no\n"
    "entry, no tavix archive, or out of memory; 3 a damaged archive, or an entry that error\n"
    "correction and deep repair did not recover; 4 (-t, -x) everything read is intact after\n"
    "repairs made in memory: run tavix --repair. When several happen, the most severe wins:\n"
    "3, then 2, then 4, then 1.\n"
    "-c, -r and -u go on past inputs they cannot read, that vanish or that were replaced\n"
    "after the walk (never followed through a link swapped in): each is named, then all of\n"
    "them again at the end, the archive holds everything else and the status is 2. A file\n"
    "that changes while it is read is stored as read, with 'file changed as we read it' or\n"
    "'file shrank by N bytes' and how many bytes the entry holds, and the status is 1.\n"
    "-c stores symbolic links (their target) and FIFOs; owners, nanosecond times, extended\n"
    "attributes and ACLs in attribute records; a hard link's later names as links to the\n"
    "first (its content once) and sparse files without their holes; sockets (and devices,\n"
    "without --devices) are skipped with a warning and the status is 2 (the archive is\n"
    "written). A leading '/' and everything up to a last '..' are removed\n"
    "from the stored names, with a warning.\n"
    "ARCHIVE '-' is standard output (-c) or input (-l, -t, -x); a symbolic link is written\n"
    "through to its target; a pipe or device is written or read in order, never replaced;\n"
    "/dev/stdout, /dev/fd/N and /proc/self/fd/N are written as that descriptor.\n";

// `fmt` is a printf format that receives exactly one string, so each message holds one %s. A
// message with nothing to insert ends in %s and passes "", and a literal percent sign would have
// to be doubled. The status is returned so that a caller can report and leave in one statement.
int usage_error(const char *fmt, const char *arg) {
  std::fprintf(stderr, "%s: ", program_name());
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, " (try 'tavix --help')\n");
  return EXIT_USAGE;
}

// Succeeds only when the whole text is a number in range; *value is left alone otherwise. strtoul
// by itself would skip leading blanks and accept a sign, turning "-1" into the largest unsigned
// long, so both are refused first.
bool parse_uint(const char *text, int base, unsigned long *value) {
  if (!*text || *text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text)))
    return false;
  // Overflow shows only in errno, since the ULONG_MAX returned is also a legal result; an old
  // errno would be mistaken for it.
  errno = 0;
  char *end = nullptr;
  unsigned long v = std::strtoul(text, &end, base);
  // *end is not NUL when something follows the digits, as in "12x".
  if (errno || *end) return false;
  *value = v;
  return true;
}

// --member-size: bytes, or KiB and MiB with K and M (k and m too), within the range the range
// readers decode whole.
bool parse_member_size(const char *text, uint64_t *size) {
  // The suffix is stripped and what remains must be plain digits: "16K" becomes 16 with shift 10,
  // thus 16384 bytes, while "K" alone and "1.5M" are refused by parse_uint.
  std::string digits(text);
  unsigned shift = 0;
  if (!digits.empty() && std::strchr("KkMm", digits.back())) {
    shift = digits.back() == 'K' || digits.back() == 'k' ? 10 : 20;
    digits.pop_back();
  }
  unsigned long v = 0;
  // The limit is shifted down rather than v up, so a huge count cannot overflow: with a maximum of
  // 64 MiB, the M suffix compares v with 64.
  if (!parse_uint(digits.c_str(), 10, &v) || v > (BLOB_MEMBER_SIZE_MAX >> shift)) return false;
  uint64_t bytes = uint64_t(v) << shift;
  if (bytes < BLOB_MEMBER_SIZE_MIN) return false;
  *size = bytes;
  return true;
}

// The processors the process may run on (taskset, cgroups' cpusets), not all online ones.
int default_jobs() {
  // The cap of 64 holds for the default alone; -j accepts up to 1024.
  int n = usable_processors();
  return n > 64 ? 64 : n;
}

// Which options were given, as opposed to the values they left in TavixOptions. A value equal to
// its default looks the same there as an option not given, yet parse_args must refuse, say, -e
// with -l even when it repeats the default. It decides by these flags once the mode is known.
struct Seen {
  bool level = false, ecc = false, poly = false, jobs = false, dir = false, deep = false,
       member = false, time = false, inputs = false, recovery = false, old_files = false,
       extract_only = false, attrs = false, memory = false;
  // Kept as text because the first reading in apply_option may have to be repeated in the other
  // time zone; empty means not given.
  std::string after, before;  // the dates as given
  std::string archive;        // -f
  bool have_archive = false;
};

// Every mode, for the messages that name them.
const char kModes[] = "-c, -r, -u, -l, -t, -x, --delete, --repair, --add-recovery";

// --exclude-vcs: the names version-control systems keep their data and settings under.
const char *const kVcsNames[] = {
    "CVS",        ".cvsignore",     "RCS",          "SCCS",      ".git",
    ".gitignore", ".gitattributes", ".gitmodules",  ".svn",      ".arch-ids",
    "{arch}",     "=RELEASE-ID",    "=meta-update", "=update",   ".bzr",
    ".bzrignore", ".bzrtags",       ".hg",          ".hgignore", ".hgtags",
    "_darcs"};

// --exclude-from FILE: one pattern a line, empty lines skipped. False with errno set.
bool read_patterns(const char *file, std::vector<std::string> *out) {
  // Patterns are appended to what `out` holds, so several -X files and --exclude add up. "-" reads
  // standard input, which is left open.
  FILE *f = std::strcmp(file, "-") == 0 ? stdin : std::fopen(file, "r");
  if (!f) return false;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t n;
  // getline allocates and grows `line` itself, and returns -1 both at the end and on an error.
  while ((n = getline(&line, &cap, f)) >= 0) {
    std::string p(line, size_t(n));
    if (!p.empty() && p.back() == '\n') p.pop_back();
    if (!p.empty()) out->push_back(p);
  }
  std::free(line);
  // ferror tells the end from an error, and has to be asked before fclose ends the stream's life.
  bool ok = !std::ferror(f);
  if (f != stdin) std::fclose(f);
  return ok;
}

// --newer DATE: a date as --after takes it, or the name of a file (it starts with '/' or '.')
// whose modification time is taken, as tar does. 0, or the usage status.
int parse_newer(const char *value, int64_t *t) {
  // The first character decides: "./stamp" and "/tmp/stamp" are files, while "stamp" is read as a
  // date and refused as a bad one. stat follows symbolic links, so the time is the target's.
  if (value[0] == '/' || value[0] == '.') {
    struct stat st;
    if (stat(value, &st) != 0) {
      std::fprintf(stderr, "%s: cannot stat %s: %s\n", program_name(), value, std::strerror(errno));
      return EXIT_USAGE;
    }
    *t = int64_t(st.st_mtime);
    return 0;
  }
  // Read as local time at once, without the second reading --after gets: --utc belongs to -l, and
  // parse_args refuses it with the modes that take --newer. The 0 is the same flag --after passes.
  if (parse_date_local(value, 0, t) != 0) return usage_error("bad date '%s'", value);
  return 0;
}

// -c's input options: -T FILE (--files-from), --null, --exclude PATTERN. True when `name` is one.
bool apply_input_option(const std::string &name, const char *value, TavixOptions *o, Seen *seen) {
  // Sets seen->inputs for what it takes, which later limits these options to -c, -r and -u. A
  // repeated -T replaces the file, while patterns collect.
  if (name == "-T" || name == "--files-from") {
    o->files_from = value;
  } else if (name == "--exclude") {
    o->excludes.push_back(value);
  } else if (name == "-X") {
    if (!read_patterns(value, &o->excludes)) {
      // A failure that left errno at 0 is shown as an I/O error, not as "Success".
      std::fprintf(stderr, "%s: cannot read %s: %s\n", program_name(), value,
                   std::strerror(errno ? errno : EIO));
      // The bool returned says only whether the name is known here, so a failed read ends the
      // program itself, with the I/O status rather than the usage one.
      std::exit(EXIT_IO);
    }
  } else {
    return false;
  }
  seen->inputs = true;
  return true;
}

// Handles options with a value for parse_args, under the name option_name gives: the short letter
// where there is one, so --jobs arrives as "-j". Returns 0, or the exit status after a message.
// Whole numbers are range-checked before they are narrowed to int.
int apply_option(const std::string &name, const char *value, TavixOptions *o, Seen *seen) {
  unsigned long v = 0;
  if (apply_input_option(name, value, o, seen)) return 0;
  if (name == "-f") {
    // A second -f is an error, while a second -j or -C replaces the first.
    if (seen->have_archive) return usage_error("-f given twice%s", "");
    seen->archive = value;
    seen->have_archive = true;
  } else if (name == "--strip-components") {
    // The limit keeps the count well within int. 0 is accepted and still marks the option as
    // given, so it too is refused without -x.
    if (!parse_uint(value, 10, &v) || v > 65535)
      return usage_error("bad component count '%s'", value);
    o->strip_components = int(v);
    seen->extract_only = true;
  } else if (name == "-N" || name == "--newer-mtime") {
    if (int r = parse_newer(value, &o->newer)) return r;
    // Kept apart from the time itself because 0 and negative values are times too.
    o->have_newer = true;
    if (name == "--newer-mtime") o->newer_mtime_only = true;
    seen->inputs = true;
  } else if (name == "-g") {
    // An empty snapshot name is how parse_args sees later that -g was not given, so an empty value
    // must not get through.
    if (!*value) return usage_error("empty snapshot file name%s", "");
    o->snapshot = value;
    seen->inputs = true;
  } else if (name == "-e") {
    if (!parse_uint(value, 10, &v) || v > 7)
      return usage_error("bad error-correction level '%s' (0 to 7)", value);
    o->ecc_level = int(v);
    seen->ecc = true;
  } else if (name == "-j") {
    if (!parse_uint(value, 10, &v) || v < 1 || v > 1024)
      return usage_error("bad job count '%s'", value);
    o->jobs = int(v);
    seen->jobs = true;
  } else if (name == "--member-size") {
    // parse_member_size writes through the pointer only on success, so a bad value leaves the
    // option as it was.
    if (!parse_member_size(value, &o->member_size))
      return usage_error("bad member size '%s' (16K to 64M)", value);
    seen->member = true;
  } else if (name == "--memory") {
    // 2^30 MiB is 2^50 bytes, so the shift below stays well within 64 bits. "512" gives 536870912.
    if (!parse_uint(value, 10, &v) || v < 1 || v > (1ul << 30))
      return usage_error("bad memory size '%s' (MiB, 1 to 1073741824)", value);
    o->memory = uint64_t(v) << 20;
    seen->memory = true;
  } else if (name == "-C") {
    if (!*value) return usage_error("empty directory name%s", "");
    o->directory = value;
    seen->dir = true;
  } else if (name == "--poly") {
    // The prefix chooses the base, so a leading zero alone does not mean octal: "0x10" is 16 and
    // "010" is 10.
    bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    if (!parse_uint(hex ? value + 2 : value, hex ? 16 : 10, &v) || v < 1 || v > 82)
      return usage_error("bad code id '%s' (1 to 82)", value);
    o->code = bch_code_by_id(uint32_t(v));
    seen->poly = true;
  } else if (name == "--deep-repair") {
    // strtod reports a value out of range through errno, and also accepts "inf" and "nan", which
    // isfinite refuses. An empty value needs its own test, since strtod then leaves *end at the
    // terminating NUL. A budget of 0 is accepted.
    errno = 0;
    char *end = nullptr;
    double s = std::strtod(value, &end);
    if (!*value || *end || errno || !std::isfinite(s) || s < 0)
      return usage_error("bad time budget '%s' (seconds)", value);
    o->deep_repair = s;
    seen->deep = true;
  } else if (name == "--after" || name == "--before") {
    int64_t t = 0;
    // This reading counts when --utc is given; otherwise parse_args replaces it by the local one.
    // The second argument tells --before from --after. A malformed date is refused here already.
    if (parse_date(value, name == "--before", &t) != 0) return usage_error("bad date '%s'", value);
    (name == "--after" ? o->filter.after : o->filter.before) = t;
    (name == "--after" ? seen->after : seen->before) = value;  // read again once --utc is known
    seen->time = true;
  } else if (name == "--recovery" || name == "--add-recovery") {
    errno = 0;
    char *end = nullptr;
    double p = std::strtod(value, &end);
    // Written as a negated range so that "nan" fails: comparisons with it are false, which makes
    // the negation true.
    if (!*value || *end || errno || !(p > 0 && p <= 100))
      return usage_error("bad recovery share '%s' (percent, above 0 and at most 100)", value);
    o->recovery = p;
    if (name == "--add-recovery") {
      // This option picks the mode as well as carrying a value, so the clash with another mode is
      // tested here and not with the mode letters. Giving it twice passes, and the later share
      // counts.
      if (o->mode && o->mode != 'R') return usage_error("only one of %s", kModes);
      o->mode = 'R';
    } else {
      // Set for --recovery alone: parse_args refuses it outside -c, -r and -u, and would otherwise
      // refuse --add-recovery too.
      seen->recovery = true;
    }
  } else if (name == "--year") {
    // Four characters, all digits and not 0000, so the year lies between 1 and 9999.
    if (std::strlen(value) != 4 || !parse_uint(value, 10, &v) || v < 1)
      return usage_error("bad year '%s'", value);
    o->filter.year = int(v);
    seen->time = true;
  } else {
    // An option in kLongOptions with neither a case in parse_args nor a branch here.
    diag("internal error: option '%s' is not handled\n", name.c_str());
    return EXIT_USAGE;
  }
  return 0;
}

// Long-only options; the others share their short option's letter.
enum LongOnly {
  // Starts above the range of a char, so no long-only code equals a short letter, a digit or
  // getopt's own 1, ':' and '?'. option_name relies on the same border.
  kRepair = 256,
  kDropDamaged,
  kPoly,
  kDeepRepair,
  kAfter,
  kBefore,
  kYear,
  kLevel,
  kHelp,
  kVersion,
  kWildcards,
  kUtc,
  kJson,
  kTotals,
  kDelete,
  kNull,
  kExclude,
  kKeepDamaged,
  kRecovery,
  kAddRecovery,
  kXattrs,
  kNoXattrs,
  kAcls,
  kNoAcls,
  kNumericOwner,
  kSameOwner,
  kNoSameOwner,
  kDevices,
  kNoAttributes,
  kAtime,
  kNoRecovery,
  kIgnoreFailedRead,
  kSkipOldFiles,
  kKeepNewerFiles,
  kOverwrite,
  kStripComponents,
  kOneFileSystem,
  kExcludeVcs,
  kNewerMtime,
  kProgress,
  kNoProgress,
  kMemberSize,
  kMemory,
};

// Every long name, and for the options that have one the short letter it stands for.
const struct option kLongOptions[] = {
    {"create", no_argument, nullptr, 'c'},
    {"list", no_argument, nullptr, 'l'},
    {"test", no_argument, nullptr, 't'},
    {"extract", no_argument, nullptr, 'x'},
    {"repair", no_argument, nullptr, kRepair},
    {"drop-damaged", no_argument, nullptr, kDropDamaged},
    {"keep-damaged", no_argument, nullptr, kKeepDamaged},
    {"recovery", required_argument, nullptr, kRecovery},
    {"add-recovery", required_argument, nullptr, kAddRecovery},
    {"no-recovery", no_argument, nullptr, kNoRecovery},
    {"level", required_argument, nullptr, kLevel},
    {"ecc", required_argument, nullptr, 'e'},
    {"poly", required_argument, nullptr, kPoly},
    {"jobs", required_argument, nullptr, 'j'},
    {"member-size", required_argument, nullptr, kMemberSize},
    {"memory", required_argument, nullptr, kMemory},
    {"directory", required_argument, nullptr, 'C'},
    {"deep-repair", required_argument, nullptr, kDeepRepair},
    {"after", required_argument, nullptr, kAfter},
    {"before", required_argument, nullptr, kBefore},
    {"year", required_argument, nullptr, kYear},
    {"verbose", no_argument, nullptr, 'v'},
    {"wildcards", no_argument, nullptr, kWildcards},
    {"same-permissions", no_argument, nullptr, 'p'},
    {"preserve-permissions", no_argument, nullptr, 'p'},
    {"utc", no_argument, nullptr, kUtc},
    {"human-readable", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, kJson},
    {"totals", no_argument, nullptr, kTotals},
    {"append", no_argument, nullptr, 'r'},
    {"delete", no_argument, nullptr, kDelete},
    {"files-from", required_argument, nullptr, 'T'},
    {"null", no_argument, nullptr, kNull},
    {"exclude", required_argument, nullptr, kExclude},
    {"xattrs", no_argument, nullptr, kXattrs},
    {"no-xattrs", no_argument, nullptr, kNoXattrs},
    {"acls", no_argument, nullptr, kAcls},
    {"no-acls", no_argument, nullptr, kNoAcls},
    {"numeric-owner", no_argument, nullptr, kNumericOwner},
    {"same-owner", no_argument, nullptr, kSameOwner},
    {"no-same-owner", no_argument, nullptr, kNoSameOwner},
    {"devices", no_argument, nullptr, kDevices},
    {"no-attributes", no_argument, nullptr, kNoAttributes},
    {"atime", no_argument, nullptr, kAtime},
    {"ignore-failed-read", no_argument, nullptr, kIgnoreFailedRead},
    {"exclude-from", required_argument, nullptr, 'X'},
    {"exclude-vcs", no_argument, nullptr, kExcludeVcs},
    {"one-file-system", no_argument, nullptr, kOneFileSystem},
    {"file", required_argument, nullptr, 'f'},
    {"update", no_argument, nullptr, 'u'},
    {"newer", required_argument, nullptr, 'N'},
    {"after-date", required_argument, nullptr, 'N'},
    {"newer-mtime", required_argument, nullptr, kNewerMtime},
    {"listed-incremental", required_argument, nullptr, 'g'},
    {"incremental", no_argument, nullptr, 'G'},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"skip-old-files", no_argument, nullptr, kSkipOldFiles},
    {"keep-newer-files", no_argument, nullptr, kKeepNewerFiles},
    {"overwrite", no_argument, nullptr, kOverwrite},
    {"unlink-first", no_argument, nullptr, 'U'},
    {"to-stdout", no_argument, nullptr, 'O'},
    {"strip-components", required_argument, nullptr, kStripComponents},
    {"progress", no_argument, nullptr, kProgress},
    {"no-progress", no_argument, nullptr, kNoProgress},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// The name apply_option knows an option by: "-e", "--poly".
std::string option_name(int code) {
  // Long names that share a letter come out as that letter: --newer and --after-date both give
  // "-N", so apply_option tests one name.
  if (code > 0 && code < 256) return std::string("-") + char(code);
  // The last row of the table ends it with a null name, hence the test before the name is used.
  for (const struct option &lo : kLongOptions)
    if (lo.name && lo.val == code) return std::string("--") + lo.name;
  return "?";
}

// Runs in three steps. The getopt loop stores values and notes in `seen` what was given; the
// checks that combine options wait until the loop is done, because the mode may stand anywhere on
// the line; then the archive is split from the operands. Returns 0, or the usage status with *o
// partly filled.
int parse_args(int argc, char **argv, TavixOptions *o) {
  Seen seen;
  std::vector<std::string> operands;
  // "-": operands come back in order as code 1 (whatever POSIXLY_CORRECT says), so options may
  // follow them as before; ":": a missing value is told apart from an unknown option.
  static const char kShort[] = "-:cltxrvphkOUuGe:j:C:T:f:N:g:X:0123456789";
  // Keeps getopt from printing its own messages; the ':' and '?' cases below word them through
  // usage_error.
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt_long(argc, argv, kShort, kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 1:
        operands.push_back(optarg);
        continue;
      case 'c':
      case 'l':
      case 't':
      case 'x':
      case 'r':
      case 'u':
      case kDelete:
      case kRepair: {
        // 'r' is --repair's mode; -r (append) is 'a', -u the same with o->update, --delete 'D'.
        char mode = c == kRepair ? 'r' : c == 'r' || c == 'u' ? 'a' : c == kDelete ? 'D' : char(c);
        // -r and -u share mode 'a', so o->update must agree as well: "-r -u" is refused by that
        // second test, while repeating one mode, as in "-c -c", passes.
        if (o->mode && (o->mode != mode || (c == 'u') != o->update))
          return usage_error("only one of %s", kModes);
        o->mode = mode;
        o->update = c == 'u';
        continue;
      }
      case 'k':
      case kSkipOldFiles:
      case kKeepNewerFiles:
      case kOverwrite:
      case 'U': {
        OldFiles p = c == 'k'               ? OldFiles::kKeep
                     : c == kSkipOldFiles   ? OldFiles::kSkip
                     : c == kKeepNewerFiles ? OldFiles::kKeepNewer
                     : c == kOverwrite      ? OldFiles::kOverwrite
                                            : OldFiles::kUnlinkFirst;
        // The flag is needed because old_files holds a value even when no option set it; the same
        // choice given twice is accepted.
        if (seen.old_files && o->old_files != p)
          return usage_error(
              "only one of -k, --skip-old-files, --keep-newer-files, --overwrite and "
              "--unlink-first%s",
              "");
        o->old_files = p;
        seen.old_files = true;
        continue;
      }
      case 'O':
        o->to_stdout = true;
        seen.extract_only = true;
        continue;
      case 'G':
        o->incremental = true;
        seen.extract_only = true;
        continue;
      case kOneFileSystem:
        o->one_file_system = true;
        seen.inputs = true;
        continue;
      case kExcludeVcs:
        // The names join the --exclude patterns, so they are matched in the same way.
        for (const char *n : kVcsNames) o->excludes.push_back(n);
        seen.inputs = true;
        continue;
      case kProgress:
      case kNoProgress:
        // A third state, below 0, means that neither option was given; the check after the loop
        // tests for it. Of several the last one counts.
        o->progress = c == kProgress ? 1 : 0;
        continue;
      case kDropDamaged:
        o->drop_damaged = true;
        continue;
      case kKeepDamaged:
        o->keep_damaged = true;
        continue;
      case kNoRecovery:
        o->no_recovery = true;
        continue;
      case 'v':
        o->verbose = true;
        continue;
      case kWildcards:
        o->wildcards = true;
        continue;
      case 'p':
        o->same_permissions = true;
        continue;
      case kUtc:
        o->utc = true;
        continue;
      case kXattrs:
      case kNoXattrs:
        // Of --xattrs and --no-xattrs the later one counts. Either marks the group as given, so
        // that it is refused with a mode that neither packs nor extracts.
        o->xattrs = c == kXattrs;
        seen.attrs = true;
        continue;
      case kAcls:
      case kNoAcls:
        o->acls = c == kAcls;
        seen.attrs = true;
        continue;
      case kNumericOwner:
        o->numeric_owner = true;
        continue;
      case kSameOwner:
      case kNoSameOwner:
        // Like o->progress, this is negative until an option sets it; the check for -x relies on
        // that.
        o->same_owner = c == kSameOwner;
        continue;
      case kDevices:
        o->devices = true;
        continue;
      case kAtime:
        o->atime = true;
        continue;
      case kNoAttributes:
        o->attributes = false;
        continue;
      case 'h':
        o->human = true;
        continue;
      case kJson:
        o->json = true;
        continue;
      case kTotals:
        o->totals = true;
        continue;
      case kNull:
        o->null_names = true;
        seen.inputs = true;
        continue;
      case kIgnoreFailedRead:
        o->ignore_failed_read = true;
        continue;
      case kLevel:
        // Exactly one digit: the empty value is caught first, so optarg[1] is read only when there
        // is a character before it. "10" is refused here.
        if (!optarg[0] || optarg[1] || optarg[0] < '0' || optarg[0] > '9')
          return usage_error("bad compression level '%s' (0 to 9)", optarg);
        o->level = optarg[0] - '0';
        seen.level = true;
        continue;
      case kHelp:  // answered before parsing; here only when abbreviated ("--he")
        std::fputs(kUsage, stdout);
        std::exit(finish_stdout(EXIT_OK));
      case kVersion:
        std::printf("tavix %s\n", TAVIX_VERSION);
        std::exit(finish_stdout(EXIT_OK));
      case ':':  // a long name as written, perhaps shortened
        // For a long option the argument is shown as typed. A letter may be the end of a bundle,
        // so its name is rebuilt from optopt: "-vC" without a value complains about "-C".
        if (std::strncmp(argv[optind - 1], "--", 2) == 0)
          return usage_error("option '%s' needs a value", argv[optind - 1]);
        return usage_error("option '%s' needs a value", option_name(optopt).c_str());
      case '?':
        // A short letter by itself (it may sit in a bundle); a long name as it was written.
        // A long option that takes no value given one ("--list=foo") comes back with its code.
        if (optopt > 0 && optopt < 256 && std::strncmp(argv[optind - 1], "--", 2) != 0)
          return usage_error("unknown option '%s'", option_name(optopt).c_str());
        // "--list=foo" comes here with optopt 'l' and is cut at the '=' to "--list". An unknown
        // long name leaves optopt at 0 and goes on to the last message, whole.
        if (optopt != 0 && std::strchr(argv[optind - 1], '=')) {
          std::string opt(argv[optind - 1]);
          return usage_error("option '%s' takes no value", opt.substr(0, opt.find('=')).c_str());
        }
        return usage_error("unknown option '%s'", argv[optind - 1]);
      default:
        // Digits can be bundled like other letters and the last one counts: "-19" is -1 and then
        // -9, thus level 9.
        if (c >= '0' && c <= '9') {
          o->level = c - '0';
          seen.level = true;
          continue;
        }
        // What is left are options with a value, passed on by name. A usage status ends the parse
        // at once.
        if (int r = apply_option(option_name(c), optarg, o, &seen)) return r;
        continue;
    }
  }
  // These follow the operands already collected, so the order of the command line is kept.
  for (int i = optind; i < argc; i++) operands.push_back(argv[i]);  // after "--"

  // From here on the mode is set, which the checks below, read_through_mount and main's dispatch
  // depend on.
  if (!o->mode) return usage_error("one of %s is required", kModes);
  // 'a' stands for -r and -u, so what is allowed for `create` is allowed for all three.
  bool create = o->mode == 'c' || o->mode == 'a';
  if (!create && seen.recovery) return usage_error("--recovery applies to -c and -r only%s", "");
  if (!create && seen.memory) return usage_error("--memory applies to -c and -r only%s", "");
  if (o->no_recovery && o->mode != 'a' && o->mode != 'D' && o->mode != 'r')
    return usage_error("--no-recovery applies to -r, --delete and --repair only%s", "");
  // --delete and --repair have refused --recovery above, so this concerns -r and -u.
  if (o->no_recovery && o->recovery > 0 && o->mode != 'R')
    return usage_error("--recovery and --no-recovery do not go together%s", "");
  if (!create && (seen.level || seen.ecc || seen.poly))
    return usage_error("-0 ... -9, -e and --poly apply to -c only%s", "");
  if (!create && seen.member)
    return usage_error("--member-size applies to -c, -r and -u only%s", "");
  if (o->mode == 'l' && seen.jobs) return usage_error("-j does not apply to -l%s", "");
  if (o->mode != 'x' && !create && seen.dir)
    return usage_error("-C applies to -c and -x only%s", "");
  if (!create && seen.inputs)
    return usage_error(
        "-T, --null, --exclude, --exclude-from, --exclude-vcs, --one-file-system, --newer, "
        "--newer-mtime and -g apply to -c, -r and -u only%s",
        "");
  if (!create && o->ignore_failed_read)
    return usage_error("--ignore-failed-read applies to -c, -r and -u only%s", "");
  if (o->mode != 'x' && (seen.old_files || seen.extract_only))
    return usage_error(
        "-k, --skip-old-files, --keep-newer-files, --overwrite, --unlink-first, -O, -G and "
        "--strip-components apply to -x only%s",
        "");
  // -O has set seen.extract_only, so the check above leaves -x as the mode here. The options
  // refused all concern files on disk, which -O does not make.
  if (o->to_stdout && (o->keep_damaged || seen.old_files || seen.dir))
    return usage_error("-O writes no files: no -C, --keep-damaged, -k or --overwrite with it%s",
                       "");
  // Stricter than the check on seen.inputs, which -g passes with -r and -u too.
  if (!o->snapshot.empty() && o->mode != 'c')
    return usage_error("-g applies to -c only (each run writes a new archive of the series)%s", "");
  // Values below 0 mean that neither option was given and pass with any mode.
  if (o->progress >= 0 && o->mode != 'c' && o->mode != 'a' && o->mode != 't' && o->mode != 'x' &&
      o->mode != 'r' && o->mode != 'R')
    return usage_error("--progress and --no-progress do not apply to -l and --delete%s", "");
  if (o->mode != 't' && o->mode != 'x' && o->mode != 'r' && seen.deep)
    return usage_error("--deep-repair applies to -t and -x only%s", "");
  if (o->mode != 'x' && o->keep_damaged)
    return usage_error("--keep-damaged applies to -x only%s", "");
  if (o->mode != 'r' && o->drop_damaged)
    return usage_error("--drop-damaged applies to --repair only%s", "");
  if (o->mode != 'l' && seen.time)
    return usage_error("--after, --before and --year apply to -l only%s", "");
  if (o->verbose && !create && o->mode != 't' && o->mode != 'x' && o->mode != 'D' && o->mode != 'l')
    return usage_error("-v applies to -c, -r, -l, -t, -x and --delete only%s", "");
  if (o->wildcards && o->mode != 'l' && o->mode != 't' && o->mode != 'x' && o->mode != 'D')
    return usage_error("--wildcards applies to -l, -t, -x and --delete only%s", "");
  if (o->mode == 'D' && seen.jobs) return usage_error("-j does not apply to --delete%s", "");
  if (o->same_permissions && o->mode != 'x') return usage_error("-p applies to -x only%s", "");
  if (o->same_owner >= 0 && o->mode != 'x')
    return usage_error("--same-owner and --no-same-owner apply to -x only%s", "");
  if (seen.attrs && !create && o->mode != 'x')
    return usage_error("--xattrs, --no-xattrs, --acls and --no-acls apply to -c and -x only%s", "");
  if (o->numeric_owner && !create && o->mode != 'x' && o->mode != 'l')
    return usage_error("--numeric-owner applies to -c, -l and -x only%s", "");
  // Attribute records are on by default, so a false o->attributes means that --no-attributes was
  // given.
  if ((o->devices || !o->attributes) && !create)
    return usage_error("--devices and --no-attributes apply to -c and -r only%s", "");
  // Access times are kept in the attribute records, so --atime contradicts --no-attributes.
  if (o->atime && (!create || !o->attributes))
    return usage_error("--atime applies to -c and -r with attribute records only%s", "");
  if (o->mode != 'l' && (o->utc || o->human || o->json || o->totals))
    return usage_error("--utc, -h, --totals and --json apply to -l only%s", "");
  if (o->json && o->human) return usage_error("-h and --json do not go together%s", "");
  // Dates are local unless --utc, wherever it stands.
  for (const std::string *text : {&seen.after, &seen.before}) {
    // With --utc the first reading stands. Without it, 2024-05-01T12:00:00 in a zone two hours
    // ahead of UTC changes from 1714564800 to 1714557600.
    if (o->utc || text->empty()) continue;
    int64_t t = 0;
    // The loop's pointer is compared by address to tell which date this is, and so which flag and
    // which filter field it needs.
    if (parse_date_local(text->c_str(), text == &seen.before, &t) != 0)
      return usage_error("bad date '%s'", text->c_str());
    (text == &seen.after ? o->filter.after : o->filter.before) = t;
  }
  // Without -f the first operand is the archive and has to be taken off the list before the tests
  // below: "tavix -c a.tavx" then has no operand left and is refused as nothing to archive. With
  // -f the operands stay whole.
  if (seen.have_archive) {
    o->archive = seen.archive;
  } else {
    if (operands.empty()) return usage_error("no archive given%s", "");
    o->archive = operands[0];
    operands.erase(operands.begin());
  }
  if (create && operands.empty() && o->files_from.empty())
    return usage_error("nothing to archive%s", "");
  if (o->mode == 'r' && !operands.empty())
    return usage_error("--repair takes the archive only, no selectors%s", "");
  // An empty selector list is an error for --delete rather than a request for the whole archive.
  if (o->mode == 'D' && operands.empty()) return usage_error("nothing to delete%s", "");
  if (o->mode == 'R' && !operands.empty())
    return usage_error("--add-recovery takes the archive only%s", "");
  // Asked after the loop so that an explicit -j, even one above the default's cap, is kept.
  if (!seen.jobs) o->jobs = default_jobs();
  // Undocumented: shows the worker count chosen, for tests of the default.
  if (std::getenv("TAVIX_SHOW_JOBS"))
    std::fprintf(stderr, "%s: jobs: %d\n", program_name(), o->jobs);
  o->operands = std::move(operands);
  return 0;
}

// -l, -t, -x of a tavix_mount mount point (or a directory in one) read the archive behind it,
// as tavix_stat does: the last commit, and below a directory in it only what is there.
void read_through_mount(TavixOptions *o) {
  // The writing modes keep the name they were given, so the lock taken later is for that name.
  if (o->mode != 'l' && o->mode != 't' && o->mode != 'x') return;
  struct stat st;
  // A path that is no directory, or does not exist, is left for the readers to open or report.
  if (stat(o->archive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::string archive, mount_point, inner;
  if (find_mount_for_path(o->archive.c_str(), &archive, &mount_point, &inner) != 0) return;
  o->archive = archive;
  // With a mount at /mnt/a and -l /mnt/a/docs, `inner` is "docs" and becomes the one selector.
  // Selectors already given take its place.
  if (!inner.empty() && o->operands.empty()) o->operands.push_back(inner);
}

// Takes the lock of the archive `name` is written at. 0, or the exit status after a diagnostic.
int lock_archive(const std::string &name, ArchiveFileLock *lock) {
  // The lock is taken for the path the archive is really written at, so different names that lead
  // to one file meet at one lock. The caller owns `lock` and must keep it for as long as it
  // writes.
  std::string real = archive_real_path(name);
  if (real.empty()) return EXIT_OK;  // the writer itself says why it cannot write there
  switch (lock->acquire(real)) {
    case ArchiveLockStatus::Held:
      return EXIT_OK;
    case ArchiveLockStatus::Busy:
      diag(
          "%s is mounted read-write or being written by another process (its lock %s is held); "
          "try again once it has finished\n",
          quote_name(name).c_str(), quote_name(lock->path()).c_str());
      return EXIT_IO;
    case ArchiveLockStatus::NoLockFile:
      // ELOOP is what opening a symbolic link without following it gives; strerror's text about
      // too many levels of links would mislead here.
      diag("cannot create the lock file %s: %s\n", quote_name(lock->path()).c_str(),
           lock->error() == ELOOP ? "it is a symbolic link" : std::strerror(lock->error()));
      return EXIT_IO;
    // Leaves the switch for the message below, which is also the way out for a value no case
    // names.
    case ArchiveLockStatus::LockFailed:
      break;
  }
  diag("cannot lock %s: %s\n", quote_name(lock->path()).c_str(), std::strerror(lock->error()));
  return EXIT_IO;
}

}  // namespace

// The order matters: the name is set before a message can print it, and the out-of-memory handler
// is in place before options are copied into strings. Options come next, then the lock, then the
// one function the mode selects. Its status passes through finish_stdout.
int main(int argc, char **argv) {
  set_program_name("tavix");
  install_oom_handler();
  // A scan of its own lets --help win over errors elsewhere: "tavix --bogus --help" prints the
  // help. It stops at "--", after which --help is an operand. Only the full spelling is found
  // here; parse_args handles a shortened one.
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return finish_stdout(EXIT_OK);
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tavix %s\n", TAVIX_VERSION);
      return finish_stdout(EXIT_OK);
    }
  }
  TavixOptions options;
  if (int r = parse_args(argc, argv, &options)) return r;
  // Done before the lock and the dispatch, since it may replace the archive's name and add a
  // selector.
  read_through_mount(&options);
  install_cleanup_handlers();
  // Every entry opens an lzlib coder whose dictionary and match-finder tables take tens of MiB;
  // keeping such blocks in the heap for the next entry spares mapping and faulting in fresh
  // zeroed pages each time, which otherwise costs as much system time as the compression of
  // small files and makes worker threads contend for the address space.
  mallopt(M_ARENA_MAX, 1);
  // Large blocks then come from the heap, not from mappings of their own that free would unmap.
  mallopt(M_MMAP_MAX, 0);
  // Up to 1 GiB free at the top of the heap is kept and not given back. These settings hold for
  // the whole process and are made before the mode's function runs.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // Every writer of an archive file holds its lock, as a read-write mount does: two writers
  // at once would lose one's work, and a mount would later commit over what was written.
  ArchiveFileLock lock;
  // These letters are the modes that write: -c, -r and -u, --delete, --repair and --add-recovery.
  // strchr would also match a NUL, but parse_args does not succeed without a mode. Stream names
  // take no lock. `lock` lives in main's scope, so it outlasts the switch below.
  if (std::strchr("caDrR", options.mode) && !is_stream_name(options.archive))
    if (int r = lock_archive(options.archive, &lock)) return finish_stdout(r);
  int status = EXIT_OK;
  // The letters are modes, not options: 'r' is --repair, and -r arrives as 'a'.
  switch (options.mode) {
    case 'c':
      status = create_archive(options);
      break;
    case 'l':
      status = list_archive(options);
      break;
    case 't':
      status = read_archive(options, false);
      break;
    case 'r':
      status = repair_archive(options);
      break;
    case 'a':
      // The same function as for 'c'; it gets the mode and the update flag in the options.
      status = create_archive(options);
      break;
    case 'D':
      status = delete_entries(options);
      break;
    case 'R':
      status = add_recovery(options);
      break;
    default:
      // What remains is 'x'; the flag tells extracting from the test pass above.
      status = read_archive(options, true);
      break;
  }
  return finish_stdout(status);
}
