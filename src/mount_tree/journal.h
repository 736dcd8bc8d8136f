// The journal of a read-write mount: what the tree shows at every changed path, kept in named
// files of the state directory so that a mount that dies without committing loses nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "mount_tree/messages.h"

// The archive file a journal's changes apply to, as it was loaded.
struct JournalIdentity {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const JournalIdentity &) const = default;
};

// What the tree shows at one path; the last record of a path tells it.
struct JournalState {
  enum Kind : uint8_t {
    kAbsent = 'X',   // nothing
    kDir = 'D',      // a directory (`flags` 1: it has an entry of its own)
    kStored = 'A',   // a file whose content is the archive entry at `header_offset`
    kInline = 'I',   // a file whose content is `data`
    kContent = 'C',  // a file whose content is the journal's file named `data`
  };
  Kind kind = kAbsent;
  std::string key;
  uint32_t mode = 0;  // with the type bits of links and FIFOs
  int64_t mtime = 0;
  int32_t level = 0, strength = 0;
  uint32_t flags = 0;
  uint64_t header_offset = 0;
  uint64_t size = 0;
  std::string data;
};

// A journal directory: "records" (an append-only file of records, each with its length and
// CRC-32, the first one the archive's identity) and one file per large held content. A
// record cut short or failing its CRC ends the journal there. Every file is made relative to
// the directory's descriptor, O_NOFOLLOW, mode 0600; new ones O_EXCL.
class Journal {
 public:
  // Contents up to this size go into their record.
  static constexpr uint64_t kInlineMax = 64 << 10;

  // STATE/NAME-HASH.journal: one per archive path.
  static std::string dir_for(const std::string &state_dir, const std::string &archive);

  Journal() = default;
  ~Journal();
  Journal(const Journal &) = delete;
  Journal &operator=(const Journal &) = delete;

  // Reads the journal in `dir`. False when there is none (or it holds no identity); `torn`
  // is set when its last record was cut short or damaged (it is ignored).
  static bool read(const std::string &dir, JournalIdentity *id, std::vector<JournalState> *states,
                   bool *torn);
  // The content file `name` (of `size` bytes) of the journal in `dir`: its data ranges given
  // to `out` with their offsets (holes are left out). False when it is not a file of that size
  // or cannot be read.
  static bool read_content(const std::string &dir, const std::string &name, uint64_t size,
                           const std::function<bool(uint64_t, const char *, size_t)> &out);
  // Removes the journal in `dir` and every file in it.
  static void remove_dir(const std::string &dir);

  // Where this journal lives; nothing is made until create().
  void set_dir(const std::string &dir) { dir_ = dir; }
  // Where its failures are reported.
  void set_messages(TreeMessageSink sink) { messages_ = std::move(sink); }
  const std::string &dir() const { return dir_; }
  bool active() const { return records_fd_ >= 0; }
  // Makes the directory (it must not exist) and its records with `id` first. False after a
  // diagnostic.
  bool create(const JournalIdentity &id);
  // Appends one record; false after a diagnostic.
  bool append(const JournalState &s);
  // A new content file filled by `fill` (which writes to the descriptor it is given); its
  // name, or empty after a diagnostic.
  std::string write_content(const std::function<bool(int fd)> &fill);
  void remove_content(const std::string &name);
  // Replaces the records by `id` and `states` at once (a new file renamed over the old) and
  // removes every content file but those in `keep`. False after a diagnostic (the old records
  // stay).
  bool rewrite(const JournalIdentity &id, const std::vector<JournalState> &states,
               const std::set<std::string> &keep);
  // Removes the whole journal (after a commit that holds all of it).
  void remove();
  // Bytes appended to the records since they were last written afresh.
  uint64_t appended() const { return appended_; }

 private:
  void close_all();

  std::string dir_;
  TreeMessageSink messages_;
  int dir_fd_ = -1;
  int records_fd_ = -1;
  uint64_t next_content_ = 1;
  uint64_t appended_ = 0;
};
