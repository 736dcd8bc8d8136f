// The entries a commit writes afresh, given to the entry packer tavix -c uses: directories,
// entries copied from the archive under a new name, mode or time, and held contents.
#include <algorithm>
#include <cstring>

#include "archive/entry_reader.h"
#include "codec/entry_packer.h"
#include "common/display.h"
#include "common/program.h"
#include "mount_tree/archive_fs.h"

int ArchiveFs::write_entries(ArchiveWriter *out, const std::vector<std::string> &keys,
                             const std::vector<NodePtr> &nodes, const BeforeEntry &before) {
  // A held content of the commit's snapshot: its bytes stay as they are while it is packed.
  class HeldContent : public EntryContent {
   public:
    explicit HeldContent(NodePtr node) : node_(std::move(node)) {}
    bool read(uint64_t offset, uint64_t len, std::vector<uint8_t> *out, ContentRead *how,
              std::string *) override {
      const ByteStore &data = node_->data;
      out->resize(size_t(offset >= data.size() ? 0 : std::min(len, data.size() - offset)));
      how->before = how->after = state();
      return data.read(offset, out->data(), out->size());
    }
    ContentState state() override { return {int64_t(node_->data.size()), 0, 0}; }

   private:
    NodePtr node_;
  };
  size_t next = 0;
  PackSource source = [&](PackEntry *e) {
    if (next == keys.size()) return false;
    const Node &n = *nodes[next];
    e->id = next;
    if (n.is_dir) {
      e->kind = PackEntry::Kind::kDir;
    } else if (n.from_archive) {
      // The same blob under a new path, mode or time.
      const SourceEntry &source = n.src->entries[n.entry];
      e->kind = PackEntry::Kind::kCopied;
      e->info = source.info;
      e->copy_fd = fileno(n.src->file.get());
      e->copy_offset = stored_offset(source.header_offset, source.info);
    } else {
      e->size = n.data.size();
      e->setting = pack_setting(n);
      e->content = std::make_shared<HeldContent>(nodes[next]);
    }
    e->info.path = keys[next];
    e->info.mode = n.mode;
    e->info.mtime = n.mtime;
    next++;
    return true;
  };
  // Progress as entries and bytes are written; every failure ends the commit.
  struct Events : PackEvents {
    ArchiveFs &fs;
    const std::vector<std::string> &keys;
    const std::vector<NodePtr> &nodes;
    const BeforeEntry &before;
    Events(ArchiveFs &fs, const std::vector<std::string> &keys, const std::vector<NodePtr> &nodes,
           const BeforeEntry &before)
        : fs(fs), keys(keys), nodes(nodes), before(before) {}
    int before_entry(const PackEntry &e, ArchiveWriter *w) override {
      return before ? before(size_t(e.id), w) : 0;
    }
    int entry_failed(const PackEntry &e, const EntryFailure &) override {
      tree_say(fs.settings_.messages, "cannot pack %s\n", quote_name(keys[e.id]).c_str());
      return -EIO;
    }
    void entry_written(const PackEntry &e, const EntryWritten &w) override {
      if (w.whole) fs.advance(1, fs.commit_bytes(*nodes[e.id]));
    }
    void slice_written(const PackEntry &, uint64_t bytes, bool last) override {
      fs.advance(last ? 1 : 0, bytes);
    }
  } events(*this, keys, nodes, before);
  PackOutcome packed =
      pack_entries(source, out, &events, {settings_.jobs, settings_.level, settings_.memory});
  switch (packed.status) {
    case PackOutcome::Status::kOk:
      return 0;
    case PackOutcome::Status::kStopped:
      return packed.stopped;
    case PackOutcome::Status::kWriteFailed: {
      const Node &n = *nodes[packed.id];
      return write_failed(packed.write,
                          n.from_archive ? n.src->entries[n.entry].info.path : keys[packed.id]);
    }
    case PackOutcome::Status::kPackFailed:
      break;
  }
  tree_say(settings_.messages, "cannot pack %s\n", quote_name(keys[packed.id]).c_str());
  return -EIO;
}
