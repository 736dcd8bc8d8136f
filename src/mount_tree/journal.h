// The journal of a read-write mount: what the tree shows at every changed path, kept in named
// files of the state directory so that a mount that dies without committing loses nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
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
    // Marks, not paths: a commit took its snapshot here (what came before is in it), and a
    // commit is about to put the archive `id` in place.
    kSnapshot = 'S',
    kCommit = 'P',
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
  JournalIdentity id;  // kCommit's
};

// The content files of a journal directory, shared by the journal and the held buffers that
// spool there: a held file's spool file is itself the file a close's record names, so nothing
// is copied. A file stays while a buffer holds it or the last record of some path names it,
// and is removed when neither does. Safe on several threads (buffers go on any thread).
class JournalFiles {
 public:
  JournalFiles() = default;
  ~JournalFiles();
  JournalFiles(const JournalFiles &) = delete;
  JournalFiles &operator=(const JournalFiles &) = delete;
  // A new file (O_EXCL, O_NOFOLLOW, mode 0600) for a buffer to hold: its descriptor and name,
  // or -1 when the journal has no directory now or no file can be made there. With `held`
  // false the file goes once a record names it and then no longer does.
  int make(std::string *name, bool held = true);
  // The buffer holding `name` let it go.
  void release(const std::string &name);
  // One more, or one fewer, path's last record names `name`.
  void add_name(const std::string &name);
  void drop_name(const std::string &name);
  // Whether `name` is a file of the directory as it is now.
  bool known(const std::string &name) const;
  // The journal's directory (a descriptor of its own is kept), and its removal: the files of
  // a removed directory are forgotten (their buffers read on through their descriptors).
  void attach(int dir_fd);
  void detach();
  // Whether a file was made since the last call (the directory then needs syncing).
  bool take_made();

 private:
  struct File {
    bool held = false;
    uint32_t names = 0;
  };
  void drop_if_unused(std::map<std::string, File>::iterator it);  // with mutex_ held

  mutable std::mutex mutex_;
  int dir_fd_ = -1;
  uint64_t next_ = 1;  // never reused while the process lives: a name stays one file's
  bool made_ = false;
  std::map<std::string, File> files_;
};

// Puts what the journal holds on disk without holding up whoever wrote it: a request names
// the files written (descriptors of their own, closed once synced); one thread syncs them,
// then the records and, when files were made, the directory, so that many closes share one
// round of syncs. Without a thread of its own it syncs on the requesting thread.
class JournalSyncer {
 public:
  JournalSyncer() = default;
  ~JournalSyncer();  // waits for the round under way, syncs what is left
  JournalSyncer(const JournalSyncer &) = delete;
  JournalSyncer &operator=(const JournalSyncer &) = delete;
  // Takes `fds` (every one synced, then closed) and `records`, `dir` (synced after them; -1 for
  // none; closed once synced). Its ticket for wait().
  uint64_t request(std::vector<int> fds, int records, int dir);
  // Until what the request `ticket` gave is on disk (its round begins at once).
  void wait(uint64_t ticket);

 private:
  static constexpr std::chrono::milliseconds kRoundGap{100};
  struct Batch {
    std::vector<int> fds;
    int records = -1, dir = -1;
  };
  void run();
  static void sync_batch(Batch *b);

  std::mutex mutex_;
  std::condition_variable cv_;
  Batch pending_;
  uint64_t requested_ = 0, synced_ = 0;
  uint64_t waited_ = 0;  // the latest ticket someone waits for
  bool stop_ = false, started_ = false;
  bool idle_ = false;  // the thread waits for a request
  std::thread thread_;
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

  // Reads the journal in `dir` (marks among the states). False when there is none (or it
  // holds no identity); `torn` is set when its last record was cut short or damaged (it is
  // ignored).
  static bool read(const std::string &dir, JournalIdentity *id, std::vector<JournalState> *states,
                   bool *torn);
  // The content file `name` (of `size` bytes) of the journal in `dir`: its data ranges given
  // to `out` with their offsets (holes are left out). A longer file (a spool file written on
  // after the record) gives its first `size` bytes. False when it is not a file at least that
  // long or cannot be read.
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
  // name, or empty after a diagnostic. It goes when no record names it any more.
  std::string write_content(const std::function<bool(int fd)> &fill);
  // Replaces the records by `id` and `states` at once (a new file renamed over the old, both
  // synced); content files no state names (and no buffer holds) go. False after a diagnostic
  // (the old records stay).
  bool rewrite(const JournalIdentity &id, const std::vector<JournalState> &states);
  // Removes the whole journal (after a commit that holds all of it).
  void remove();
  // Bytes appended to the records since they were last written afresh.
  uint64_t appended() const { return appended_; }
  // The content files, for held buffers to spool in.
  const std::shared_ptr<JournalFiles> &files() const { return files_; }
  // Has what was appended so far, and the files `fds` (taken: synced, then closed), put on disk
  // by the syncer; its ticket for wait_synced(). Nothing to do (0) when the journal is not
  // kept.
  uint64_t sync(std::vector<int> fds = {});
  // Until the sync `ticket` is done (no lock needed).
  void wait_synced(uint64_t ticket) { syncer_.wait(ticket); }

 private:
  void close_all();
  // The content file the last record of `key` names is now `name` (empty: none).
  void set_name(const std::string &key, const std::string &name);

  std::string dir_;
  TreeMessageSink messages_;
  int dir_fd_ = -1;
  int records_fd_ = -1;
  uint64_t appended_ = 0;
  std::shared_ptr<JournalFiles> files_ = std::make_shared<JournalFiles>();
  std::map<std::string, std::string> names_;  // key -> the content file its last record names
  JournalSyncer syncer_;                      // last member: its thread goes first
};
