// Encoding and bounds-checked parsing of attribute records.
#include "archive/attributes.h"

#include <cstring>

#include "archive/header.h"
#include "archive/le.h"

namespace {

// Encodes entry attributes as a little-endian, length-prefixed record, parses such a record back,
// and hands the parsed items out by path. On the way in, add() checks an item, encodes it into a
// buffer of its own and appends it, and take() fills in the item count and yields the bytes. On
// the way back, parse_attribute_record() walks items and then fields with nested cursors, and
// parse_field() decodes each value. Both directions share the segment, name and time checks.
// AttributeRun then serves the items in record order, so lookups have to follow that order too.
constexpr size_t kMagicSize = sizeof kAttrMagic;
// The head is the magic followed by a 32-bit item count.
constexpr size_t kHeadSize = kMagicSize + 4;

void put8(std::vector<uint8_t> *o, uint8_t v) { o->push_back(v); }
void put16(std::vector<uint8_t> *o, uint16_t v) {
  uint8_t b[2];
  store_le16(b, v);
  o->insert(o->end(), b, b + 2);
}
void put32(std::vector<uint8_t> *o, uint32_t v) {
  uint8_t b[4];
  store_le32(b, v);
  o->insert(o->end(), b, b + 4);
}
void put64(std::vector<uint8_t> *o, uint64_t v) {
  uint8_t b[8];
  store_le64(b, v);
  o->insert(o->end(), b, b + 8);
}
void put_bytes(std::vector<uint8_t> *o, const std::string &s) {
  o->insert(o->end(), s.begin(), s.end());
}

// A field's tag and length; the value follows.
void put_field(std::vector<uint8_t> *o, AttrTag tag, size_t len) {
  // The length covers the value alone, not these five bytes of tag and length.
  put8(o, uint8_t(tag));
  put32(o, uint32_t(len));
}

void put_time(std::vector<uint8_t> *o, AttrTag tag, const AttrTime &t) {
  // 12 is 8 bytes of seconds plus 4 of nanoseconds, and the parser refuses any other length.
  // Negative seconds survive the unsigned cast and are cast back on reading.
  put_field(o, tag, 12);
  put64(o, uint64_t(t.sec));
  put32(o, t.nsec);
}

// Segments must be non-empty, ascending, free of overlap and inside sparse_size; touching ones
// pass. With size 100, {0,10} then {10,5} is valid, but {0,10} then {8,4} is not, since 8 lies
// before the end at 10.
bool segments_valid(const EntryAttributes &a) {
  if (a.segments.size() > kAttrMaxSegments) return false;
  uint64_t end = 0;
  for (const SparseSegment &s : a.segments) {
    // The offset is compared with sparse_size before the subtraction, which therefore cannot wrap;
    // comparing the length with what remains also avoids an overflowing offset + length.
    if (s.length == 0 || s.offset < end || s.offset > a.sparse_size ||
        s.length > a.sparse_size - s.offset)
      return false;
    end = s.offset + s.length;
  }
  return true;
}

// A name's length is stored in one byte, hence at most 255.
bool name_valid(const std::string &name) {
  return !name.empty() && name.size() <= 255 && name.find('\0') == std::string::npos;
}

bool time_valid(const AttrTime &t) { return t.nsec < 1000000000u; }

// Reads fields from a bounded range; every read is checked against its end.
struct Cursor {
  const uint8_t *p;
  size_t left;
  // Compares n with what is left rather than advancing first, so a huge claimed length cannot
  // overflow the pointer. On failure the cursor stays where it was.
  bool take(size_t n, const uint8_t **out) {
    if (n > left) return false;
    *out = p;
    p += n;
    left -= n;
    return true;
  }
};

}  // namespace

bool is_attribute_entry(const std::string &path) {
  // sizeof counts the terminating NUL, so one is taken off. This is a prefix test only; what
  // follows the prefix is not looked at.
  return path.compare(0, sizeof kAttrDir - 1, kAttrDir) == 0;
}

std::string attribute_entry_path(uint64_t n) { return kAttrDir + std::to_string(n); }

// For segments that pass segments_valid() the sum cannot exceed sparse_size, because they are
// disjoint and lie inside it.
uint64_t sparse_data_size(const EntryAttributes &a) {
  uint64_t n = 0;
  for (const SparseSegment &s : a.segments) n += s.length;
  return n;
}

bool is_acl_xattr(const std::string &name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

AttributeRecordBuilder::AttributeRecordBuilder() {
  bytes_.assign(kAttrMagic, kAttrMagic + kMagicSize);
  // A placeholder for the item count, which take() overwrites.
  put32(&bytes_, 0);
}

// Every check comes before the first change to bytes_, so a false return leaves the record as it
// was and the builder usable.
bool AttributeRecordBuilder::add(const EntryAttributes &a) {
  if (a.path.empty() || a.path.size() > ENTRY_PATH_MAX) return false;
  if (a.uname.size() > 255 || a.gname.size() > 255) return false;
  if (a.hard_link.size() > ENTRY_PATH_MAX) return false;
  if ((a.has_mtime && !time_valid(a.mtime)) || (a.has_atime && !time_valid(a.atime)) ||
      (a.has_ctime && !time_valid(a.ctime)))
    return false;
  if (a.sparse && !segments_valid(a)) return false;
  for (const Xattr &x : a.xattrs)
    if (!name_valid(x.name) || x.value.size() > kAttrXattrValueMax) return false;
  std::vector<uint8_t> item;
  put16(&item, uint16_t(a.path.size()));
  put_bytes(&item, a.path);
  if (a.has_owner) {
    // 10 is uid, gid and the two name length bytes: "root" and "wheel" give 10 + 4 + 5 = 19.
    put_field(&item, AttrTag::kOwner, 10 + a.uname.size() + a.gname.size());
    put32(&item, a.uid);
    put32(&item, a.gid);
    put8(&item, uint8_t(a.uname.size()));
    put_bytes(&item, a.uname);
    put8(&item, uint8_t(a.gname.size()));
    put_bytes(&item, a.gname);
  }
  if (a.has_mtime) put_time(&item, AttrTag::kMtime, a.mtime);
  if (a.has_atime) put_time(&item, AttrTag::kAtime, a.atime);
  if (a.has_ctime) put_time(&item, AttrTag::kCtime, a.ctime);
  if (a.links) {
    put_field(&item, AttrTag::kLinks, 4);
    put32(&item, a.links);
  }
  if (!a.hard_link.empty()) {
    put_field(&item, AttrTag::kHardLink, a.hard_link.size());
    put_bytes(&item, a.hard_link);
  }
  if (a.sparse) {
    // The segment count is not stored but follows from the length: 3 segments give 8 + 48 = 56,
    // and the parser gets back (56 - 8) / 16 = 3.
    put_field(&item, AttrTag::kSparse, 8 + 16 * a.segments.size());
    put64(&item, a.sparse_size);
    for (const SparseSegment &s : a.segments) {
      put64(&item, s.offset);
      put64(&item, s.length);
    }
  }
  for (const Xattr &x : a.xattrs) {
    // Only the name has a length byte; the value is whatever remains of the field. A 6-byte name
    // with a 3-byte value gives 10.
    put_field(&item, AttrTag::kXattr, 1 + x.name.size() + x.value.size());
    put8(&item, uint8_t(x.name.size()));
    put_bytes(&item, x.name);
    put_bytes(&item, x.value);
  }
  if (a.has_device) {
    put_field(&item, AttrTag::kDevice, 8);
    put32(&item, a.dev_major);
    put32(&item, a.dev_minor);
  }
  // The extra 4 is the item's own length prefix. The limit is the one the parser applies to a
  // whole record.
  if (bytes_.size() + 4 + item.size() > kAttrRecordMax) return false;
  put32(&bytes_, uint32_t(item.size()));
  bytes_.insert(bytes_.end(), item.begin(), item.end());
  count_++;
  return true;
}

std::vector<uint8_t> AttributeRecordBuilder::take() {
  // The count must be written before the swap empties bytes_. Afterwards the builder is reset to a
  // fresh head, ready for another record.
  store_le32(bytes_.data() + kMagicSize, uint32_t(count_));
  std::vector<uint8_t> out;
  out.swap(bytes_);
  *this = AttributeRecordBuilder();
  return out;
}

namespace {

// One field's value into `a`; false when it cannot be.
bool parse_field(uint8_t tag, const uint8_t *v, size_t n, EntryAttributes *a, uint32_t *seen) {
  auto once = [&](AttrTag t) {
    // One bit per tag in `seen`, which lasts for one item, so a repeated field is refused. Xattr
    // fields skip this check, as an item may have several.
    uint32_t bit = 1u << unsigned(t);
    if (*seen & bit) return false;
    *seen |= bit;
    return true;
  };
  auto read_time = [&](AttrTime *t) {
    if (n != 12) return false;
    t->sec = int64_t(load_le64(v));
    t->nsec = load_le32(v + 8);
    return time_valid(*t);
  };
  switch (AttrTag(tag)) {
    case AttrTag::kOwner: {
      if (!once(AttrTag::kOwner) || n < 10) return false;
      a->has_owner = true;
      a->uid = load_le32(v);
      a->gid = load_le32(v + 4);
      size_t un = v[8];
      // Makes sure the group's length byte at v[9 + un] lies inside the field before it is read.
      // With un = 4 it is v[13], and a 5-byte group name then needs n to be exactly 19.
      if (9 + un + 1 > n) return false;
      size_t gn = v[9 + un];
      if (10 + un + gn != n) return false;
      a->uname.assign(reinterpret_cast<const char *>(v + 9), un);
      a->gname.assign(reinterpret_cast<const char *>(v + 10 + un), gn);
      return true;
    }
    case AttrTag::kMtime:
      // The flag is set before the time is checked; that does no harm, as the caller drops the
      // whole item when this returns false.
      return once(AttrTag::kMtime) && (a->has_mtime = true, read_time(&a->mtime));
    case AttrTag::kAtime:
      return once(AttrTag::kAtime) && (a->has_atime = true, read_time(&a->atime));
    case AttrTag::kCtime:
      return once(AttrTag::kCtime) && (a->has_ctime = true, read_time(&a->ctime));
    case AttrTag::kLinks:
      if (!once(AttrTag::kLinks) || n != 4) return false;
      a->links = load_le32(v);
      return true;
    case AttrTag::kHardLink:
      if (!once(AttrTag::kHardLink) || n == 0 || n > ENTRY_PATH_MAX) return false;
      a->hard_link.assign(reinterpret_cast<const char *>(v), n);
      return check_entry_path(a->hard_link.data(), n) == 0;
    case AttrTag::kSparse: {
      // n < 8 is tested first because n - 8 is unsigned and would wrap.
      if (!once(AttrTag::kSparse) || n < 8 || (n - 8) % 16 != 0) return false;
      size_t count = (n - 8) / 16;
      // Checked before the resize, so that a record cannot ask for more segments than the cap.
      if (count > kAttrMaxSegments) return false;
      a->sparse = true;
      a->sparse_size = load_le64(v);
      a->segments.resize(count);
      for (size_t i = 0; i < count; i++) {
        a->segments[i].offset = load_le64(v + 8 + 16 * i);
        a->segments[i].length = load_le64(v + 16 + 16 * i);
      }
      return segments_valid(*a);
    }
    case AttrTag::kXattr: {
      if (n < 1) return false;
      size_t nn = v[0];
      // The first test keeps n - 1 - nn in the second from wrapping.
      if (1 + nn > n || n - 1 - nn > kAttrXattrValueMax) return false;
      Xattr x;
      x.name.assign(reinterpret_cast<const char *>(v + 1), nn);
      x.value.assign(reinterpret_cast<const char *>(v + 1 + nn), n - 1 - nn);
      if (!name_valid(x.name)) return false;
      a->xattrs.push_back(std::move(x));
      return true;
    }
    case AttrTag::kDevice:
      if (!once(AttrTag::kDevice) || n != 8) return false;
      a->has_device = true;
      a->dev_major = load_le32(v);
      a->dev_minor = load_le32(v + 4);
      return true;
  }
  // The caller has already moved past the value, so an unknown tag is skipped without losing the
  // place.
  return true;  // a field of a newer writer
}

}  // namespace

// On failure `offset` points at the item or field that could not be read, and `out` keeps the
// items parsed before it.
AttrParseResult parse_attribute_record(const uint8_t *data, size_t len,
                                       std::vector<EntryAttributes> *out) {
  out->clear();
  AttrParseResult r;
  auto fail = [&](AttrParseStatus s, const uint8_t *at) {
    r.status = s;
    r.offset = uint64_t(at - data);
    return r;
  };
  if (len > kAttrRecordMax) return fail(AttrParseStatus::kTooLarge, data);
  if (len < kHeadSize || std::memcmp(data, kAttrMagic, kMagicSize) != 0)
    return fail(AttrParseStatus::kBadMagic, data);
  uint32_t count = load_le32(data + kMagicSize);
  Cursor c{data + kHeadSize, len - kHeadSize};
  // Each item takes at least 6 bytes: a count beyond that cannot be, whatever it claims.
  if (count > c.left / 6) return fail(AttrParseStatus::kTruncated, c.p);
  // The count was bounded by the bytes present, so a false one cannot force a large allocation: 20
  // bytes left allow at most 3 items.
  out->reserve(count);
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *start = c.p, *p;
    if (!c.take(4, &p)) return fail(AttrParseStatus::kTruncated, start);
    uint32_t item_len = load_le32(p);
    Cursor item{nullptr, 0};
    if (!c.take(item_len, &item.p)) return fail(AttrParseStatus::kTruncated, start);
    // The item gets a cursor of its own, so a field length that is too large fails here instead of
    // reading into the next item.
    item.left = item_len;
    EntryAttributes a;
    if (!item.take(2, &p)) return fail(AttrParseStatus::kTruncated, start);
    uint16_t path_len = load_le16(p);
    if (path_len == 0 || !item.take(path_len, &p)) return fail(AttrParseStatus::kBadField, start);
    a.path.assign(reinterpret_cast<const char *>(p), path_len);
    uint32_t seen = 0;
    while (item.left > 0) {
      const uint8_t *field = item.p;
      if (!item.take(5, &p)) return fail(AttrParseStatus::kTruncated, field);
      uint8_t tag = p[0];
      uint32_t n = load_le32(p + 1);
      const uint8_t *v;
      if (!item.take(n, &v)) return fail(AttrParseStatus::kTruncated, field);
      if (!parse_field(tag, v, n, &a, &seen)) return fail(AttrParseStatus::kBadField, field);
    }
    out->push_back(std::move(a));
  }
  // Bytes after the last counted item fail the record, even though all its items were parsed.
  if (c.left != 0) return fail(AttrParseStatus::kBadField, c.p);
  return r;
}

const char *attr_parse_message(AttrParseStatus status) {
  switch (status) {
    case AttrParseStatus::kOk:
      return "intact";
    case AttrParseStatus::kBadMagic:
      return "not an attribute record";
    case AttrParseStatus::kTooLarge:
      return "attribute record too large";
    case AttrParseStatus::kTruncated:
      return "attribute record cut short";
    case AttrParseStatus::kBadField:
      return "attribute record has a bad field";
  }
  return "attribute record damaged";
}

void AttributeRun::start(std::vector<EntryAttributes> items) {
  items_ = std::move(items);
  next_ = 0;
  lost_ = false;
}

// Until the next start(), every find() returns null with `lost` set, which tells a lost record
// from an entry without attributes.
void AttributeRun::start_lost() {
  items_.clear();
  next_ = 0;
  lost_ = true;
}

// The pointer refers into items_ and is valid only until the next start() or start_lost(). With
// items a, b, c, finding b moves next_ to 2, so a later search for a returns null.
const EntryAttributes *AttributeRun::find(const std::string &path, bool *lost) {
  *lost = lost_;
  // Items are in entry order; an entry the reader skipped (damage) only moves the search on.
  for (size_t i = next_; i < items_.size(); i++) {
    if (items_[i].path != path) continue;
    next_ = i + 1;
    return &items_[i];
  }
  // A miss leaves next_ alone, so a path without an item does not use up those of later entries.
  return nullptr;
}
