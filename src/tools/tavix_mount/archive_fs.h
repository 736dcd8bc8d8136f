// The file tree that tavix_mount serves: an archive's entries plus the changes made in the
// mount, which are held in memory until they are committed as a new archive.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/header.h"
#include "archive/scan.h"
#include "archive/writer.h"
#include "codec/pack.h"
#include "common/program.h"

// How entries written by the mount are packed, and how much decoded content is kept.
struct MountSettings {
  int level = 6;     // compression level of written entries
  EccPolicy policy;  // error correction of written entries
  uint64_t cache_bytes = 64ull << 20;
};

// A growable byte buffer whose growth can fail without ending the process: a write far
// beyond the end of a file must come back as ENOMEM or EFBIG, not take the mount down.
class ByteStore {
 public:
  ByteStore() = default;
  ~ByteStore();
  ByteStore(ByteStore &&other) noexcept;
  ByteStore &operator=(ByteStore &&other) noexcept;
  ByteStore(const ByteStore &) = delete;
  ByteStore &operator=(const ByteStore &) = delete;

  // New bytes read as zero. False, with nothing changed, when memory cannot be had.
  bool resize(uint64_t n);
  uint8_t *data() { return data_; }
  const uint8_t *data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  uint8_t *data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;
};

// Decoded contents of archive entries by header offset, least recently used dropped first.
// The entry used last is always kept, even when it alone is larger than the bound, so that
// the reads of one large file do not decode it again for every block.
class ContentCache {
 public:
  using Content = std::shared_ptr<const std::vector<uint8_t>>;
  explicit ContentCache(uint64_t limit) : limit_(limit) {}
  Content get(int64_t key);
  void put(int64_t key, Content content);
  void clear();

 private:
  struct Slot {
    Content content;
    std::list<int64_t>::iterator order;
  };
  uint64_t limit_;
  uint64_t bytes_ = 0;
  std::list<int64_t> order_;  // most recent first
  std::unordered_map<int64_t, Slot> slots_;
};

class ArchiveFs {
 public:
  explicit ArchiveFs(const MountSettings &settings)
      : settings_(settings), cache_(settings.cache_bytes) {}

  // Validates the archive with scan_archive and builds the tree. -1 after a diagnostic.
  int open(const std::string &archive_path);

  // The operations below take paths as the mount gives them ("/" and "/a/b") and return 0
  // (or a byte count) on success and a negated errno value on failure.
  int getattr(const char *path, struct stat *st) const;
  int readdir(const char *path, std::vector<std::string> *names) const;
  int open_file(const char *path, int flags);
  int create(const char *path, mode_t mode);
  long read(const char *path, char *buf, size_t size, off_t offset);
  long write(const char *path, const char *buf, size_t size, off_t offset);
  int truncate(const char *path, off_t size);
  int mkdir(const char *path, mode_t mode);
  int unlink(const char *path);
  int rmdir(const char *path);
  int rename(const char *from, const char *to, unsigned int flags);
  int chmod(const char *path, mode_t mode);
  int set_mtime(const char *path, int64_t mtime);
  int statfs(struct statvfs *st) const;

  bool has_changes() const { return !touched_.empty(); }
  // Writes the tree as a new archive next to the old one and puts it in its place once it
  // passes scan_archive. 0 (also when there is nothing to commit) or -EIO after a diagnostic;
  // on failure the original archive and the changes held here stay as they were. When the
  // archive was changed on disk by someone else since it was loaded, the new file is kept
  // beside it instead, under its temporary name.
  int commit();

 private:
  // One entry of the archive on disk.
  struct SourceEntry {
    EntryInfo info;
    int64_t header_offset = 0;
    std::string key;  // the path as the tree shows it; empty when it names no node
  };
  struct Node {
    bool is_dir = false;
    bool from_archive = false;  // file: content is entries_[entry]; else content is `data`
    bool explicit_dir = false;  // dir: has, or is to get, an entry of its own
    uint32_t mode = 0;          // permission bits
    int64_t mtime = 0;
    size_t entry = 0;
    uint64_t size = 0;
    ByteStore data;
    std::set<std::string> children;
  };

  int load(const EntryIndex &index, uint32_t archive_param);
  void build_tree();
  Node *find(const std::string &key);
  const Node *find(const std::string &key) const;
  int parent_dir(const std::string &key, Node **parent);
  int content_of(const Node &node, ContentCache::Content *out);
  int materialize(Node *node);
  void touch(const std::string &key) { touched_.insert(key); }
  // Appends every entry of the new archive; -EIO after a diagnostic.
  int write_commit(ArchiveWriter *out);
  void report_write_failure(const WriteResult &r) const;
  // True when the archive's path no longer names the file as it was loaded.
  bool replaced_on_disk() const;

  MountSettings settings_;
  std::string archive_path_;
  FilePtr archive_;
  uint32_t archive_param_ = 0;
  int64_t archive_mtime_ = 0;
  struct stat opened_ = {};  // the archive file as it was loaded
  std::string saved_copy_;   // the last commit kept beside a changed archive
  std::vector<SourceEntry> entries_;
  std::map<std::string, Node> nodes_;  // "" is the root
  // Paths whose entries on disk no longer tell what the tree shows there: their entries are
  // left out of the next commit and the tree's node, if any, is written afresh.
  std::set<std::string> touched_;
  ContentCache cache_;
};

// The path of the tree for an entry path or a mount path: empty and "." components
// dropped, no leading '/'. "" for the root.
std::string tree_key(const std::string &path);
