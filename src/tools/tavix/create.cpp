// tavix -c: walks the inputs, packs entries on worker threads and writes them in input order
// to a temporary file that is checked and renamed into place only when complete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"
#include "codec/pack.h"
#include "common/program.h"
#include "integrity/sha256.h"
#include "tools/tavix/cleanup.h"
#include "tools/tavix/pipeline.h"
#include "tools/tavix/progress.h"
#include "tools/tavix/tavix.h"

namespace {

// Content bytes that may be held by claimed but unwritten entries (one entry may exceed it).
constexpr uint64_t kInFlightBytes = uint64_t(256) << 20;

struct InputItem {
  std::string fs_path;
  std::string entry_path;
  bool is_dir = false;
  uint64_t size_hint = 0;
  struct stat st {};
};

// One packed entry waiting to be written, or the reason it could not be packed.
struct PackedEntry {
  EntryInfo info;
  std::vector<uint8_t> stored;
  std::string error;  // non-empty: the diagnostic, without the program name
};

struct Walk {
  std::vector<InputItem> items;
  dev_t archive_dev = 0;
  ino_t archive_ino = 0;
  bool archive_exists = false;
  int status = EXIT_OK;
};

// The stored form of a path argument: leading '/', empty and "." components dropped. False
// for a ".." component, which no archive may hold.
bool entry_name(const std::string &arg, std::string *out) {
  std::string name;
  size_t i = 0;
  while (i <= arg.size()) {
    size_t j = arg.find('/', i);
    if (j == std::string::npos) j = arg.size();
    std::string comp = arg.substr(i, j - i);
    if (comp == "..") return false;
    if (!comp.empty() && comp != ".") {
      if (!name.empty()) name += '/';
      name += comp;
    }
    i = j + 1;
  }
  *out = std::move(name);
  return true;
}

std::string join(const std::string &dir, const char *name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool add_tree(Walk *w, const std::string &fs_path, const std::string &name);

bool add_path(Walk *w, const std::string &fs_path, const std::string &name) {
  struct stat st;
  if (lstat(fs_path.c_str(), &st) != 0) {
    diag("cannot stat %s: %s\n", fs_path.c_str(), std::strerror(errno));
    w->status = EXIT_IO;
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    diag("skipping symbolic link %s\n", fs_path.c_str());
    return true;
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    diag("skipping %s: not a regular file or directory\n", fs_path.c_str());
    return true;
  }
  if (w->archive_exists && st.st_dev == w->archive_dev && st.st_ino == w->archive_ino) {
    diag("skipping %s: it is the archive being written\n", fs_path.c_str());
    return true;
  }
  if (name.size() > ENTRY_PATH_MAX) {
    diag("path too long to store: %s\n", fs_path.c_str());
    w->status = EXIT_IO;
    return false;
  }
  if (!name.empty()) {
    InputItem item;
    item.fs_path = fs_path;
    item.entry_path = name;
    item.is_dir = S_ISDIR(st.st_mode);
    item.size_hint = item.is_dir ? 0 : uint64_t(st.st_size);
    item.st = st;
    w->items.push_back(std::move(item));
  }
  if (S_ISDIR(st.st_mode)) return add_tree(w, fs_path, name);
  return true;
}

// Children in byte order of their names, so that an archive depends on the tree alone.
bool add_tree(Walk *w, const std::string &fs_path, const std::string &name) {
  DIR *d = opendir(fs_path.c_str());
  if (!d) {
    diag("cannot open directory %s: %s\n", fs_path.c_str(), std::strerror(errno));
    w->status = EXIT_IO;
    return false;
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent *e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
    errno = 0;
  }
  int e = errno;
  closedir(d);
  if (e) {
    diag("cannot read directory %s: %s\n", fs_path.c_str(), std::strerror(e));
    w->status = EXIT_IO;
    return false;
  }
  std::sort(names.begin(), names.end());
  for (const std::string &child : names) {
    std::string child_name = name.empty() ? child : name + "/" + child;
    if (!add_path(w, join(fs_path, child.c_str()), child_name)) return false;
  }
  return true;
}

// One spare byte lets a file of the expected size end without growing the buffer.
bool read_whole(int fd, uint64_t hint, std::vector<uint8_t> *out) {
  out->resize(hint + 1);
  uint64_t have = 0;
  for (;;) {
    if (have == out->size()) out->resize(out->size() * 2);
    ssize_t got = read(fd, out->data() + have, out->size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    have += uint64_t(got);
  }
  out->resize(have);
  return true;
}

void set_times_and_mode(EntryInfo *info, const struct stat &st) {
  info->mode = uint32_t(st.st_mode & 07777);
  info->mtime = int64_t(st.st_mtime);
}

// Reads and packs one entry; runs on a worker thread and prints nothing.
void pack_entry(const InputItem &item, const TavixOptions &o, PackedEntry *out) {
  EntryInfo &info = out->info;
  info.path = item.entry_path;
  if (item.is_dir) {
    info.flags = ENTRY_FLAG_DIR;
    set_times_and_mode(&info, item.st);
    sha256(nullptr, 0, info.digest);
    info.blob_crc16 = 0xFFFF;
    return;
  }
  int fd = open(item.fs_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    out->error = "cannot open " + item.fs_path + ": " + std::strerror(errno);
    return;
  }
  struct stat st;
  std::vector<uint8_t> content;
  bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_whole(fd, uint64_t(st.st_size), &content);
  int e = errno;
  close(fd);
  if (!ok) {
    out->error = "cannot read " + item.fs_path + ": " + std::strerror(e ? e : EIO);
    return;
  }
  set_times_and_mode(&info, st);
  EccPolicy policy;
  policy.strength = o.ecc_level ? bch_level_to_t(unsigned(o.ecc_level)) : 0;
  policy.code = o.code;
  uint64_t stored_len = 0, blob_len = 0;
  uint16_t code_id = 0;
  int has_ecc = 0, level_used = 0;
  if (pack_blob(content.data(), content.size(), o.level, &policy, &out->stored, &stored_len,
                &blob_len, &code_id, &has_ecc, &level_used, info.digest, &info.blob_crc16) != 0) {
    out->error = "cannot pack " + item.fs_path;
    return;
  }
  info.level = uint8_t(level_used);
  info.code_id_lo = uint8_t(code_id & 0xFF);
  info.code_id_hi = uint8_t(code_id >> 8);
  if (has_ecc) info.flags |= ENTRY_FLAG_ECC;
  info.original_size = content.size();
  info.stored_size = stored_len;
  info.blob_size = blob_len;
}

// Removes the temporary file unless it has been renamed into place.
struct TempGuard {
  std::string path;
  bool keep = false;
  ~TempGuard() {
    if (!keep && !path.empty()) {
      unlink(path.c_str());
      cleanup_clear();
    }
  }
};

int write_failed(const std::string &path) {
  diag("cannot write %s: %s\n", path.c_str(), std::strerror(errno ? errno : EIO));
  return EXIT_IO;
}

}  // namespace

int create_archive(const TavixOptions &o) {
  Walk walk;
  struct stat ast;
  if (stat(o.archive.c_str(), &ast) == 0) {
    if (S_ISDIR(ast.st_mode)) {
      diag("%s is a directory\n", o.archive.c_str());
      return EXIT_IO;
    }
    walk.archive_exists = true;
    walk.archive_dev = ast.st_dev;
    walk.archive_ino = ast.st_ino;
  }
  for (const std::string &arg : o.operands) {
    std::string name;
    if (!entry_name(arg, &name)) {
      diag("refusing %s: a path to archive may not contain '..' components\n", arg.c_str());
      return EXIT_USAGE;
    }
    if (!add_path(&walk, arg, name)) return walk.status;
  }

  TempGuard guard;
  FilePtr out = open_temp_near(o.archive.c_str(), &guard.path);
  if (!out) return EXIT_IO;
  cleanup_register(AT_FDCWD, guard.path.c_str());
  FILE *f = out.get();
  errno = 0;
  if (write_archive_header(f, 0, ARCHIVE_VERSION) != ARCHIVE_HEADER_SIZE)
    return write_failed(guard.path);

  Progress progress("packing", walk.items.size());
  uint64_t bytes = 0;
  {
    std::vector<uint64_t> sizes;
    for (const InputItem &item : walk.items) sizes.push_back(item.size_hint);
    OrderedPipeline<PackedEntry> pipeline(
        std::move(sizes), o.jobs, kInFlightBytes,
        [&](size_t i, PackedEntry *out) { pack_entry(walk.items[i], o, out); });
    for (size_t i = 0; i < walk.items.size(); i++) {
      std::unique_ptr<PackedEntry> e = pipeline.next(i);
      if (!e->error.empty()) {
        progress.clear();
        diag("%s\n", e->error.c_str());
        return EXIT_IO;
      }
      errno = 0;
      if (write_entry_header(f, &e->info) != 0 ||
          (!e->stored.empty() &&
           std::fwrite(e->stored.data(), 1, e->stored.size(), f) != e->stored.size())) {
        progress.clear();
        return write_failed(guard.path);
      }
      bytes += e->info.original_size;
      progress.update(i + 1, bytes);
    }
  }
  progress.clear();

  static const uint8_t kEndMarker[2] = {0, 0};
  errno = 0;
  if (std::fwrite(kEndMarker, 1, 2, f) != 2 || std::fflush(f) != 0 || fsync(fileno(f)) != 0)
    return write_failed(guard.path);
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fileno(f), 0666 & ~mask);
  FILE *raw = out.release();
  if (std::fclose(raw) != 0) return write_failed(guard.path);

  int version = 0;
  uint32_t param = 0;
  int64_t end_offset = 0, marker_offset = 0;
  EntryIndex index;
  if (scan_archive(guard.path.c_str(), &version, &param, &end_offset, &index, &marker_offset) !=
          0 ||
      index.count() != walk.items.size()) {
    diag("the new archive did not pass its check; %s was not written\n", o.archive.c_str());
    return EXIT_IO;
  }
  free_entry_index(&index);
  if (rename(guard.path.c_str(), o.archive.c_str()) != 0) {
    diag("cannot rename %s to %s: %s\n", guard.path.c_str(), o.archive.c_str(),
         std::strerror(errno));
    return EXIT_IO;
  }
  guard.keep = true;
  cleanup_clear();
  return EXIT_OK;
}
