// Attribute records: what an entry header has no field for (owners, nanosecond times, hard
// links, sparse maps, extended attributes, device numbers), kept in ordinary entries of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Layout. Record entries are ordinary file entries (packed, checked and error-corrected as any
// other) under the reserved directory ".tavix-attrs/", named by a decimal sequence number. Each
// describes the entries that follow it, up to the next record entry or the end of the archive
// (a run of at most kAttrRunEntries entries and about kAttrRunBytes of record), so a reader
// knows an entry's attributes before its content, and damage to one record costs only the
// attributes of its run. Readers that do not know them see small files.
//
// Content of a record entry (little-endian):
//   "TVXATTR1" | u32 item count | items
// an item:
//   u32 length of the rest of the item | u16 path length | path | fields
// a field:
//   u8 tag | u32 length | value
// Fields (each at most once, except xattr; unknown tags are skipped, so newer writers may add):
//   1 owner   u32 uid | u32 gid | u8 n | user name | u8 n | group name (names may be empty)
//   2 mtime   i64 seconds | u32 nanoseconds (< 10^9)
//   3 atime   as mtime
//   4 ctime   as mtime (shown, never restored)
//   5 links   u32 link count of the inode when it was archived
//   6 hard    path of an earlier entry of the same inode: this entry has no content of its own
//   7 sparse  u64 apparent size | (u64 offset | u64 length)...: the entry's content is the
//             data of these segments in order, everything else is a hole
//   8 xattr   u8 name length | name | value (the rest of the field)
//   9 device  u32 major | u32 minor: a character or block device (type bits in the mode word)
inline constexpr char kAttrDir[] = ".tavix-attrs/";
inline constexpr char kAttrMagic[8] = {'T', 'V', 'X', 'A', 'T', 'T', 'R', '1'};
inline constexpr size_t kAttrRunEntries = 512;
inline constexpr size_t kAttrRunBytes = size_t(1) << 20;
// Readers refuse larger records (one item can only be this large when xattrs or sparse maps
// are); writers keep every item under it.
inline constexpr size_t kAttrRecordMax = size_t(64) << 20;
inline constexpr size_t kAttrMaxSegments = 65536;
inline constexpr size_t kAttrXattrValueMax = 65536;  // the Linux limit

enum class AttrTag : uint8_t {
  kOwner = 1,
  kMtime = 2,
  kAtime = 3,
  kCtime = 4,
  kLinks = 5,
  kHardLink = 6,
  kSparse = 7,
  kXattr = 8,
  kDevice = 9,
};

struct AttrTime {
  int64_t sec = 0;
  uint32_t nsec = 0;
  bool operator==(const AttrTime &) const = default;
};

struct SparseSegment {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const SparseSegment &) const = default;
};

struct Xattr {
  std::string name;
  std::string value;
  bool operator==(const Xattr &) const = default;
};

// One entry's attributes; each `has_` says whether its field is present.
struct EntryAttributes {
  std::string path;  // the entry described
  bool has_owner = false;
  uint32_t uid = 0, gid = 0;
  std::string uname, gname;
  bool has_mtime = false, has_atime = false, has_ctime = false;
  AttrTime mtime, atime, ctime;
  uint32_t links = 0;     // 0: not recorded
  std::string hard_link;  // non-empty: a later name of that entry's inode
  bool sparse = false;
  uint64_t sparse_size = 0;
  std::vector<SparseSegment> segments;
  std::vector<Xattr> xattrs;
  bool has_device = false;
  uint32_t dev_major = 0, dev_minor = 0;
  bool operator==(const EntryAttributes &) const = default;
};

// True for the paths of record entries.
bool is_attribute_entry(const std::string &path);
// The path of record entry number `n`.
std::string attribute_entry_path(uint64_t n);

// Bytes of content a sparse entry stores: the sum of its segments' lengths.
uint64_t sparse_data_size(const EntryAttributes &a);
// ACLs are the system.posix_acl_* extended attributes.
bool is_acl_xattr(const std::string &name);

// Builds one record's content item by item, so a writer holds one run only.
class AttributeRecordBuilder {
 public:
  AttributeRecordBuilder();
  // Appends `a`; false (nothing appended) when it would not encode: a path empty or over
  // 65,535 bytes, names over 255 bytes, a bad xattr, a sparse map out of order or over
  // kAttrMaxSegments, or a record beyond kAttrRecordMax.
  bool add(const EntryAttributes &a);
  size_t count() const { return count_; }
  size_t size() const { return bytes_.size(); }
  // The content (count filled in); the builder starts over empty.
  std::vector<uint8_t> take();

 private:
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
};

enum class AttrParseStatus {
  kOk,
  kBadMagic,   // not a record
  kTooLarge,   // over kAttrRecordMax
  kTruncated,  // an item or field runs past the end
  kBadField,   // a field of the wrong size or with a value that cannot be (out of order, ...)
};

struct AttrParseResult {
  AttrParseStatus status = AttrParseStatus::kOk;
  uint64_t offset = 0;  // where the fault is
  bool ok() const { return status == AttrParseStatus::kOk; }
};

// Every item of a record's content into `out` (cleared first). Bounds-checked against hostile
// input: on failure `out` holds the items before the fault.
AttrParseResult parse_attribute_record(const uint8_t *data, size_t len,
                                       std::vector<EntryAttributes> *out);
// A short English text for a parse status.
const char *attr_parse_message(AttrParseStatus status);

// The record a reader is in: record entries come before the entries they describe, so a reader
// starts a run at each record entry and looks up every entry after it.
class AttributeRun {
 public:
  // A record entry whose content parsed into `items`.
  void start(std::vector<EntryAttributes> items);
  // A record entry that is damaged: the entries after it lost their attributes.
  void start_lost();
  // The attributes of the entry `path`, which follows the ones asked for before; null when its
  // record holds none (or there is no record). `lost` says its record was damaged.
  const EntryAttributes *find(const std::string &path, bool *lost);

 private:
  std::vector<EntryAttributes> items_;
  size_t next_ = 0;
  bool lost_ = false;
};
