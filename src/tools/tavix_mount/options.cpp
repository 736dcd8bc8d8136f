// tavix_mount's command line: the options, the archive and the mount point.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/program.h"
#include "mount/mount_proc.h"

// Turns argv into the MountOptions that main reads to choose between showing help, unmounting and
// serving. parse_mount_options walks the arguments once; numeric settings given by name meet in
// set_named, whatever their spelling, and have their range checked through parse_number. An -o
// list first goes through take_option_list, which splits it and sets aside for FUSE what is not
// ours. Settings are written as they are met, so a later one replaces an earlier one, and a failed
// parse leaves the struct partly filled. A bad value is reported through usage_error and travels
// up as -1, which main turns into the usage exit status.
const char kMountUsage[] =
    "usage: tavix_mount [options] ARCHIVE MOUNTPOINT\n"
    "       tavix_mount -u MOUNTPOINT\n"
    "  Serves a .tavix archive as a file system. Changes made in the mount are held\n"
    "  until fsync or unmount and then committed as a new archive that replaces the\n"
    "  old one only after it has been checked.\n"
    "  Unmount with 'tavix_mount -u MOUNTPOINT': it waits until the commit is done and\n"
    "  exits 0 only when it succeeded (fusermount3 -u returns before that).\n"
    "  -o OPTS     mount options, comma-separated (may be repeated): FUSE's, and every\n"
    "              option below as NAME=VALUE (cache=MIB, jobs=N, poly=ID, ecc=LEVEL,\n"
    "              level=N); 'ro' mounts read-only; default_permissions is on unless\n"
    "              no_default_permissions is given\n"
    "  -e, --ecc LEVEL\n"
    "              error-correction level 0 to 7 of new files (default: the setting most\n"
    "              files of the archive have, 4 without files); edited files keep their own\n"
    "  -0 ... -9, --level N\n"
    "              compression level of new files (default as for -e)\n"
    "  --cache MIB bound of the cache of decoded contents in MiB (default 64)\n"
    "  -j, --jobs N\n"
    "              threads packing changed files at a commit (default: the processors\n"
    "              this process may use)\n"
    "  --poly ID   BCH code of new files (1 to 82, decimal or 0x hex)\n"
    "  --drop-damaged, -o drop_damaged\n"
    "              mount a damaged archive read-write: commits leave out what the damage\n"
    "              took (they say what); without it such an archive mounts only with -o ro\n"
    "  -f          stay in the foreground (messages on standard error)\n"
    "  -s          serve one request at a time (default: reads of different files run\n"
    "              in parallel on several threads)\n"
    "  -d          FUSE debug output (implies -f)\n"
    "  -u          unmount MOUNTPOINT, wait for the commit, report its outcome\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n"
    "  The older spellings -cache MIB, -jN and poly=ID are still taken.\n"
    "  A read-write mount holds a lock (.NAME.lock beside the archive): a second\n"
    "  read-write mount of the same archive is refused. In the background, messages go\n"
    "  to syslog and to $XDG_STATE_HOME/tavix_mount/tavix_mount.log (default\n"
    "  ~/.local/state/...). A commit that fails at unmount keeps the tree in\n"
    "  NAME.conflict-YYYYmmdd-HHMMSS.tavix beside the archive, or in that state\n"
    "  directory when it cannot be written there. Held files larger than 1 MiB are\n"
    "  spooled to unnamed files in $TMPDIR (default /tmp).\n"
    "  A damaged archive is served through the salvage reader: every entry it finds,\n"
    "  with what was lost named in the log and in the read-only file .tavix-damage at\n"
    "  the root; so are entries whose path fails its check (not shown) or is repaired\n"
    "  by it (shown repaired).\n"
    "  Exit status: 0 success, 1 usage, 2 a file cannot be read or written, 3 a damaged\n"
    "  archive.\n";

namespace {

// A whole unsigned number in `base`, at most `max`.
bool parse_number(const char *s, int base, uint64_t max, uint64_t *out) {
  // strtoull takes a minus sign and negates in unsigned arithmetic: "-18446744073709551615" would
  // come back as 1 and pass the range check.
  if (!*s || *s == '-' || *s == '+' || *s == ' ') return false;
  // strtoull sets errno on overflow but does not clear it on success, so a stale value would
  // reject a good number.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, base);
  // `*end` rejects trailing characters such as the "x" of "12x". On failure `*out` keeps its
  // value.
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

// Returns -1 so that callers can report and fail in one statement. `fmt` must hold exactly one %s,
// for `arg`.
int usage_error(const char *fmt, const char *arg) {
  diag(fmt, arg);
  return -1;
}

}  // namespace

namespace {

// One of our own options given by name: "cache", "jobs", "poly", "ecc" or "level", with its
// value. `shown` is the option as it was written, for the diagnostic. 0 when applied, 1 when
// `name` is none of ours, -1 after a diagnostic.
int set_named(const std::string &name, const char *value, const std::string &shown,
              MountOptions *o) {
  uint64_t v = 0;
  if (name == "cache") {
    // The upper bound is 1048576 MiB, which main shifts left by 20 to get bytes: 2^40 at most.
    if (!parse_number(value, 10, 1u << 20, &v))
      return usage_error("bad cache size '%s' (MiB, 0 to 1048576)\n", value);
    o->cache_mib = v;
  } else if (name == "jobs") {
    // Zero is refused because main takes a count that is not positive to mean "use the processors
    // available".
    if (!parse_number(value, 10, 1024, &v) || v == 0)
      return usage_error("bad thread count in '%s' (1 to 1024)\n", shown.c_str());
    o->jobs = int(v);
  } else if (name == "poly") {
    // The second character is read only after a '0' was seen, so an empty value is not read past
    // its terminator.
    bool hex = value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
    // The prefix is cut off before parsing: "0x1F" is read as "1F" in base 16, giving 31, and a
    // bare "0x" fails as empty. The number's own limit is loose; the lookup decides whether the id
    // exists.
    if (!parse_number(hex ? value + 2 : value, hex ? 16 : 10, 0xFFFF, &v) ||
        !(o->code = bch_code_by_id(uint32_t(v))))
      return usage_error("bad code id in '%s' (1 to 82, decimal or 0x hex)\n", shown.c_str());
  } else if (name == "ecc") {
    // Level 0 is a real choice, which is why main tests for >= 0 to see whether a level was given.
    if (!parse_number(value, 10, 7, &v))
      return usage_error("bad error-correction level '%s' (0 to 7)\n", value);
    o->ecc_level = int(v);
  } else if (name == "level") {
    if (!parse_number(value, 10, 9, &v))
      return usage_error("bad compression level '%s' (0 to 9)\n", value);
    o->level = int(v);
  } else {
    // Not an error in itself: take_option_list hands such an item to FUSE.
    return 1;
  }
  return 0;
}

// The options of one -o list: ours are applied and taken out, FUSE's are kept in order.
// FUSE's own "ro" decides the mount type; "no_default_permissions" is ours alone.
int take_option_list(const std::string &list, MountOptions *o) {
  std::string kept, item;
  // Runs one step past the end, where the missing character acts as a final comma and closes the
  // last item. "cache=8,ro,allow_other" sets the cache and leaves "ro,allow_other" for FUSE.
  for (size_t i = 0; i <= list.size(); ++i) {
    // An escaped character cannot end the item, so "fsname=a\,b" stays whole. The backslash is
    // kept because FUSE parses the list again and needs it.
    if (i < list.size() && list[i] == '\\' && i + 1 < list.size()) {
      item += list[i];
      item += list[++i];
      continue;
    }
    if (i < list.size() && list[i] != ',') {
      item += list[i];
      continue;
    }
    size_t eq = item.find('=');
    int r =
        eq == std::string::npos ? 1 : set_named(item.substr(0, eq), item.c_str() + eq + 1, item, o);
    if (r < 0) return -1;
    // "ro" and "rw" are noted here and still reach FUSE through the last branch below; the later
    // of the two wins.
    if (item == "ro") o->read_only = true;
    if (item == "rw") o->read_only = false;
    if (item == "default_permissions") o->default_permissions = true;
    if (item == "drop_damaged") {
      o->drop_damaged = true;
    } else if (item == "no_default_permissions") {
      o->default_permissions = false;
    } else if (r == 1 && !item.empty()) {
      kept += kept.empty() ? "" : ",";
      kept += item;
    }
    item.clear();
  }
  // Each list stays one element, which main passes on behind its own -o.
  if (!kept.empty()) o->fuse_options.push_back(kept);
  return 0;
}

}  // namespace

int parse_mount_options(int argc, char **argv, MountOptions *o) {
  int positional = 0;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    // Branches below read argv[i + 1] unchecked, so mount_option_takes_value must be true for each
    // option they handle that way.
    if (!options_end && mount_option_takes_value(a) && i + 1 >= argc)
      return usage_error("option %s needs a value (see tavix_mount --help)\n", a);
    const char *eq = std::strchr(a, '=');
    // After "--" everything is positional, even a name starting with '-' or "poly=".
    if (options_end || a[0] != '-') {
      // The old spelling of the code, kept beside -o poly=ID and --poly ID.
      if (!options_end && !std::strncmp(a, "poly=", 5)) {
        if (set_named("poly", a + 5, a, o) != 0) return -1;
      } else if (positional == 0) {
        o->archive = a;
        ++positional;
      } else if (positional == 1) {
        o->mount_point = a;
        ++positional;
      } else {
        return usage_error("unexpected argument '%s' (see tavix_mount --help)\n", a);
      }
    } else if (!std::strcmp(a, "--")) {
      options_end = true;
    } else if (!std::strcmp(a, "-o")) {
      if (take_option_list(argv[++i], o) != 0) return -1;
    } else if (!std::strcmp(a, "-e") || !std::strcmp(a, "-cache") || !std::strcmp(a, "-j")) {
      // The second character tells the three apart: 'e', 'c', otherwise -j.
      const char *name = a[1] == 'e' ? "ecc" : a[1] == 'c' ? "cache" : "jobs";
      if (set_named(name, argv[i + 1], std::string(a) + " " + argv[i + 1], o) != 0) return -1;
      ++i;
    } else if (!std::strncmp(a, "--", 2) && mount_option_takes_value(a)) {
      if (set_named(a + 2, argv[i + 1], std::string(a) + " " + argv[i + 1], o) != 0) return -1;
      ++i;
    } else if (!std::strncmp(a, "--", 2) && eq &&
               mount_option_takes_value(std::string(a, size_t(eq - a)).c_str())) {
      // For "--cache=64" `eq` is at offset 7, so the name is the 5 characters after the dashes and
      // the value starts behind the '='.
      if (set_named(std::string(a + 2, size_t(eq - a - 2)), eq + 1, a, o) != 0) return -1;
    } else if (!std::strcmp(a, "-f")) {
      o->foreground = true;
    } else if (!std::strcmp(a, "-s")) {
      o->single_thread = true;
    } else if (!std::strcmp(a, "-d")) {
      o->debug = o->foreground = true;
    } else if (!std::strcmp(a, "-h") || !std::strcmp(a, "--help")) {
      o->help = true;
    } else if (!std::strcmp(a, "--version")) {
      o->version = true;
    } else if (!std::strcmp(a, "--drop-damaged")) {
      o->drop_damaged = true;
    } else if (!std::strcmp(a, "-u")) {
      o->unmount = true;
    } else if (!std::strncmp(a, "-j", 2) && a[2]) {
      if (set_named("jobs", a + 2, a, o) != 0) return -1;
    } else if (a[1] >= '0' && a[1] <= '9' && !a[2]) {
      // Exactly one digit is taken: "-9" gives 9, while "-12" falls through to the unknown option
      // error.
      o->level = a[1] - '0';
    } else {
      return usage_error("unknown option %s (see tavix_mount --help)\n", a);
    }
  }
  // Checked before the positional arguments are counted, so help and version need neither archive
  // nor mount point. A bad argument beside them has already failed in the loop.
  if (o->help || o->version) return 0;
  if (o->unmount) {
    if (positional != 1)
      return usage_error("%s (see tavix_mount --help)\n",
                         positional ? "-u takes one mount point" : "missing mount point");
    // The loop stores the first positional argument as the archive; with -u it is the mount point,
    // so it moves over.
    o->mount_point = o->archive;
    o->archive.clear();
    return 0;
  }
  if (positional < 2)
    return usage_error("%s (see tavix_mount --help)\n",
                       positional ? "missing mount point" : "missing archive and mount point");
  return 0;
}
