// The mount's journal: records of what changed paths show, and the files of large contents.
#include "mount_tree/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "archive/crc32.h"
#include "common/io.h"
#include "common/path_name.h"
#include "common/program.h"

namespace {

constexpr const char *kRecords = "records";
constexpr const char *kRecordsNew = "records.new";
constexpr uint8_t kIdentity = 'H';
constexpr uint32_t kMaxRecord = 1u << 20;  // a key and an inline content fit well within

void put64(std::string *out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(char(uint8_t(v >> (8 * i))));
}
void put32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(char(uint8_t(v >> (8 * i))));
}
void put_bytes(std::string *out, const std::string &s) {
  put32(out, uint32_t(s.size()));
  *out += s;
}

// Reads the fields of one record's payload in order; ok() false once one ran past the end.
struct Reader {
  const std::string &p;
  size_t at = 0;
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
    if (!good || p.size() - at < n) return good = false, std::string();
    std::string s = p.substr(at, n);
    at += n;
    return s;
  }
  bool ok() const { return good && at == p.size(); }
};

std::string framed(const std::string &payload) {
  std::string rec;
  put32(&rec, uint32_t(payload.size()));
  put32(&rec, crc32_buf(payload.data(), payload.size()));
  return rec + payload;
}

std::string identity_payload(const JournalIdentity &id) {
  std::string p(1, char(kIdentity));
  put64(&p, id.dev);
  put64(&p, id.ino);
  put64(&p, id.size);
  put64(&p, uint64_t(id.mtime_sec));
  put64(&p, uint64_t(id.mtime_nsec));
  return p;
}

// Appends the payload of `s` to `p`.
void put_state(std::string *out, const JournalState &s) {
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
  std::string rec(8, '\0');
  rec.reserve(64 + s.key.size() + s.data.size());
  put_state(&rec, s);
  std::string head;
  put32(&head, uint32_t(rec.size() - 8));
  put32(&head, crc32_buf(rec.data() + 8, rec.size() - 8));
  rec.replace(0, 8, head);
  return rec;
}

int open_dir_nofollow(const std::string &dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A content file's name: "c" and digits, nothing that could lead out of the directory.
bool content_name(const std::string &name) {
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
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", (unsigned long long)h);
  return state_dir + "/" + base + "-" + hex + ".journal";
}

Journal::~Journal() { close_all(); }

void Journal::close_all() {
  if (records_fd_ >= 0) ::close(records_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
  records_fd_ = dir_fd_ = -1;
}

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
    if (all.size() - at < 8) break;
    Reader head{all, at};
    uint32_t len = head.u32(), crc = head.u32();
    if (len == 0 || len > kMaxRecord || all.size() - at - 8 < len) break;
    std::string payload = all.substr(at + 8, len);
    if (crc32_buf(payload.data(), payload.size()) != crc) break;
    at += 8 + len;
    Reader r{payload, 1};
    uint8_t kind = uint8_t(payload[0]);
    if (kind == kIdentity) {
      id->dev = r.u64();
      id->ino = r.u64();
      id->size = r.u64();
      id->mtime_sec = int64_t(r.u64());
      id->mtime_nsec = int64_t(r.u64());
      if (!r.ok()) break;
      have_id = true;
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
    bool known = kind == JournalState::kAbsent || kind == JournalState::kDir ||
                 kind == JournalState::kStored || kind == JournalState::kInline ||
                 kind == JournalState::kContent;
    if (!r.ok() || !known || !have_id) break;
    if (kind == JournalState::kContent && !content_name(s.data)) break;
    states->push_back(std::move(s));
  }
  *torn = at < all.size();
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
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == size;
  std::vector<char> buf(1 << 20);
  // Only the ranges that hold data: a sparse file's holes stay holes in the held copy.
  for (uint64_t pos = 0; ok && pos < size;) {
    off_t data = lseek(fd, off_t(pos), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;
    if (data < 0) data = off_t(pos);
    off_t hole = lseek(fd, data, SEEK_HOLE);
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
  int list_fd = ::dup(dfd);
  if (DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr) {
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
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    tree_say(messages_, "cannot create the journal %s: %s\n", dir_.c_str(), std::strerror(errno));
    return false;
  }
  dir_fd_ = open_dir_nofollow(dir_);
  if (dir_fd_ < 0) {
    tree_say(messages_, "cannot open the journal %s: %s\n", dir_.c_str(), std::strerror(errno));
    return false;
  }
  records_fd_ = ::openat(dir_fd_, kRecords,
                         O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (records_fd_ < 0) {
    tree_say(messages_, "cannot create the journal %s/%s: %s\n", dir_.c_str(), kRecords, std::strerror(errno));
    close_all();
    return false;
  }
  std::string rec = framed(identity_payload(id));
  if (!write_all(records_fd_, rec.data(), rec.size())) {
    tree_say(messages_, "cannot write the journal %s: %s\n", dir_.c_str(), std::strerror(errno ? errno : EIO));
    close_all();
    return false;
  }
  appended_ = 0;
  return true;
}

bool Journal::append(const JournalState &s) {
  if (!active()) return false;
  std::string rec = state_record(s);
  if (!write_all(records_fd_, rec.data(), rec.size())) {
    tree_say(messages_, "cannot write the journal %s: %s\n", dir_.c_str(), std::strerror(errno ? errno : EIO));
    return false;
  }
  appended_ += rec.size();
  return true;
}

std::string Journal::write_content(const std::function<bool(int fd)> &fill) {
  if (!active()) return std::string();
  for (;;) {
    std::string name = "c" + std::to_string(next_content_++);
    int fd =
        ::openat(dir_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) {
      tree_say(messages_, "cannot create %s/%s: %s\n", dir_.c_str(), name.c_str(), std::strerror(errno));
      return std::string();
    }
    bool ok = fill(fd);
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlinkat(dir_fd_, name.c_str(), 0);
      tree_say(messages_, "cannot write %s/%s: %s\n", dir_.c_str(), name.c_str(), std::strerror(e ? e : EIO));
      return std::string();
    }
    return name;
  }
}

void Journal::remove_content(const std::string &name) {
  if (dir_fd_ >= 0 && content_name(name)) ::unlinkat(dir_fd_, name.c_str(), 0);
}

bool Journal::rewrite(const JournalIdentity &id, const std::vector<JournalState> &states,
                      const std::set<std::string> &keep) {
  if (!active()) return false;
  ::unlinkat(dir_fd_, kRecordsNew, 0);
  int fd = ::openat(dir_fd_, kRecordsNew,
                    O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    tree_say(messages_, "cannot create %s/%s: %s\n", dir_.c_str(), kRecordsNew, std::strerror(errno));
    return false;
  }
  std::string all = framed(identity_payload(id));
  for (const JournalState &s : states) all += state_record(s);
  if (!write_all(fd, all.data(), all.size()) ||
      ::renameat(dir_fd_, kRecordsNew, dir_fd_, kRecords) != 0) {
    tree_say(messages_, "cannot write %s/%s: %s\n", dir_.c_str(), kRecordsNew, std::strerror(errno ? errno : EIO));
    ::close(fd);
    ::unlinkat(dir_fd_, kRecordsNew, 0);
    return false;
  }
  ::close(records_fd_);
  records_fd_ = fd;
  appended_ = 0;
  int list_fd = ::dup(dir_fd_);
  if (DIR *d = list_fd >= 0 ? fdopendir(list_fd) : nullptr) {
    std::vector<std::string> gone;
    while (struct dirent *e = readdir(d))
      if (content_name(e->d_name) && !keep.count(e->d_name)) gone.push_back(e->d_name);
    closedir(d);
    for (const std::string &n : gone) ::unlinkat(dir_fd_, n.c_str(), 0);
  } else if (list_fd >= 0) {
    ::close(list_fd);
  }
  return true;
}

void Journal::remove() {
  close_all();
  if (!dir_.empty()) remove_dir(dir_);
}
