// The parallel entry packer: tasks planned from the source as the window frees, packed on the
// ordered pipeline's workers, written in order with each entry's bookkeeping.
#include "codec/entry_packer.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <new>

#include "codec/entry_pack.h"
#include "common/ordered_pipeline.h"
#include "integrity/sha256.h"

bool EntryContent::read_head(uint64_t len, std::vector<uint8_t> *out) {
  ContentRead how;
  std::string error;
  return read(0, len, out, &how, &error);
}

int PackEvents::before_entry(const PackEntry &, ArchiveWriter *) { return 0; }
void PackEvents::entry_written(const PackEntry &, const EntryWritten &) {}
void PackEvents::slice_written(const PackEntry &, uint64_t, bool) {}

namespace {

// Small entries handed to a thread at once: at most this many, of at most this many bytes.
constexpr size_t kRunEntries = 64;
constexpr uint64_t kRunBytes = uint64_t(1) << 20;
// Pieces in which content is read again to be stored as it is.
constexpr uint64_t kRereadPiece = uint64_t(1) << 20;

// An entry in flight, shared by the tasks of its slices.
struct Planned {
  PackEntry entry;
  RawDecision decision;  // large entries: stored as they are when their head does not compress
};

// One piece of work: whole entries (a run), or one slice of a large entry.
struct Task {
  std::vector<std::shared_ptr<Planned>> entries;  // a slice: its entry alone
  bool slice = false;
  uint64_t offset = 0, len = 0;  // slices only
  bool first = true, last = true;
};

// A whole entry packed, or why not.
struct PackedWhole {
  EntryInfo info;
  std::vector<uint8_t> stored;
  ContentRead how;
  uint64_t content_size = 0;
  bool failed = false;
  EntryFailure failure;
};

struct TaskResult {
  std::vector<PackedWhole> whole;  // a run: one per entry
  std::vector<uint8_t> content;    // a slice: the content read
  PackedSlice packed;              // its lzip member, or at level 0 its codewords
  ContentRead how;
  bool failed = false;
  EntryFailure failure;
};

// Per worker thread: the encoder and the read buffer stay from entry to entry, so that small
// entries cost neither a fresh dictionary nor fresh pages.
thread_local LzMemberEncoder t_encoder;
thread_local std::vector<uint8_t> t_content;

bool small(const PackEntry &e) {
  if (e.kind != PackEntry::Kind::kContent) return true;
  // Stored entries have no members: their slices only share out the work.
  return e.size <= (e.setting.level == 0 ? BLOB_MEMBER_SIZE : e.setting.member_size);
}
uint64_t held_bytes(const PackEntry &e) { return e.kind == PackEntry::Kind::kContent ? e.size : 0; }

void set_dir_fields(EntryInfo *info) {
  info->flags = ENTRY_FLAG_DIR;
  sha256(nullptr, 0, info->digest);
  info->blob_crc16 = 0xFFFF;
}

void pack_one(const PackEntry &e, PackedWhole *out) {
  out->info = e.info;
  if (e.kind == PackEntry::Kind::kDir) {
    set_dir_fields(&out->info);
    return;
  }
  if (e.kind != PackEntry::Kind::kContent) return;
  std::vector<uint8_t> &content = t_content;
  if (!e.content->read(0, kWholeContent, &content, &out->how, &out->failure.message)) {
    out->failed = true;
    out->failure.kind = EntryFailure::Kind::kRead;
    return;
  }
  if (out->how.stamped) {
    out->info.mode = out->how.mode;
    out->info.mtime = out->how.before.mtime;
  }
  out->content_size = content.size();
  BlobResult r;
  if (!pack_whole(content.data(), content.size(), e.setting.level, e.setting.policy, &t_encoder,
                  &out->stored, &r, e.setting.member_size)) {
    out->failed = true;
    out->failure = {EntryFailure::Kind::kPack, ""};
    return;
  }
  set_packed_fields(&out->info, r);
}

void pack_slice(const Task &t, TaskResult *out) {
  Planned &p = *t.entries[0];
  const PackEntry &e = p.entry;
  if (!e.content->read(t.offset, t.len, &out->content, &out->how, &out->failure.message)) {
    out->failed = true;
    out->failure.kind = EntryFailure::Kind::kRead;
    return;
  }
  const PackSetting &s = e.setting;
  if (s.level != 0)
    out->packed.raw = p.decision.raw(
        entry_blob_params(s.level, e.size, s.member_size),
        [&](std::vector<uint8_t> *head) {
          if (!t.first) return e.content->read_head(kCompressProbeBytes, head);
          head->assign(out->content.begin(),
                       out->content.begin() +
                           std::min<size_t>(out->content.size(), size_t(kCompressProbeBytes)));
          return true;
        },
        &t_encoder);
  if (pack_entry_slice(out->content.data(), out->content.size(), s.level, e.size, s.policy,
                       &t_encoder, &out->packed, s.member_size, t.offset) != 0) {
    out->failed = true;
    out->failure = {EntryFailure::Kind::kPack, ""};
  }
}

void run_task(const Task &t, TaskResult *out) {
  try {
    if (t.slice) return pack_slice(t, out);
    out->whole.resize(t.entries.size());
    for (size_t k = 0; k < t.entries.size(); k++) {
      try {
        pack_one(t.entries[k]->entry, &out->whole[k]);
      } catch (const std::bad_alloc &) {
        out->whole[k].failed = true;
        out->whole[k].failure = {EntryFailure::Kind::kPack, ""};
      }
    }
  } catch (const std::bad_alloc &) {  // lowers the work to nothing: the entry fails
    out->failed = true;
    out->failure = {EntryFailure::Kind::kPack, ""};
  }
}

StoredSink writer_sink(ArchiveWriter *w, WriteResult *result) {
  return [w, result](const uint8_t *d, uint64_t n) {
    *result = w->write_stored(d, size_t(n));
    return result->ok();
  };
}

// The tasks from the source, planned as the pipeline's window frees: a run of small entries
// needs the entry after it, a large entry gives its slices one by one.
class Planner {
 public:
  explicit Planner(const PackSource &source) : source_(source) {}

  // The next task, false once the source has no more.
  bool next(Task *t) {
    if (big_) return next_slice(t);
    if (!pending_ && !pull(&pending_)) return false;
    if (!small(pending_->entry)) {
      big_ = std::move(pending_);
      big_offset_ = 0;
      return next_slice(t);
    }
    *t = Task();
    uint64_t bytes = held_bytes(pending_->entry);
    t->entries.push_back(std::move(pending_));
    std::shared_ptr<Planned> more;
    while (t->entries.size() < kRunEntries && pull(&more)) {
      if (!small(more->entry) || bytes + held_bytes(more->entry) > kRunBytes) {
        pending_ = std::move(more);
        break;
      }
      bytes += held_bytes(more->entry);
      t->entries.push_back(std::move(more));
    }
    held_ = 2 * bytes;  // content and stored bytes
    return true;
  }
  uint64_t held() const { return held_; }  // the last task's bytes in flight

 private:
  bool pull(std::shared_ptr<Planned> *out) {
    if (done_) return false;
    auto p = std::make_shared<Planned>();
    if (!source_(&p->entry)) {
      done_ = true;
      return false;
    }
    *out = std::move(p);
    return true;
  }
  bool next_slice(Task *t) {
    const PackEntry &e = big_->entry;
    // Raw slices end on codeword boundaries, so that workers can make their parity.
    const uint64_t slice =
        entry_slice_size(e.setting.level, e.setting.policy, e.setting.member_size);
    *t = Task();
    t->entries.push_back(big_);
    t->slice = true;
    t->offset = big_offset_;
    t->len = std::min(slice, e.size - big_offset_);
    t->first = big_offset_ == 0;
    t->last = big_offset_ + t->len >= e.size;
    big_offset_ += t->len;
    held_ = 2 * t->len;
    if (t->last) big_.reset();
    return true;
  }

  const PackSource &source_;
  std::shared_ptr<Planned> pending_;  // pulled, not yet in a task
  std::shared_ptr<Planned> big_;      // a large entry whose slices are being planned
  uint64_t big_offset_ = 0;
  uint64_t held_ = 0;
  bool done_ = false;
};

// A large entry being written slice by slice.
struct BigEntry {
  EntryInfo info;
  std::unique_ptr<BlobWriter> blob;
  WriteResult sink_result;
  uint64_t content_read = 0;
  ContentState first;     // the source before its first slice was read
  int64_t last_size = 0;  // its size after the latest slice
  bool changed = false;   // a slice saw another state than the first
  bool cut = false;       // a slice came up short: what follows it is not stored
  bool dropped = false;   // a slice failed: the entry is left out
  bool begun = false;
};

class Writer {
 public:
  Writer(ArchiveWriter *w, PackEvents *events) : w_(w), events_(events) {}

  // Each writes one task's outcome; false once the packing must stop (`outcome` says why).
  bool run(const Task &t, TaskResult &r) {
    for (size_t k = 0; k < t.entries.size(); k++)
      if (!whole(t.entries[k]->entry, r.whole[k])) return false;
    return true;
  }
  bool slice(const Task &t, TaskResult &r);

  PackOutcome outcome;

 private:
  bool stop(int status) {
    outcome.status = PackOutcome::Status::kStopped;
    outcome.stopped = status;
    return false;
  }
  bool write_failed(const PackEntry &e, const WriteResult &r) {
    outcome.status = PackOutcome::Status::kWriteFailed;
    outcome.write = r;
    outcome.id = e.id;
    return false;
  }
  bool pack_failed(const PackEntry &e) {
    if (!big_.sink_result.ok()) return write_failed(e, big_.sink_result);
    outcome.status = PackOutcome::Status::kPackFailed;
    outcome.id = e.id;
    return false;
  }
  // Leaves out the large entry being written; false when the packing stops.
  bool drop(const PackEntry &e, const EntryFailure &f) {
    big_.dropped = true;
    if (int s = events_->entry_failed(e, f)) return stop(s);
    if (big_.begun) {
      WriteResult r = w_->drop_entry();
      if (!r.ok()) return write_failed(e, r);
    }
    big_.blob.reset();
    return true;
  }
  bool whole(const PackEntry &e, PackedWhole &p);
  int store_raw(const PackEntry &e, BlobResult *result);

  ArchiveWriter *w_;
  PackEvents *events_;
  BigEntry big_;
};

bool Writer::whole(const PackEntry &e, PackedWhole &p) {
  if (p.failed) {
    if (int s = events_->entry_failed(e, p.failure)) return stop(s);
    return true;
  }
  if (int s = events_->before_entry(e, w_)) return stop(s);
  static const uint8_t none = 0;  // a data pointer for entries without stored bytes
  WriteResult r = e.kind == PackEntry::Kind::kCopied
                      ? w_->append_copied(p.info, e.copy_fd, e.copy_offset)
                  : p.stored.empty() ? w_->append(p.info, &none, 0)
                                     : w_->append(p.info, p.stored.data(), p.stored.size());
  if (!r.ok()) return write_failed(e, r);
  outcome.written++;
  EntryWritten done;
  done.info = p.info;
  done.first = p.how.before;
  done.changed = !(p.how.before == p.how.after);
  done.last_size = p.how.after.size;
  done.content_read = p.content_size;
  events_->entry_written(e, done);
  return true;
}

bool Writer::slice(const Task &t, TaskResult &r) {
  const PackEntry &e = t.entries[0]->entry;
  const PackSetting &s = e.setting;
  if (t.first) big_ = BigEntry();
  if (big_.dropped) return true;
  if (r.failed) return drop(e, r.failure);
  if (t.first) {
    big_.info = e.info;
    if (r.how.stamped) {
      big_.info.mode = r.how.mode;
      big_.info.mtime = r.how.before.mtime;
    }
    if (int st = events_->before_entry(e, w_)) return stop(st);
    big_.first = r.how.before;
    WriteResult wr = w_->begin_entry(e.info.path);
    if (!wr.ok()) return write_failed(e, wr);
    big_.begun = true;
    big_.blob = std::make_unique<BlobWriter>(
        r.packed.raw ? blob_params_for_level(0) : entry_blob_params(s.level, e.size, s.member_size),
        s.policy, writer_sink(w_, &big_.sink_result));
  }
  if (!(r.how.before == big_.first) || !(r.how.after == big_.first)) big_.changed = true;
  big_.last_size = r.how.after.size;
  // After a short slice the source's later bytes, if any came back, are not stored: what the
  // entry holds stays one run of the content from its start.
  bool take = !big_.cut && !r.content.empty();
  if (big_.cut && !r.content.empty()) big_.changed = true;
  int rc = 0;
  if (take)
    rc = write_entry_slice(big_.blob.get(), s.level, s.policy, r.content.data(), r.content.size(),
                           r.packed);
  if (r.content.size() < t.len) big_.cut = true;
  if (take) big_.content_read += r.content.size();
  events_->slice_written(e, take ? r.content.size() : 0, t.last);
  BlobResult result;
  if (rc == 0 && t.last) rc = big_.blob->finish(&result);
  if (rc == 1) {
    rc = store_raw(e, &result);
    if (rc == 2) return true;  // left out
    if (rc == 3) return false;
  }
  if (rc != 0) return pack_failed(e);
  if (!t.last) return true;
  set_packed_fields(&big_.info, result);
  WriteResult wr = w_->end_entry(big_.info);
  if (!wr.ok()) return write_failed(e, wr);
  big_.blob.reset();
  outcome.written++;
  EntryWritten done;
  done.info = big_.info;
  done.whole = false;
  done.changed = big_.changed;
  done.first = big_.first;
  done.last_size = big_.last_size;
  done.content_read = big_.content_read;
  events_->entry_written(e, done);
  return true;
}

// The content again, stored as it is, when its lzip stream did not come out shorter: 0 with
// `result` set, -1 when it cannot be finished, 2 when the entry was left out, 3 when the
// packing stops.
int Writer::store_raw(const PackEntry &e, BlobResult *result) {
  ContentState now = e.content->state();
  if (!(now == big_.first) || now.size < int64_t(big_.content_read)) {
    // The source is not as it was read: its lzip stream, though not shorter, is what is stored.
    big_.changed = true;
    return big_.blob->finish(result, false) == 0 ? 0 : -1;
  }
  WriteResult wr = w_->rewind_entry();
  if (!wr.ok()) {
    write_failed(e, wr);
    return 3;
  }
  BlobWriter raw(blob_params_for_level(0), e.setting.policy, writer_sink(w_, &big_.sink_result));
  std::vector<uint8_t> piece;
  for (uint64_t pos = 0; pos < big_.content_read; pos += piece.size()) {
    uint64_t want = std::min(kRereadPiece, big_.content_read - pos);
    ContentRead how;
    EntryFailure f{EntryFailure::Kind::kRead, ""};
    bool got = e.content->read(pos, want, &piece, &how, &f.message);
    if (got && piece.size() != want) f = {EntryFailure::Kind::kShrank, ""};
    if (!got || piece.size() != want) return drop(e, f) ? 2 : 3;
    if (raw.write(piece.data(), want) != 0) return -1;
  }
  if (!(e.content->state() == big_.first)) big_.changed = true;
  return raw.finish(result) == 0 ? 0 : -1;
}

}  // namespace

PackOutcome pack_entries(const PackSource &source, ArchiveWriter *w, PackEvents *events,
                         const PackerOptions &options) {
  Planner planner(source);
  // Tasks from the one the writer waits for on; workers copy theirs out under the lock.
  std::mutex tasks_mutex;
  std::deque<Task> tasks;
  size_t first_task = 0;  // the index of tasks.front()
  // The memory budget bounds the threads and the bytes (content and stored) that claimed but
  // unwritten tasks may hold, at most four members a thread (one may exceed the bound).
  PackingPlan plan = plan_packing(options.jobs, options.level, options.memory);
  uint64_t budget =
      std::min<uint64_t>(plan.in_flight, uint64_t(plan.threads) * 4 * BLOB_MEMBER_SIZE);
  OrderedPipeline<TaskResult> pipeline(
      plan.threads, budget,
      [&](size_t i, TaskResult *out) {
        Task t;
        {
          std::lock_guard<std::mutex> lock(tasks_mutex);
          t = tasks[i - first_task];
        }
        run_task(t, out);
      },
      true);
  Writer writer(w, events);
  bool more = true;
  for (size_t i = 0;; i++) {
    // Tasks are planned only as far as the window reaches: the source is read as it goes.
    while (more && pipeline.added() < pipeline.wanted()) {
      Task t;
      if (!planner.next(&t)) {
        more = false;
        pipeline.close();
        break;
      }
      {
        std::lock_guard<std::mutex> lock(tasks_mutex);
        tasks.push_back(std::move(t));
      }
      pipeline.add(planner.held());
    }
    if (i == pipeline.added()) break;
    std::unique_ptr<TaskResult> r = pipeline.next(i);
    Task t;
    {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      t = std::move(tasks.front());
      tasks.pop_front();
      first_task++;
    }
    if (!(t.slice ? writer.slice(t, *r) : writer.run(t, *r))) break;
  }
  return writer.outcome;
}
