// The parallel entry packer of tavix -c and the mount's commit: entries taken from a source one
// by one, small ones packed whole in runs and large ones a member-sized slice per task on worker
// threads, written in order through an archive writer. The programs say where entries come from
// and what to print; the packing, its memory bounds and the writing are here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/header.h"
#include "archive/writer.h"
#include "codec/blob_writer.h"
#include "codec/pack.h"
#include "codec/packing_budget.h"

// How one entry's content is packed.
struct PackSetting {
  int level = 6;  // 0: stored
  EccPolicy policy;
  uint64_t member_size = BLOB_MEMBER_SIZE;
};

// What a source says of its content at one moment (a file's size and time): two that differ
// around a read mean that the bytes read may mix two states of it.
struct ContentState {
  int64_t size = -1;
  int64_t mtime = 0;
  long mtime_ns = 0;
  bool operator==(const ContentState &) const = default;
};

// One read of content: the source's state around it, and, when `stamped`, the mode and time
// the entry takes from it (a file's at its opening: `mode` and before.mtime).
struct ContentRead {
  ContentState before, after;
  bool stamped = false;
  uint32_t mode = 0;
};

// read()'s length for the whole content, whatever its size by now.
inline constexpr uint64_t kWholeContent = UINT64_MAX;

// Where one entry's content comes from. Reads run on the packer's worker threads, the slices
// of one large entry on several at once; state() on the writing thread. It goes once its entry
// is written or left out.
class EntryContent {
 public:
  virtual ~EntryContent() = default;
  // Up to `len` bytes from `offset` into `out` (replaced), fewer only at the end; `how` says
  // what the source was around the read. False with `*error` set: the events decide.
  virtual bool read(uint64_t offset, uint64_t len, std::vector<uint8_t> *out, ContentRead *how,
                    std::string *error) = 0;
  // The first `len` bytes, to decide whether a large entry compresses (read() by default).
  virtual bool read_head(uint64_t len, std::vector<uint8_t> *out);
  // The source's state now, before its content is read again to be stored as it is: unless it
  // is the first read's (and holds what was read), the packed stream is kept instead.
  virtual ContentState state() = 0;
};

// One entry as its source gives it.
struct PackEntry {
  enum class Kind {
    kDir,      // no content
    kContent,  // packed from `content`
    kCopied,   // stored bytes copied as they are from `copy_fd` at `copy_offset`
  };
  Kind kind = Kind::kContent;
  uint64_t id = 0;  // the source's own number for it, for the events
  // Path, mode and time (and flags); of a copied entry every field, of its blob as stored.
  EntryInfo info;
  uint64_t size = 0;  // kContent: the bytes expected (what tasks are planned on)
  PackSetting setting;
  std::shared_ptr<EntryContent> content;
  int copy_fd = -1;
  int64_t copy_offset = 0;
};

// The next entry into `*out` (a fresh one each time), true; false once there is none. Called
// on the writing thread one entry ahead of the packing, never for the whole list at once.
using PackSource = std::function<bool(PackEntry *out)>;

// Why an entry was not packed.
struct EntryFailure {
  enum class Kind {
    kRead,    // `message` from the content's read()
    kShrank,  // its content came up short when read again to be stored as it is
    kPack,    // it could not be compressed or encoded (or memory ran out)
  };
  Kind kind = Kind::kPack;
  std::string message;
};

// An entry as written, with what its reads saw of its source.
struct EntryWritten {
  EntryInfo info;
  bool whole = true;  // packed whole; false: slice by slice, each told by slice_written()
  // Content: true when the bytes stored may not be one state of the source (a state that
  // changed around a read, a slice that came up short and more bytes after it).
  bool changed = false;
  ContentState first;         // before its first read
  int64_t last_size = -1;     // the source's size after its last read
  uint64_t content_read = 0;  // the content bytes stored
};

// What the packer tells the program, on the writing thread.
class PackEvents {
 public:
  virtual ~PackEvents() = default;
  // Before the first bytes of `e` go to `w`: where records that describe a run of entries are
  // written ahead of it. 0, or a status that stops the packing (PackOutcome::stopped).
  virtual int before_entry(const PackEntry &e, ArchiveWriter *w);
  // `e` could not be read or packed; whatever was written of it is taken back. 0 leaves it
  // out and goes on, anything else stops the packing with that status.
  virtual int entry_failed(const PackEntry &e, const EntryFailure &f) = 0;
  virtual void entry_written(const PackEntry &e, const EntryWritten &w);
  // `bytes` more of a large entry's content written (0 for a slice not stored).
  virtual void slice_written(const PackEntry &e, uint64_t bytes, bool last);
};

struct PackerOptions {
  int jobs = 1;
  int level = 6;  // the memory plan's (plan_packing)
  uint64_t memory = PACKING_MEMORY_DEFAULT;
};

struct PackOutcome {
  enum class Status {
    kOk,
    kStopped,      // an event said so: `stopped`
    kWriteFailed,  // `write` of entry `id` (or of what it was being written after)
    kPackFailed,   // entry `id` could not be finished on the writing thread
  };
  Status status = Status::kOk;
  int stopped = 0;
  WriteResult write;
  uint64_t id = 0;
  uint64_t written = 0;  // entries written
  bool ok() const { return status == Status::kOk; }
};

// Packs every entry `source` gives, in its order, through `w` (open, left open). Even -j 1
// packs on a thread of its own, so that reading and compression overlap the digest and the
// writing; the memory budget bounds the threads and the bytes of tasks in flight. The bytes
// written are the same for every `jobs`.
PackOutcome pack_entries(const PackSource &source, ArchiveWriter *w, PackEvents *events,
                         const PackerOptions &options);
