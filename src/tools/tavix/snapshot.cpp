// Snapshot files: a first line "tavix-snapshot 1", then per path "KIND MODE SIZE MTIME_NS
// CTIME_NS DEV INO PATH" with the path ended by a NUL byte (paths may hold newlines).
#include "tools/tavix/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/display.h"
#include "common/program.h"
#include "common/temp_files.h"

namespace {

constexpr char kMagic[] = "tavix-snapshot 1\n";

int64_t ns(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::string be64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 7; i >= 0; i--, v >>= 8) s[size_t(i)] = char(v & 0xff);
  return s;
}

uint64_t from_be64(const char *p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | uint8_t(p[i]);
  return v;
}

// One record of the file (`n` bytes ending in its NUL) into `path` and the fields; false when
// it is not one.
template <class Record>
bool parse_record(const char *rec, ssize_t n, std::string *path, Record *r) {
  int at = 0;
  unsigned long long size = 0, dev = 0, ino = 0;
  long long m = 0, c = 0;
  unsigned mode = 0;
  if (std::sscanf(rec, "%c %o %llu %lld %lld %llu %llu %n", &r->kind, &mode, &size, &m, &c, &dev,
                  &ino, &at) != 7 ||
      at <= 0 || rec[n - 1] != '\0' || at >= n - 1)
    return false;
  r->mode = mode;
  r->size = size;
  r->mtime_ns = m;
  r->ctime_ns = c;
  r->dev = dev;
  r->ino = ino;
  path->assign(rec + at);
  return true;
}

}  // namespace

bool is_incremental_entry(const std::string &path) {
  return path.rfind(".tavix-incremental/", 0) == 0;
}

// A record in a sorter: its fields' bytes as they are in memory, after the path and its NUL (so
// that the sorters' byte order is the paths' order).
namespace {
constexpr size_t kPacked = 1 + 4 + 8 * 5;
}  // namespace

template <class Record>
static void pack_record(const Record &r, std::string *out) {
  char b[kPacked];
  char *p = b;
  auto put = [&p](const auto &v) {
    std::memcpy(p, &v, sizeof v);
    p += sizeof v;
  };
  put(r.kind), put(r.mode), put(r.size), put(r.mtime_ns), put(r.ctime_ns), put(r.dev), put(r.ino);
  out->append(b, kPacked);
}

template <class Record>
static Record unpack_record(const char *p) {
  Record r{};
  auto get = [&p](auto &v) {
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
  };
  get(r.kind), get(r.mode), get(r.size), get(r.mtime_ns), get(r.ctime_ns), get(r.dev), get(r.ino);
  return r;
}

// How much each sorter holds in memory; a test makes it small, to reach the temporary files.
static std::unique_ptr<ExternalSorter> new_sorter() {
  const char *bytes = std::getenv("TAVIX_TEST_SORT_BYTES");
  return std::make_unique<ExternalSorter>(bytes && *bytes ? std::strtoul(bytes, nullptr, 10)
                                                          : size_t(4) << 20);
}

Snapshot::Snapshot() : noted_(new_sorter()), forgotten_(new_sorter()) {}

Snapshot::~Snapshot() {
  if (old_file_) std::fclose(old_file_);
  std::free(line_);
}

bool Snapshot::temp_failed(int error) {
  if (!status_)
    diag("cannot write a temporary file in %s: %s\n", quote_name(temp_dir()).c_str(),
         std::strerror(error ? error : EIO));
  status_ = EXIT_IO;
  return false;
}

Snapshot::Record Snapshot::record_of(const InputItem &item) {
  Record r;
  r.kind = item.is_dir                        ? 'd'
           : item.kind == EntryKind::kSymlink ? 'l'
           : item.kind == EntryKind::kFifo    ? 'p'
                                              : 'f';
  r.mode = uint32_t(item.st.st_mode & 07777);
  r.size = item.is_dir ? 0 : item.size_hint;
  r.mtime_ns = ns(item.st.st_mtim);
  r.ctime_ns = ns(item.st.st_ctim);
  r.dev = uint64_t(item.st.st_dev);
  r.ino = uint64_t(item.st.st_ino);
  return r;
}

int Snapshot::load(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return 0;  // the first run of a series
    diag("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  old_file_ = f;
  char *rec = nullptr;
  size_t cap = 0;
  bool ok = true;
  char head[sizeof kMagic] = {};
  if (std::fread(head, 1, sizeof kMagic - 1, f) != sizeof kMagic - 1 ||
      std::strcmp(head, kMagic) != 0)
    ok = false;
  // A first pass checks the file and whether its paths are in order, as this program writes
  // them; a file out of order is read once more into a sorted copy.
  std::string name, last;
  bool first = true;
  ssize_t n;
  Record r{};
  while (ok && (n = getdelim(&rec, &cap, '\0', f)) > 0) {
    if (!parse_record(rec, n, &name, &r)) {
      ok = false;
      break;
    }
    if (!first && !(last < name)) old_sorted_ = false;
    first = false;
    last.swap(name);
  }
  if (std::ferror(f)) ok = false;
  if (ok && !old_sorted_) {
    old_copy_ = new_sorter();
    std::fseek(f, long(sizeof kMagic - 1), SEEK_SET);
    uint64_t seq = 0;
    std::string packed;
    while (ok && (n = getdelim(&rec, &cap, '\0', f)) > 0) {
      if (!parse_record(rec, n, &name, &r)) {
        ok = false;
        break;
      }
      packed = name;
      packed += '\0';
      packed += be64(seq++);
      pack_record(r, &packed);
      if (!old_copy_->add(packed)) {
        std::free(rec);
        temp_failed(errno);
        return status_;
      }
    }
    if (std::ferror(f)) ok = false;
    if (ok && !old_copy_->finish()) {
      std::free(rec);
      temp_failed(errno);
      return status_;
    }
  }
  std::free(rec);
  if (!ok) {
    diag("%s is not a tavix snapshot file\n", quote_name(path).c_str());
    return EXIT_IO;
  }
  return 0;
}

bool Snapshot::open_old() {
  old_pending_.clear();
  if (!old_file_) return false;
  if (old_copy_) {
    if (!old_copy_->rewind()) return temp_failed(old_copy_->error());
    have_old_pending_ = old_copy_->next(&old_pending_);
    return true;
  }
  return std::fseek(old_file_, long(sizeof kMagic - 1), SEEK_SET) == 0;
}

bool Snapshot::next_old(std::string *path, Record *r) {
  if (!old_file_) return false;
  if (old_copy_) {
    // Records of one path follow each other in the order they were read: the last one counts.
    if (!have_old_pending_) {
      if (old_copy_->error()) temp_failed(old_copy_->error());
      return false;
    }
    for (;;) {
      size_t end = old_pending_.find('\0');
      path->assign(old_pending_, 0, end);
      *r = unpack_record<Record>(old_pending_.data() + end + 1 + 8);
      have_old_pending_ = old_copy_->next(&old_pending_);
      if (!have_old_pending_ || old_pending_.compare(0, end + 1, *path + '\0') != 0) return true;
    }
  }
  ssize_t n = getdelim(&line_, &line_cap_, '\0', old_file_);
  return n > 0 && parse_record(line_, n, path, r);
}

std::vector<std::string> Snapshot::changes(std::vector<InputItem> *items) {
  note(*items);
  std::vector<std::string> gone = deleted();
  std::erase_if(*items, [this](const InputItem &) { return unchanged(); });
  return gone;
}

void Snapshot::note(const std::vector<InputItem> &items) {
  std::string packed;
  for (const InputItem &item : items) {
    packed = item.entry_path;
    packed += '\0';
    packed += be64(noted_count_++);
    pack_record(record_of(item), &packed);
    if (!status_ && !noted_->add(packed)) temp_failed(errno);
  }
}

std::vector<std::string> Snapshot::deleted() {
  std::vector<std::string> gone;
  states_ = new_sorter();
  unchanged_ = new_sorter();
  if (!noted_->finish()) temp_failed(errno);
  open_old();
  // The walk's states and the old snapshot's records, both in path order, side by side.
  std::string noted, old_name, packed;
  Record old{};
  bool have_noted = !status_ && noted_->next(&noted);
  bool have_old = !status_ && next_old(&old_name, &old);
  while (!status_ && (have_noted || have_old)) {
    std::string_view name;
    if (have_noted) name = std::string_view(noted.data(), noted.find('\0'));
    int order = !have_noted                  ? 1
                : !have_old                  ? -1
                : name.compare(old_name) < 0 ? -1
                : name == old_name           ? 0
                                             : 1;
    if (order > 0) {
      gone.push_back(old_name);
      have_old = next_old(&old_name, &old);
      continue;
    }
    std::string path(name);
    Record last{};
    while (have_noted && noted.size() > path.size() && noted[path.size()] == '\0' &&
           noted.compare(0, path.size(), path) == 0) {
      const char *p = noted.data() + path.size() + 1;
      last = unpack_record<Record>(p + 8);
      if (order == 0 && last == old && last.kind != 'd' && !unchanged_->add(std::string(p, 8)))
        temp_failed(errno);
      have_noted = noted_->next(&noted);
    }
    packed = path;
    packed += '\0';
    pack_record(last, &packed);
    if (!states_->add(packed)) temp_failed(errno);
    if (order == 0) {
      if (last.kind != old.kind) gone.push_back(old_name);
      have_old = next_old(&old_name, &old);
    }
  }
  if (noted_->error()) temp_failed(noted_->error());
  noted_.reset();
  if (!status_ && !(states_->finish() && unchanged_->finish())) temp_failed(errno);
  have_unchanged_ = !status_ && unchanged_->next(&next_unchanged_);
  // Reverse byte order puts "a/b" before "a": children go before their directory.
  std::reverse(gone.begin(), gone.end());
  return gone;
}

bool Snapshot::unchanged() {
  uint64_t seq = checked_count_++;
  if (!have_unchanged_ || from_be64(next_unchanged_.data()) != seq) return false;
  have_unchanged_ = unchanged_->next(&next_unchanged_);
  if (!have_unchanged_ && unchanged_->error()) temp_failed(unchanged_->error());
  return true;
}

void Snapshot::forget(const std::string &path) {
  if (!status_ && !forgotten_->add(path)) temp_failed(errno);
}

int Snapshot::save(const std::string &path) {
  if (!states_) deleted();
  if (!status_ && !(forgotten_->finish() && states_->rewind())) temp_failed(errno);
  if (status_) return status_;
  open_old();
  std::string temp = path + ".tavix-tmp";
  FILE *f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    diag("cannot create %s: %s\n", quote_name(temp).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  std::fputs(kMagic, f);
  auto put = [f](const std::string &name, const Record &r) {
    std::fprintf(f, "%c %o %" PRIu64 " %" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64 " ", r.kind,
                 r.mode, r.size, r.mtime_ns, r.ctime_ns, r.dev, r.ino);
    std::fwrite(name.c_str(), 1, name.size() + 1, f);
  };
  // The new states, but a forgotten name keeps its old record (or has none when it had none).
  std::string state, state_name, old_name, gone;
  Record old{};
  bool have_state = states_->next(&state);
  bool have_old = next_old(&old_name, &old);
  bool have_gone = forgotten_->next(&gone);
  while (have_state || have_old) {
    if (have_state) state_name.assign(state, 0, state.find('\0'));
    const std::string *least = have_state ? &state_name : &old_name;
    if (have_old && old_name < *least) least = &old_name;
    std::string name = *least;
    while (have_gone && gone < name) have_gone = forgotten_->next(&gone);
    bool forgotten = have_gone && gone == name;
    bool in_state = have_state && state_name == name;
    bool in_old = have_old && old_name == name;
    if (forgotten ? in_old : in_state)
      put(name, forgotten ? old : unpack_record<Record>(state.data() + name.size() + 1));
    if (in_state) have_state = states_->next(&state);
    if (in_old) have_old = next_old(&old_name, &old);
  }
  bool ok = !states_->error() && !forgotten_->error() && !status_;
  if (!ok) temp_failed(states_->error() ? states_->error() : forgotten_->error());
  ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    if (!status_)
      diag("cannot write %s: %s\n", quote_name(path).c_str(), std::strerror(errno ? errno : EIO));
    unlink(temp.c_str());
    return EXIT_IO;
  }
  return 0;
}
