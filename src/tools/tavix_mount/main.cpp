// tavix_mount: serves a TAVX archive as a FUSE file system and commits the changes made in
// it as a new archive on fsync and on unmount.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/crc32.h"
#include "archive_fs.h"
#include "common/processors.h"
#include "common/program.h"
#include "mount/path.h"
#include "options.h"
#include "session.h"

namespace {

ArchiveFs *fs() { return static_cast<ArchiveFs *>(fuse_get_context()->private_data); }
uint64_t handle(const struct fuse_file_info *fi) { return fi ? fi->fh : 0; }

// Runs one operation; memory that cannot be had fails that call alone with ENOMEM, and the
// server (with every held change) goes on.
template <class F>
int guarded(F &&op) {
  try {
    return int(op());
  } catch (const std::bad_alloc &) {
    return -ENOMEM;
  } catch (const std::length_error &) {
    return -ENOMEM;
  }
}

// Nothing but the mount changes the tree, so the kernel may keep names and attributes.
constexpr double kCacheSeconds = 86400;

void *op_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
  // Attributes come with every listing, not only when the kernel guesses they will be used.
  conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
  // Contents change only through the mount: no need to check modification times to drop
  // cached pages.
  conn->want &= ~unsigned(FUSE_CAP_AUTO_INVAL_DATA);
  // An open file that is unlinked or renamed over is parked by libfuse under a hidden name
  // (the tree leaves it out), so that fstat and fchmod still find it; reads and writes go
  // through its handle.
  cfg->hard_remove = 0;
  cfg->entry_timeout = kCacheSeconds;
  cfg->attr_timeout = kCacheSeconds;
  return fuse_get_context()->private_data;
}

int op_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  return guarded([&] { return fs()->getattr(path, handle(fi), st); });
}

int op_opendir(const char *path, struct fuse_file_info *fi) {
  if (int r = guarded([&] { return fs()->open_dir(path, &fi->fh); })) return r;
  // The kernel may keep listings: it drops them itself when the directory changes.
  fi->cache_readdir = 1;
  fi->keep_cache = 1;
  return 0;
}

// Entries carry their offsets (1 and 2 for "." and "..", then 3 on), so that libfuse hands
// each batch with its attributes to the kernel at once (readdirplus): no LOOKUP per name.
int op_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset,
               struct fuse_file_info *fi, enum fuse_readdir_flags) {
  const ArchiveFs::Listing *entries = nullptr;
  if (int r = guarded([&] { return fs()->readdir(path, handle(fi), offset, &entries); })) return r;
  struct stat dir = {};
  dir.st_mode = S_IFDIR;
  if (offset < 1 && fill(buf, ".", &dir, 1, fuse_fill_dir_flags(0))) return 0;
  if (offset < 2 && fill(buf, "..", &dir, 2, fuse_fill_dir_flags(0))) return 0;
  for (size_t i = offset > 2 ? size_t(offset - 2) : 0; i < entries->size(); ++i) {
    const auto &[name, st] = (*entries)[i];
    if (fill(buf, name.c_str(), &st, off_t(i + 3), FUSE_FILL_DIR_PLUS)) break;
  }
  return 0;
}

int op_release(const char *, struct fuse_file_info *fi) {
  fs()->release(fi->fh);
  return 0;
}

int op_open(const char *path, struct fuse_file_info *fi) {
  bool keep = false;
  if (int r = guarded([&] { return fs()->open_file(path, fi->flags, &fi->fh, &keep); })) return r;
  fi->keep_cache = keep;
  return 0;
}

int op_create(const char *path, mode_t mode, struct fuse_file_info *fi) {
  if (int r = guarded([&] { return fs()->create(path, mode); })) return r;
  bool keep = false;
  return guarded([&] { return fs()->open_file(path, fi->flags, &fi->fh, &keep); });
}

int op_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi) {
  return guarded([&] { return fs()->read(path, handle(fi), buf, size, offset); });
}

int op_write(const char *path, const char *buf, size_t size, off_t offset,
             struct fuse_file_info *fi) {
  return guarded([&] { return fs()->write(path, handle(fi), buf, size, offset); });
}

int op_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  return guarded([&] { return fs()->truncate(path, handle(fi), size); });
}

int op_mkdir(const char *path, mode_t mode) {
  return guarded([&] { return fs()->mkdir(path, mode); });
}
int op_readlink(const char *path, char *buf, size_t size) {
  return guarded([&] { return fs()->readlink(path, buf, size); });
}
int op_symlink(const char *target, const char *path) {
  return guarded([&] { return fs()->symlink(target, path); });
}
int op_mknod(const char *path, mode_t mode, dev_t) {
  return guarded([&] { return fs()->mknod(path, mode); });
}
int op_unlink(const char *path) {
  return guarded([&] { return fs()->unlink(path); });
}
int op_rmdir(const char *path) {
  return guarded([&] { return fs()->rmdir(path); });
}

int op_rename(const char *from, const char *to, unsigned int flags) {
  return guarded([&] { return fs()->rename(from, to, flags); });
}

int op_chmod(const char *path, mode_t mode, struct fuse_file_info *fi) {
  return guarded([&] { return fs()->chmod(path, handle(fi), mode); });
}

int op_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi) {
  if (tv && tv[1].tv_nsec == UTIME_OMIT) {
    struct stat st;
    return guarded([&] { return fs()->getattr(path, handle(fi), &st); });
  }
  int64_t mtime =
      (!tv || tv[1].tv_nsec == UTIME_NOW) ? int64_t(std::time(nullptr)) : int64_t(tv[1].tv_sec);
  return guarded([&] { return fs()->set_mtime(path, handle(fi), mtime); });
}

int op_statfs(const char *, struct statvfs *st) { return fs()->statfs(st); }
int op_fsync(const char *, int, struct fuse_file_info *) {
  return guarded([&] { return fs()->commit(); });
}
int op_flush(const char *, struct fuse_file_info *) { return 0; }

struct fuse_operations make_operations() {
  struct fuse_operations ops;
  std::memset(&ops, 0, sizeof ops);
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readdir = op_readdir;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.truncate = op_truncate;
  ops.mkdir = op_mkdir;
  ops.readlink = op_readlink;
  ops.symlink = op_symlink;
  ops.mknod = op_mknod;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.rename = op_rename;
  ops.chmod = op_chmod;
  ops.utimens = op_utimens;
  ops.statfs = op_statfs;
  ops.fsync = op_fsync;
  ops.fsyncdir = op_fsync;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.opendir = op_opendir;
  ops.releasedir = op_release;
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

}  // namespace

int main(int argc, char **argv) {
  set_program_name("tavix_mount");
  // No out-of-memory exit: a failed allocation fails one call (see guarded), never the
  // server with its held changes.
  crc32_init();

  MountOptions o;
  if (parse_mount_options(argc, argv, &o) != 0) return 1;
  if (o.help) {
    std::fputs(kMountUsage, stdout);
    return finish_stdout(0);
  }
  if (o.version) {
    std::printf("tavix_mount %s\n", TAVIX_VERSION);
    return finish_stdout(0);
  }
  if (o.unmount) return unmount_and_wait(o.mount_point);

  char archive[PATH_MAX];
  if (!realpath(o.archive.c_str(), archive)) {
    diag("cannot open %s: %s\n", o.archive.c_str(), std::strerror(errno));
    return 2;
  }
  struct stat mp_st;
  if (stat(o.mount_point.c_str(), &mp_st) != 0) {
    diag("cannot mount on %s: %s\n", o.mount_point.c_str(), std::strerror(errno));
    return 2;
  }
  if (!S_ISDIR(mp_st.st_mode)) {
    diag("cannot mount on %s: %s\n", o.mount_point.c_str(), std::strerror(ENOTDIR));
    return 2;
  }
  // Serving would deadlock as soon as a commit looked for its temporary file in the mount.
  std::string mount_point = canonical_path(o.mount_point.c_str());
  if (mount_point == "/" ||
      std::strncmp(archive, (mount_point + "/").c_str(), mount_point.size() + 1) == 0) {
    diag("%s lies inside the mount point %s\n", archive, o.mount_point.c_str());
    return 1;
  }
  MountSettings settings;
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
  // Every packed entry opens an lzlib coder whose tables take tens of MiB: keeping such
  // blocks in the heap for the next one spares faulting in fresh zeroed pages each time
  // (as tavix -c does).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // A read-write mount keeps others from committing over it; read-only ones never commit.
  ArchiveLock lock;
  if (!o.read_only && lock.acquire(archive) != 0) return 2;
  ArchiveFs tree(settings);
  if (tree.open(archive) != 0) return int(tree.failure());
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

  struct fuse_operations ops = make_operations();
  struct fuse *fuse = fuse_new(&fargs, &ops, sizeof ops, &tree);
  fuse_opt_free_args(&fargs);
  if (!fuse) {
    diag("cannot set up the file system (check the -o options)\n");
    return 1;
  }
  if (fuse_mount(fuse, o.mount_point.c_str()) != 0) {
    diag("cannot mount %s on %s\n", archive, o.mount_point.c_str());
    fuse_destroy(fuse);
    return 2;
  }
  if (!o.foreground) {
    std::string dir = state_dir();
    log_to(dir.empty() ? std::string() : dir + "/tavix_mount.log", archive);
    if (daemonize() != 0) {
      fuse_unmount(fuse);
      fuse_destroy(fuse);
      return 2;
    }
  } else {
    collect_messages();
  }
  struct fuse_session *se = fuse_get_session(fuse);
  bool handlers = fuse_set_signal_handlers(se) == 0;
  // Several threads serve requests unless -s: the tree takes its own locks (archive_fs.h).
  int loop = o.single_thread ? fuse_loop(fuse) : fuse_loop_mt(fuse, 0);
  if (handlers) fuse_remove_signal_handlers(se);
  fuse_unmount(fuse);

  mark_messages();
  int status = loop >= 0 ? 0 : 2;
  if (guarded([&] { return tree.commit(); }) != 0) {
    status = 2;
    std::string kept;
    try {
      kept = tree.save_conflict(state_dir());
    } catch (const std::bad_alloc &) {
      diag("out of memory while saving the mount's state\n");
    }
    if (!kept.empty())
      diag("the commit failed; %s is left as it was and the mount's state is kept in %s\n", archive,
           kept.c_str());
    else
      diag(
          "the commit failed and the mount's state could be written nowhere: the changes are "
          "lost\n");
  }
  std::string message;
  std::istringstream lines(messages_since_mark());
  for (std::string line; std::getline(lines, line);)
    message += std::string("tavix_mount: ") + line + "\n";
  write_status(status, message);
  lock.release();
  fuse_destroy(fuse);
  return status;
}
