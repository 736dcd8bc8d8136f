// The mount's journal: records of what changed paths show, and the files of large contents.
#include "mount_tree/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "archive/crc32.h"
#include "common/io.h"
#include "common/path_name.h"
#include "common/program.h"

namespace {

// Both names fail content_name(), which wants "c" and digits, so the sweep in rewrite() cannot
// take them for content files.
constexpr const char *kRecords = "records";
constexpr const char *kRecordsNew = "records.new";
// Shares the first payload byte with JournalState::Kind, so it must differ from every letter
// there: read() tells the record types apart by that byte alone.
constexpr uint8_t kIdentity = 'H';
// read() takes a longer length for damage and stops there, so raising Journal::kInlineMax towards
// this bound would make records that are written but not read back.
constexpr uint32_t kMaxRecord = 1u << 20;  // a key and an inline content fit well within

// Lowest byte first, whatever the machine's own byte order: 0x0102 becomes 02 01 and six zero
// bytes. Reader::u64() undoes exactly this.
void put64(std::string *out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(char(uint8_t(v >> (8 * i))));
}
void put32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char(uint8_t(v >> (8 * i))));
}
// The length goes in front, so keys and contents may hold any byte, zero included.
void put_bytes(std::string *out, const std::string &s) {
  put32(out, uint32_t(s.size()));
  *out += s;
}

// Reads the fields of one record's payload in order; ok() false once one ran past the end.
struct Reader {
  // A reference: the string must outlive the Reader.
  const std::string &p;
  // Never beyond p.size(), which is what keeps the subtractions p.size() - at from wrapping round.
  size_t at = 0;
  // Once false it stays false, so a caller can read all the fields in a row and ask ok() once at
  // the end.
  bool good = true;
  uint64_t u64() {
    if (p.size() - at < 8) return good = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(p[at + i])) << (8 * i);
    at += 8;
    return v;
  }
  uint32_t u32() {
    if (p.size() - at < 4) return good = false, 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(p[at + i])) << (8 * i);
    at += 4;
    return v;
  }
  std::string bytes() {
    uint32_t n = u32();
    // The length is compared with what remains before anything is copied, so a false one yields an
    // empty string and not a short one.
    if (!good || p.size() - at < n) return good = false, std::string();
    std::string s = p.substr(at, n);
    at += n;
    return s;
  }
  // Bytes left over count as a failure too: a payload must be used up exactly by the fields of its
  // kind.
  bool ok() const { return good && at == p.size(); }
};

// Four bytes of length, four of CRC-32, then the payload; the CRC covers the payload only. A
// snapshot mark, with its one byte of payload, takes 9 bytes on disk.
std::string framed(const std::string &payload) {
  std::string rec;
  put32(&rec, uint32_t(payload.size()));
  put32(&rec, crc32_buf(payload.data(), payload.size()));
  return rec + payload;
}

// The kind byte and five 64-bit fields, 41 bytes in all. A commit mark has the same layout under
// its own kind, which is why read() decodes both with one lambda.
std::string identity_payload(const JournalIdentity &id, uint8_t kind = kIdentity) {
  std::string p(1, char(kind));
  put64(&p, id.dev);
  put64(&p, id.ino);
  put64(&p, id.size);
  put64(&p, uint64_t(id.mtime_sec));
  put64(&p, uint64_t(id.mtime_nsec));
  return p;
}

// Appends the payload of `s` to `p`.
void put_state(std::string *out, const JournalState &s) {
  // The order and width of the fields below are the file format: read() takes them back in the
  // same order, so a change here needs the same change there.
  std::string &p = *out;
  p.push_back(char(s.kind));
  put_bytes(&p, s.key);
  put32(&p, s.mode);
  put64(&p, uint64_t(s.mtime));
  put32(&p, uint32_t(s.level));
  put32(&p, uint32_t(s.strength));
  put32(&p, s.flags);
  put64(&p, s.header_offset);
  put64(&p, s.size);
  put_bytes(&p, s.data);
}

// One record of `s`, built in place: its length and CRC-32, then its payload.
std::string state_record(const JournalState &s) {
  if (s.kind == JournalState::kSnapshot) return framed(std::string(1, char(s.kind)));
  if (s.kind == JournalState::kCommit) return framed(identity_payload(s.id, s.kind));
  // Eight bytes are kept free for the length and CRC, which are known only once the payload is
  // built; a large inline content is thus not copied a second time. The fixed fields take 49 bytes
  // and this head 8, so the 64 reserved beside key and data are enough.
  std::string rec(8, '\0');
  rec.reserve(64 + s.key.size() + s.data.size());
  put_state(&rec, s);
  std::string head;
  put32(&head, uint32_t(rec.size() - 8));
  put32(&head, crc32_buf(rec.data() + 8, rec.size() - 8));
  rec.replace(0, 8, head);
  return rec;
}

// O_NOFOLLOW refuses a symbolic link as the last component of the path only; links in the
// directories above it are still followed.
int open_dir_nofollow(const std::string &dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A content file's name: "c" and digits, nothing that could lead out of the directory.
bool content_name(const std::string &name) {
  // "c12" passes; "c", "c1x" and "../c1" do not.
  if (name.size() < 2 || name[0] != 'c') return false;
  for (size_t i = 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

}  // namespace

std::string Journal::dir_for(const std::string &state_dir, const std::string &archive) {
  // FNV-1a of the whole path keeps archives of the same name apart.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : archive) h = (h ^ c) * 1099511628211ull;
  std::string base = base_of(archive);
  // Sixteen hex digits, zero-padded, and the terminating null.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
  return state_dir + "/" + base + "-" + hex + ".journal";
}

Journal::~Journal() { close_all(); }

void Journal::close_all() {
  if (records_fd_ >= 0) ::close(records_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  // Back to -1, so active() turns false and a second call closes nothing.
  records_fd_ = dir_fd_ = -1;
}

// Goes through the records from the start and stops at the first one that does not hold up. The
// states before that point stay in `states`, in file order, so for a path that occurs twice the
// later one counts.
bool Journal::read(const std::string &dir, JournalIdentity *id, std::vector<JournalState> *states,
                   bool *torn) {
  *torn = false;
  int dfd = open_dir_nofollow(dir);
  if (dfd < 0) return false;
  int fd = ::openat(dfd, kRecords, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dfd);
  if (fd < 0) return false;
  std::string all;
  bool ok = read_to_end(fd, &all);
  ::close(fd);
  if (!ok) return false;
  bool have_id = false;
  size_t at = 0;
  while (at < all.size()) {
    // Less than a length and a CRC is left: the tail of a record that was cut short.
    if (all.size() - at < 8) break;
    Reader head{all, at};
    uint32_t len = head.u32(), crc = head.u32();
    // A length of 0 is refused because the kind is read from payload[0]. `at` still stands on this
    // record when the loop breaks here, which is how `torn` comes to be set below.
    if (len == 0 || len > kMaxRecord || all.size() - at - 8 < len) break;
    std::string payload = all.substr(at + 8, len);
    if (crc32_buf(payload.data(), payload.size()) != crc) break;
    at += 8 + len;
    // Starts at 1, past the kind byte.
    Reader r{payload, 1};
    uint8_t kind = uint8_t(payload[0]);
    auto read_id = [&r](JournalIdentity *to) {
      to->dev = r.u64();
      to->ino = r.u64();
      to->size = r.u64();
      to->mtime_sec = int64_t(r.u64());
      to->mtime_nsec = int64_t(r.u64());
      return r.ok();
    };
    if (kind == kIdentity) {
      if (!read_id(id)) break;
      have_id = true;
      continue;
    }
    if (kind == JournalState::kSnapshot || kind == JournalState::kCommit) {
      JournalState mark;
      mark.kind = JournalState::Kind(kind);
      // A mark before any identity ends the read, as does a snapshot with more than its kind byte
      // or a commit whose identity is short.
      if (!have_id || (kind == JournalState::kCommit ? !read_id(&mark.id) : !r.ok())) break;
      states->push_back(std::move(mark));
      continue;
    }
    JournalState s;
    s.kind = JournalState::Kind(kind);
    s.key = r.bytes();
    s.mode = r.u32();
    s.mtime = int64_t(r.u64());
    s.level = int32_t(r.u32());
    s.strength = int32_t(r.u32());
    s.flags = r.u32();
    s.header_offset = r.u64();
    s.size = r.u64();
    s.data = r.bytes();
    // The kind came from the file and was cast unchecked, so it is compared with the path kinds
    // here before the state is handed out.
    bool known = kind == JournalState::kAbsent || kind == JournalState::kDir ||
                 kind == JournalState::kStored || kind == JournalState::kInline ||
                 kind == JournalState::kContent;
    if (!r.ok() || !known || !have_id) break;
    // The name is later opened relative to the journal's directory, so one with a slash or dots
    // must not get through.
    if (kind == JournalState::kContent && !content_name(s.data)) break;
    states->push_back(std::move(s));
  }
  *torn = at < all.size();
  // An empty records file gives false with `torn` unset; a damaged tail after a good identity
  // gives true with `torn` set.
  return have_id;
}

bool Journal::read_content(const std::string &dir, const std::string &name, uint64_t size,
                           const std::function<bool(uint64_t, const char *, size_t)> &out) {
  if (!content_name(name)) return false;
  int dfd = open_dir_nofollow(dir);
  if (dfd < 0) return false;
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dfd);
  if (fd < 0) return false;
  struct stat st;
  // A spool file may have been written on (and grown) after its record.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) >= size;
  std::vector<char> buf(1 << 20);
  // Only the ranges that hold data: a sparse file's holes stay holes in the held copy.
  for (uint64_t pos = 0; ok && pos < size;) {
    off_t data = lseek(fd, off_t(pos), SEEK_DATA);
    // ENXIO: no data from here to the end of the file, so the rest is one hole and the copy is
    // complete.
    if (data < 0 && errno == ENXIO) break;
    // Any other failure, such as a file system without SEEK_DATA, falls back to reading from `pos`
    // as if it were all data.
    if (data < 0) data = off_t(pos);
    off_t hole = lseek(fd, data, SEEK_HOLE);
    // Cut at `size`, since the file may be longer. With size 100000, data at 0 to 4096 and again
    // from 65536 on, `out` gets 4096 bytes at 0 and then 34464 bytes at 65536. Data that starts
    // beyond `size` makes the inner loop run zero times and ends the outer one.
    uint64_t end = hole < 0 ? size : std::min<uint64_t>(uint64_t(hole), size);
    for (uint64_t at = uint64_t(data); ok && at < end;) {
      const size_t want = size_t(std::min<uint64_t>(buf.size(), end - at));
      ok = pread_all(fd, buf.data(), want, at) == ssize_t(want) && out(at, buf.data(), want);
      at += want;
    }
    pos = end;
  }
  ::close(fd);
  return ok;
}

void Journal::remove_dir(const std::string &dir) {
  int dfd = open_dir_nofollow(dir);
  if (dfd < 0) return;
  // closedir() closes the descriptor it was given, and `dfd` is still needed for the unlinkat()
  // calls, so the listing gets a duplicate.
  int list_fd = ::dup(dfd);
  if (DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr) {
    // Names are gathered first and removed afterwards, so the directory does not change under
    // readdir().
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : names) ::unlinkat(dfd, n.c_str(), 0);
  } else if (list_fd >= 0) {
    ::close(list_fd);
  }
  ::close(dfd);
  ::rmdir(dir.c_str());
}

bool Journal::create(const JournalIdentity &id) {
  if (active()) return true;
  // A directory that is already there is accepted; a records file in it is not, because the O_EXCL
  // open below then fails.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    tree_say(messages_, "cannot create the journal %s: %s\n", dir_.c_str(), std::strerror(errno));
    return false;
  }
  dir_fd_ = open_dir_nofollow(dir_);
  if (dir_fd_ < 0) {
    tree_say(messages_, "cannot open the journal %s: %s\n", dir_.c_str(), std::strerror(errno));
    return false;
  }
  // The directory's own name in the state directory, on disk before anything it holds.
  size_t slash = dir_.rfind('/');
  if (slash != std::string::npos) {
    int parent = open_dir_nofollow(slash ? dir_.substr(0, slash) : "/");
    if (parent >= 0) {
      fsync(parent);
      ::close(parent);
    }
  }
  records_fd_ = ::openat(dir_fd_, kRecords,
                         O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (records_fd_ < 0) {
    tree_say(messages_, "cannot create the journal %s/%s: %s\n", dir_.c_str(), kRecords,
             std::strerror(errno));
    // Leaves active() false, so append(), sync() and the others treat the journal as not kept.
    close_all();
    return false;
  }
  std::string rec = framed(identity_payload(id));
  if (!write_all(records_fd_, rec.data(), rec.size())) {
    tree_say(messages_, "cannot write the journal %s: %s\n", dir_.c_str(),
             std::strerror(errno ? errno : EIO));
    close_all();
    return false;
  }
  // The identity record is not counted: appended() measures only what append() adds.
  appended_ = 0;
  // attach() also marks the directory as needing a sync, so the first sync() puts the name of the
  // records file on disk.
  files_->attach(dir_fd_);
  return true;
}

void Journal::set_name(const std::string &key, const std::string &name) {
  auto it = names_.find(key);
  std::string old = it == names_.end() ? std::string() : it->second;
  // The same file named again for the same key must not be counted twice, since a key gives up
  // only one count when it changes.
  if (old == name) return;
  // The new one counted first: a node's file named again under its new name stays.
  if (!name.empty()) {
    files_->add_name(name);
    names_[key] = name;
  } else {
    // `it` is valid here: an empty `name` that differs from `old` means the key was found.
    names_.erase(it);
  }
  if (!old.empty()) files_->drop_name(old);
}

bool Journal::append(const JournalState &s) {
  if (!active()) return false;
  std::string rec = state_record(s);
  if (!write_all(records_fd_, rec.data(), rec.size())) {
    tree_say(messages_, "cannot write the journal %s: %s\n", dir_.c_str(),
             std::strerror(errno ? errno : EIO));
    return false;
  }
  // Counts and names change only after the whole record was written; a failed write leaves the
  // content files as they were. Any path record that is not kContent clears the key's name, which
  // may remove its old file.
  appended_ += rec.size();
  if (s.kind != JournalState::kSnapshot && s.kind != JournalState::kCommit)
    set_name(s.key, s.kind == JournalState::kContent ? s.data : std::string());
  return true;
}

uint64_t Journal::sync(std::vector<int> fds) {
  if (!active()) {
    // The descriptors were handed over, so they are closed even when there is nothing to sync.
    for (int fd : fds) ::close(fd);
    return 0;
  }
  // The syncer gets duplicates that it closes itself, so rewrite() or remove() can close the
  // journal's own descriptors while a round is still under way.
  int records = fcntl(records_fd_, F_DUPFD_CLOEXEC, 0);
  int dir = files_->take_made() ? fcntl(dir_fd_, F_DUPFD_CLOEXEC, 0) : -1;
  return syncer_.request(std::move(fds), records, dir);
}

std::string Journal::write_content(const std::function<bool(int fd)> &fill) {
  if (!active()) return std::string();
  std::string name;
  // Held by no buffer: it goes once no record names it.
  int fd = files_->make(&name, false);
  if (fd < 0) {
    tree_say(messages_, "cannot create a file in %s: %s\n", dir_.c_str(), std::strerror(errno));
    return std::string();
  }
  bool ok = fill(fd);
  // Saved before close() and the removal can overwrite it.
  int e = errno;
  if (!ok) {
    ::close(fd);
    files_->add_name(name);
    files_->drop_name(name);  // removes it
    tree_say(messages_, "cannot write %s/%s: %s\n", dir_.c_str(), name.c_str(),
             std::strerror(e ? e : EIO));
    return std::string();
  }
  // Hands `fd` over to the syncer, which closes it. The file now has no holder and a count of 0,
  // yet stays: removal happens only on a release or a drop, and known() keeps it from the sweep in
  // rewrite() until append() names it.
  sync({fd});
  return name;
}

bool Journal::rewrite(const JournalIdentity &id, const std::vector<JournalState> &states) {
  if (!active()) return false;
  ::unlinkat(dir_fd_, kRecordsNew, 0);
  int fd = ::openat(dir_fd_, kRecordsNew,
                    O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    tree_say(messages_, "cannot create %s/%s: %s\n", dir_.c_str(), kRecordsNew,
             std::strerror(errno));
    return false;
  }
  std::string all = framed(identity_payload(id));
  for (const JournalState &s : states) all += state_record(s);
  // On disk before it takes the place of the old records, and its name after.
  if (!write_all(fd, all.data(), all.size()) || fdatasync(fd) != 0 ||
      ::renameat(dir_fd_, kRecordsNew, dir_fd_, kRecords) != 0) {
    tree_say(messages_, "cannot write %s/%s: %s\n", dir_.c_str(), kRecordsNew,
             std::strerror(errno ? errno : EIO));
    ::close(fd);
    ::unlinkat(dir_fd_, kRecordsNew, 0);
    return false;
  }
  // Makes the rename itself last; fdatasync() above covered only the contents of the new file.
  fsync(dir_fd_);
  ::close(records_fd_);
  // The descriptor follows the file through its rename, and it was opened with O_APPEND, so
  // append() carries on after the states just written.
  records_fd_ = fd;
  appended_ = 0;
  std::map<std::string, std::string> names;
  for (const JournalState &s : states)
    if (s.kind == JournalState::kContent) names[s.key] = s.data;
  // Added before the old ones are dropped: a file named both before and after goes from 1 to 2 and
  // back to 1. The other way round it would reach 0 and be unlinked.
  for (const auto &[key, name] : names) files_->add_name(name);
  for (const auto &[key, name] : names_) files_->drop_name(name);
  names_ = std::move(names);
  // Anything else in the directory (no buffer holds it, no record names it) goes.
  int list_fd = ::dup(dir_fd_);
  if (DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr) {
    std::vector<std::string> gone;
    while (struct dirent *e = readdir(d))
      if (content_name(e->d_name) && !files_->known(e->d_name)) gone.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : gone) ::unlinkat(dir_fd_, n.c_str(), 0);
  } else if (list_fd >= 0) {
    ::close(list_fd);
  }
  return true;
}

void Journal::remove() {
  close_all();
  // Before remove_dir(): a buffer that lets go later finds its name forgotten, and release() does
  // nothing.
  files_->detach();
  names_.clear();
  if (!dir_.empty()) remove_dir(dir_);
}

// ---- JournalFiles ----

JournalFiles::~JournalFiles() {
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int JournalFiles::make(std::string *name, bool held) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No directory before attach() or after detach(); errno is set so that callers can report it
  // like a failed open.
  if (dir_fd_ < 0) return errno = ENOENT, -1;
  for (int tries = 0; tries < 100; ++tries) {
    std::string n = "c" + std::to_string(next_++);
    int fd = ::openat(dir_fd_, n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A file left there by an earlier process can have this name; the next number is tried, up to
    // 100 in a row.
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return -1;
    files_[n].held = held;
    made_ = true;
    *name = n;
    return fd;
  }
  return -1;
}

void JournalFiles::drop_if_unused(std::map<std::string, File>::iterator it) {
  if (it->second.held || it->second.names > 0) return;
  // Unlinked before the erase, which destroys the name the iterator points to.
  if (dir_fd_ >= 0) ::unlinkat(dir_fd_, it->first.c_str(), 0);
  files_.erase(it);
}

void JournalFiles::release(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(name);
  // Unknown names are passed over, as after detach() has emptied the map.
  if (it == files_.end()) return;
  it->second.held = false;
  drop_if_unused(it);
}

void JournalFiles::add_name(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(name);
  if (it != files_.end()) ++it->second.names;
}

void JournalFiles::drop_name(const std::string &name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(name);
  if (it == files_.end()) return;
  if (it->second.names > 0) --it->second.names;
  drop_if_unused(it);
}

bool JournalFiles::known(const std::string &name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return files_.count(name) > 0;
}

void JournalFiles::attach(int dir_fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  // A duplicate, so buffers can still make and remove files here whatever the journal does with
  // its own descriptor.
  dir_fd_ = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  made_ = true;  // the records file: its name wants syncing too
}

void JournalFiles::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  files_.clear();
  made_ = false;
}

bool JournalFiles::take_made() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read and cleared under one lock: a file made just afterwards sets the flag again for the next
  // sync.
  return std::exchange(made_, false);
}

// ---- JournalSyncer ----

JournalSyncer::~JournalSyncer() {
  {
    // Set under the lock, so run() cannot test stop_, miss the change and then sleep through the
    // notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread leaves only when nothing is pending, so this finds work only where no thread could
  // be started.
  sync_batch(&pending_);
}

void JournalSyncer::sync_batch(Batch *b) {
  // Contents before the records that name them.
  for (int fd : b->fds) {
    fdatasync(fd);
    ::close(fd);
  }
  if (b->records >= 0) {
    fdatasync(b->records);
    ::close(b->records);
  }
  if (b->dir >= 0) {
    fsync(b->dir);
    ::close(b->dir);
  }
  *b = Batch();
}

uint64_t JournalSyncer::request(std::vector<int> fds, int records, int dir) {
  std::unique_lock<std::mutex> lock(mutex_);
  pending_.fds.insert(pending_.fds.end(), fds.begin(), fds.end());
  // A later descriptor of the records (or the directory) stands for an earlier one.
  for (auto [from, to] : {std::pair{records, &pending_.records}, std::pair{dir, &pending_.dir}}) {
    if (from < 0) continue;
    // After rewrite() the earlier descriptor is of the replaced records file, which no longer
    // needs a sync; otherwise both are the same file and one sync covers both.
    if (*to >= 0) ::close(*to);
    *to = from;
  }
  // Tickets rise by one, and a round covers every ticket up to its own last, so a single number is
  // enough to tell what is done.
  uint64_t ticket = ++requested_;
  // Tried once only: if the start fails, thread_ stays unjoinable and this and later requests sync
  // on the caller's thread, with the lock held.
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread(&JournalSyncer::run, this);
    } catch (const std::system_error &) {
    }
  }
  if (thread_.joinable()) {
    if (idle_) cv_.notify_all();  // else it is syncing, or waiting out its gap
    return ticket;
  }
  // No thread: synced here, one request at a time.
  sync_batch(&pending_);
  synced_ = ticket;
  return ticket;
}

void JournalSyncer::wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Ticket 0, which Journal::sync() gives for a journal not kept, returns here at once.
  if (synced_ >= ticket) return;
  waited_ = std::max(waited_, ticket);  // someone waits: no gap before its round
  cv_.notify_all();
  cv_.wait(lock, [&] { return synced_ >= ticket; });
}

void JournalSyncer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    idle_ = true;
    cv_.wait(lock, [&] { return stop_ || synced_ < requested_; });
    idle_ = false;
    if (synced_ == requested_) return;  // stopped, nothing left
    // Taken under the same lock as the swap, so it matches the batch exactly. With tickets 1 to 3
    // pending, upto is 3; a request 4 that arrives during the syncs goes into the fresh pending_,
    // and its waiter sleeps on until the next round.
    uint64_t upto = requested_;
    Batch b;
    std::swap(b, pending_);
    // The syncs can be slow; without the lock, request() can go on adding meanwhile.
    lock.unlock();
    sync_batch(&b);
    lock.lock();
    synced_ = upto;
    cv_.notify_all();
    // Closes that come meanwhile share the next round: a few rounds a second at most, so that
    // a stream of small files does not turn into a stream of syncs.
    cv_.wait_for(lock, kRoundGap, [&] { return stop_ || waited_ > synced_; });
  }
}
