// What attribute records hold, taken from the file system (tavix -c) and given back to it
// (tavix -x): owners, nanosecond times, hard links, sparse maps, extended attributes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/attributes.h"

// -c: which attributes to take. Owners and times always; extended attributes and ACLs unless
// turned off; names of owners unless --numeric-owner.
struct AttrGatherOptions {
  bool xattrs = true;
  bool acls = true;
  bool numeric_owner = false;
  bool atime = false;  // access times (they change as files are read: off unless asked)
};

// The walk's state for attributes: owner names looked up once per id, and the first name of
// every inode with several links (later names become hard links to it).
class AttrGatherer {
 public:
  explicit AttrGatherer(AttrGatherOptions o) : o_(o) {}
  // The attributes of `entry_path`, the file `leaf` of directory `dirfd` (AT_FDCWD: a path)
  // whose lstat is `st`. A non-empty `warning` says what could not be read (the rest is kept).
  EntryAttributes gather(int dirfd, const char *leaf, const struct stat &st,
                         const std::string &entry_path, std::string *warning);

 private:
  const std::string &user_name(uid_t uid);
  const std::string &group_name(gid_t gid);
  AttrGatherOptions o_;
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
  std::map<std::pair<dev_t, ino_t>, std::string> first_names_;
};

// The data segments of the regular file `fd` of `size` bytes, found with SEEK_DATA/SEEK_HOLE.
// False when the file is not sparse (one segment over all of it), has more segments than a
// record keeps, or the file system cannot tell.
bool find_sparse_segments(int fd, uint64_t size, std::vector<SparseSegment> *out);
// Up to `len` bytes of a sparse file's stored content (its segments' data in order) from
// `offset` of that content. False with errno set; fewer bytes only when the file shrank.
bool read_sparse_content(int fd, const std::vector<SparseSegment> &segments, uint64_t offset,
                         uint64_t len, std::vector<uint8_t> *out);
// A file holding a sparse entry's stored content turned into the file it stands for: each
// segment moved to its offset (last first, so none is overwritten before it moved), the rest
// made holes, the size set. False with errno set.
bool expand_sparse(int fd, const EntryAttributes &a);

// -x: which attributes to restore.
struct AttrRestoreOptions {
  bool same_owner = false;  // default: as root
  bool numeric_owner = false;
  bool xattrs = true;
  bool acls = true;
};

// Gives owners, extended attributes and ACLs back; owner names are looked up once each.
// Thread-safe: the workers of -x restore the files they write.
class AttrRestorer {
 public:
  explicit AttrRestorer(AttrRestoreOptions o = AttrRestoreOptions()) : o_(o) {}
  const AttrRestoreOptions &options() const { return o_; }
  // Onto the open file `fd` or, with fd < 0, onto `leaf` of `dirfd` without following it (a
  // symbolic link or a device). Modes and times are the caller's. `owned`, when given, is the
  // owner the file has already (a file just made): it is not set again. Each failure is one
  // line in `warnings` ("cannot ..."); true when there was none. `acl_set`, when given, says
  // whether an ACL was set (which changes the mode's group bits).
  bool restore(int fd, int dirfd, const char *leaf, const EntryAttributes &a,
               std::vector<std::string> *warnings, const std::pair<uid_t, gid_t> *owned = nullptr,
               bool *acl_set = nullptr) const;

 private:
  uid_t uid_of(const EntryAttributes &a) const;
  gid_t gid_of(const EntryAttributes &a) const;
  AttrRestoreOptions o_;
  // Names looked up so far (a few owners for any number of files), under the lock.
  mutable std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
  mutable std::map<std::string, uid_t> uids_;
  mutable std::map<std::string, gid_t> gids_;
};
