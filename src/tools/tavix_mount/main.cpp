// tavix_mount: serves a TAVX archive as a FUSE file system and commits the changes made in
// it as a new archive on fsync and on unmount.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "archive/crc32.h"
#include "common/exit_status.h"
#include "common/processors.h"
#include "common/program.h"
#include "mount/path.h"
#include "mount_tree/archive_fs.h"
#include "options.h"
#include "session.h"

namespace {

// What the operations serve: the tree, and how the kernel may cache it.
struct Served {
  ArchiveFs *tree = nullptr;
  bool read_only = false;
  bool acls = false;  // the kernel checks permissions: it may take POSIX ACLs too
  // Set by op_init before any other request: opens then cost the kernel no request. (Atomic:
  // the threads that read it learn of it through the kernel, which no checker sees.)
  std::atomic<bool> zero_message_open{false};
  // Set by op_init: the kernel leaves the umask to the mount (for inherited default ACLs).
  std::atomic<bool> dont_mask{false};
  // A read-only mount of an archive that records no extended attributes (none can be set)
  // has none to show: getxattr and listxattr answer
  // ENOSYS, after which the kernel answers them itself (EOPNOTSUPP) instead of sending each
  // `ls -l` two requests per name.
  bool no_xattrs = false;
};

Served *served(fuse_req_t req) { return static_cast<Served *>(fuse_req_userdata(req)); }
ArchiveFs *fs(fuse_req_t req) { return served(req)->tree; }
uint64_t handle(const struct fuse_file_info *fi) { return fi ? fi->fh : 0; }

// Runs one operation; memory or a thread that cannot be had fails that call alone (ENOMEM,
// EAGAIN), and the server (with every held change) goes on.
template <class F>
long guarded(F &&op) {
  try {
    return long(op());
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  } catch (const std::length_error &) {
    return -ENOMEM;
  } catch (const std::system_error &) {
    return -EAGAIN;
  }
}

// Nothing but the mount changes the tree, so the kernel may keep names (found and not
// found) and attributes.
constexpr double kCacheSeconds = 86400;

void op_init(void *userdata, struct fuse_conn_info *conn) {
  auto *s = static_cast<Served *>(userdata);
  // Attributes come with every listing, not only when the kernel guesses they will be used.
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
  // Contents change only through the mount: no need to check modification times to drop
  // cached pages.
  conn->want &= ~unsigned(FUSE_CAP_AUTO_INVAL_DATA);
  // A link's target never changes (a new link is a new node): the kernel keeps it in its page
  // cache instead of asking again on every walk.
  if (conn->capable & FUSE_CAP_CACHE_SYMLINKS) conn->want |= FUSE_CAP_CACHE_SYMLINKS;
  // ACLs are extended attributes held like any other; the kernel refuses them unless asked to
  // check permissions by them.
  if (s->acls && (conn->capable & FUSE_CAP_POSIX_ACL)) {
    conn->want |= FUSE_CAP_POSIX_ACL;
    // A directory's default ACL takes the umask's place: the mount applies one or the other.
    if (conn->capable & FUSE_CAP_DONT_MASK) {
      conn->want |= FUSE_CAP_DONT_MASK;
      s->dont_mask.store(true, std::memory_order_relaxed);
    }
  }
  // A read-only view has nothing to track per open: the kernel opens files itself and keeps
  // their pages (it does so for directories already, see op_opendir).
  s->zero_message_open.store(s->read_only && (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT),
                             std::memory_order_relaxed);
}

void reply_error(fuse_req_t req, long r) { fuse_reply_err(req, int(-r)); }

void reply_entry(fuse_req_t req, long r, const struct stat &st) {
  if (r != 0) return reply_error(req, r);
  struct fuse_entry_param e = {};
  e.ino = st.st_ino;
  e.attr = st;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  fuse_reply_entry(req, &e);
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
  struct stat st = {};
  long r = guarded([&] { return fs(req)->lookup(parent, name, &st); });
  if (r == -ENOENT) {
    // A name that is not there stays so until the mount makes it (the kernel then drops
    // the negative entry itself).
    struct fuse_entry_param e = {};
    e.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &e);
    return;
  }
  reply_entry(req, r, st);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  fs(req)->forget(ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data *forgets) {
  for (size_t i = 0; i < count; ++i) fs(req)->forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void reply_attr(fuse_req_t req, long r, const struct stat &st) {
  if (r != 0) return reply_error(req, r);
  fuse_reply_attr(req, &st, kCacheSeconds);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  struct stat st = {};
  reply_attr(req, guarded([&] { return fs(req)->getattr(ino, handle(fi), &st); }), st);
}

// The caller of a request that makes a node: its owner.
ArchiveFs::Caller caller(fuse_req_t req) {
  const struct fuse_ctx *ctx = fuse_req_ctx(req);
  ArchiveFs::Caller c;
  c.uid = uint32_t(ctx->uid);
  c.gid = uint32_t(ctx->gid);
  c.mask = served(req)->dont_mask.load(std::memory_order_relaxed);
  c.umask = uint32_t(ctx->umask);
  return c;
}

// chmod, chown, truncate and utimens in one (to the nanosecond); ctime is not the mount's to
// change.
void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int to_set,
                struct fuse_file_info *fi) {
  ArchiveFs::AttrChange change;
  change.uid_given = (to_set & FUSE_SET_ATTR_UID) != 0;
  change.uid = uint32_t(attr->st_uid);
  change.gid_given = (to_set & FUSE_SET_ATTR_GID) != 0;
  change.gid = uint32_t(attr->st_gid);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  change.mode_given = (to_set & FUSE_SET_ATTR_MODE) != 0;
  change.mode = attr->st_mode;
  change.size_given = (to_set & FUSE_SET_ATTR_SIZE) != 0;
  change.size = attr->st_size;
  if (to_set & (FUSE_SET_ATTR_MTIME_NOW | FUSE_SET_ATTR_MTIME)) {
    const struct timespec &t = (to_set & FUSE_SET_ATTR_MTIME_NOW) ? now : attr->st_mtim;
    change.mtime_given = true;
    change.mtime = int64_t(t.tv_sec);
    change.mtime_ns = uint32_t(t.tv_nsec);
  }
  if (to_set & (FUSE_SET_ATTR_ATIME_NOW | FUSE_SET_ATTR_ATIME)) {
    const struct timespec &t = (to_set & FUSE_SET_ATTR_ATIME_NOW) ? now : attr->st_atim;
    change.atime_given = true;
    change.atime = int64_t(t.tv_sec);
    change.atime_ns = uint32_t(t.tv_nsec);
  }
  struct stat st = {};
  reply_attr(req, guarded([&] { return fs(req)->setattr(ino, handle(fi), change, &st); }), st);
}

// No directory handles: the kernel then opens directories itself, keeps their listings
// (FOPEN_KEEP_CACHE | FOPEN_CACHE_DIR) and drops them when it changes one through the mount;
// no OPENDIR or RELEASEDIR per traversed directory. Listings need no handle (archive_fs.h).
void op_opendir(fuse_req_t req, fuse_ino_t, struct fuse_file_info *) {
  fuse_reply_err(req, ENOSYS);
}

// A reply buffer of each serving thread, kept from one request to the next: a fresh one
// would be faulted in (and zeroed) for every listing and read.
char *reply_buffer(size_t size) {
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t capacity = 0;
  if (size > capacity) {
    buf.reset();
    capacity = 0;
    buf.reset(new char[size]);
    capacity = size;
  }
  return buf.get();
}

// Each batch goes to the kernel with the attributes the tree chooses to hand (readdirplus:
// no LOOKUP for those), the other names with their numbers and types alone.
void list(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info *fi,
          bool plus) {
  char *buf = nullptr;
  if (long r = guarded([&] { return (buf = reply_buffer(size)), 0; })) return reply_error(req, r);
  size_t used = 0;
  auto add = [&](const char *name, const struct stat &st, off_t next, bool known) {
    size_t room = size - used, need;
    if (plus) {
      struct fuse_entry_param e = {};
      e.ino = known ? st.st_ino : 0;
      e.attr = st;
      e.attr_timeout = kCacheSeconds;
      e.entry_timeout = kCacheSeconds;
      need = fuse_add_direntry_plus(req, buf + used, room, name, &e, next);
    } else {
      need = fuse_add_direntry(req, buf + used, room, name, &st, next);
    }
    if (need > room) return false;
    used += need;
    return true;
  };
  if (long r = guarded([&] { return fs(req)->readdir(ino, handle(fi), offset, plus, add); }))
    return reply_error(req, r);
  fuse_reply_buf(req, buf, used);
}

void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                struct fuse_file_info *fi) {
  list(req, ino, size, offset, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                    struct fuse_file_info *fi) {
  list(req, ino, size, offset, fi, true);
}

void op_release(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
  fs(req)->release(fi->fh);
  fuse_reply_err(req, 0);
}

void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  if (served(req)->zero_message_open.load(std::memory_order_relaxed)) {
    fuse_reply_err(req, ENOSYS);
    return;
  }
  bool keep = false;
  if (long r = guarded([&] { return fs(req)->open_file(ino, fi->flags, &fi->fh, &keep); }))
    return reply_error(req, r);
  fi->keep_cache = keep;
  // Only a close after writing has something to journal: the others send no FLUSH.
  fi->noflush = (fi->flags & O_ACCMODE) == O_RDONLY;
  fuse_reply_open(req, fi);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode,
               struct fuse_file_info *fi) {
  struct stat st = {};
  if (long r = guarded([&] {
        return fs(req)->create(parent, name, mode, fi->flags, &st, &fi->fh, caller(req));
      }))
    return reply_error(req, r);
  struct fuse_entry_param e = {};
  e.ino = st.st_ino;
  e.attr = st;
  e.attr_timeout = kCacheSeconds;
  e.entry_timeout = kCacheSeconds;
  fuse_reply_create(req, &e, fi);
}

void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, struct fuse_file_info *fi) {
  char *buf = nullptr;
  long r = guarded([&] {
    buf = reply_buffer(size ? size : 1);
    return fs(req)->read(ino, handle(fi), buf, size, offset);
  });
  if (r < 0) return reply_error(req, r);
  fuse_reply_buf(req, buf, size_t(r));
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t offset,
              struct fuse_file_info *fi) {
  long r = guarded([&] { return fs(req)->write(ino, handle(fi), buf, size, offset); });
  if (r < 0) return reply_error(req, r);
  fuse_reply_write(req, size_t(r));
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode) {
  struct stat st = {};
  reply_entry(req, guarded([&] { return fs(req)->mkdir(parent, name, mode, &st, caller(req)); }),
              st);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  char buf[PATH_MAX + 1];
  if (long r = guarded([&] { return fs(req)->readlink(ino, buf, sizeof buf); }))
    return reply_error(req, r);
  fuse_reply_readlink(req, buf);
}

void op_symlink(fuse_req_t req, const char *target, fuse_ino_t parent, const char *name) {
  struct stat st = {};
  reply_entry(
      req, guarded([&] { return fs(req)->symlink(target, parent, name, &st, caller(req)); }), st);
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev) {
  struct stat st = {};
  reply_entry(
      req, guarded([&] { return fs(req)->mknod(parent, name, mode, rdev, &st, caller(req)); }), st);
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent, const char *new_name) {
  struct stat st = {};
  reply_entry(req, guarded([&] { return fs(req)->link(ino, new_parent, new_name, &st); }), st);
}

void op_lseek(fuse_req_t req, fuse_ino_t ino, off_t off, int whence, struct fuse_file_info *fi) {
  long r = guarded([&] { return fs(req)->lseek(ino, handle(fi), off, whence); });
  if (r < 0) return reply_error(req, r);
  fuse_reply_lseek(req, off_t(r));
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char *name) {
  reply_error(req, guarded([&] { return fs(req)->unlink(parent, name); }));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char *name) {
  reply_error(req, guarded([&] { return fs(req)->rmdir(parent, name); }));
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t new_parent,
               const char *new_name, unsigned int flags) {
  reply_error(req,
              guarded([&] { return fs(req)->rename(parent, name, new_parent, new_name, flags); }));
}

// An extended attribute's value or the list of names: its size when asked with none, ERANGE
// when it does not fit.
void reply_xattr(fuse_req_t req, long r, const std::string &bytes, size_t size) {
  if (r < 0) return reply_error(req, r);
  if (size == 0) return void(fuse_reply_xattr(req, bytes.size()));
  if (bytes.size() > size) return void(fuse_reply_err(req, ERANGE));
  fuse_reply_buf(req, bytes.data(), bytes.size());
}

void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size) {
  if (served(req)->no_xattrs) return void(fuse_reply_err(req, ENOSYS));
  std::string value;
  long r = guarded([&] { return fs(req)->getxattr(ino, name, &value); });
  reply_xattr(req, r, value, size);
}

void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  if (served(req)->no_xattrs) return void(fuse_reply_err(req, ENOSYS));
  std::string names;
  long r = guarded([&] { return fs(req)->listxattr(ino, &names); });
  reply_xattr(req, r, names, size);
}

void op_setxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size,
                 int flags) {
  reply_error(
      req, guarded([&] { return fs(req)->setxattr(ino, name, std::string(value, size), flags); }));
}

void op_removexattr(fuse_req_t req, fuse_ino_t ino, const char *name) {
  reply_error(req, guarded([&] { return fs(req)->removexattr(ino, name); }));
}

void op_statfs(fuse_req_t req, fuse_ino_t) {
  struct statvfs st;
  fs(req)->statfs(&st);
  fuse_reply_statfs(req, &st);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, struct fuse_file_info *) {
  reply_error(req, guarded([&] { return fs(req)->commit(); }));
}

// A file written is journaled when it is closed: close() waits for this (RELEASE comes later,
// unwaited). Without a journal nothing is done: ENOSYS tells the kernel so, and it sends no
// more FLUSH requests.
void op_flush(fuse_req_t req, fuse_ino_t, struct fuse_file_info *fi) {
  reply_error(req, guarded([&] { return fs(req)->flush(handle(fi)); }));
}

struct fuse_lowlevel_ops make_operations() {
  struct fuse_lowlevel_ops ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = op_init;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.mkdir = op_mkdir;
  ops.readlink = op_readlink;
  ops.symlink = op_symlink;
  ops.mknod = op_mknod;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.statfs = op_statfs;
  ops.getxattr = op_getxattr;
  ops.listxattr = op_listxattr;
  ops.setxattr = op_setxattr;
  ops.removexattr = op_removexattr;
  ops.link = op_link;
  ops.lseek = op_lseek;
  ops.fsync = op_fsync;
  ops.fsyncdir = op_fsync;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.opendir = op_opendir;
  return ops;
}

// A value inside a FUSE -o list: commas and backslashes are escaped with a backslash.
std::string escape_option_value(const std::string &value) {
  std::string out;
  for (char c : value) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Goes to the background keeping the working directory, so that a relative archive
// argument on the command line still names the archive through /proc/PID/cwd.
int daemonize() {
  pid_t pid = fork();
  if (pid < 0) {
    diag("cannot fork: %s\n", std::strerror(errno));
    return -1;
  }
  if (pid > 0) _exit(0);
  setsid();
  int fd = open("/dev/null", O_RDWR);
  if (fd >= 0) {
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
  }
  return 0;
}

// Commits what the journal `dir` of a mount of `archive` that ended without unmounting
// holds (a conflict archive when the archive changed since), saying so in one line, and
// removes it. 0 also when there is none; else the exit status after a diagnostic (the
// journal stays).
int recover_journal(const char *archive, const MountSettings &settings, bool drop_damaged,
                    const std::string &state, const std::string &dir, bool *found) {
  *found = false;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return exit_code(ExitStatus::kOk);
  ArchiveFs tree(settings);
  if (tree.open(archive, drop_damaged) != 0) return int(tree.failure());
  ArchiveFs::Recovered rec;
  if (tree.replay_journal(dir, &rec) != 0) return exit_code(ExitStatus::kTrouble);
  *found = rec.found;
  if (!rec.found) {
    Journal::remove_dir(dir);  // not even the archive's identity came to be written
    return exit_code(ExitStatus::kOk);
  }
  const char *torn = rec.torn ? " (its last record, cut short, ignored)" : "";
  if (rec.installed && rec.changes == 0) {
    diag(
        "%s: the journal %s of a mount that ended without unmounting holds nothing the archive "
        "does not (its commit was in place)%s\n",
        archive, dir.c_str(), torn);
  } else if (rec.same && guarded([&] { return tree.commit(); }) == 0) {
    diag(
        "%s: committed %zu %s recovered from the journal %s of a mount that ended without "
        "unmounting%s\n",
        archive, rec.changes, rec.changes == 1 ? "change" : "changes", dir.c_str(), torn);
  } else {
    std::string kept = tree.save_conflict(state);
    if (kept.empty()) {
      diag("cannot save the changes recovered from the journal %s: it is left as it is\n",
           dir.c_str());
      return exit_code(ExitStatus::kTrouble);
    }
    diag(
        "%s: the %zu %s recovered from the journal %s of a mount that ended without "
        "unmounting%s are kept in %s%s\n",
        archive, rec.changes, rec.changes == 1 ? "change" : "changes", dir.c_str(), torn,
        kept.c_str(), rec.same ? "" : " (the archive was changed meanwhile)");
  }
  Journal::remove_dir(dir);
  return exit_code(ExitStatus::kOk);
}

}  // namespace

int main(int argc, char **argv) {
  set_program_name("tavix_mount");
  // No out-of-memory exit: a failed allocation fails one call (see guarded), never the
  // server with its held changes.
  crc32_init();

  MountOptions o;
  if (parse_mount_options(argc, argv, &o) != 0) return exit_code(ExitStatus::kUsage);
  if (o.help) {
    std::fputs(kMountUsage, stdout);
    return finish_stdout(exit_code(ExitStatus::kOk));
  }
  if (o.version) {
    std::printf("tavix_mount %s\n", TAVIX_VERSION);
    return finish_stdout(exit_code(ExitStatus::kOk));
  }
  if (o.unmount) return unmount_and_wait(o.mount_point);

  char archive[PATH_MAX];
  if (!realpath(o.archive.c_str(), archive)) {
    diag("cannot open %s: %s\n", o.archive.c_str(), std::strerror(errno));
    return exit_code(ExitStatus::kTrouble);
  }
  // --recover mounts nothing.
  if (!o.recover) {
    struct stat mp_st;
    if (stat(o.mount_point.c_str(), &mp_st) != 0) {
      diag("cannot mount on %s: %s\n", o.mount_point.c_str(), std::strerror(errno));
      return exit_code(ExitStatus::kTrouble);
    }
    if (!S_ISDIR(mp_st.st_mode)) {
      diag("cannot mount on %s: %s\n", o.mount_point.c_str(), std::strerror(ENOTDIR));
      return exit_code(ExitStatus::kTrouble);
    }
    // Serving would deadlock as soon as a commit looked for its temporary file in the mount.
    std::string mount_point = canonical_path(o.mount_point.c_str());
    if (mount_point == "/" ||
        std::strncmp(archive, (mount_point + "/").c_str(), mount_point.size() + 1) == 0) {
      diag("%s lies inside the mount point %s\n", archive, o.mount_point.c_str());
      return exit_code(ExitStatus::kUsage);
    }
  }
  MountSettings settings;
  // The tree reports through the program's diagnostics (the log of a background server).
  settings.messages = [](const std::string &message) { diag("%s", message.c_str()); };
  if (o.ecc_level >= 0) {
    settings.policy = ecc_policy_for_level(o.ecc_level);
    settings.policy_given = true;
  }
  if (o.code) {
    settings.policy.code = o.code;
    if (!settings.policy_given) settings.policy.strength = o.code->t;
    settings.policy_given = true;
  }
  if (o.level >= 0) {
    settings.level = o.level;
    settings.level_given = true;
  }
  settings.cache_bytes = o.cache_mib << 20;
  settings.jobs = o.jobs > 0 ? o.jobs : usable_processors();
  settings.memory = o.memory_mib << 20;
  // Every packed entry opens an lzlib coder whose tables take tens of MiB: keeping such
  // blocks in the heap for the next one spares faulting in fresh zeroed pages each time
  // (as tavix -c does).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // A read-write mount keeps others from committing over it; read-only ones never commit.
  ArchiveLock lock;
  if ((!o.read_only || o.recover) && lock.acquire(archive) != 0)
    return exit_code(ExitStatus::kTrouble);
  // What a mount that died left in its journal is committed before anything else.
  std::string journal;
  if (!o.read_only || o.recover) {
    std::string state = state_dir();
    if (!state.empty()) journal = Journal::dir_for(state, archive);
    bool found = false;
    if (!journal.empty())
      if (int r = recover_journal(archive, settings, o.drop_damaged, state, journal, &found))
        return r;
    if (o.recover) {
      if (!found) std::printf("%s: no journal to recover\n", archive);
      return finish_stdout(exit_code(ExitStatus::kOk));
    }
  }
  ArchiveFs tree(settings);
  if (tree.open(archive, o.read_only || o.drop_damaged) != 0) return int(tree.failure());
  if (!journal.empty()) tree.keep_journal(journal);
  if (!o.read_only) report_stale_temps(archive);

  std::vector<std::string> args{argv[0]};
  if (o.debug) args.push_back("-d");
  for (const std::string &opt : o.fuse_options) {
    if (opt.empty()) continue;
    args.push_back("-o");
    args.push_back(opt);
  }
  // The kernel checks the mode bits: with allow_other, nobody else reads a 0600 file.
  if (o.default_permissions) {
    args.push_back("-o");
    args.push_back("default_permissions");
  }
  // Last, so that the mount table type is always "fuse.tavix_mount".
  args.push_back("-o");
  args.push_back("subtype=tavix_mount,fsname=" + escape_option_value(archive));
  std::vector<char *> fuse_argv;
  for (std::string &a : args) fuse_argv.push_back(a.data());
  struct fuse_args fargs = FUSE_ARGS_INIT(int(fuse_argv.size()), fuse_argv.data());

  struct fuse_lowlevel_ops ops = make_operations();
  // Whoever waits in tavix_mount -u sees how far a commit is (one an fsync began, too).
  tree.set_progress_hook([](const ArchiveFs::CommitProgress &p) {
    write_progress(p.entries_done, p.entries_total, p.bytes_done, p.bytes_total);
  });
  Served serving;
  serving.tree = &tree;
  serving.read_only = o.read_only;
  serving.acls = o.default_permissions;
  serving.no_xattrs = !tree.holds_xattrs() && o.read_only;
  struct fuse_session *se = fuse_session_new(&fargs, &ops, sizeof ops, &serving);
  fuse_opt_free_args(&fargs);
  if (!se) {
    diag("cannot set up the file system (check the -o options)\n");
    return exit_code(ExitStatus::kUsage);
  }
  if (fuse_session_mount(se, o.mount_point.c_str()) != 0) {
    diag("cannot mount %s on %s\n", archive, o.mount_point.c_str());
    fuse_session_destroy(se);
    return exit_code(ExitStatus::kTrouble);
  }
  if (!o.foreground) {
    std::string dir = state_dir();
    log_to(dir.empty() ? std::string() : dir + "/tavix_mount.log", archive);
    if (daemonize() != 0) {
      fuse_session_unmount(se);
      fuse_session_destroy(se);
      return exit_code(ExitStatus::kTrouble);
    }
  } else {
    collect_messages();
  }
  bool handlers = fuse_set_signal_handlers(se) == 0;
  // Several threads serve requests unless -s: the tree takes its own locks (archive_fs.h).
  // The loop's configuration is ours to free (libfuse's older entry point leaks its own).
  int loop;
  if (o.single_thread) {
    loop = fuse_session_loop(se);
  } else {
    std::unique_ptr<fuse_loop_config, void (*)(fuse_loop_config *)> config(fuse_loop_cfg_create(),
                                                                           fuse_loop_cfg_destroy);
    loop = config ? fuse_session_loop_mt(se, config.get()) : -ENOMEM;
  }
  if (handlers) fuse_remove_signal_handlers(se);
  fuse_session_unmount(se);

  mark_messages();
  int status = exit_code(loop >= 0 ? ExitStatus::kOk : ExitStatus::kTrouble);
  if (guarded([&] { return tree.commit(); }) != 0) {
    status = exit_code(ExitStatus::kTrouble);
    std::string kept;
    try {
      kept = tree.save_conflict(state_dir());
    } catch (const std::bad_alloc &) {
      diag("out of memory while saving the mount's state\n");
    } catch (const std::system_error &e) {
      diag("cannot save the mount's state: %s\n", e.what());
    }
    if (!kept.empty()) tree.drop_journal();
    if (!kept.empty())
      diag("the commit failed; %s is left as it was and the mount's state is kept in %s\n", archive,
           kept.c_str());
    else
      diag(
          "the commit failed and the mount's state could be written nowhere: the changes are "
          "lost\n");
  }
  std::string message, summary;
  std::istringstream lines(messages_since_mark());
  for (std::string line; std::getline(lines, line);)
    message += std::string("tavix_mount: ") + line + "\n";
  const ArchiveFs::CommitSummary &c = tree.last_commit();
  if (status == exit_code(ExitStatus::kOk) && c.committed)
    summary = "committed " + std::to_string(c.written) + (c.written == 1 ? " entry" : " entries") +
              " (" + human_size(c.written_bytes) + " of held contents) to " + archive + ": now " +
              std::to_string(c.entries) + " entries, " + human_size(c.archive_size);
  else if (status == exit_code(ExitStatus::kOk))
    summary = std::string("nothing to commit: ") + archive + " holds " +
              std::to_string(tree.archive_entries()) + " entries, " +
              human_size(tree.archive_size());
  write_status(status, summary, message);
  lock.release();
  fuse_session_destroy(se);
  return status;
}
