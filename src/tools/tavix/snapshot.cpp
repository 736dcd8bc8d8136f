// Snapshot files: a first line "tavix-snapshot 1", then per path "KIND MODE SIZE MTIME_NS
// CTIME_NS DEV INO PATH" with the path ended by a NUL byte (paths may hold newlines).
#include "tools/tavix/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/display.h"
#include "common/program.h"

namespace {

// Both the check in load() and the first line save() writes come from this constant, so the two
// cannot drift apart. Its sizeof counts the final NUL, which is not stored in the file.
constexpr char kMagic[] = "tavix-snapshot 1\n";

// Whole nanoseconds in one integer make times comparable with ==: 5 s and 7 ns give 5000000007.
int64_t ns(const struct timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

}  // namespace

// rfind with position 0 tests the start of the path only, so the same directory name deeper in a
// path does not match.
bool is_incremental_entry(const std::string &path) {
  return path.rfind(".tavix-incremental/", 0) == 0;
}

// Builds the state that note() compares as a whole: a difference in any field, ctime or inode
// included, makes an item count as changed.
Snapshot::Record Snapshot::record_of(const InputItem &item) {
  Record r;
  r.kind = item.is_dir                        ? 'd'
           : item.kind == EntryKind::kSymlink ? 'l'
           : item.kind == EntryKind::kFifo    ? 'p'
                                              : 'f';
  r.mode = uint32_t(item.st.st_mode & 07777);
  // A directory's own size says nothing about its content, so it is recorded as 0.
  r.size = item.is_dir ? 0 : item.size_hint;
  r.mtime_ns = ns(item.st.st_mtim);
  r.ctime_ns = ns(item.st.st_ctim);
  r.dev = uint64_t(item.st.st_dev);
  r.ino = uint64_t(item.st.st_ino);
  return r;
}

// Fills old_ with the last run's state and leaves new_ alone. Call it before note(); without it,
// every item counts as new.
int Snapshot::load(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (errno == ENOENT) return 0;  // the first run of a series
    diag("cannot open %s: %s\n", quote_name(path).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  char *rec = nullptr;
  size_t cap = 0;
  bool ok = true;
  char head[sizeof kMagic] = {};
  if (std::fread(head, 1, sizeof kMagic - 1, f) != sizeof kMagic - 1 ||
      std::strcmp(head, kMagic) != 0)
    ok = false;
  ssize_t n;
  while (ok && (n = getdelim(&rec, &cap, '\0', f)) > 0) {
    Record r{};
    int at = 0;
    unsigned long long size = 0, dev = 0, ino = 0;
    long long m = 0, c = 0;
    unsigned mode = 0;
    // All seven fields must convert, the record must end in its NUL (a file cut short does not),
    // and a path must follow the fields. One bad record rejects the whole file.
    if (std::sscanf(rec, "%c %o %llu %lld %lld %llu %llu %n", &r.kind, &mode, &size, &m, &c, &dev,
                    &ino, &at) != 7 ||
        at <= 0 || rec[n - 1] != '\0' || at >= n - 1) {
      ok = false;
      break;
    }
    r.mode = mode;
    r.size = size;
    r.mtime_ns = m;
    r.ctime_ns = c;
    r.dev = dev;
    r.ino = ino;
    old_[std::string(rec + at)] = r;
  }
  std::free(rec);
  // getdelim returns the same value at the end of the file and on a read error, so the stream is
  // asked which it was.
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  if (!ok) {
    diag("%s is not a tavix snapshot file\n", quote_name(path).c_str());
    return EXIT_IO;
  }
  return 0;
}

std::vector<std::string> Snapshot::changes(std::vector<InputItem> *items) {
  new_.clear();
  note(items);
  return deleted();
}

// Compacts the list in place, keeping its order: with items A, B, C and B unchanged, C moves to
// index 1 and the list shrinks to 2. An item's state is recorded even when it is dropped, or
// deleted() would report it as gone.
void Snapshot::note(std::vector<InputItem> *items) {
  size_t kept = 0;
  for (size_t i = 0; i < items->size(); i++) {
    InputItem &item = (*items)[i];
    Record r = record_of(item);
    auto it = old_.find(item.entry_path);
    bool same = it != old_.end() && it->second == r;
    new_[item.entry_path] = r;
    if (same && !item.is_dir) continue;
    // The path was used above, before the move empties the item; the test avoids moving an item
    // onto itself.
    if (kept != i) (*items)[kept] = std::move(item);
    kept++;
  }
  items->resize(kept);
}

std::vector<std::string> Snapshot::deleted() const {
  std::vector<std::string> deleted;
  for (const auto &[path, r] : old_) {
    auto it = new_.find(path);
    // A path whose kind changed, such as a file that is now a directory, counts as deleted, so the
    // old object is removed before the new one is extracted.
    if (it == new_.end() || it->second.kind != r.kind) deleted.push_back(path);
  }
  // Reverse byte order puts "a/b" before "a": children go before their directory.
  std::sort(deleted.rbegin(), deleted.rend());
  return deleted;
}

// Undoes what note() recorded for the path. A path new in this run is erased, so the next run sees
// it as new again; a known one gets its old record back and so still differs.
void Snapshot::forget(const std::string &path) {
  auto it = old_.find(path);
  if (it == old_.end())
    new_.erase(path);
  else
    new_[path] = it->second;
}

// The temporary file lies beside the target, so the rename stays within one file system and a
// failure before it leaves the old snapshot in place.
int Snapshot::save(const std::string &path) const {
  std::string temp = path + ".tavix-tmp";
  FILE *f = std::fopen(temp.c_str(), "wb");
  if (!f) {
    diag("cannot create %s: %s\n", quote_name(temp).c_str(), std::strerror(errno));
    return EXIT_IO;
  }
  std::fputs(kMagic, f);
  std::vector<const std::string *> names;
  for (const auto &kv : new_) names.push_back(&kv.first);
  // The map has no fixed order; sorting makes equal states give equal files.
  std::sort(names.begin(), names.end(), [](auto *a, auto *b) { return *a < *b; });
  for (const std::string *name : names) {
    const Record &r = new_.at(*name);
    std::fprintf(f, "%c %o %" PRIu64 " %" PRId64 " %" PRId64 " %" PRIu64 " %" PRIu64 " ", r.kind,
                 r.mode, r.size, r.mtime_ns, r.ctime_ns, r.dev, r.ino);
    // The extra byte is the string's own NUL, which ends the record for load().
    std::fwrite(name->c_str(), 1, name->size() + 1, f);
  }
  bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
  // fclose stands first so that it runs even when the flush or sync failed.
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
    diag("cannot write %s: %s\n", quote_name(path).c_str(), std::strerror(errno ? errno : EIO));
    unlink(temp.c_str());
    return EXIT_IO;
  }
  return 0;
}
