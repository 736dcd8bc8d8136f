// Attributes read from and written to the file system: lstat fields, owner names, extended
// attributes, SEEK_DATA/SEEK_HOLE maps and holes punched on extraction.
#include "tools/tavix/attrs_fs.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/display.h"
#include "common/io.h"

namespace {

// A name the xattr calls take for `leaf` of `dirfd`: through /proc for a directory descriptor,
// so that the walk's descriptors (and paths of any length) are used as they are.
std::string xattr_path(int dirfd, const char *leaf) {
  // The name is used as it stands, since it already resolves against the working directory.
  if (dirfd == AT_FDCWD) return leaf;
  // For descriptor 7 and leaf "a" this gives "/proc/self/fd/7/a". The descriptor link is followed
  // as a middle component, while the l-variants of the xattr calls still leave the leaf itself
  // unfollowed.
  return "/proc/self/fd/" + std::to_string(dirfd) + "/" + leaf;
}

// ACLs are stored as extended attributes, so each name falls under exactly one of the two
// switches: either can be on without the other.
bool want_xattr(const std::string &name, bool xattrs, bool acls) {
  return is_acl_xattr(name) ? acls : xattrs;
}

// Every extended attribute of `path` (not followed) that is wanted. False with errno set.
bool list_xattrs(const std::string &path, bool xattrs, bool acls, std::vector<Xattr> *out) {
  std::vector<char> names;
  // The size query and the read are separate calls, so the list can change in between. A read that
  // fails with ERANGE starts over with a fresh size.
  for (;;) {
    ssize_t n = llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) return errno == ENOTSUP;  // a file system without them has none
    if (n == 0) return true;
    names.resize(size_t(n));
    n = llistxattr(path.c_str(), names.data(), names.size());
    if (n >= 0) {
      names.resize(size_t(n));
      break;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
  // The list is a run of NUL-terminated names, so each string ends at its own terminator and the
  // step of size plus one lands on the next name.
  for (size_t at = 0; at < names.size();) {
    std::string name(names.data() + at);
    at += name.size() + 1;
    if (name.empty() || !want_xattr(name, xattrs, acls)) continue;
    std::string value;
    for (;;) {
      ssize_t n = lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
      if (n < 0) {
        // Leaves only the inner loop: this name is dropped and the next one is still read.
        if (errno == ENODATA) break;  // removed meanwhile
        return false;
      }
      value.resize(size_t(n));
      n = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
      if (n >= 0) {
        // The value may have shrunk since the size query, so it is cut to the bytes really read.
        value.resize(size_t(n));
        out->push_back(Xattr{name, value});
        break;
      }
      if (errno != ERANGE) return false;
    }
  }
  return true;
}

}  // namespace

const std::string &AttrGatherer::user_name(uid_t uid) {
  auto it = users_.find(uid);
  if (it != users_.end()) return it->second;
  struct passwd *pw = getpwuid(uid);
  // Names over 255 bytes count as unknown. The text is copied because getpwuid hands out storage
  // that a later lookup may overwrite.
  std::string name = pw && std::strlen(pw->pw_name) <= 255 ? pw->pw_name : "";
  // An empty name is cached too, so an id without an account is looked up only once.
  return users_.emplace(uid, name).first->second;
}

const std::string &AttrGatherer::group_name(gid_t gid) {
  auto it = groups_.find(gid);
  if (it != groups_.end()) return it->second;
  struct group *gr = getgrgid(gid);
  std::string name = gr && std::strlen(gr->gr_name) <= 255 ? gr->gr_name : "";
  return groups_.emplace(gid, name).first->second;
}

// Builds the entry from the caller's stat result plus what only the file itself can tell: holes
// and extended attributes. Calls depend on each other through first_names_, so names must be
// gathered in the order in which hard links are to refer back to them.
EntryAttributes AttrGatherer::gather(int dirfd, const char *leaf, const struct stat &st,
                                     const std::string &entry_path, std::string *warning) {
  EntryAttributes a;
  a.path = entry_path;
  a.has_owner = true;
  a.uid = uint32_t(st.st_uid);
  a.gid = uint32_t(st.st_gid);
  if (!o_.numeric_owner) {
    a.uname = user_name(st.st_uid);
    a.gname = group_name(st.st_gid);
  }
  a.has_mtime = true;
  a.mtime = AttrTime{int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec)};
  if (o_.atime) {
    a.has_atime = true;
    a.atime = AttrTime{int64_t(st.st_atim.tv_sec), uint32_t(st.st_atim.tv_nsec)};
  }
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) a.links = uint32_t(st.st_nlink);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    a.has_device = true;
    a.dev_major = major(st.st_rdev);
    a.dev_minor = minor(st.st_rdev);
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    // Inode numbers repeat across file systems, so the device is part of the key.
    auto key = std::make_pair(st.st_dev, st.st_ino);
    auto it = first_names_.find(key);
    if (it != first_names_.end()) {
      // A later name of the same inode carries the first name's path, which also keeps it out of
      // the hole search below.
      a.hard_link = it->second;
    } else {
      first_names_.emplace(key, entry_path);
    }
  }
  // Fewer blocks than the size needs: there are holes to look for.
  if (S_ISREG(st.st_mode) && a.hard_link.empty() && st.st_size > 0 &&
      uint64_t(st.st_blocks) * 512 < uint64_t(st.st_size)) {
    // O_NOFOLLOW refuses a symbolic link put in place since the stat, and O_NONBLOCK keeps the
    // open from hanging on a FIFO.
    int fd = openat(dirfd, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat again;
    // The name may lead to another file by now, so the map is taken only if device and inode still
    // match. When no map results, the entry stays an ordinary one.
    if (fd >= 0 && fstat(fd, &again) == 0 && again.st_ino == st.st_ino &&
        again.st_dev == st.st_dev && find_sparse_segments(fd, uint64_t(st.st_size), &a.segments)) {
      a.sparse = true;
      a.sparse_size = uint64_t(st.st_size);
    }
    if (fd >= 0) close(fd);
  }
  if (o_.xattrs || o_.acls) {
    if (!list_xattrs(xattr_path(dirfd, leaf), o_.xattrs, o_.acls, &a.xattrs)) {
      *warning = std::string("cannot read the extended attributes: ") + std::strerror(errno);
      // A list that broke off halfway is dropped whole; the entry itself is kept, with the
      // warning.
      a.xattrs.clear();
    }
    // Values Linux itself cannot hold are not kept.
    a.xattrs.erase(std::remove_if(a.xattrs.begin(), a.xattrs.end(),
                                  [](const Xattr &x) {
                                    return x.name.size() > 255 ||
                                           x.value.size() > kAttrXattrValueMax;
                                  }),
                   a.xattrs.end());
  }
  return a;
}

// Alternates SEEK_DATA and SEEK_HOLE to collect the data ranges below `size`. A file that is all
// hole returns true with an empty list, so callers must go by the result and not by the list.
// False means there is no map to use: no holes, a failed seek or too many segments.
bool find_sparse_segments(int fd, uint64_t size, std::vector<SparseSegment> *out) {
  out->clear();
  uint64_t pos = 0;
  while (pos < size) {
    off_t data = lseek(fd, off_t(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // a hole to the end
      out->clear();
      return false;
    }
    // The end of the file counts as a hole, so data running up to it still gets an end.
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      out->clear();
      return false;
    }
    // A file that grew meanwhile can report data past `size`; the range is clipped, and one that
    // starts at or after `size` ends the search.
    uint64_t end = std::min<uint64_t>(uint64_t(hole), size);
    if (end <= uint64_t(data)) break;
    out->push_back(SparseSegment{uint64_t(data), end - uint64_t(data)});
    if (out->size() > kAttrMaxSegments) {
      out->clear();
      return false;
    }
    pos = end;
  }
  bool whole = out->size() == 1 && (*out)[0].offset == 0 && (*out)[0].length == size;
  if (whole) out->clear();
  return !whole;
}

// Treats the segments as one joined content and reads `len` bytes from `offset` in it. With
// segments (0, 4096) and (12288, 4096), offset 4000 and length 200 take 96 bytes at file offset
// 4000, then 104 at 12288. At the end of the content `out` comes back shorter than `len`.
bool read_sparse_content(int fd, const std::vector<SparseSegment> &segments, uint64_t offset,
                         uint64_t len, std::vector<uint8_t> *out) {
  out->resize(len);
  uint64_t have = 0, at = 0;  // `at`: content offset where the segment starts
  for (const SparseSegment &s : segments) {
    if (have == len) break;
    uint64_t want_from = offset + have;
    if (want_from >= at + s.length) {
      at += s.length;
      continue;
    }
    uint64_t in = want_from - at;
    uint64_t n = std::min(s.length - in, len - have);
    ssize_t got = pread_all(fd, out->data() + have, size_t(n), s.offset + in);
    if (got < 0) return false;
    have += uint64_t(got);
    if (uint64_t(got) < n) break;  // the file shrank
    at += s.length;
  }
  out->resize(have);
  return true;
}

// Turns a file holding the segments' data packed at its start into the sparse layout, in place.
// With segments (0, 4096) and (12288, 4096), the second moves from 4096 to 12288, the first stays,
// and the stale bytes from 4096 to 8192 are cleared.
bool expand_sparse(int fd, const EntryAttributes &a) {
  uint64_t data = sparse_data_size(a);
  if (ftruncate(fd, off_t(std::max(a.sparse_size, data))) != 0) return false;
  std::vector<uint8_t> buf;
  // Moved last first and each from its end: a segment never moves down (its offset is at
  // least the data before it), so nothing not yet moved is overwritten.
  uint64_t from_end = data;
  for (size_t i = a.segments.size(); i-- > 0;) {
    const SparseSegment &s = a.segments[i];
    uint64_t from = from_end - s.length;
    from_end = from;
    if (from == s.offset) continue;
    // Source and target overlap when a segment moves by less than its length, so the chunks of up
    // to 1 MiB are copied from the back.
    for (uint64_t left = s.length; left > 0;) {
      size_t n = size_t(std::min<uint64_t>(left, uint64_t(1) << 20));
      buf.resize(n);
      left -= n;
      ssize_t got = pread_all(fd, buf.data(), n, from + left);
      if (got < 0) return false;
      if (size_t(got) != n) {
        // Reaching the end of the file sets no errno, so one is supplied for the caller's message.
        errno = EIO;
        return false;
      }
      if (!pwrite_all(fd, buf.data(), n, s.offset + left)) return false;
    }
  }
  // Only below `data` can the gaps hold bytes: the rest was added by ftruncate, as holes.
  uint64_t gap = 0;
  // Makes a range read as zeros, by punching a hole where the file system can do it and by writing
  // zeros otherwise.
  auto clear = [&](uint64_t from, uint64_t to) {
    to = std::min(to, data);
    if (from >= to) return true;
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(from), off_t(to - from)) ==
        0)
      return true;
    std::vector<uint8_t> zeros(size_t(std::min<uint64_t>(to - from, uint64_t(1) << 20)), 0);
    for (uint64_t at = from; at < to; at += zeros.size())
      if (!pwrite_all(fd, zeros.data(), std::min<uint64_t>(zeros.size(), to - at), at))
        return false;
    return true;
  };
  for (const SparseSegment &s : a.segments) {
    if (!clear(gap, s.offset)) return false;
    gap = s.offset + s.length;
  }
  // The gap after the last segment has no following segment to trigger its clearing.
  return clear(gap, a.sparse_size);
}

// The stored name wins over the stored number, which serves when the name is unknown here. The
// lock covers lookup and insertion, since the cache is changed from a const method.
uid_t AttrRestorer::uid_of(const EntryAttributes &a) const {
  if (o_.numeric_owner || a.uname.empty()) return uid_t(a.uid);
  std::lock_guard<std::mutex> hold(*lock_);
  auto it = uids_.find(a.uname);
  if (it != uids_.end()) return it->second;
  struct passwd pw, *found = nullptr;
  std::vector<char> buf(16384);
  // A missing name is not an error for getpwnam_r: it returns 0 and leaves `found` null, so both
  // are tested.
  uid_t id = getpwnam_r(a.uname.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found
                 ? found->pw_uid
                 : uid_t(a.uid);
  uids_.emplace(a.uname, id);
  return id;
}

gid_t AttrRestorer::gid_of(const EntryAttributes &a) const {
  if (o_.numeric_owner || a.gname.empty()) return gid_t(a.gid);
  std::lock_guard<std::mutex> hold(*lock_);
  auto it = gids_.find(a.gname);
  if (it != gids_.end()) return it->second;
  struct group gr, *found = nullptr;
  // Larger than the buffer for users, since a group record also carries its member list.
  std::vector<char> buf(65536);
  gid_t id = getgrnam_r(a.gname.c_str(), &gr, buf.data(), buf.size(), &found) == 0 && found
                 ? found->gr_gid
                 : gid_t(a.gid);
  gids_.emplace(a.gname, id);
  return id;
}

// Applies owner, then extended attributes, to `fd` or, when that is negative, to `leaf` in `dirfd`
// without following a link. A failure adds a warning and makes the result false, but the remaining
// attributes are still tried.
bool AttrRestorer::restore(int fd, int dirfd, const char *leaf, const EntryAttributes &a,
                           std::vector<std::string> *warnings, const std::pair<uid_t, gid_t> *owned,
                           bool *acl_set) const {
  bool ok = true;
  if (acl_set) *acl_set = false;
  uid_t uid = 0;
  gid_t gid = 0;
  if (o_.same_owner && a.has_owner) {
    uid = uid_of(a);
    gid = gid_of(a);
  }
  // A file made by the extraction has its owner already when it is the extracting user's.
  if (o_.same_owner && a.has_owner && !(owned && owned->first == uid && owned->second == gid)) {
    int r = fd >= 0 ? fchown(fd, uid, gid) : fchownat(dirfd, leaf, uid, gid, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
      warnings->push_back(std::string("cannot set the owner: ") + std::strerror(errno));
      ok = false;
    }
  }
  // After the owner: changing it drops security.capability.
  std::string path;
  for (const Xattr &x : a.xattrs) {
    if (!want_xattr(x.name, o_.xattrs, o_.acls)) continue;
    int r;
    if (fd >= 0) {
      r = fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0);
    } else {
      // Built at most once, and only when an attribute has to be set by name.
      if (path.empty()) path = xattr_path(dirfd, leaf);
      r = lsetxattr(path.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0);
    }
    // Reports that at least one ACL really took effect, not merely that the entry had one.
    if (r == 0 && acl_set && is_acl_xattr(x.name)) *acl_set = true;
    if (r != 0) {
      warnings->push_back("cannot set " + std::string(is_acl_xattr(x.name) ? "the ACL " : "") +
                          "'" + quote_name(x.name) + "': " + std::strerror(errno));
      ok = false;
    }
  }
  return ok;
}
