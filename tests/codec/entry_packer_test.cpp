// The entry packer writes the bytes of a plain one-entry-at-a-time writer at every job count:
// runs of small entries, large ones slice by slice (compressed, stored as they are by their
// head, stored again when lzip did not shrink them), directories, copied blobs and the records
// a program writes before an entry. Failed entries are left out whole, what the reads saw of a
// changing source is told, and the source is read only as far as the packing has got.
#include "codec/entry_packer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>

#include "codec/entry_pack.h"
#include "integrity/sha256.h"
#include "support/archive_builder.h"
#include "support/random_data.h"

namespace {

std::vector<uint8_t> text_like(size_t n, unsigned seed) {
  std::vector<uint8_t> v;
  v.reserve(n + 64);
  for (unsigned line = seed; v.size() < n; line++) {
    std::string s = std::to_string(line * 2654435761u % 1000003) + " packer runs of entries\n";
    v.insert(v.end(), s.begin(), s.end());
  }
  v.resize(n);
  return v;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Content held in memory, with faults on demand: reads from `fail_at` on fail, the source
// ends at `cut` from the `cut_after`-th read on, or once state() was asked (it shrank), and
// its state changes at the `change_at`-th read, or after the reads (`state_moves`).
class Bytes : public EntryContent {
 public:
  explicit Bytes(std::vector<uint8_t> data) : data_(std::move(data)) {}
  bool read(uint64_t offset, uint64_t len, std::vector<uint8_t> *out, ContentRead *how,
            std::string *error) override {
    int n = reads_++;
    if (offset >= fail_at) {
      *error = "cannot read at " + std::to_string(offset);
      return false;
    }
    bool shrunk = n >= cut_after || (cut_after_state && state_asked_);
    uint64_t size = shrunk ? std::min<uint64_t>(cut, data_.size()) : data_.size();
    uint64_t take = offset >= size ? 0 : std::min(len, size - offset);
    out->assign(data_.begin() + long(offset), data_.begin() + long(offset + take));
    how->before = how->after = state_at(n);
    if (n == change_at) how->after.mtime++;
    return true;
  }
  ContentState state() override {
    state_asked_ = true;
    return state_at(reads_);
  }

  uint64_t fail_at = UINT64_MAX;
  uint64_t cut = UINT64_MAX;
  int cut_after = 1 << 30;
  bool cut_after_state = false;
  int change_at = -1;
  bool state_moves = false;  // state() after the reads differs from theirs

 private:
  ContentState state_at(int n) const {
    ContentState s{int64_t(data_.size()), 1700000000, 0};
    if (change_at >= 0 && n > change_at) s.mtime++;
    if (state_moves && n == reads_ && reads_ > 0) s.mtime_ns = 1;
    return s;
  }
  std::vector<uint8_t> data_;
  std::atomic<int> reads_{0};
  std::atomic<bool> state_asked_{false};
};

// One entry of a test: what the source gives, and how to make its content afresh.
struct Item {
  PackEntry::Kind kind = PackEntry::Kind::kContent;
  std::string path;
  std::vector<uint8_t> data;
  std::function<void(Bytes *)> fault;  // set on the content when given
};

// A blob stored once in a file of its own, for copied entries.
struct CopiedBlob {
  ScratchDir dir;
  int fd = -1;
  EntryInfo info;
  CopiedBlob() {
    std::vector<uint8_t> content = text_like(5000, 77), stored;
    BlobResult r;
    LzMemberEncoder encoder;
    EXPECT_TRUE(pack_whole(content.data(), content.size(), 6, EccPolicy(), &encoder, &stored, &r));
    set_packed_fields(&info, r);
    EXPECT_TRUE(write_bytes_file(dir.file("blob"), concat(std::vector<uint8_t>(100, 0), stored)));
    fd = open(dir.file("blob").c_str(), O_RDONLY | O_CLOEXEC);
  }
  ~CopiedBlob() { close(fd); }
};

PackEntry entry_of(const Item &item, uint64_t id, const PackSetting &setting,
                   const CopiedBlob &blob) {
  PackEntry e;
  e.kind = item.kind;
  e.id = id;
  if (item.kind == PackEntry::Kind::kCopied) {
    e.info = blob.info;
    e.copy_fd = blob.fd;
    e.copy_offset = 100;
  }
  e.info.path = item.path;
  e.info.mode = 0644;
  e.info.mtime = 1700000000 + int64_t(id);
  if (item.kind == PackEntry::Kind::kContent) {
    auto content = std::make_shared<Bytes>(item.data);
    if (item.fault) item.fault(content.get());
    e.content = content;
    e.size = item.data.size();
    e.setting = setting;
  }
  return e;
}

// A record entry a program writes before some entries (as tavix -c writes attribute records).
EntryInfo record_info(uint64_t id) {
  EntryInfo info;
  info.path = "rec/" + std::to_string(id);
  sha256(nullptr, 0, info.digest);
  info.blob_crc16 = 0xFFFF;
  return info;
}
bool record_before(uint64_t id) { return id % 40 == 3; }

class Events : public PackEvents {
 public:
  int before_entry(const PackEntry &e, ArchiveWriter *w) override {
    if (!record_before(e.id)) return 0;
    static const uint8_t none = 0;
    return w->append(record_info(e.id), &none, 0).ok() ? 0 : 99;
  }
  int entry_failed(const PackEntry &e, const EntryFailure &f) override {
    failed[e.id] = f;
    return stop_on_failure;
  }
  void entry_written(const PackEntry &e, const EntryWritten &w) override {
    EXPECT_EQ(written.count(e.id), 0u);
    written[e.id] = w;
  }
  void slice_written(const PackEntry &e, uint64_t bytes, bool) override {
    slice_bytes[e.id] += bytes;
  }
  int stop_on_failure = 0;
  std::map<uint64_t, EntryFailure> failed;
  std::map<uint64_t, EntryWritten> written;
  std::map<uint64_t, uint64_t> slice_bytes;
};

struct Packed {
  std::vector<uint8_t> bytes;
  PackOutcome outcome;
  Events events;
};

// `items` through the packer at `jobs` into an archive, its bytes.
void pack(const std::vector<Item> &items, const PackSetting &setting, int jobs, Packed *out,
          int stop_on_failure = 0) {
  ScratchDir dir;
  CopiedBlob blob;
  ArchiveWriter w;
  ASSERT_TRUE(w.open(dir.file("a.tavix")).ok());
  size_t next = 0;
  PackSource source = [&](PackEntry *e) {
    if (next == items.size()) return false;
    *e = entry_of(items[next], next, setting, blob);
    next++;
    return true;
  };
  out->events.stop_on_failure = stop_on_failure;
  out->outcome = pack_entries(source, &w, &out->events, {jobs, setting.level, 256 << 20});
  if (!out->outcome.ok()) return;
  ASSERT_TRUE(w.commit(0644).ok());
  out->bytes = read_bytes_file(dir.file("a.tavix"));
}

// The plain twin: each entry packed whole on this thread, one stream through a blob writer for
// large ones, left out when `skip` says so.
std::vector<uint8_t> plain(const std::vector<Item> &items, const PackSetting &s,
                           const std::function<bool(size_t)> &skip = nullptr) {
  ScratchDir dir;
  CopiedBlob blob;
  ArchiveWriter w;
  EXPECT_TRUE(w.open(dir.file("p.tavix")).ok());
  LzMemberEncoder encoder;
  static const uint8_t none = 0;
  for (size_t i = 0; i < items.size(); i++) {
    if (skip && skip(i)) continue;
    if (record_before(i)) {
      EXPECT_TRUE(w.append(record_info(i), &none, 0).ok());
    }
    PackEntry e = entry_of(items[i], i, s, blob);
    const std::vector<uint8_t> &data = items[i].data;
    if (e.kind == PackEntry::Kind::kCopied) {
      EXPECT_TRUE(w.append_copied(e.info, e.copy_fd, e.copy_offset).ok());
      continue;
    }
    if (e.kind == PackEntry::Kind::kDir) {
      e.info.flags = ENTRY_FLAG_DIR;
      sha256(nullptr, 0, e.info.digest);
      e.info.blob_crc16 = 0xFFFF;
      EXPECT_TRUE(w.append(e.info, &none, 0).ok());
      continue;
    }
    BlobResult r;
    uint64_t member = s.level == 0 ? BLOB_MEMBER_SIZE : s.member_size;
    if (data.size() <= member) {
      std::vector<uint8_t> stored;
      EXPECT_TRUE(
          pack_whole(data.data(), data.size(), s.level, s.policy, &encoder, &stored, &r, member));
      set_packed_fields(&e.info, r);
      EXPECT_TRUE(w.append(e.info, stored.empty() ? &none : stored.data(), stored.size()).ok());
      continue;
    }
    BlobParams params = entry_blob_params(s.level, data.size(), s.member_size);
    uint64_t head = std::min<uint64_t>(data.size(), kCompressProbeBytes);
    if (s.level != 0 && !head_compresses(params, data.data(), head, &encoder))
      params = blob_params_for_level(0);
    EXPECT_TRUE(w.begin_entry(e.info.path).ok());
    StoredSink sink = [&](const uint8_t *d, uint64_t n) {
      return w.write_stored(d, size_t(n)).ok();
    };
    int rc;
    {
      BlobWriter bw(params, s.policy, sink, &encoder);
      rc = bw.write(data.data(), data.size());
      if (rc == 0) rc = bw.finish(&r);
    }
    if (rc == 1) {
      EXPECT_TRUE(w.rewind_entry().ok());
      BlobWriter raw(blob_params_for_level(0), s.policy, sink);
      rc = raw.write(data.data(), data.size());
      if (rc == 0) rc = raw.finish(&r);
    }
    EXPECT_EQ(rc, 0) << e.info.path;
    set_packed_fields(&e.info, r);
    EXPECT_TRUE(w.end_entry(e.info).ok());
  }
  EXPECT_TRUE(w.commit(0644).ok());
  return read_bytes_file(dir.file("p.tavix"));
}

const uint64_t kSmallMember = 64 << 10;

// Small entries of every size up to a member (runs of up to 64 entries and 1 MiB), around
// large ones of several members, and the kinds without content.
std::vector<Item> mixed_items(int level) {
  std::vector<Item> items;
  items.push_back({PackEntry::Kind::kDir, "d", {}, nullptr});
  for (int i = 0; i < 150; i++) {
    size_t n = size_t(i * 7919 % 3000);
    if (i % 50 == 7) n = kSmallMember;  // exactly one member: still whole
    if (i % 50 == 8) n = kSmallMember + 1;
    items.push_back({PackEntry::Kind::kContent, "d/s" + std::to_string(i),
                     i % 3 ? text_like(n, unsigned(i)) : random_bytes(n, uint32_t(i)), nullptr});
    if (i == 70) {
      items.push_back({PackEntry::Kind::kCopied, "copied", {}, nullptr});
      items.push_back({PackEntry::Kind::kDir, "d/sub", {}, nullptr});
      items.push_back({PackEntry::Kind::kContent, "empty", {}, nullptr});
    }
  }
  items.push_back({PackEntry::Kind::kContent, "text", text_like((300 << 10) + 123, 1), nullptr});
  items.push_back({PackEntry::Kind::kContent, "noise", random_bytes((130 << 10) + 5, 2), nullptr});
  // A head that compresses before bytes that do not: stored again as they are at its end.
  items.push_back({PackEntry::Kind::kContent, "late noise",
                   concat(text_like(8 << 10, 3), random_bytes(1 << 20, 4)), nullptr});
  // More than one slice when stored too (slices of whole codewords in 4 MiB).
  if (level == 0)
    items.push_back({PackEntry::Kind::kContent, "long", text_like((9 << 19) + 77, 5), nullptr});
  for (int i = 0; i < 5; i++)
    items.push_back(
        {PackEntry::Kind::kContent, "t/" + std::to_string(i), text_like(100, 9), nullptr});
  return items;
}

std::vector<std::pair<const char *, PackSetting>> settings() {
  return {
      {"lzip -1, 64 KiB members, -e 3", {1, ecc_policy_for_level(3), kSmallMember}},
      {"stored with parity -e 2", {0, ecc_policy_for_level(2), BLOB_MEMBER_SIZE}},
      {"lzip -2 without parity", {2, EccPolicy(), kSmallMember}},
  };
}

size_t index_of(const std::vector<Item> &items, const std::string &path) {
  for (size_t i = 0; i < items.size(); i++)
    if (items[i].path == path) return i;
  return items.size();
}

TEST(EntryPackerThread, EveryJobCountWritesThePlainWritersBytes) {
  for (const auto &[name, setting] : settings()) {
    SCOPED_TRACE(name);
    const std::vector<Item> items = mixed_items(setting.level);
    const std::vector<uint8_t> expected = plain(items, setting);
    ASSERT_GT(expected.size(), 100000u);
    for (int jobs : {1, 2, 3, 8}) {
      SCOPED_TRACE(jobs);
      Packed p;
      pack(items, setting, jobs, &p);
      ASSERT_TRUE(p.outcome.ok()) << int(p.outcome.status);
      EXPECT_EQ(p.outcome.written, items.size());
      EXPECT_TRUE(p.bytes == expected);
      EXPECT_TRUE(p.events.failed.empty());
      // Large entries: told slice by slice, compressed or stored as their bytes decide.
      const EntryWritten &noise = p.events.written[index_of(items, "noise")];
      const EntryWritten &late = p.events.written[index_of(items, "late noise")];
      const EntryWritten &text = p.events.written[index_of(items, "text")];
      EXPECT_EQ(noise.whole, setting.level == 0);  // stored entries are whole up to 4 MiB
      EXPECT_EQ(noise.info.level, 0);
      EXPECT_EQ(late.info.level, 0);
      EXPECT_EQ(late.info.blob_size, late.info.original_size);
      EXPECT_EQ(text.info.level, setting.level);
      if (setting.level == 0)
        EXPECT_EQ(p.events.slice_bytes[index_of(items, "long")],
                  items[index_of(items, "long")].data.size());
      else
        EXPECT_EQ(p.events.slice_bytes[index_of(items, "text")],
                  items[index_of(items, "text")].data.size());
      EXPECT_FALSE(late.changed);
    }
  }
}

// A failed entry is left out whole (its slices written so far taken back), the rest written as
// without it; an event that says stop ends the packing there.
TEST(EntryPackerThread, FailedEntriesAreLeftOutWhole) {
  struct Case {
    const char *name;
    std::string path;
    std::function<void(Bytes *)> fault;
    EntryFailure::Kind kind;
  };
  const std::vector<Case> cases = {
      {"a small entry", "d/s10", [](Bytes *b) { b->fail_at = 0; }, EntryFailure::Kind::kRead},
      {"a first slice", "text", [](Bytes *b) { b->fail_at = 0; }, EntryFailure::Kind::kRead},
      {"a later slice", "text", [](Bytes *b) { b->fail_at = 3 * kSmallMember; },
       EntryFailure::Kind::kRead},
      // Read again to be stored as it is, the content is shorter than it was.
      {"stored again, shrunk", "late noise",
       [](Bytes *b) {
         b->cut = 100000;
         b->cut_after_state = true;
       },
       EntryFailure::Kind::kShrank},
  };
  const PackSetting setting = settings()[0].second;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items = mixed_items(setting.level);
    const size_t bad = index_of(items, c.path);
    items[bad].fault = c.fault;
    const std::vector<uint8_t> expected = plain(items, setting, [&](size_t i) { return i == bad; });
    for (int jobs : {1, 8}) {
      SCOPED_TRACE(jobs);
      Packed p;
      pack(items, setting, jobs, &p);
      ASSERT_TRUE(p.outcome.ok());
      EXPECT_TRUE(p.bytes == expected);
      ASSERT_EQ(p.events.failed.size(), 1u);
      EXPECT_EQ(p.events.failed.begin()->first, bad);
      EXPECT_EQ(p.events.failed.begin()->second.kind, c.kind);
      if (c.kind == EntryFailure::Kind::kRead) {
        EXPECT_EQ(p.events.failed.begin()->second.message.rfind("cannot read at ", 0), 0u);
      }
      EXPECT_EQ(p.outcome.written, items.size() - 1);
      if (jobs == 1) continue;

      Packed stopped;
      pack(items, setting, jobs, &stopped, 7);
      EXPECT_EQ(stopped.outcome.status, PackOutcome::Status::kStopped);
      EXPECT_EQ(stopped.outcome.stopped, 7);
      EXPECT_EQ(stopped.outcome.written, bad);
      EXPECT_EQ(stopped.events.written.count(bad + 1), 0u);
    }
  }
}

// What the reads saw of a source that changed: a state that moved around a slice, a source cut
// short (what follows the short slice is not stored), and one that moved before its content
// was to be read again (its lzip stream is stored though not shorter).
TEST(EntryPackerThread, ChangesOfTheSourceAreTold) {
  const PackSetting setting = settings()[0].second;
  std::vector<Item> items = {
      {PackEntry::Kind::kContent, "moved", text_like(300 << 10, 1),
       [](Bytes *b) { b->change_at = 2; }},
      {PackEntry::Kind::kContent, "cut", text_like(300 << 10, 2),
       [](Bytes *b) {
         b->cut = 100000;
         b->cut_after = 0;
       }},
      {PackEntry::Kind::kContent, "moved before stored again",
       concat(text_like(8 << 10, 3), random_bytes(1 << 20, 4)),
       [](Bytes *b) { b->state_moves = true; }},
      {PackEntry::Kind::kContent, "steady", text_like(300 << 10, 5), nullptr},
  };
  for (int jobs : {1, 3}) {
    SCOPED_TRACE(jobs);
    Packed p;
    pack(items, setting, jobs, &p);
    ASSERT_TRUE(p.outcome.ok());
    std::map<uint64_t, EntryWritten> &w = p.events.written;
    ASSERT_EQ(w.size(), 4u);
    EXPECT_TRUE(w[0].changed);
    EXPECT_EQ(w[0].content_read, items[0].data.size());
    EXPECT_TRUE(w[1].changed == false);
    EXPECT_EQ(w[1].content_read, 100000u);
    EXPECT_EQ(w[1].info.original_size, 100000u);
    EXPECT_EQ(w[1].last_size, int64_t(items[1].data.size()));
    EXPECT_TRUE(w[2].changed);
    EXPECT_EQ(w[2].info.level, 1);  // the lzip stream, not the content again
    EXPECT_GT(w[2].info.blob_size, w[2].info.original_size);
    EXPECT_FALSE(w[3].changed);
    EXPECT_EQ(w[3].first.size, int64_t(items[3].data.size()));
  }
}

// The source is asked for entries only as far as the window of work reaches, never for the
// whole list at once.
TEST(EntryPackerThread, TheSourceIsReadAsThePackingGoes) {
  ScratchDir dir;
  ArchiveWriter w;
  ASSERT_TRUE(w.open(dir.file("a.tavix")).ok());
  const PackSetting setting{1, EccPolicy(), BLOB_MEMBER_SIZE};
  const uint64_t n = 5000;
  uint64_t pulled = 0, most_ahead = 0;
  PackSource source = [&](PackEntry *e) {
    if (pulled == n) return false;
    e->id = pulled++;
    e->info.path = "f" + std::to_string(e->id);
    e->content = std::make_shared<Bytes>(text_like(50, unsigned(e->id)));
    e->size = 50;
    e->setting = setting;
    return true;
  };
  struct Ahead : PackEvents {
    uint64_t &pulled, &most;
    Ahead(uint64_t &pulled, uint64_t &most) : pulled(pulled), most(most) {}
    int before_entry(const PackEntry &e, ArchiveWriter *) override {
      most = std::max(most, pulled - e.id);
      return 0;
    }
    int entry_failed(const PackEntry &, const EntryFailure &) override { return 1; }
  } events(pulled, most_ahead);
  PackOutcome out = pack_entries(source, &w, &events, {4, 1, 256 << 20});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.written, n);
  // Two runs of 64 entries a thread in the window, the run being written and the next entry.
  EXPECT_LE(most_ahead, 2u * 4 * 64 + 64 + 1);
  EXPECT_GT(most_ahead, 64u);  // and ahead of the writing: the threads had work
}

}  // namespace
