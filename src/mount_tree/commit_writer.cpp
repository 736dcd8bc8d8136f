// The entries a commit writes afresh: held contents packed as tavix -c packs files (whole up to
// one member, else a member per task on worker threads), streamed through the archive writer.
#include <algorithm>
#include <cstring>
#include <memory>

#include "archive/entry_reader.h"
#include "mount_tree/archive_fs.h"
#include "codec/blob_writer.h"
#include "codec/entry_pack.h"
#include "codec/packing_budget.h"
#include "common/display.h"
#include "common/ordered_pipeline.h"
#include "common/program.h"
#include "integrity/sha256.h"

namespace {

constexpr uint64_t kMemberSize = BLOB_MEMBER_SIZE;
// Small entries handed to a thread at once: at most this many, of at most this many bytes.
constexpr size_t kRunEntries = 64;
constexpr uint64_t kRunBytes = uint64_t(1) << 20;

// One piece of work: the keys [first, first + count), of which the held contents up to one
// member are packed whole, or one slice of a larger held content.
struct Task {
  size_t first = 0;
  size_t count = 1;
  bool slice = false;
  uint64_t offset = 0;  // slices only
  uint64_t len = 0;
  bool last = true;
};

struct PackedContent {
  BlobResult result;
  std::vector<uint8_t> stored;
  bool ok = false;
};

struct TaskResult {
  std::vector<PackedContent> packed;  // runs: by key, empty for keys not packed here
  std::vector<uint8_t> content;       // slices: the content read
  PackedSlice slice;                  // slices: its lzip member, or at level 0 its codewords
  bool ok = true;
};

// Per worker thread, as in tavix -c: the encoder and the read buffer stay from entry to entry.
thread_local LzMemberEncoder t_encoder;
thread_local std::vector<uint8_t> t_content;

StoredSink writer_sink(ArchiveWriter *w, WriteResult *result) {
  return [w, result](const uint8_t *d, uint64_t n) {
    *result = w->write_stored(d, size_t(n));
    return result->ok();
  };
}

}  // namespace

int ArchiveFs::write_entries(ArchiveWriter *out, const std::vector<std::string> &keys,
                             const std::vector<NodePtr> &nodes) {
  auto held = [&](size_t k) { return !nodes[k]->is_dir && !nodes[k]->from_archive; };
  // Stored entries have no members: their slices only share out the work.
  auto member = [&](size_t k) {
    PackSetting setting = pack_setting(*nodes[k]);
    return setting.level == 0 ? kMemberSize : setting.member_size;
  };
  auto small = [&](size_t k) { return !held(k) || nodes[k]->data.size() <= member(k); };
  auto held_bytes = [&](size_t k) { return held(k) ? nodes[k]->data.size() : 0; };

  // Raw slices end on codeword boundaries, so that workers can make their parity.
  std::vector<Task> tasks;
  std::vector<uint64_t> sizes;
  for (size_t k = 0; k < keys.size(); k++) {
    if (small(k)) {
      Task t;
      t.first = k;
      uint64_t bytes = held_bytes(k);
      while (k + 1 < keys.size() && t.count < kRunEntries && small(k + 1) &&
             bytes + held_bytes(k + 1) <= kRunBytes)
        bytes += held_bytes(++k), t.count++;
      tasks.push_back(t);
      sizes.push_back(2 * bytes);  // content and stored bytes
      continue;
    }
    PackSetting setting = pack_setting(*nodes[k]);
    const uint64_t slice = entry_slice_size(setting.level, setting.policy, setting.member_size);
    const uint64_t size = nodes[k]->data.size();
    for (uint64_t off = 0; off < size; off += slice) {
      Task t;
      t.first = k;
      t.slice = true;
      t.offset = off;
      t.len = std::min(slice, size - off);
      t.last = off + t.len >= size;
      tasks.push_back(t);
      sizes.push_back(2 * t.len);
    }
  }

  // The memory budget bounds the threads and the bytes (content and stored) that claimed but
  // unwritten tasks may hold: tavix -c's bounds, and at most four members per thread.
  PackingPlan plan = plan_packing(settings_.jobs, settings_.level, settings_.memory);
  uint64_t budget = std::min<uint64_t>(plan.in_flight, uint64_t(plan.threads) * 4 * kMemberSize);

  // As tavix -c decides: a large content whose head does not compress is stored as it is.
  std::vector<std::unique_ptr<RawDecision>> decisions(tasks.size());  // at first slices
  std::vector<size_t> first_slice(tasks.size());
  for (size_t i = 0; i < tasks.size(); i++) {
    bool first = !tasks[i].slice || tasks[i].offset == 0;
    first_slice[i] = first ? i : first_slice[i - 1];
    if (tasks[i].slice && first) decisions[i] = std::make_unique<RawDecision>();
  }
  // Even -j 1 packs on a thread of its own, so that packing overlaps the digest and the writing.
  OrderedPipeline<TaskResult> pipeline(
      std::move(sizes), plan.threads, budget,
      [&](size_t i, TaskResult *r) {
        const Task &t = tasks[i];
        try {
          if (!t.slice) {
            r->packed.resize(t.count);
            for (size_t k = t.first; k < t.first + t.count; k++) {
              if (!held(k)) continue;
              const ByteStore &data = nodes[k]->data;
              t_content.resize(size_t(data.size()));
              if (!data.read(0, t_content.data(), t_content.size())) return void(r->ok = false);
              PackSetting setting = pack_setting(*nodes[k]);
              PackedContent &p = r->packed[k - t.first];
              p.ok = pack_whole(t_content.data(), t_content.size(), setting.level, setting.policy,
                                &t_encoder, &p.stored, &p.result, setting.member_size);
              if (!p.ok) return void(r->ok = false);
            }
            return;
          }
          const Node &n = *nodes[t.first];
          r->content.resize(size_t(t.len));
          if (!n.data.read(t.offset, r->content.data(), r->content.size()))
            return void(r->ok = false);
          PackSetting setting = pack_setting(n);
          if (setting.level != 0)
            r->slice.raw = decisions[first_slice[i]]->raw(
                entry_blob_params(setting.level, n.data.size(), setting.member_size),
                [&](std::vector<uint8_t> *head) {
                  head->resize(size_t(std::min<uint64_t>(kCompressProbeBytes, n.data.size())));
                  return n.data.read(0, head->data(), head->size());
                },
                &t_encoder);
          if (pack_entry_slice(r->content.data(), r->content.size(), setting.level, n.data.size(),
                               setting.policy, &t_encoder, &r->slice, setting.member_size,
                               t.offset) != 0)
            r->ok = false;
        } catch (const std::bad_alloc &) {
          r->ok = false;
        }
      },
      true);

  auto cannot_pack = [&](size_t k) {
    tree_say(settings_.messages, "cannot pack %s\n", quote_name(keys[k]).c_str());
    return -EIO;
  };
  std::unique_ptr<BlobWriter> blob;
  WriteResult sink_result;
  EntryInfo big;
  for (size_t i = 0; i < tasks.size(); i++) {
    const Task &t = tasks[i];
    std::unique_ptr<TaskResult> r = pipeline.next(i);
    if (!t.slice) {
      for (size_t k = t.first; k < t.first + t.count; k++) {
        const Node &n = *nodes[k];
        if (held(k) && (!r->ok || !r->packed[k - t.first].ok)) return cannot_pack(k);
        EntryInfo info;
        const SourceEntry *source = nullptr;
        if (n.is_dir) {
          info.flags = ENTRY_FLAG_DIR;
          sha256(nullptr, 0, info.digest);
          info.blob_crc16 = 0xFFFF;
        } else if (n.from_archive) {
          source = &n.src->entries[n.entry];
          info = source->info;  // the same blob under a new path, mode or time
        } else {
          set_packed_fields(&info, r->packed[k - t.first].result);
        }
        info.path = keys[k];
        info.mode = n.mode;
        info.mtime = n.mtime;
        static const uint8_t none = 0;  // a data pointer for entries without stored bytes
        const std::vector<uint8_t> *stored = held(k) ? &r->packed[k - t.first].stored : nullptr;
        WriteResult w =
            source                       ? out->append_copied(info, fileno(n.src->file.get()),
                                                              stored_offset(source->header_offset, source->info))
            : stored && !stored->empty() ? out->append(info, stored->data(), stored->size())
                                         : out->append(info, &none, 0);
        if (!w.ok()) return write_failed(w, source ? source->info.path : keys[k]);
        advance(1, commit_bytes(n));
      }
      continue;
    }
    const Node &n = *nodes[t.first];
    if (!r->ok) return cannot_pack(t.first);
    PackSetting setting = pack_setting(n);
    if (t.offset == 0) {
      WriteResult w = out->begin_entry(keys[t.first]);
      if (!w.ok()) return write_failed(w, keys[t.first]);
      big = EntryInfo();
      big.path = keys[t.first];
      big.mode = n.mode;
      big.mtime = n.mtime;
      blob = std::make_unique<BlobWriter>(
          r->slice.raw ? blob_params_for_level(0)
                       : entry_blob_params(setting.level, n.data.size(), setting.member_size),
          setting.policy, writer_sink(out, &sink_result));
    }
    int rc = write_entry_slice(blob.get(), setting.level, setting.policy, r->content.data(),
                               r->content.size(), r->slice);
    BlobResult result;
    if (rc == 0 && t.last) rc = blob->finish(&result);
    if (rc == 1) {
      // Not shorter compressed: the content again, stored as it is.
      WriteResult w = out->rewind_entry();
      if (!w.ok()) return write_failed(w, keys[t.first]);
      BlobWriter raw(blob_params_for_level(0), setting.policy, writer_sink(out, &sink_result));
      std::vector<uint8_t> piece;
      rc = 0;
      for (uint64_t pos = 0; rc == 0 && pos < n.data.size(); pos += piece.size()) {
        piece.resize(size_t(std::min<uint64_t>(uint64_t(1) << 20, n.data.size() - pos)));
        rc = n.data.read(pos, piece.data(), piece.size()) ? raw.write(piece.data(), piece.size())
                                                          : -1;
      }
      if (rc == 0) rc = raw.finish(&result);
    }
    if (rc != 0)
      return sink_result.ok() ? cannot_pack(t.first) : write_failed(sink_result, keys[t.first]);
    advance(t.last ? 1 : 0, t.len);
    if (!t.last) continue;
    set_packed_fields(&big, result);
    WriteResult w = out->end_entry(big);
    if (!w.ok()) return write_failed(w, keys[t.first]);
    blob.reset();
  }
  return 0;
}
