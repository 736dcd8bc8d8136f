// tavix_mount's command line: the options, the archive and the mount point.
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/program.h"

const char kMountUsage[] =
    "usage: tavix_mount [options] ARCHIVE MOUNTPOINT\n"
    "       tavix_mount -u MOUNTPOINT\n"
    "  Serves a .tavix archive as a file system. Changes made in the mount are held\n"
    "  until fsync or unmount and then committed as a new archive that replaces the\n"
    "  old one only after it has been checked.\n"
    "  Unmount with 'tavix_mount -u MOUNTPOINT': it waits until the commit is done and\n"
    "  exits 0 only when it succeeded (fusermount3 -u returns before that).\n"
    "  -o OPTS     FUSE mount options, comma-separated (may be repeated); 'ro' mounts\n"
    "              read-only; default_permissions is on unless no_default_permissions\n"
    "              is given\n"
    "  -e LEVEL    error-correction level 0 to 7 of new files (default: the setting most\n"
    "              files of the archive have, 4 without files); edited files keep their own\n"
    "  -0 ... -9   compression level of new files (default as for -e)\n"
    "  -cache MIB  bound of the cache of decoded contents in MiB (default 64)\n"
    "  -jN         threads packing changed files at a commit (joined value; default: the\n"
    "              processors this process may use)\n"
    "  -memory MIB memory packing at a commit may take in MiB (default 512): fewer\n"
    "              threads than -j when theirs would not fit, never fewer than one\n"
    "  poly=ID     BCH code of new files (1 to 82, decimal or 0x hex)\n"
    "  -f          stay in the foreground (messages on standard error)\n"
    "  -s          serve one request at a time (default: reads of different files run\n"
    "              in parallel on several threads)\n"
    "  -d          FUSE debug output (implies -f)\n"
    "  -u          unmount MOUNTPOINT, wait for the commit, report its outcome\n"
    "  -h, --help  show this text\n"
    "  --version   show the version\n"
    "  A read-write mount holds a lock (.NAME.lock beside the archive): a second\n"
    "  read-write mount of the same archive is refused. In the background, messages go\n"
    "  to syslog and to $XDG_STATE_HOME/tavix_mount/tavix_mount.log (default\n"
    "  ~/.local/state/...). A commit that fails at unmount keeps the tree in\n"
    "  NAME.conflict-YYYYmmdd-HHMMSS.tavix beside the archive, or in that state\n"
    "  directory when it cannot be written there. Held files larger than 1 MiB are\n"
    "  spooled to unnamed files in $TMPDIR (default /tmp).\n"
    "  Exit status: 0 success, 1 usage, 2 a file cannot be read or written, 3 a damaged\n"
    "  archive.\n";

namespace {

// A whole unsigned number in `base`, at most `max`.
bool parse_number(const char *s, int base, uint64_t max, uint64_t *out) {
  if (!*s || *s == '-' || *s == '+' || *s == ' ') return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = std::strtoull(s, &end, base);
  if (errno || *end || v > max) return false;
  *out = v;
  return true;
}

int usage_error(const char *fmt, const char *arg) {
  diag(fmt, arg);
  return -1;
}

}  // namespace

int parse_mount_options(int argc, char **argv, MountOptions *o) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    bool with_value = !std::strcmp(a, "-o") || !std::strcmp(a, "-e") || !std::strcmp(a, "-cache") ||
                      !std::strcmp(a, "-memory");
    if (with_value && i + 1 >= argc)
      return usage_error("option %s needs a value (see tavix_mount --help)\n", a);
    uint64_t v = 0;
    if (!std::strcmp(a, "-o")) {
      o->fuse_options.push_back(argv[++i]);
    } else if (!std::strcmp(a, "-e")) {
      if (!parse_number(argv[++i], 10, 7, &v))
        return usage_error("bad error-correction level '%s' (0 to 7)\n", argv[i]);
      o->ecc_level = int(v);
    } else if (!std::strcmp(a, "-cache")) {
      if (!parse_number(argv[++i], 10, 1u << 20, &v))
        return usage_error("bad cache size '%s' (MiB, 0 to 1048576)\n", argv[i]);
      o->cache_mib = v;
    } else if (!std::strcmp(a, "-memory")) {
      if (!parse_number(argv[++i], 10, 1u << 20, &v) || v == 0)
        return usage_error("bad memory size '%s' (MiB, 1 to 1048576)\n", argv[i]);
      o->memory_mib = v;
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
    } else if (!std::strcmp(a, "-u")) {
      o->unmount = true;
    } else if (!std::strncmp(a, "-j", 2) && a[2]) {
      // Joined only: a separate value would read as the archive to tavix_stat.
      if (!parse_number(a + 2, 10, 1024, &v) || v == 0)
        return usage_error("bad thread count in '%s' (-jN, 1 to 1024)\n", a);
      o->jobs = int(v);
    } else if (a[0] == '-' && a[1] >= '0' && a[1] <= '9' && !a[2]) {
      o->level = a[1] - '0';
    } else if (a[0] == '-') {
      return usage_error("unknown option %s (see tavix_mount --help)\n", a);
    } else if (!std::strncmp(a, "poly=", 5)) {
      const char *id = a + 5;
      bool hex = id[0] == '0' && (id[1] == 'x' || id[1] == 'X');
      if (!parse_number(hex ? id + 2 : id, hex ? 16 : 10, 0xFFFF, &v) ||
          !(o->code = bch_code_by_id(uint32_t(v))))
        return usage_error("bad code id in '%s' (1 to 82, decimal or 0x hex)\n", a);
    } else if (positional == 0) {
      o->archive = a;
      ++positional;
    } else if (positional == 1) {
      o->mount_point = a;
      ++positional;
    } else {
      return usage_error("unexpected argument '%s' (see tavix_mount --help)\n", a);
    }
  }
  if (o->help || o->version) return 0;
  // FUSE's own "ro" decides the mount type; "no_default_permissions" is ours alone.
  for (std::string &opts : o->fuse_options) {
    std::string kept, item;
    for (size_t i = 0; i <= opts.size(); ++i) {
      if (i < opts.size() && opts[i] == '\\' && i + 1 < opts.size()) {
        item += opts[i];
        item += opts[++i];
        continue;
      }
      if (i < opts.size() && opts[i] != ',') {
        item += opts[i];
        continue;
      }
      if (item == "ro") o->read_only = true;
      if (item == "rw") o->read_only = false;
      if (item == "default_permissions") o->default_permissions = true;
      if (item == "no_default_permissions") {
        o->default_permissions = false;
      } else if (!item.empty()) {
        kept += kept.empty() ? "" : ",";
        kept += item;
      }
      item.clear();
    }
    opts = kept;
  }
  if (o->unmount) {
    if (positional != 1)
      return usage_error("%s (see tavix_mount --help)\n",
                         positional ? "-u takes one mount point" : "missing mount point");
    o->mount_point = o->archive;
    o->archive.clear();
    return 0;
  }
  if (positional < 2)
    return usage_error("%s (see tavix_mount --help)\n",
                       positional ? "missing mount point" : "missing archive and mount point");
  return 0;
}
