// tavix: creates, lists, tests and extracts TAVX archives.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/header.h"
#include "common/processors.h"
#include "common/program.h"
#include "tools/tavix/cleanup.h"
#include "tools/tavix/recovery.h"
#include "tools/tavix/tavix.h"

namespace {

const char kUsage[] =
    "usage: tavix -c [-0 ... -9] [-e LEVEL] [--poly ID] [-j N] [--recovery P] ARCHIVE PATH...\n"
    "       tavix -l [--after DATE] [--before DATE] [--year YYYY] ARCHIVE [SELECTOR...]\n"
    "       tavix -t [-j N] [--deep-repair SECONDS] ARCHIVE [SELECTOR...]\n"
    "       tavix -x [-j N] [-C DIR] [--deep-repair SECONDS] ARCHIVE [SELECTOR...]\n"
    "       tavix --repair [--deep-repair SECONDS] [--drop-damaged] ARCHIVE\n"
    "       tavix --add-recovery PERCENT ARCHIVE\n"
    "\n"
    "  -c          create ARCHIVE from files and directories (recursively)\n"
    "  -l          list entries: permissions, size, modification time (UTC), path\n"
    "  -t          test: decode and verify every selected entry\n"
    "  -x          extract selected entries into the current directory or DIR\n"
    "  --repair    rewrite ARCHIVE (a new file renamed over it once it checks) with every entry\n"
    "              the decoders recover restored to its stored form; intact entries are\n"
    "              copied as they are, entries that cannot be recovered are kept as stored\n"
    "              and reported, and regions the salvage reader skipped are left out\n"
    "  --recovery PERCENT\n"
    "              with -c: add recovery data, parity of at least PERCENT (above 0, at\n"
    "              most 100) of the archive's 4 KiB blocks, which -t, -x and --repair use\n"
    "              to rebuild damaged or lost blocks\n"
    "  --add-recovery PERCENT\n"
    "              rewrite ARCHIVE with fresh recovery data (replacing any it had)\n"
    "  --drop-damaged\n"
    "              with --repair: leave out the entries that cannot be recovered\n"
    "  -0 ... -9   compression level (default 6; 0 stores uncompressed)\n"
    "  -e LEVEL    error-correction level 0 to 7 (t = 0, 1, 2, 4, 8, 16, 32, 32; default 0)\n"
    "  --poly ID   use the BCH code with this id (1 to 82, decimal or 0x hex)\n"
    "  -j N        pack (-c) or decode (-t, -x) N entries at once\n"
    "              (default: number of processors)\n"
    "  -C DIR      extract into DIR\n"
    "  --deep-repair SECONDS\n"
    "              try list decoding on entries the normal decoders cannot recover,\n"
    "              for at most SECONDS per entry\n"
    "  --after DATE, --before DATE\n"
    "              list entries modified at or after / at or before DATE\n"
    "              (YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS, UTC)\n"
    "  --year YYYY list entries modified in that UTC year\n"
    "  --help, --version\n"
    "\n"
    "Selectors name an entry or a directory and everything below it; a selector that\n"
    "matches no entry is reported as 'NAME: not found in archive' once the rest is done.\n"
    "Exit status: 0 success; 1 usage (nothing was done); 2 a file cannot be read or\n"
    "written, a selector matched no entry, or out of memory; 3 a damaged archive, or an\n"
    "entry that error correction and deep repair did not recover. When several happen,\n"
    "the highest wins.\n"
    "Symbolic links and special files are skipped with a warning when creating.\n";

int usage_error(const char *fmt, const char *arg) {
  std::fprintf(stderr, "%s: ", program_name());
  std::fprintf(stderr, fmt, arg);
  std::fprintf(stderr, " (try 'tavix --help')\n");
  return EXIT_USAGE;
}

bool parse_uint(const char *text, int base, unsigned long *value) {
  if (!*text || *text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text)))
    return false;
  errno = 0;
  char *end = nullptr;
  unsigned long v = std::strtoul(text, &end, base);
  if (errno || *end) return false;
  *value = v;
  return true;
}

// The processors the process may run on (taskset, cgroups' cpusets), not all online ones.
int default_jobs() {
  int n = usable_processors();
  return n > 64 ? 64 : n;
}

// Options taking a value: "-e 4", "-e4", "--poly 12", "--poly=12".
bool takes_value(const std::string &name) {
  return name == "-e" || name == "-j" || name == "-C" || name == "--poly" ||
         name == "--deep-repair" || name == "--after" || name == "--before" || name == "--year" ||
         name == "--recovery" || name == "--add-recovery";
}

struct Seen {
  bool level = false, ecc = false, poly = false, jobs = false, dir = false, deep = false,
       time = false, recovery = false;
};

int apply_option(const std::string &name, const char *value, TavixOptions *o, Seen *seen) {
  unsigned long v = 0;
  if (name == "-e") {
    if (!parse_uint(value, 10, &v) || v > 7)
      return usage_error("bad error-correction level '%s' (0 to 7)", value);
    o->ecc_level = int(v);
    seen->ecc = true;
  } else if (name == "-j") {
    if (!parse_uint(value, 10, &v) || v < 1 || v > 1024)
      return usage_error("bad job count '%s'", value);
    o->jobs = int(v);
    seen->jobs = true;
  } else if (name == "-C") {
    if (!*value) return usage_error("empty directory name%s", "");
    o->directory = value;
    seen->dir = true;
  } else if (name == "--poly") {
    bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    if (!parse_uint(hex ? value + 2 : value, hex ? 16 : 10, &v) || v < 1 || v > 82)
      return usage_error("bad code id '%s' (1 to 82)", value);
    o->code = bch_code_by_id(uint32_t(v));
    seen->poly = true;
  } else if (name == "--deep-repair") {
    errno = 0;
    char *end = nullptr;
    double s = std::strtod(value, &end);
    if (!*value || *end || errno || !std::isfinite(s) || s < 0)
      return usage_error("bad time budget '%s' (seconds)", value);
    o->deep_repair = s;
    seen->deep = true;
  } else if (name == "--after" || name == "--before") {
    int64_t t = 0;
    if (parse_date(value, name == "--before", &t) != 0) return usage_error("bad date '%s'", value);
    (name == "--after" ? o->filter.after : o->filter.before) = t;
    seen->time = true;
  } else if (name == "--recovery" || name == "--add-recovery") {
    errno = 0;
    char *end = nullptr;
    double p = std::strtod(value, &end);
    if (!*value || *end || errno || !(p > 0 && p <= 100))
      return usage_error("bad recovery share '%s' (percent, above 0 and at most 100)", value);
    o->recovery = p;
    if (name == "--add-recovery") {
      if (o->mode && o->mode != 'a') return usage_error("only one of -c, -l, -t, -x%s", "");
      o->mode = 'a';
    } else {
      seen->recovery = true;
    }
  } else if (name == "--year") {
    if (std::strlen(value) != 4 || !parse_uint(value, 10, &v) || v < 1970)
      return usage_error("bad year '%s'", value);
    o->filter.year = int(v);
    seen->time = true;
  }
  return 0;
}

int parse_args(int argc, char **argv, TavixOptions *o) {
  Seen seen;
  std::vector<std::string> operands;
  bool only_operands = false;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (only_operands || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    if (arg == "-c" || arg == "-l" || arg == "-t" || arg == "-x" || arg == "--repair") {
      char mode = arg == "--repair" ? 'r' : arg[1];
      if (o->mode && o->mode != mode) return usage_error("only one of -c, -l, -t, -x%s", "");
      o->mode = mode;
      continue;
    }
    if (arg == "--drop-damaged") {
      o->drop_damaged = true;
      continue;
    }
    if (arg.size() == 2 && arg[1] >= '0' && arg[1] <= '9') {
      o->level = arg[1] - '0';
      seen.level = true;
      continue;
    }
    std::string name = arg, value;
    bool have_value = false;
    if (arg.rfind("--", 0) == 0) {
      size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        have_value = true;
      }
    } else if (arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      have_value = true;
    }
    if (!takes_value(name)) return usage_error("unknown option '%s'", arg.c_str());
    if (!have_value) {
      if (i + 1 >= argc) return usage_error("option '%s' needs a value", name.c_str());
      value = argv[++i];
    }
    if (int r = apply_option(name, value.c_str(), o, &seen)) return r;
  }

  if (!o->mode) return usage_error("one of -c, -l, -t, -x is required%s", "");
  bool create = o->mode == 'c';
  if (!create && seen.recovery) return usage_error("--recovery applies to -c only%s", "");
  if (!create && (seen.level || seen.ecc || seen.poly))
    return usage_error("-0 ... -9, -e and --poly apply to -c only%s", "");
  if (o->mode == 'l' && seen.jobs) return usage_error("-j does not apply to -l%s", "");
  if (o->mode != 'x' && seen.dir) return usage_error("-C applies to -x only%s", "");
  if (o->mode != 't' && o->mode != 'x' && o->mode != 'r' && seen.deep)
    return usage_error("--deep-repair applies to -t and -x only%s", "");
  if (o->mode != 'r' && o->drop_damaged)
    return usage_error("--drop-damaged applies to --repair only%s", "");
  if (o->mode != 'l' && seen.time)
    return usage_error("--after, --before and --year apply to -l only%s", "");
  if (operands.empty()) return usage_error("no archive given%s", "");
  o->archive = operands[0];
  operands.erase(operands.begin());
  if (create && operands.empty()) return usage_error("nothing to archive%s", "");
  if (o->mode == 'r' && !operands.empty())
    return usage_error("--repair takes the archive only, no selectors%s", "");
  if (o->mode == 'a' && !operands.empty())
    return usage_error("--add-recovery takes the archive only%s", "");
  if (!seen.jobs) o->jobs = default_jobs();
  // Undocumented: shows the worker count chosen, for tests of the default.
  if (std::getenv("TAVIX_SHOW_JOBS"))
    std::fprintf(stderr, "%s: jobs: %d\n", program_name(), o->jobs);
  o->operands = std::move(operands);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  set_program_name("tavix");
  install_oom_handler();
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
  install_cleanup_handlers();
  // Every entry opens an lzlib coder whose dictionary and match-finder tables take tens of MiB;
  // keeping such blocks in the heap for the next entry spares mapping and faulting in fresh
  // zeroed pages each time, which otherwise costs as much system time as the compression of
  // small files and makes worker threads contend for the address space.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  int status = EXIT_OK;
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
      status = add_recovery(options);
      break;
    default:
      status = read_archive(options, true);
      break;
  }
  return finish_stdout(status);
}
