// Attribute records: every field survives encoding and parsing, and hostile content is refused
// without reading past its end.
#include "archive/attributes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "archive/le.h"

namespace {

// An item the builder accepts, with values at the edges: a time before 1970, the largest
// nanosecond count, and a size beyond 32 bits. Tests change one field of it at a time.
EntryAttributes full_item() {
  EntryAttributes a;
  a.path = "dir/file";
  a.has_owner = true;
  a.uid = 1234;
  a.gid = 4321;
  a.uname = "alice";
  a.gname = "staff";
  a.has_mtime = true;
  a.mtime = {-5, 999999999};
  a.has_atime = true;
  a.atime = {1700000000, 1};
  a.has_ctime = true;
  a.ctime = {1700000001, 2};
  a.links = 3;
  a.sparse = true;
  a.sparse_size = uint64_t(1) << 40;
  // The last segment ends exactly at sparse_size, which must still be accepted.
  a.segments = {{0, 10}, {4096, 1}, {(uint64_t(1) << 40) - 7, 7}};
  // The explicit length 3 keeps the NUL and the "b" behind it; without it the string would end
  // after "a". The last attribute has an empty value, which is allowed, unlike an empty name.
  a.xattrs = {{"user.comment", std::string("a\0b", 3)},
              {"security.capability", std::string(20, '\x01')},
              {"system.posix_acl_access", ""}};
  return a;
}

std::vector<uint8_t> record_of(const std::vector<EntryAttributes> &items) {
  AttributeRecordBuilder b;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so works only in void
  // functions.
  for (const EntryAttributes &a : items) EXPECT_TRUE(b.add(a));
  return b.take();
}

TEST(AttributeRecord, EveryFieldRoundTrips) {
  EntryAttributes link;
  link.path = "other/name";
  link.hard_link = "dir/file";
  EntryAttributes dev;
  dev.path = "dev/null";
  dev.has_device = true;
  dev.dev_major = 1;
  dev.dev_minor = 3;
  EntryAttributes bare;
  bare.path = "x";
  std::vector<EntryAttributes> items = {full_item(), link, dev, bare};
  std::vector<uint8_t> rec = record_of(items);
  std::vector<EntryAttributes> back;
  ASSERT_TRUE(parse_attribute_record(rec.data(), rec.size(), &back).ok());
  EXPECT_EQ(back, items);
  // The bytes stored, not the size of the file: 10 + 1 + 7 from the three segments.
  EXPECT_EQ(sparse_data_size(back[0]), 18u);

  // The builder starts over after take(): an empty record parses to no items.
  AttributeRecordBuilder b;
  std::vector<uint8_t> empty = b.take();
  // `back` still holds the four items from above, so finding it empty afterwards also shows that
  // parsing replaces the old contents.
  ASSERT_TRUE(parse_attribute_record(empty.data(), empty.size(), &back).ok());
  EXPECT_TRUE(back.empty());
}

TEST(AttributeRecord, BuilderRefusesWhatCannotBeEncoded) {
  struct Case {
    const char *what;
    void (*change)(EntryAttributes *);
  } cases[] = {
      {"empty path", [](EntryAttributes *a) { a->path.clear(); }},
      {"long user name", [](EntryAttributes *a) { a->uname.assign(256, 'u'); }},
      {"nanoseconds", [](EntryAttributes *a) { a->mtime.nsec = 1000000000; }},
      {"segments out of order",
       [](EntryAttributes *a) { std::swap(a->segments[0], a->segments[1]); }},
      {"segment beyond size", [](EntryAttributes *a) { a->sparse_size = 100; }},
      {"empty segment", [](EntryAttributes *a) { a->segments[1].length = 0; }},
      {"xattr name with NUL",
       [](EntryAttributes *a) { a->xattrs[0].name = std::string("u\0x", 3); }},
      {"empty xattr name", [](EntryAttributes *a) { a->xattrs[0].name.clear(); }},
      {"xattr too large", [](EntryAttributes *a) { a->xattrs[0].value.assign(65537, 'v'); }},
  };
  // Each case spoils one thing in an otherwise good item, so the refusal can have no other cause.
  // The sizes sit just past a power of two or a byte: 256 does not fit a one-byte length, and
  // 65537 is one more than 65536.
  for (const Case &c : cases) {
    EntryAttributes a = full_item();
    c.change(&a);
    AttributeRecordBuilder b;
    EXPECT_FALSE(b.add(a)) << c.what;
    // A refused item must leave nothing half written behind in the builder.
    EXPECT_EQ(b.count(), 0u) << c.what;
  }
}

// Hand-made contents: the magic, a count, then items as given.
std::vector<uint8_t> raw_record(uint32_t count, const std::vector<uint8_t> &items) {
  // Eight bytes of magic, the count at offset 8 in little-endian order, items from offset 12. The
  // count is not compared with the items, so that a test can make it lie.
  std::vector<uint8_t> r(kAttrMagic, kAttrMagic + 8);
  r.resize(12);
  store_le32(r.data() + 8, count);
  r.insert(r.end(), items.begin(), items.end());
  return r;
}

// The leading length covers the body only, not its own four bytes. With path "a" and no fields the
// body is 3 bytes (two of path length, one of path), and the item is 3 0 0 0 1 0 'a'.
std::vector<uint8_t> raw_item(const std::string &path, const std::vector<uint8_t> &fields) {
  std::vector<uint8_t> body(2);
  store_le16(body.data(), uint16_t(path.size()));
  body.insert(body.end(), path.begin(), path.end());
  body.insert(body.end(), fields.begin(), fields.end());
  std::vector<uint8_t> item(4);
  store_le32(item.data(), uint32_t(body.size()));
  item.insert(item.end(), body.begin(), body.end());
  return item;
}

// A tag byte, a four-byte length of the value alone, then the value: tag 5 with {7, 0, 0, 0}
// becomes 5 4 0 0 0 7 0 0 0.
std::vector<uint8_t> raw_field(uint8_t tag, const std::vector<uint8_t> &value) {
  std::vector<uint8_t> f(5);
  f[0] = tag;
  store_le32(f.data() + 1, uint32_t(value.size()));
  f.insert(f.end(), value.begin(), value.end());
  return f;
}

// The expected status depends on where the bad length sits. A count or field length that runs past
// the record or item is kTruncated; a bad value within a field, including a name length that
// overruns that field, is kBadField.
TEST(AttributeRecord, HostileContentIsRefused) {
  // Eight bytes of seconds, then the nanoseconds at offset 8, set to one more than the largest
  // valid value.
  std::vector<uint8_t> time_bad(12, 0);
  store_le32(time_bad.data() + 8, 1000000000);
  // The file size, then two segments of 16 bytes each, offset before length.
  std::vector<uint8_t> sparse_overlap(8 + 32, 0);
  store_le64(sparse_overlap.data(), 100);
  store_le64(sparse_overlap.data() + 8, 0);
  store_le64(sparse_overlap.data() + 16, 10);
  store_le64(sparse_overlap.data() + 24, 5);  // starts inside the first
  store_le64(sparse_overlap.data() + 32, 10);
  // The length of the user name is at offset 8, which leaves a single byte behind it for the 200
  // announced.
  std::vector<uint8_t> owner_names_past(10, 0);
  owner_names_past[8] = 200;  // user name longer than the field
  std::vector<uint8_t> field_past = raw_field(2, std::vector<uint8_t>(12, 0));
  // Only the field's own length is falsified. The item around it is still measured from the real
  // bytes, so the field overruns an item that is itself consistent.
  store_le32(field_past.data() + 1, 1000);
  struct Case {
    const char *what;
    std::vector<uint8_t> content;
    AttrParseStatus status;
  } cases[] = {
      {"empty", {}, AttrParseStatus::kBadMagic},
      {"wrong magic", std::vector<uint8_t>(12, 'T'), AttrParseStatus::kBadMagic},
      {"count beyond the bytes", raw_record(0xFFFFFFFF, {}), AttrParseStatus::kTruncated},
      {"count beyond the items", raw_record(2, raw_item("a", {})), AttrParseStatus::kTruncated},
      {"bytes after the items",
       [] {
         auto r = raw_record(1, raw_item("a", {}));
         // One byte more than the single counted item accounts for.
         r.push_back(0);
         return r;
       }(),
       AttrParseStatus::kBadField},
      {"empty path", raw_record(1, raw_item("", {})), AttrParseStatus::kBadField},
      {"field past the item", raw_record(1, raw_item("a", field_past)),
       AttrParseStatus::kTruncated},
      {"nanoseconds out of range", raw_record(1, raw_item("a", raw_field(2, time_bad))),
       AttrParseStatus::kBadField},
      {"time of the wrong size", raw_record(1, raw_item("a", raw_field(2, {1, 2, 3}))),
       AttrParseStatus::kBadField},
      {"mtime twice",
       raw_record(1, raw_item("a",
                              [] {
                                auto f = raw_field(2, std::vector<uint8_t>(12, 0));
                                // Copied first, because inserting a vector's own range into itself
                                // is undefined.
                                auto g = f;
                                f.insert(f.end(), g.begin(), g.end());
                                return f;
                              }())),
       AttrParseStatus::kBadField},
      {"overlapping segments", raw_record(1, raw_item("a", raw_field(7, sparse_overlap))),
       AttrParseStatus::kBadField},
      {"sparse of a partial segment",
       raw_record(1, raw_item("a", raw_field(7, std::vector<uint8_t>(12)))),
       AttrParseStatus::kBadField},
      {"owner names past the field", raw_record(1, raw_item("a", raw_field(1, owner_names_past))),
       AttrParseStatus::kBadField},
      {"hard link out of the tree",
       raw_record(1, raw_item("a", raw_field(6, {'.', '.', '/', 'x'}))),
       AttrParseStatus::kBadField},
      {"absolute hard link", raw_record(1, raw_item("a", raw_field(6, {'/', 'x'}))),
       AttrParseStatus::kBadField},
      {"empty xattr name", raw_record(1, raw_item("a", raw_field(8, {0, 'v'}))),
       AttrParseStatus::kBadField},
      {"xattr name past the field", raw_record(1, raw_item("a", raw_field(8, {9, 'n'}))),
       AttrParseStatus::kBadField},
  };
  for (const Case &c : cases) {
    std::vector<EntryAttributes> out;
    // For the "empty" case data() may be null, so the parser has to look at the size before it
    // reads the magic.
    AttrParseResult r = parse_attribute_record(c.content.data(), c.content.size(), &out);
    EXPECT_EQ(r.status, c.status) << c.what;
    // Equality is allowed: a failure may be found right at the end of the content.
    EXPECT_LE(r.offset, c.content.size()) << c.what;
  }
}

TEST(AttributeRecord, UnknownFieldsAreSkipped) {
  // The unknown field comes first, so the links behind it are found only if the parser steps over
  // exactly its three bytes.
  auto fields = raw_field(200, {1, 2, 3});
  auto links = raw_field(5, {7, 0, 0, 0});
  fields.insert(fields.end(), links.begin(), links.end());
  auto rec = raw_record(1, raw_item("a", fields));
  std::vector<EntryAttributes> out;
  ASSERT_TRUE(parse_attribute_record(rec.data(), rec.size(), &out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].links, 7u);
}

// Every truncation and every single-byte change of a real record parses or fails cleanly
// (the sanitizer build catches a read past the end).
TEST(AttributeRecord, CutsAndChangedBytesStayInBounds) {
  EntryAttributes second = full_item();
  second.path = "second";
  std::vector<uint8_t> rec = record_of({full_item(), second});
  std::vector<EntryAttributes> out;
  for (size_t n = 0; n < rec.size(); n++) {
    // A copy of exactly n bytes. Passing a shorter length for `rec` itself would hide a read past
    // the cut, since the bytes behind it would still be valid memory.
    std::vector<uint8_t> cut(rec.begin(), rec.begin() + long(n));
    EXPECT_FALSE(parse_attribute_record(cut.data(), cut.size(), &out).ok()) << n;
  }
  // A fixed seed, so that a failure comes back on the next run.
  std::mt19937 rng(7);
  for (size_t i = 0; i < rec.size(); i++) {
    std::vector<uint8_t> changed = rec;
    // The mask is between 1 and 255, never 0, so the byte really changes. Success is not ruled out
    // below: a changed letter in a name, say, still makes a valid record.
    changed[i] ^= uint8_t(1 + rng() % 255);
    AttrParseResult r = parse_attribute_record(changed.data(), changed.size(), &out);
    EXPECT_LE(r.offset, changed.size());
  }
}

TEST(AttributeRecord, EntryPathsAndAcls) {
  EXPECT_TRUE(is_attribute_entry(attribute_entry_path(1)));
  EXPECT_EQ(attribute_entry_path(12), ".tavix-attrs/12");
  // The directory's name alone is no record, and neither is the same path below another directory.
  EXPECT_FALSE(is_attribute_entry(".tavix-attrs"));
  EXPECT_FALSE(is_attribute_entry("a/.tavix-attrs/1"));
  EXPECT_TRUE(is_acl_xattr("system.posix_acl_default"));
  EXPECT_FALSE(is_acl_xattr("user.posix_acl_access"));
}

// A reader's run: items are found in entry order, entries the reader skipped (damage) do not
// shift the rest, a damaged record marks every entry after it until the next record.
TEST(AttributeRun, FindsItemsInOrderAndReportsLoss) {
  AttributeRun run;
  // Starts as true, so the check below shows that find() writes the flag even when it returns
  // nothing.
  bool lost = true;
  EXPECT_EQ(run.find("a", &lost), nullptr);  // before any record
  EXPECT_FALSE(lost);
  std::vector<EntryAttributes> items(3);
  items[0].path = "a";
  items[1].path = "b";
  items[2].path = "a";  // the same name again later in the run
  items[2].links = 2;
  // From here the searches move forward only: "b" passes over index 0 and stops at 1, the next "a"
  // is index 2, and a third search for "a" has nothing left.
  run.start(items);
  const EntryAttributes *b = run.find("b", &lost);  // "a" was skipped
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->path, "b");
  const EntryAttributes *a = run.find("a", &lost);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->links, 2u);  // the later one: the search never goes back
  EXPECT_EQ(run.find("a", &lost), nullptr);
  // Stands for a record that could not be read: a name not found now counts as lost attributes
  // rather than as an entry that had none.
  run.start_lost();
  EXPECT_EQ(run.find("c", &lost), nullptr);
  EXPECT_TRUE(lost);
  // A readable record ends the loss even when it is empty; only the flag matters here, so the
  // result of find() is not used.
  run.start({});
  run.find("c", &lost);
  EXPECT_FALSE(lost);
}

}  // namespace
