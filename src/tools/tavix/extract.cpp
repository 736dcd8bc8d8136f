// Safe extraction under one directory descriptor: openat/mkdirat/renameat, never following a
// symbolic link that is already in the target.
#include "tools/tavix/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/entry_kind.h"
#include "archive/le.h"
#include "common/display.h"
#include "common/io.h"
#include "common/program.h"
#include "common/temp_files.h"
#include "integrity/sha256.h"
#include "tools/tavix/cleanup.h"

namespace {

// Splits at slashes, dropping empty pieces and ".": "a//./b/" gives {a, b}. A leading slash or a
// ".." sets *unsafe, yet the pieces are still returned, ".." among them, so a caller that opens or
// creates something must test the flag too. An empty path gives no pieces and is not flagged.
std::vector<std::string> components(const std::string &path, bool *unsafe) {
  std::vector<std::string> out;
  size_t i = 0;
  *unsafe = !path.empty() && path[0] == '/';
  // The bound takes in path.size() so that an empty path still makes one pass; the empty piece
  // after a trailing slash is dropped below.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string c = path.substr(i, j - i);
    if (c == "..") *unsafe = true;
    if (!c.empty() && c != ".") out.push_back(std::move(c));
    i = j + 1;
  }
  return out;
}

// The modification time of an entry: its record's, to the nanosecond, when that agrees with
// the header's seconds (the file did not change between the two being taken).
struct timespec entry_mtime(int64_t mtime, const EntryAttributes *a) {
  struct timespec t;
  t.tv_sec = time_t(mtime);
  t.tv_nsec = 0;
  // With a header time of 1000, a record of 1000.25 s gives 1000 s and 250000000 ns, while a
  // record of 1001.25 s is ignored and the result is 1000 s exactly.
  if (a && a->has_mtime && a->mtime.sec == mtime) t.tv_nsec = long(a->mtime.nsec);
  return t;
}

// The access time a record keeps (tavix -c --atime), or none: left as the extraction made it.
struct timespec entry_atime(const EntryAttributes *a) {
  struct timespec t;
  t.tv_sec = a && a->has_atime ? time_t(a->atime.sec) : 0;
  // UTIME_OMIT in tv_nsec makes futimens and utimensat leave that time alone, whatever tv_sec
  // holds.
  t.tv_nsec = a && a->has_atime ? long(a->atime.nsec) : UTIME_OMIT;
  return t;
}

// Sets both times through the descriptor. Without attributes the access time is left alone and the
// modification time gets whole seconds.
int set_time(int fd, int64_t mtime, const EntryAttributes *a = nullptr) {
  struct timespec times[2];
  times[0] = entry_atime(a);
  times[1] = entry_mtime(mtime, a);
  return futimens(fd, times);
}

// A rename of `temp` in `from_dir` to `leaf` of `to_dir` when `ok`; else, or when it fails, the
// temporary name removed and the reason reported. 0 or -1.
int move_into_place(int from_dir, const char *temp, int to_dir, const std::string &leaf, bool ok,
                    int e, const std::string &path) {
  // `e` comes in as the errno of the caller's failed step and is replaced only when the rename
  // itself is what fails, so the message names the first cause.
  if (ok && renameat(from_dir, temp, to_dir, leaf.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlinkat(from_dir, temp, 0);
    diag("cannot write %s: %s\n", quote_name(path).c_str(), std::strerror(e ? e : EIO));
  }
  return ok ? 0 : -1;
}

// Setuid and setgid (and sticky on a file) are restored only on request (-p): root extracting
// an untrusted archive would get set-id files.
int set_mode_and_time(int fd, uint32_t mode, int64_t mtime, uint32_t kept = 0777,
                      const EntryAttributes *a = nullptr) {
  // A failed fchmod does not stop the time from being set; the result is -1 if either step fails.
  int r = fchmod(fd, mode_t(mode & kept));
  if (set_time(fd, mtime, a) != 0) r = -1;
  return r;
}

}  // namespace

// Looked up on first use and then kept for the life of the Dir. call_once lets threads that share
// one directory ask at the same time, and is what allows the lazy fill in a const method.
const Extractor::Dir::Facts &Extractor::Dir::facts() const {
  std::call_once(once_, [this] {
    struct stat st;
    // When fstat fails `known` is not set here, and new_owner then declines to predict an owner.
    if (fd >= 0 && fstat(fd, &st) == 0) {
      facts_.gid = st.st_gid;
      facts_.setgid = (st.st_mode & S_ISGID) != 0;
      facts_.known = true;
    }
    // A null buffer of size 0 asks just for the attribute's length: above 0 means a default ACL is
    // there, while an absent or unsupported one gives -1.
    facts_.default_acl = fd >= 0 && fgetxattr(fd, "system.posix_acl_default", nullptr, 0) > 0;
  });
  return facts_;
}

// The Dir owns its descriptor. It is shared by reference count, so the descriptor is closed when
// the last cache, Temp or caller lets go of it.
Extractor::Dir::~Dir() {
  if (fd >= 0) close(fd);
}

// Brings spellings of one path to a single key: "./a//b/" and "a/b" both give "a/b". The unsafe
// flag is dropped here, so this is for comparing names and not for checking them.
std::string Extractor::normal_path(const std::string &path) {
  bool unsafe = false;
  std::string out;
  for (const std::string &c : components(path, &unsafe)) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// Must succeed before anything else is used: every path is later resolved from root_. Here alone a
// directory is opened without O_NOFOLLOW, so the target named by the user may itself be a link.
int Extractor::open(const std::string &dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    diag("cannot open directory %s: %s\n", dir.c_str(), std::strerror(errno));
    return -1;
  }
  root_ = std::make_shared<const Dir>(fd);
  pid_ = long(getpid());
  euid_ = geteuid();
  egid_ = getegid();
  // The umask can be read only by setting it, so it is swapped and put back at once. It belongs to
  // the whole process, so a file made by another thread in between would get 022.
  umask_ = umask(022);
  umask(umask_);
  // Unnamed files only where one can be given a name here (by its descriptor, or through
  // /proc/self/fd when that is mounted); else every file gets a temporary name.
  int probe = openat(fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // The probe is really linked under a temporary name, since a file system may allow O_TMPFILE
  // while the process has no way to name the result. The try also settles which of the two ways
  // link_unnamed uses from then on.
  char name[64];
  if (probe >= 0 &&
      make_temp(fd, name, [&](int dir, const char *n) { return link_unnamed(probe, dir, n); }) == 0)
    unlinkat(fd, name, 0);
  else
    unnamed_files_ = false;
  if (probe >= 0) close(probe);
  return 0;
}

// Walks from the root one component at a time, each opened relative to the one before with
// O_NOFOLLOW, so no link on the way can lead outside. It prints nothing and touches no cache but
// the one passed in, which lets callers with caches of their own run side by side; the reason for
// a failure goes to *error.
Extractor::DirRef Extractor::open_parent(const std::string &path, bool create, DirCache *cache,
                                         std::string *leaf, std::string *error,
                                         bool missing_ok) const {
  bool unsafe = false;
  std::vector<std::string> parts = components(path, &unsafe);
  if (unsafe || parts.empty()) {
    *error = string_printf("%s: unsafe path, not extracted\n", quote_name(path).c_str());
    return nullptr;
  }
  *leaf = parts.back();
  // The key is the parent's path: "a/b" for "a/b/c", and empty for a name directly in the target,
  // whose parent is root_.
  std::string key;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (i) key += '/';
    key += parts[i];
  }
  // The test of cache->dir matters for a fresh cache: its empty path would otherwise match the
  // empty key of a top-level name and return null.
  if (cache && cache->dir && cache->path == key) return cache->dir;
  const size_t depth = parts.size() - 1;
  DirRef dir = root_;
  size_t from = 0;
  std::vector<DirRef> chain;
  if (cache) {  // from the deepest directory it shares with the one opened last
    size_t shared = 0;
    // After "a/b/c/x", the path "a/b/d/y" shares two directories: the walk starts at chain[1],
    // which is a/b, and opens just d. The chain has its own bound because it can be shorter than
    // parts when the path is deeper than kChain.
    while (shared < depth && shared < cache->chain.size() && shared < cache->parts.size() &&
           cache->parts[shared] == parts[shared])
      shared++;
    if (shared > 0) dir = cache->chain[shared - 1];
    from = shared;
    chain.assign(cache->chain.begin(), cache->chain.begin() + ptrdiff_t(shared));
  }
  for (size_t i = from; i < depth; i++) {
    const char *c = parts[i].c_str();
    int next = openat(dir->fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST is accepted because another thread may have made the directory since the openat.
      // The second openat still refuses whatever is there if it is a link or not a directory.
      if (mkdirat(dir->fd, c, 0777) != 0 && errno != EEXIST) {
        *error = string_printf("cannot create directory for %s: %s\n", quote_name(path).c_str(),
                               std::strerror(errno));
        return nullptr;
      }
      next = openat(dir->fd, c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      int e = errno;
      // A missing parent is an answer here, not a fault: *error stays empty, so parent_of prints
      // nothing, and errno is ENOENT for before_placing and remove to test.
      if (e == ENOENT && missing_ok) {
        errno = e;
        return nullptr;
      }
      // Depending on the check that the kernel makes first, a link opened with O_DIRECTORY and
      // O_NOFOLLOW fails with ELOOP or ENOTDIR, so both get the same message.
      if (e == ELOOP || e == ENOTDIR)
        *error = string_printf("%s: not extracted: %s is a symbolic link or not a directory\n",
                               quote_name(path).c_str(), quote_name(parts[i]).c_str());
      else
        *error =
            string_printf("%s: not extracted: %s\n", quote_name(path).c_str(), std::strerror(e));
      return nullptr;
    }
    dir = std::make_shared<const Dir>(next);
    // Directories deeper than kChain are used but not kept, which bounds the descriptors a cache
    // holds open. Since they are added in order, chain[n] stays the directory of parts[n].
    if (i < DirCache::kChain) chain.push_back(dir);
  }
  // Reached only when the whole walk succeeded, so a failed path leaves the former cache contents
  // intact and usable.
  if (cache) {
    cache->path = std::move(key);
    cache->dir = dir;
    parts.pop_back();
    cache->parts = std::move(parts);
    cache->chain = std::move(chain);
  }
  return dir;
}

// The form for methods that own the Extractor's state: it uses the shared cache_ and prints the
// error itself. A null result without a message happens only with missing_ok, and errno is then
// ENOENT.
Extractor::DirRef Extractor::parent_of(const std::string &path, bool create, std::string *leaf,
                                       bool missing_ok) {
  std::string error;
  DirRef dir = open_parent(path, create, &cache_, leaf, &error, missing_ok);
  if (!dir && !error.empty()) diag("%s", error.c_str());
  return dir;
}

// A later entry of the same name wins over a symbolic link still waiting for finish. The link is
// blanked, not erased, because link_index_ holds positions in links_; an empty target is a clear
// mark since symlink() refuses one.
void Extractor::supersede_link(const std::string &path) {
  if (link_index_.empty()) return;
  auto it = link_index_.find(normal_path(path));
  if (it == link_index_.end()) return;
  links_[it->second].target.clear();
  link_index_.erase(it);
}

bool Extractor::new_owner(const Dir &dir, std::pair<uid_t, gid_t> *owner) const {
  // A setgid directory gives its group; else the process's, or the directory's on file systems
  // mounted so (grpid): known when both rules agree.
  const Dir::Facts &f = dir.facts();
  // With egid 1000, a directory of group 100 without setgid could give either group, so the answer
  // is false and apply asks fstat instead. With setgid the group is surely 100.
  if (!f.known || (!f.setgid && f.gid != egid_)) return false;
  *owner = {euid_, f.setgid ? f.gid : egid_};
  return true;
}

// Order matters: the content is moved first, the mode follows the restorer because a change of
// owner clears set-id bits, and the time comes last because writing to the file would change it.
// False is returned for content, mode or time; what the restorer could not do goes to *warnings.
bool Extractor::apply(int fd, const EntryInfo &info, const EntryAttributes &attrs, bool settled,
                      const std::pair<uid_t, gid_t> *owned,
                      std::vector<std::string> *warnings) const {
  if (attrs.sparse && !expand_sparse(fd, attrs)) return false;
  struct stat st;
  std::pair<uid_t, gid_t> asked;
  // The present owner is looked up only when it is wanted and the caller could not tell it, which
  // spares a system call per file. If fstat fails the restorer simply gets no owner.
  if (!owned && restorer_.options().same_owner && attrs.has_owner && fstat(fd, &st) == 0) {
    asked = {st.st_uid, st.st_gid};
    owned = &asked;
  }
  bool acl_set = false;
  restorer_.restore(fd, -1, nullptr, attrs, warnings, owned, &acl_set);
  // A settled file already has its mode from creation, but setting an ACL rewrites the permission
  // bits, so the mode is then set again.
  if ((!settled || acl_set) && fchmod(fd, mode_t(info.mode & (set_id_bits_ ? 07777 : 0777))) != 0)
    return false;
  return set_time(fd, info.mtime, &attrs) == 0;
}

// Works on an open descriptor, or with fd -1 on `leaf` under dirfd for things that are not opened,
// such as links and devices. A -1 does not mean the entry is lost: callers go on to place it and
// pass the -1 on as their result.
int Extractor::restore(int fd, int dirfd, const char *leaf, const std::string &path,
                       const EntryAttributes *attrs, const std::pair<uid_t, gid_t> *owned) {
  if (!attrs) return 0;
  std::vector<std::string> warnings;
  if (restorer_.restore(fd, dirfd, leaf, *attrs, &warnings, owned)) return 0;
  for (const std::string &w : warnings) diag("%s: %s\n", quote_name(path).c_str(), w.c_str());
  return -1;
}

int Extractor::directory(const EntryInfo &info, const EntryAttributes *attrs) {
  if (to_stdout_) return 0;
  bool unsafe = false;
  // A path such as "./" has no components and is not unsafe, so it needs no work. An unsafe one
  // goes on to parent_of, which reports it.
  if (components(info.path, &unsafe).empty() && !unsafe) return 0;  // the target itself
  std::string leaf;
  DirRef parent = parent_of(info.path, true, &leaf);
  if (!parent) return -1;
  supersede_link(info.path);
  int r = 0;
  // Made with 0700 so that entries can be put inside even when the archive's mode forbids writing.
  // A directory that already exists is accepted as it is.
  if (mkdirat(parent->fd, leaf.c_str(), 0700) != 0) {
    int e = errno;
    struct stat st;
    if (e != EEXIST || fstatat(parent->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      diag("cannot create directory %s: %s\n", quote_name(info.path).c_str(), std::strerror(e));
      r = -1;
    } else if (!S_ISDIR(st.st_mode)) {
      diag("%s: not extracted: it exists and is %s\n", quote_name(info.path).c_str(),
           S_ISLNK(st.st_mode) ? "a symbolic link" : "not a directory");
      r = -1;
    }
  }
  // Mode and time wait until finish: each entry made inside would change the directory's time
  // again. This holds for directories that existed before as well.
  if (r == 0)
    dirs_.push(Pending{info.path, std::string(), info.mode, info.mtime,
                       attrs ? *attrs : EntryAttributes(), !!attrs},
               [this] { return scratch_fd(); });
  return r;
}

// Hands the bare descriptor to a PendingList, which closes it in its destructor; -1 when no file
// could be made.
int Extractor::scratch_fd() const {
  Temp scratch;
  create_scratch(&scratch);
  return scratch.fd;
}

// The first eight bytes of the SHA-256 stand for the name, so the set costs 8 bytes a name however
// long the paths are. Two names with the same eight bytes would count as one.
uint64_t Extractor::NameSet::key(const std::string &name) {
  uint8_t digest[32];
  sha256(name.data(), name.size(), digest);
  return load_le64(digest);
}

// New keys gather unsorted and are merged into the sorted part 256 at a time, so a large set is
// not shifted at each insert. Duplicates are dropped at the merge; until then they do no harm to
// contains.
void Extractor::NameSet::insert(const std::string &name) {
  recent_.push_back(key(name));
  if (recent_.size() < 256) return;
  std::sort(recent_.begin(), recent_.end());
  size_t middle = sorted_.size();
  sorted_.insert(sorted_.end(), recent_.begin(), recent_.end());
  // inplace_merge needs both halves sorted, hence the sort of recent_ before it, and unique needs
  // the merged whole in order.
  std::inplace_merge(sorted_.begin(), sorted_.begin() + ptrdiff_t(middle), sorted_.end());
  sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
  recent_.clear();
}

// Both parts have to be searched: up to 255 of the latest keys are still unsorted and get a linear
// scan.
bool Extractor::NameSet::contains(const std::string &name) const {
  uint64_t k = key(name);
  return std::binary_search(sorted_.begin(), sorted_.end(), k) ||
         std::find(recent_.begin(), recent_.end(), k) != recent_.end();
}

Extractor::PendingList::~PendingList() {
  if (fd_ >= 0) close(fd_);
}

// Keeps memory bounded: when 2 * kChunk entries are held, the oldest kChunk go to the scratch file
// and the newest kChunk stay. The file is made on the first spill. If it cannot be made or
// written, spilling stops for good and later entries are simply kept in memory.
void Extractor::PendingList::push(Pending d, const std::function<int()> &scratch) {
  held_.push_back(std::move(d));
  if (held_.size() < 2 * kChunk || !spilling_) return;
  if (fd_ < 0) fd_ = scratch();
  if (fd_ < 0 || !spill()) spilling_ = false;
}

// A chunk: u64 length of a record holding each one's path and attributes (the record format's
// own encoding), the record, then for each u32 mode | i64 mtime | u8 has_attrs | u32 target
// length | target.
bool Extractor::PendingList::spill() {
  AttributeRecordBuilder record;
  std::vector<uint8_t> tail;
  for (size_t k = 0; k < kChunk; k++) {
    const Pending &d = held_[k];
    // Entries without attributes still get a record item holding their path, so that items and
    // tails match one to one when load walks them together.
    EntryAttributes a = d.has_attrs ? d.attrs : EntryAttributes();
    a.path = d.path;
    if (!record.add(a)) return false;
    // 17 bytes: mode at 0, mtime at 4, has_attrs at 12 and target length at 13. load reads the
    // same offsets, so the two must change together.
    uint8_t t[17];
    store_le32(t, d.mode);
    store_le64(t + 4, uint64_t(d.mtime));
    t[12] = d.has_attrs;
    store_le32(t + 13, uint32_t(d.target.size()));
    tail.insert(tail.end(), t, t + sizeof t);
    tail.insert(tail.end(), d.target.begin(), d.target.end());
  }
  std::vector<uint8_t> bytes(8);
  std::vector<uint8_t> content = record.take();
  store_le64(bytes.data(), content.size());
  bytes.insert(bytes.end(), content.begin(), content.end());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  // No member changes until the write has succeeded, so after a failure held_ still has every
  // entry and end_ still marks the end of the good chunks.
  if (!pwrite_all(fd_, bytes.data(), bytes.size(), end_)) return false;
  chunks_.emplace_back(end_, bytes.size());
  end_ += bytes.size();
  held_.erase(held_.begin(), held_.begin() + kChunk);
  return true;
}

// Reads a chunk back and appends its entries to *out in the order they were pushed. On failure
// *out may already hold some of them: pop throws those away, take_all uses them.
bool Extractor::PendingList::load(size_t chunk, std::vector<Pending> *out) const {
  auto [at, size] = chunks_[chunk];
  std::vector<uint8_t> bytes(size);
  ssize_t n = pread_all(fd_, bytes.data(), size, at);
  if (n < 0) return false;
  // Set ahead of the format checks, which set no errno of their own, so a short or malformed chunk
  // is reported as an I/O error. A failed read has returned before this with its own errno.
  errno = EIO;
  std::vector<EntryAttributes> items;
  if (n != ssize_t(size) || size < 8) return false;
  uint64_t len = load_le64(bytes.data());
  // The size test above guarantees that size - 8 cannot wrap around, and comparing this way round
  // avoids the overflow that 8 + len could have.
  if (len > size - 8 || !parse_attribute_record(bytes.data() + 8, size_t(len), &items).ok())
    return false;
  const uint8_t *t = bytes.data() + 8 + len, *end = bytes.data() + size;
  for (EntryAttributes &a : items) {
    // The first test must come first: it makes the length field at t + 13 readable and keeps the
    // subtraction in the second from going negative.
    if (end - t < 17 || uint64_t(end - t - 17) < load_le32(t + 13)) return false;
    Pending d;
    d.path = a.path;
    d.mode = load_le32(t);
    d.mtime = int64_t(load_le64(t + 4));
    d.has_attrs = t[12] != 0;
    d.target.assign(reinterpret_cast<const char *>(t + 17), load_le32(t + 13));
    t += 17 + d.target.size();
    // The path was copied, not moved, because `a` may be handed over whole here, and attrs keeps
    // its own path.
    if (d.has_attrs) d.attrs = std::move(a);
    out->push_back(std::move(d));
  }
  // Bytes left over mean that the tails do not match the number of items in the record, so the
  // chunk counts as damaged.
  return t == end;
}

// Last in, first out: what is held is newer than any chunk, so chunks are loaded, last one first,
// only once held_ is empty. Returns 1 with an entry, 0 at the end, or -1 when a chunk cannot be
// read back.
int Extractor::PendingList::pop(Pending *out) {
  if (held_.empty() && !chunks_.empty()) {
    bool ok = load(chunks_.size() - 1, &held_);
    // Dropped whether or not it loaded, so that a failed chunk is not tried again by the next
    // call.
    chunks_.pop_back();
    if (!ok) {
      held_.clear();
      return -1;
    }
  }
  if (held_.empty()) return 0;
  *out = std::move(held_.back());
  held_.pop_back();
  return 1;
}

// First in, first out, the opposite of pop: the chunks in file order and then what is held. A
// chunk that cannot be read does not stop the others, and the list is empty afterwards either way.
int Extractor::PendingList::take_all(const std::function<void(Pending &)> &each) {
  int e = 0;
  for (size_t c = 0; c < chunks_.size(); c++) {
    std::vector<Pending> chunk;
    // Only the first error is kept; it is put back into errno at the end because the callbacks may
    // change errno.
    if (!load(c, &chunk) && !e) e = errno ? errno : EIO;
    for (Pending &d : chunk) each(d);
  }
  chunks_.clear();
  for (Pending &d : held_) each(d);
  held_.clear();
  errno = e;
  return e ? -1 : 0;
}

// Tries names until `make` creates one, leaving it in `temp`. `make` returns 0, or nonzero with
// errno set; EEXIST alone leads to another try, so it has to create exclusively and not replace.
template <class Make>
int Extractor::make_temp(int dir, char (&temp)[64], Make make) const {
  for (int attempt = 0; attempt < 100; attempt++) {
    // The process id keeps runs apart and the atomic counter keeps threads apart: process 4242
    // with the counter at 7 tries ".tavix-x-4242-7". A name left by an earlier process with the
    // same id just costs another try.
    std::snprintf(temp, sizeof temp, ".tavix-x-%ld-%u", pid_,
                  temp_counter_.fetch_add(1, std::memory_order_relaxed));
    if (make(dir, temp) == 0) return 0;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Opens the file that takes an entry's content, before it has its final name. Being const and
// using the caller's cache, it prints nothing: a failure leaves temp->dir null and the reason in
// temp->error for place or overwrite to show.
void Extractor::create_temp(const EntryInfo &info, DirCache *cache, Temp *temp,
                            bool unnamed) const {
  if (to_stdout_) {  // unnamed in $TMPDIR: nothing to remove, whatever ends the run
    create_scratch(temp);
    return;
  } else {
    std::string leaf;
    temp->dir = open_parent(info.path, true, cache, &leaf, &temp->error);
    if (!temp->dir) return;
  }
  // Created with its final permissions when the umask leaves them as they are (and no default
  // ACL takes its place), sparing a chmod.
  mode_t mode = mode_t(info.mode & 0777);
  // With umask 022, mode 0644 is exact since 0644 & 022 is 0. Mode 0664 is not, as 0020 would be
  // masked off, so that file starts as 0600 and gets its mode later. Set-id bits asked for also
  // rule it out, since they are set by fchmod.
  bool exact = (mode & umask_) == 0 && (info.mode & 07000 & (set_id_bits_ ? 07777 : 0)) == 0 &&
               !temp->dir->facts().default_acl;
  temp->settled = exact;  // only the time is left to set then
  if (unnamed && unnamed_files_.load(std::memory_order_relaxed)) {
    // A file without a name until it is linked, proven, under its own: nothing is ever seen
    // half written, nothing is left behind by a killed run, and the directory is changed once.
    int fd = openat(temp->dir->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, exact ? mode : 0600);
    if (fd >= 0) {
      temp->fd = fd;
      return;
    }
    // These errors say that O_TMPFILE is not supported, so later files do not try it again. After
    // any other error just this file falls back to a temporary name.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
      unnamed_files_.store(false, std::memory_order_relaxed);  // not on this file system
  }
  char name[64];
  int fd = -1;
  if (make_temp(temp->dir->fd, name, [&](int dir, const char *n) {
        fd =
            openat(dir, n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exact ? mode : 0600);
        return fd < 0 ? -1 : 0;
      }) != 0) {
    temp->error = string_printf("cannot create a file for %s: %s\n", quote_name(info.path).c_str(),
                                std::strerror(errno ? errno : EIO));
    // A null dir is the mark of failure that commit and discard test first.
    temp->dir = nullptr;
    return;
  }
  temp->fd = fd;
  temp->name = name;
  // The registration lasts until commit or discard gives the slot back, which both do after the
  // name has been renamed away or removed.
  temp->slot = temp_file_register(temp->dir->fd, name);
}

// Gives the unnamed file of `fd` the name `leaf` in `dir` (0, or -1 with errno): by the
// descriptor where the process may (CAP_DAC_READ_SEARCH), else through /proc/self/fd.
int Extractor::link_unnamed(int fd, int dir, const char *leaf) const {
  if (link_by_descriptor_.load(std::memory_order_relaxed)) {
    if (linkat(fd, "", dir, leaf, AT_EMPTY_PATH) == 0) return 0;
    // ENOENT and EPERM are taken to mean that this process may not link by descriptor; the answer
    // is remembered and the /proc way is tried at once. Other errors, EEXIST above all, go back to
    // the caller, which acts on them.
    if (errno != ENOENT && errno != EPERM) return -1;
    link_by_descriptor_.store(false, std::memory_order_relaxed);
  }
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  // The entries of /proc/self/fd are symbolic links, so without AT_SYMLINK_FOLLOW the link itself
  // would be the source instead of the open file.
  return linkat(AT_FDCWD, proc, dir, leaf, AT_SYMLINK_FOLLOW);
}

// For content that will not be placed under a name: it lives in the root directory and vanishes
// when its descriptor is closed. Where O_TMPFILE fails, a named file is made and its name removed
// at once, to the same effect.
void Extractor::create_scratch(Temp *temp) const {
  temp->dir = root_;
  temp->fd = openat(root_->fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (temp->fd >= 0) return;
  char name[64];
  int fd = -1;
  if (make_temp(root_->fd, name, [&](int dir, const char *n) {
        fd = openat(dir, n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        return fd < 0 ? -1 : 0;
      }) != 0) {
    temp->error =
        string_printf("cannot create a temporary file: %s\n", std::strerror(errno ? errno : EIO));
    temp->dir = nullptr;
    return;
  }
  unlinkat(root_->fd, name, 0);  // unnamed all the same
  temp->fd = fd;
}

// The first error sticks and later data is dropped, so a caller can go on writing blocks without
// checks; the error comes out at commit, overwrite or emit.
void Extractor::temp_write(Temp *temp, const uint8_t *data, size_t len) {
  if (temp->fd < 0 || temp->write_error) return;
  if (!write_all(temp->fd, data, len)) temp->write_error = errno ? errno : EIO;
}

// Starts the content over, and clears an earlier write error with it. Both calls are needed:
// truncation does not move the offset, and a write at the old one would leave a hole of zeros in
// front.
void Extractor::temp_restart(Temp *temp) {
  if (temp->fd < 0) return;
  temp->write_error = 0;
  if (ftruncate(temp->fd, 0) != 0 || lseek(temp->fd, 0, SEEK_SET) != 0) temp->write_error = errno;
}

// Sets whatever mode and time are still missing, without attributes, then closes a file that has a
// temporary name. It may be called ahead of commit, which calls it again; the second call finds
// nothing left to do.
void Extractor::settle(const EntryInfo &info, Temp *temp) const {
  if (temp->fd < 0) return;
  if (!temp->write_error && !(temp->settled && temp->timed)) {
    int r = temp->settled
                ? set_time(temp->fd, info.mtime)
                : set_mode_and_time(temp->fd, info.mode, info.mtime, set_id_bits_ ? 07777 : 0777);
    if (r != 0) temp->write_error = errno ? errno : EIO;
  }
  temp->settled = temp->timed = true;
  // An unnamed file stays open until it is linked, and any file that is read again where it is
  // placed (-O, --overwrite).
  if (temp->name.empty() || places_in_order()) return;
  // Some file systems report a failed write only at close, so the result counts as a write error
  // and keeps the file from being placed.
  if (close(temp->fd) != 0 && !temp->write_error) temp->write_error = errno ? errno : EIO;
  temp->fd = -1;
}

// Gives the finished file its real name, by link or rename, so a reader sees the old file or the
// whole new one. It is const and prints nothing: error and warnings stay in the Temp for place to
// report. Whatever the outcome, the descriptor is closed and the directory released.
int Extractor::commit(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs) const {
  temp->placed = true;
  if (!temp->dir) return -1;  // temp->error says why
  // Skipped once settle has set mode and time, and after a write error, since the file will then
  // be removed and not placed.
  if (attrs && temp->fd >= 0 && !temp->write_error && !(temp->settled && temp->timed)) {
    std::pair<uid_t, gid_t> owner;
    bool known = new_owner(*temp->dir, &owner);
    if (!apply(temp->fd, info, *attrs, temp->settled, known ? &owner : nullptr, &temp->warnings))
      temp->write_error = errno ? errno : EIO;
    temp->settled = temp->timed = true;
  }
  settle(info, temp);
  bool unsafe = false;
  std::vector<std::string> parts = components(info.path, &unsafe);
  int e = temp->write_error;
  if (!e && (unsafe || parts.empty())) e = EINVAL;
  const int dir = temp->dir->fd;
  // Points into `parts`, which therefore has to outlive the link and the rename below.
  const char *leaf = e ? "" : parts.back().c_str();
  if (!e && temp->name.empty() && link_unnamed(temp->fd, dir, leaf) != 0) {
    e = errno;
    if (e == EEXIST) {  // something is there already: linked beside it and renamed over it
      char name[64];
      if (make_temp(dir, name,
                    [&](int d, const char *n) { return link_unnamed(temp->fd, d, n); }) == 0) {
        temp->name = name;
        e = 0;
      } else {
        e = errno ? errno : EIO;
      }
    }
  }
  if (temp->fd >= 0) {
    // The close comes before the rename, so that an error it reports still keeps a bad file from
    // replacing a good one.
    if (close(temp->fd) != 0 && !e) e = errno ? errno : EIO;
    temp->fd = -1;
  }
  if (!e && !temp->name.empty() && renameat(dir, temp->name.c_str(), dir, leaf) != 0)
    e = errno ? errno : EIO;
  if (e) {
    if (!temp->name.empty()) unlinkat(dir, temp->name.c_str(), 0);
    temp->error =
        string_printf("cannot write %s: %s\n", quote_name(info.path).c_str(), std::strerror(e));
  }
  temp_file_unregister(temp->slot);
  temp->slot = -1;
  temp->dir = nullptr;
  return e ? -1 : 0;
}

// Reports the outcome of commit, running it first if that has not been done. Warnings alone give
// -1 although the file is in place, so that the run as a whole can show that something was not
// restored.
int Extractor::place(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs) {
  if (!temp->placed) {
    supersede_link(info.path);
    commit(info, temp, attrs);
  }
  for (const std::string &w : temp->warnings)
    diag("%s: %s\n", quote_name(info.path).c_str(), w.c_str());
  if (temp->error.empty()) {
    // Only files recorded as having several links can be named by a later hard link entry, so the
    // set stays small; hard_link refuses any target that is not in it.
    if (attrs && attrs->links > 1) link_targets_.insert(info.path);
    return temp->warnings.empty() ? 0 : -1;
  }
  diag("%s", temp->error.c_str());
  return -1;
}

void Extractor::discard(Temp *temp) const {
  // Null after commit, after a failed create_temp and after an earlier discard, so a second call
  // does nothing.
  if (!temp->dir) return;
  if (temp->fd >= 0) close(temp->fd);
  temp->fd = -1;
  if (!temp->name.empty()) unlinkat(temp->dir->fd, temp->name.c_str(), 0);
  temp_file_unregister(temp->slot);
  temp->slot = -1;
  temp->dir = nullptr;
}

// The short way for content held in memory. Errors from the first two steps need no check, as they
// are carried in the Temp to place.
int Extractor::file(const EntryInfo &info, const std::vector<uint8_t> &content) {
  Temp temp;
  create_temp(info, &cache_, &temp);
  temp_write(&temp, content.data(), content.size());
  return place(info, &temp);
}

int Extractor::fifo(const EntryInfo &info, const EntryAttributes *attrs) {
  std::string leaf;
  DirRef parent = parent_of(info.path, true, &leaf);
  if (!parent) return -1;
  char temp[64];
  if (make_temp(parent->fd, temp,
                [](int dir, const char *name) { return mkfifoat(dir, name, 0600); }) != 0) {
    diag("cannot create a FIFO for %s: %s\n", quote_name(info.path).c_str(), std::strerror(errno));
    return -1;
  }
  // From here until cleanup_clear the temporary name exists on disk, so each path below goes
  // through move_into_place, which renames or removes it, before clearing.
  cleanup_register(parent->fd, temp);
  // Opened without blocking (no writer needed) and without following, for fchmod and futimens.
  int fd = openat(parent->fd, temp, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  int attrs_r = fd >= 0 ? restore(fd, -1, nullptr, info.path, attrs) : 0;
  bool ok = fd >= 0 && set_mode_and_time(fd, info.mode, info.mtime, 0777, attrs) == 0;
  // Saved at once because close may change errno.
  int e = errno;
  if (fd >= 0) close(fd);
  ok = move_into_place(parent->fd, temp, parent->fd, leaf, ok, e, info.path) == 0;
  cleanup_clear();
  // Dropped only now that the FIFO is in place; after a failure an earlier link of that name is
  // still made by finish.
  if (ok) supersede_link(info.path);
  return ok ? attrs_r : -1;
}

// Makes nothing yet: links wait until finish, so that no later entry can be led through one.
// `unique` means that the caller knows no other entry has this path; such links skip the index and
// may be spilled to disk.
int Extractor::symlink(const EntryInfo &info, const std::string &target,
                       const EntryAttributes *attrs, bool unique) {
  bool unsafe = false;
  if (components(info.path, &unsafe).empty() || unsafe) {
    diag("%s: unsafe path, not extracted\n", quote_name(info.path).c_str());
    return -1;
  }
  // symlinkat takes a C string, so a target with a NUL byte would be silently cut short there.
  if (target.empty() || target.find('\0') != std::string::npos) {
    diag("%s: not extracted: the link target is empty or holds a NUL byte\n",
         quote_name(info.path).c_str());
    return -1;
  }
  Pending link{info.path, target, 0, info.mtime, attrs ? *attrs : EntryAttributes(), !!attrs};
  if (unique) {
    unique_links_.push(std::move(link), [this] { return scratch_fd(); });
    return 0;
  }
  supersede_link(info.path);
  // The size before push_back is the position the link is about to get, so these two lines must
  // stay in this order.
  link_index_[normal_path(info.path)] = links_.size();
  links_.push_back(std::move(link));
  return 0;
}

// Builds the link under a temporary name, sets its attributes and time there, then renames it, so
// it appears complete. All of this goes by name, since opening the link would mean opening its
// target.
int Extractor::make_link(const Pending &link) {
  std::string leaf;
  DirRef parent = parent_of(link.path, true, &leaf);
  if (!parent) return -1;
  char temp[64];
  const char *target = link.target.c_str();
  if (make_temp(parent->fd, temp, [target](int dir, const char *name) {
        return symlinkat(target, dir, name);
      }) != 0) {
    diag("cannot create symbolic link %s: %s\n", quote_name(link.path).c_str(),
         std::strerror(errno));
    return -1;
  }
  cleanup_register(parent->fd, temp);
  struct timespec times[2];
  times[0] = entry_atime(link.has_attrs ? &link.attrs : nullptr);
  times[1] = entry_mtime(link.mtime, link.has_attrs ? &link.attrs : nullptr);
  int attrs_r = restore(-1, parent->fd, temp, link.path, link.has_attrs ? &link.attrs : nullptr);
  bool ok = utimensat(parent->fd, temp, times, AT_SYMLINK_NOFOLLOW) == 0;
  int e = errno;
  // The rename replaces a file or link of that name, never what a link there points to.
  if (ok && renameat(parent->fd, temp, parent->fd, leaf.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    unlinkat(parent->fd, temp, 0);
    diag("cannot create symbolic link %s: %s\n", quote_name(link.path).c_str(),
         std::strerror(e ? e : EIO));
  }
  cleanup_clear();
  return ok ? attrs_r : -1;
}

int Extractor::hard_link(const EntryInfo &info, const EntryAttributes &attrs) {
  const std::string &target = attrs.hard_link;
  // Only files that this run placed may be linked to; a file that was in the target beforehand, or
  // whose extraction failed, is refused.
  if (!link_targets_.contains(target)) {
    diag("%s: not extracted: its hard link target %s was not extracted\n",
         quote_name(info.path).c_str(), quote_name(target).c_str());
    return -1;
  }
  std::string tleaf, leaf;
  DirRef tparent = parent_of(target, false, &tleaf);
  if (!tparent) return -1;
  DirRef parent = parent_of(info.path, true, &leaf);
  if (!parent) return -1;
  supersede_link(info.path);
  // Straight to its name when that is free (linkat never replaces, never follows); else under
  // a temporary name renamed over what is there.
  if (linkat(tparent->fd, tleaf.c_str(), parent->fd, leaf.c_str(), 0) == 0) return 0;
  int e = errno;
  int r = -1;
  char temp[64];
  // Only an occupied name is worth a second try; after any other error r stays -1 and that errno
  // is reported.
  if (e == EEXIST) {
    r = make_temp(parent->fd, temp, [&](int dir, const char *name) {
      return linkat(tparent->fd, tleaf.c_str(), dir, name, 0);  // the link itself, never followed
    });
    e = errno;
  }
  if (r == 0) {
    cleanup_register(parent->fd, temp);
    if (renameat(parent->fd, temp, parent->fd, leaf.c_str()) != 0) {
      r = -1;
      e = errno;
    }
    // A rename onto another name of the same file does nothing: the temporary name goes.
    unlinkat(parent->fd, temp, 0);
    cleanup_clear();
  }
  if (r != 0)
    diag("cannot link %s to %s: %s\n", quote_name(info.path).c_str(), quote_name(target).c_str(),
         std::strerror(e ? e : EIO));
  return r;
}

int Extractor::device(const EntryInfo &info, const EntryAttributes &attrs) {
  std::string leaf;
  DirRef parent = parent_of(info.path, true, &leaf);
  if (!parent) return -1;
  // The type bits, character or block, go to mknodat, while the permissions start at 0600 and are
  // set before the rename. The node is handled by name throughout, since opening it would open the
  // device.
  mode_t type = mode_t(info.mode & S_IFMT);
  dev_t dev = makedev(attrs.dev_major, attrs.dev_minor);
  char temp[64];
  if (make_temp(parent->fd, temp, [&](int dir, const char *name) {
        return mknodat(dir, name, type | 0600, dev);
      }) != 0) {
    diag("cannot create device %s: %s\n", quote_name(info.path).c_str(), std::strerror(errno));
    return -1;
  }
  cleanup_register(parent->fd, temp);
  int attrs_r = restore(-1, parent->fd, temp, info.path, &attrs);
  struct timespec times[2];
  times[0] = entry_atime(&attrs);
  times[1] = entry_mtime(info.mtime, &attrs);
  bool ok = fchmodat(parent->fd, temp, mode_t(info.mode & 0777), 0) == 0 &&
            utimensat(parent->fd, temp, times, AT_SYMLINK_NOFOLLOW) == 0;
  int r = move_into_place(parent->fd, temp, parent->fd, leaf, ok, errno, info.path);
  cleanup_clear();
  if (r == 0) supersede_link(info.path);
  return r == 0 ? attrs_r : r;
}

// Links come before directories because making a link changes the time of the directory it is put
// in. A failure is remembered in r while the other links and directories are still handled.
int Extractor::finish() {
  int r = 0;
  if (unique_links_.take_all([&](Pending &link) {
        if (make_link(link) != 0) r = -1;
      }) != 0) {
    diag("cannot read back the symbolic links left to make: %s\n",
         std::strerror(errno ? errno : EIO));
    r = -1;
  }
  for (const Pending &link : links_)
    if (!link.target.empty() && make_link(link) != 0) r = -1;
  links_.clear();
  link_index_.clear();
  Pending d;
  // pop gives the newest first, so a directory noted after its parent is finished before it. The
  // other way round, a parent set to 0400 would lose search permission and an ordinary user could
  // no longer open its children.
  for (int got; (got = dirs_.pop(&d)) != 0;) {
    if (got < 0) {
      diag("cannot read back the directories whose mode and time are left to set: %s\n",
           std::strerror(errno ? errno : EIO));
      r = -1;
      break;
    }
    const Pending *it = &d;
    std::string leaf;
    DirRef parent = parent_of(it->path, false, &leaf);
    if (!parent) {
      r = -1;
      continue;
    }
    // Opened afresh without following links: if something else has taken the name since, the open
    // fails and that thing's mode is left alone.
    int fd = openat(parent->fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && restore(fd, -1, nullptr, it->path, it->has_attrs ? &it->attrs : nullptr) != 0)
      r = -1;
    // The sticky bit is kept even without the request for set-id bits: 03775 becomes 01775, or
    // stays 03775 when set_id_bits_ is on.
    if (fd < 0 || set_mode_and_time(fd, it->mode, it->mtime, set_id_bits_ ? 07777 : 01777,
                                    it->has_attrs ? &it->attrs : nullptr) != 0) {
      diag("cannot set the mode and time of %s: %s\n", quote_name(it->path).c_str(),
           std::strerror(errno));
      r = -1;
    }
    if (fd >= 0) close(fd);
  }
  // Closes the directories that the cache held open, once nobody else shares them.
  cache_ = DirCache();
  return r;
}

// Makes the temporary directory the root, so that create_scratch puts its files there. With
// to_stdout_ set, create_temp makes scratch files only and directory() does nothing.
int Extractor::open_to_stdout() {
  const char *dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  if (open(dir) != 0) return -1;
  to_stdout_ = true;
  return 0;
}

// Applies the chosen policy for a name already taken. 0 means go on, 1 means skip the entry
// without an error, and -1 means it was refused or failed, with a message printed. *in_place tells
// the caller to use overwrite instead of place.
int Extractor::before_placing(const EntryInfo &info, bool *in_place) {
  *in_place = false;
  if (to_stdout_ || old_files_ == OldFiles::kReplace) return 0;
  std::string leaf;
  bool unsafe = false;
  if (components(info.path, &unsafe).empty() || unsafe) return 0;  // refused when placed
  DirRef dir = parent_of(info.path, false, &leaf, true);
  if (!dir) return errno == ENOENT ? 0 : -1;  // no parent yet: nothing exists
  const int parent = dir->fd;
  struct stat st;
  int r = 0;
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    switch (old_files_) {
      case OldFiles::kKeep:
        diag("%s: not extracted: it exists (--keep-old-files)\n", quote_name(info.path).c_str());
        r = -1;
        break;
      case OldFiles::kSkip:
        r = 1;
        break;
      case OldFiles::kKeepNewer:
        // Compared in whole seconds, with a tie going to the disk: a file at 1000.9 s is kept
        // against an entry of 1000.
        if (int64_t(st.st_mtime) >= info.mtime) {
          diag("%s: not extracted: the file on disk is as new or newer\n",
               quote_name(info.path).c_str());
          r = 1;
        }
        break;
      // Writing in place needs a regular file on both sides; for a link, a directory or any other
      // kind the flag stays false and the entry is placed the usual way.
      case OldFiles::kOverwrite:
        *in_place = S_ISREG(st.st_mode) && entry_kind(info) == EntryKind::kFile;
        break;
      case OldFiles::kUnlinkFirst:
        // A directory in the way goes when it is empty; else placing reports it.
        if (unlinkat(parent, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
            !S_ISDIR(st.st_mode)) {
          diag("cannot remove %s: %s\n", quote_name(info.path).c_str(), std::strerror(errno));
          r = -1;
        }
        break;
      case OldFiles::kReplace:
        break;
    }
  }
  return r;
}

namespace {

// The rest of `in` from its start into `out`; false with errno set.
bool copy_fd(int in, int out) {
  // The descriptor stands at the end of what was written to it, so it has to be wound back first.
  if (lseek(in, 0, SEEK_SET) != 0) return false;
  std::vector<uint8_t> buf(size_t(1) << 18);
  for (;;) {
    ssize_t n = read_all(in, buf.data(), buf.size());
    if (n < 0 || !write_all(out, buf.data(), size_t(n))) return false;
    // read_all fills the buffer unless the input ends, so a short count marks the end. Content
    // that is an exact multiple of the 256 KiB buffer takes one more pass, which reads and writes
    // nothing.
    if (size_t(n) < buf.size()) return true;
  }
}

}  // namespace

// Writes into the existing file instead of replacing it, so the inode stays and its other hard
// links show the new content too. The complete content waits in the Temp until then, and the Temp
// is discarded on every path.
int Extractor::overwrite(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs) {
  std::string leaf;
  DirRef dir = parent_of(info.path, false, &leaf);
  if (!dir) {
    discard(temp);
    return -1;
  }
  const int parent = dir->fd;
  // Never through a link, and only a regular file (O_NONBLOCK: a FIFO put there meanwhile).
  // Read as well when a sparse entry's data is moved to its places in it.
  int access = attrs && attrs->sparse ? O_RDWR : O_WRONLY;
  int fd = openat(parent, leaf.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  std::vector<std::string> warnings;
  // The order protects the old content: the file is truncated only after the new content is known
  // to be good and the open file is known to be a regular one.
  bool ok = temp->fd >= 0 && temp->write_error == 0 && fd >= 0 && fstat(fd, &st) == 0 &&
            S_ISREG(st.st_mode) && ftruncate(fd, 0) == 0 && copy_fd(temp->fd, fd);
  if (ok && attrs) {
    // The stored content is the sparse map's data, moved to its places in the file itself.
    std::pair<uid_t, gid_t> owned{st.st_uid, st.st_gid};
    // Passed as not settled, since the file still has the mode it had before; its owner is known
    // from the fstat above.
    ok = apply(fd, info, *attrs, false, &owned, &warnings);
  } else if (ok) {
    ok = set_mode_and_time(fd, info.mode, info.mtime, set_id_bits_ ? 07777 : 0777) == 0;
  }
  // Without a Temp descriptor errno tells nothing about this entry and temp->error is shown
  // instead; a stored write error goes before the current errno.
  int e = temp->fd < 0 ? 0 : temp->write_error ? temp->write_error : errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok && temp->fd < 0 && !temp->error.empty())
    diag("%s", temp->error.c_str());
  else if (!ok)
    diag("cannot write %s: %s\n", quote_name(info.path).c_str(), std::strerror(e ? e : EIO));
  for (const std::string &w : warnings) diag("%s: %s\n", quote_name(info.path).c_str(), w.c_str());
  discard(temp);
  if (ok && attrs && attrs->links > 1) link_targets_.insert(info.path);
  return ok && warnings.empty() ? 0 : -1;
}

int Extractor::emit(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs) {
  // A sparse entry is expanded within its own scratch file first, because standard output may be a
  // pipe, where data cannot be put at offsets.
  bool ok = temp->fd >= 0 && temp->write_error == 0 &&
            (!attrs || !attrs->sparse || expand_sparse(temp->fd, *attrs)) &&
            copy_fd(temp->fd, STDOUT_FILENO);
  int e = temp->fd < 0 ? 0 : temp->write_error ? temp->write_error : errno;
  if (!ok && temp->fd < 0 && !temp->error.empty())
    diag("%s", temp->error.c_str());
  else if (!ok)
    diag("cannot write %s to standard output: %s\n", quote_name(info.path).c_str(),
         std::strerror(e ? e : EIO));
  discard(temp);
  return ok ? 0 : -1;
}

int Extractor::remove(const std::string &path) {
  std::string leaf;
  bool unsafe = false;
  if (components(path, &unsafe).empty() || unsafe) {
    diag("%s: unsafe path, not removed\n", quote_name(path).c_str());
    return -1;
  }
  // A missing parent is allowed and counts as success, since what was to be removed cannot be
  // there either.
  DirRef dir = parent_of(path, false, &leaf, true);
  if (!dir) return errno == ENOENT ? 0 : -1;  // already gone with its directory
  const int parent = dir->fd;
  struct stat st;
  int r = 0;
  // The name is looked at without following, so a link is removed and not its target. A directory
  // goes only when it is empty, and a name that vanishes between the two calls is no error.
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      unlinkat(parent, leaf.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    diag("cannot remove %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    r = -1;
  }
  return r;
}
