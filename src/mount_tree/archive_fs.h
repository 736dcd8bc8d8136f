// The file tree that tavix_mount serves: an archive's entries plus the changes made in the
// mount, which are held (in memory or spool files) until they are committed as a new archive.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/attributes.h"
#include "archive/header.h"
#include "archive/salvage.h"
#include "archive/scan.h"
#include "archive/writer.h"
#include "codec/blob_range.h"
#include "codec/blob_read_ahead.h"
#include "codec/blob_writer.h"
#include "codec/entry_packer.h"
#include "codec/pack.h"
#include "common/exit_status.h"
#include "common/lru_cache.h"
#include "common/program.h"
#include "mount_tree/journal.h"
#include "mount_tree/messages.h"

// How entries written by the mount are packed, and how much decoded content is kept.
// New files get `level` and `policy` when they were given; otherwise the setting most file
// entries of the archive have. Edited entries keep the setting they were stored with.
struct MountSettings {
  int level = 6;     // compression level of new files
  EccPolicy policy;  // error correction of new files
  bool level_given = false;
  bool policy_given = false;
  int jobs = 1;                           // threads that pack held contents at a commit
  uint64_t memory = uint64_t(512) << 20;  // what packing at a commit may take
  uint64_t cache_bytes = 64ull << 20;
  TreeMessageSink messages;  // what the tree reports (refusals, failed writes, damage)
};

// A growable byte buffer whose growth can fail without ending the process: a write far
// beyond the end of a file must come back as ENOMEM or EFBIG, not take the mount down.
// Up to kSpoolAbove bytes it lives on the heap; beyond, in a spool file mapped shared, so that
// its pages go to disk rather than to the heap, and growth is ftruncate: a sparse
// `truncate -s 1T` costs no memory. The spool file is one of the journal's content files when
// the buffer has a journal's `home` with a directory (a close's record then names it as it is),
// else an unnamed one (O_TMPFILE, gone with its descriptor).
class HeldBuffer {
 public:
  static constexpr uint64_t kSpoolAbove = 1ull << 20;

  HeldBuffer() = default;
  explicit HeldBuffer(std::shared_ptr<JournalFiles> home) : home_(std::move(home)) {}
  ~HeldBuffer();
  HeldBuffer(HeldBuffer &&other) noexcept;
  HeldBuffer &operator=(HeldBuffer &&other) noexcept;
  HeldBuffer(const HeldBuffer &) = delete;
  HeldBuffer &operator=(const HeldBuffer &) = delete;

  // New bytes read as zero. False, with nothing changed, when memory or spool space cannot
  // be had.
  bool resize(uint64_t n);
  // Copies `n` bytes in at `offset` (offset + n <= size()). Spooled bytes go in by pwrite,
  // never through the mapping: a full spool file system is an error (errno), not SIGBUS.
  bool write(uint64_t offset, const void *p, size_t n);
  const uint8_t *data() const { return data_; }
  uint64_t size() const { return size_; }
  // Copies `n` bytes out from `offset` (offset + n <= size()). Spooled bytes come by pread, so
  // that reading a large held file does not map its pages into the server; safe on several
  // threads at once.
  bool read(uint64_t offset, void *out, size_t n) const;
  bool spooled() const { return fd_ >= 0; }
  // Becomes a copy of `other` (spooled as it is: sparse stays sparse, cloned where the file
  // system can). False, with nothing changed, when memory or spool space cannot be had.
  bool copy_of(const HeldBuffer &other);
  // Writes the bytes into the file `fd` (made that long first); spooled ones cloned or copied
  // by their data ranges, so that holes stay holes. False with errno set.
  bool write_to(int fd) const;
  // The data segments of a spooled buffer (SEEK_DATA/SEEK_HOLE on its file). False when it is
  // on the heap, has no holes, or the spool's file system cannot tell.
  bool data_segments(std::vector<SparseSegment> *out) const;
  // Bytes the spool file takes on disk (its size on the heap).
  uint64_t allocated() const;
  // SEEK_DATA or SEEK_HOLE from `offset` (< size()) in the spool file: the offset, or -errno;
  // on the heap every byte is data.
  long seek(uint64_t offset, int whence) const;
  // The name of its spool file when that is one of `files`' now; else empty.
  std::string journal_name(const JournalFiles *files) const;
  // A descriptor of its own of the spool file (-1 on the heap), for syncing.
  int dup_spool() const;

 private:
  void reset();
  bool resize_spooled(uint64_t n);

  uint8_t *data_ = nullptr;
  uint64_t size_ = 0;
  uint64_t capacity_ = 0;  // heap bytes, or the length of the mapping
  int fd_ = -1;            // the spool file, -1 on the heap
  std::shared_ptr<JournalFiles> home_;
  std::string name_;  // the spool file's name in home_, if it has one
};

// The bytes of a held file: a HeldBuffer that share() hands to a commit's snapshot without
// copying. Changing a store whose bytes are shared copies them first (copy-on-write), so that
// the snapshot packs the bytes as they were while the tree goes on changing. A store is changed
// only with the tree's lock held alone, and snapshots drop their shares under that lock too:
// the count of owners read there is exact.
class ByteStore {
 public:
  static constexpr uint64_t kSpoolAbove = HeldBuffer::kSpoolAbove;
  // Where spool files go ($TMPDIR or /tmp unless set); set once before serving.
  static void set_spool_dir(const std::string &dir);

  ByteStore() = default;
  // Spooling among the journal's files (see HeldBuffer).
  explicit ByteStore(std::shared_ptr<JournalFiles> home) : home_(std::move(home)) {}
  ByteStore(ByteStore &&) noexcept = default;
  ByteStore &operator=(ByteStore &&) noexcept = default;
  ByteStore(const ByteStore &) = delete;
  ByteStore &operator=(const ByteStore &) = delete;

  ByteStore share() const {
    ByteStore s(home_);
    s.buf_ = buf_;
    s.view_ = view_;
    s.view_size_ = view_size_;
    return s;
  }
  // A share that reads as the data of `segments` back to back (a sparse file's stored content),
  // for a snapshot: never written.
  ByteStore data_view(std::vector<SparseSegment> segments) const;
  bool data_segments(std::vector<SparseSegment> *out) const {
    return buf_ && !view_ && buf_->data_segments(out);
  }
  // As HeldBuffer's, on bytes of this store's own.
  bool resize(uint64_t n) { return own() && buf_->resize(n); }
  bool write(uint64_t offset, const void *p, size_t n) {
    return own() && buf_->write(offset, p, n);
  }
  const uint8_t *data() const { return buf_ && !view_ ? buf_->data() : nullptr; }
  uint64_t size() const { return view_ ? view_size_ : buf_ ? buf_->size() : 0; }
  bool read(uint64_t offset, void *out, size_t n) const;
  bool spooled() const { return buf_ && buf_->spooled(); }
  uint64_t allocated() const { return buf_ ? buf_->allocated() : 0; }
  long seek(uint64_t offset, int whence) const {
    if (buf_ && !view_) return buf_->seek(offset, whence);
    return whence == SEEK_DATA ? long(offset) : long(size());
  }
  bool write_to(int fd) const { return buf_ ? buf_->write_to(fd) : ftruncate(fd, 0) == 0; }
  std::string journal_name(const JournalFiles *files) const {
    return buf_ ? buf_->journal_name(files) : std::string();
  }
  int dup_spool() const { return buf_ ? buf_->dup_spool() : -1; }
  // Whether a snapshot shares the bytes (a change would copy them first); read with the tree's
  // lock held alone, the count is exact.
  bool shared() const { return buf_ && buf_.use_count() > 1; }
  bool same_bytes(const ByteStore &other) const { return buf_ == other.buf_; }
  // A store of its own with a copy of the bytes (sparse stays sparse); false when memory or
  // spool space cannot be had. Safe without the tree's lock on a store a snapshot shares:
  // nothing changes those bytes.
  bool copy_to(ByteStore *out) const;

 private:
  // Makes the bytes this store's alone, copying them when shared; false when they cannot be.
  bool own();

  std::shared_ptr<JournalFiles> home_;
  std::shared_ptr<HeldBuffer> buf_;
  std::shared_ptr<const std::vector<SparseSegment>> view_;  // see data_view()
  uint64_t view_size_ = 0;
};

// Decoded contents of archive entries by header offset, least recently used dropped first.
// The entry used last is always kept, even when it alone is larger than the bound, so that
// the reads of one large file do not decode it again for every block.
class ContentCache : public ByteLruCache<std::pair<uint64_t, int64_t>> {
 public:
  using Content = Value;
  // The archive file loaded (it changes with every commit) and the header offset there.
  using Key = std::pair<uint64_t, int64_t>;
  explicit ContentCache(uint64_t limit) : ByteLruCache(limit, true) {}
};

// What open() and commit() report beyond success, as the exit statuses say it: the archive
// cannot be read or written, or it is damaged.
enum class LoadFailure {
  kNone = exit_code(ExitStatus::kOk),
  kCannotRead = exit_code(ExitStatus::kTrouble),
  kDamaged = exit_code(ExitStatus::kDamaged)
};

// Who asks for a node to be made: a new node is theirs.
struct NodeCaller {
  uint32_t uid = 0, gid = 0;
  // The caller's umask, when the kernel leaves it to the mount (it takes POSIX ACLs): applied
  // unless the directory has a default ACL, which the new node inherits instead.
  bool mask = false;
  uint32_t umask = 0;
};

class ArchiveFs {
 public:
  // The cache bound is shared: half for whole small entries, half for members of large ones.
  explicit ArchiveFs(const MountSettings &settings)
      : settings_(settings), cache_(settings.cache_bytes / 2), members_(settings.cache_bytes / 2) {
    journal_.set_messages(settings_.messages);
  }

  // Validates the archive with scan_archive and builds the tree. -1 after a diagnostic,
  // with failure() saying which kind. An archive the scan finds damaged is refused unless
  // `salvage`: then the salvage reader's entries are served (lossy() says so) and what was
  // lost is named in the log. Either way an entry whose path fails its check (or that the
  // salvage reader refused as unsafe) is not served, one whose check repairs it is served
  // under the repaired path, and every such finding is also in the read-only file
  // kDamageReport at the root.
  int open(const std::string &archive_path, bool salvage = false);
  LoadFailure failure() const { return failure_; }
  static constexpr const char *kDamageReport = ".tavix-damage";
  // The archive as loaded lacks what damage took: a commit leaves that out for good (and says
  // so first); after one, the archive is whole again. Damage the salvage reader mends (an
  // entry header by its CRC-32, an archive header read past) loses nothing: such an archive
  // mounts read-write, and commits write the mended headers.
  bool lossy() const { return !lost_.empty(); }

  // Nodes are named by inode numbers as the kernel knows them: the root is kRootIno, and every
  // other node gets its own number when it is made, never reused (so its generation is 0).
  // The operations below return 0 (or a byte count) on success and a negated errno value on
  // failure. Those with a handle `fh` (0 for none) act on the handle's node when it is not 0.
  // A node that is unlinked or renamed over while the kernel knows it (or a handle keeps it)
  // stays readable and writable through its number and handles, and is never committed.
  static constexpr uint64_t kRootIno = 1;
  // The node `name` in directory `parent`, its attributes into `st` (st_ino its number): the
  // kernel knows it once more. lookup() and every operation that makes a node count one.
  int lookup(uint64_t parent, const char *name, struct stat *st);
  // The kernel forgets `n` lookups of `ino`; at none the inode table lets it go (handles may
  // still keep it, and then it goes with the last one).
  void forget(uint64_t ino, uint64_t n);
  int getattr(uint64_t ino, uint64_t fh, struct stat *st) const;
  // What one setattr changes, applied together: a size (with mtime now), the permission bits
  // and the modification time. `st` gets the attributes after.
  struct AttrChange {
    bool size_given = false;
    off_t size = 0;
    bool mode_given = false;
    mode_t mode = 0;
    bool mtime_given = false;
    int64_t mtime = 0;
    uint32_t mtime_ns = 0;
    bool atime_given = false;
    int64_t atime = 0;
    uint32_t atime_ns = 0;
    // An owner or group (chown): taken as given by a server run by root; otherwise only the
    // server's own, which every node shows (the kernel checks access against it).
    bool uid_given = false, gid_given = false;
    uint32_t uid = 0, gid = 0;
  };
  int setattr(uint64_t ino, uint64_t fh, const AttrChange &change, struct stat *st);
  // Lists a directory from `offset` on (1 and 2 are "." and "..", then each name's own
  // offset), calling `add` for each name with its attributes and the offset of the next one,
  // until it returns false (the reply is full). `known` says the entry is handed to the
  // kernel as a node it knows, with all its attributes: with `plus` such an entry counts one
  // lookup when `add` took it; the others carry only their number and type. With `plus`,
  // directories are always handed so (every walk enters them), other names only while names
  // listed are being looked up (see list_attrs_). Offsets stay put without a handle, so `fh`
  // may be 0. While attributes go, every kListingProbeEvery-th listing goes without them.
  static constexpr uint64_t kListingProbeEvery = 16;
  using AddEntry =
      std::function<bool(const char *name, const struct stat &st, off_t next, bool known)>;
  int readdir(uint64_t ino, uint64_t fh, off_t offset, bool plus, const AddEntry &add);
  // Opens a file or directory and gives its handle; `keep_cache` is set when the content
  // comes unchanged from the archive (it cannot change but through the mount).
  int open_file(uint64_t ino, int flags, uint64_t *fh, bool *keep_cache);
  int open_dir(uint64_t ino, uint64_t *fh);
  // Forgets a handle; a file written through it is journaled now (when a journal is kept).
  void release(uint64_t fh);
  // A close of a handle (the closing program waits for it): a file written through it is
  // journaled now. -ENOSYS when no journal is kept (nothing to do at any close).
  int flush(uint64_t fh);
  using Caller = NodeCaller;
  // Makes (or, when it is a file already, opens) `name` in `parent` and opens it.
  int create(uint64_t parent, const char *name, mode_t mode, int flags, struct stat *st,
             uint64_t *fh, const Caller &caller = Caller());
  long read(uint64_t ino, uint64_t fh, char *buf, size_t size, off_t offset);
  long write(uint64_t ino, uint64_t fh, const char *buf, size_t size, off_t offset);
  int mkdir(uint64_t parent, const char *name, mode_t mode, struct stat *st,
            const Caller &caller = Caller());
  int unlink(uint64_t parent, const char *name);
  int rmdir(uint64_t parent, const char *name);
  int rename(uint64_t parent, const char *name, uint64_t new_parent, const char *new_name,
             unsigned int flags);
  // Symbolic links (content: the target), FIFOs, and devices (to a server run by root: their
  // numbers kept in the attribute record).
  int readlink(uint64_t ino, char *buf, size_t size);
  int symlink(const char *target, uint64_t parent, const char *name, struct stat *st,
              const Caller &caller = Caller());
  int mknod(uint64_t parent, const char *name, mode_t mode, dev_t rdev, struct stat *st,
            const Caller &caller = Caller());
  // A further name of the file `ino`: one node under both names (one number, one content, the
  // link count of its names), written at a commit as tavix -c writes hard links.
  int link(uint64_t ino, uint64_t new_parent, const char *new_name, struct stat *st);
  // SEEK_DATA and SEEK_HOLE over a file's holes (the holes its record maps, or those of its
  // spool file); the other whences are the kernel's.
  long lseek(uint64_t ino, uint64_t fh, off_t offset, int whence);
  int statfs(struct statvfs *st) const;
  // A node's extended attributes (ACLs are the system.posix_acl_* ones): from its record, then
  // as set through the mount. The value of `name` (-ENODATA when there is none), and every
  // name, each ending in '\0'. setxattr takes XATTR_CREATE and XATTR_REPLACE.
  int getxattr(uint64_t ino, const char *name, std::string *value) const;
  int listxattr(uint64_t ino, std::string *names) const;
  int setxattr(uint64_t ino, const char *name, const std::string &value, int flags);
  int removexattr(uint64_t ino, const char *name);
  // Whether any entry of the archive as loaded records an extended attribute.
  bool holds_xattrs() const;

  bool has_changes() const {
    std::shared_lock<std::shared_mutex> lock(tree_mutex_);
    return !touched_.empty();
  }
  // Writes the tree as a new archive next to the old one and puts it in its place once it
  // passes scan_archive. The tree is held still only while a snapshot of it is taken (held
  // bytes shared, copied by a write that comes meanwhile): the packing, writing and checking
  // run without the tree's lock, so that every other operation goes on, and what changes
  // meanwhile stays held for the next commit. One commit runs at a time. 0 (also when there is
  // nothing to commit) or -EIO after a diagnostic; on failure the original archive and the changes
  // held here stay as they were. When the archive was changed on disk by someone else since it was
  // loaded, the new file is kept beside it instead, under a conflict name (saved_copy()).
  int commit();
  // After a failed commit at the end: writes the tree as NAME.conflict-YYYYmmdd-HHMMSS.tavix
  // beside the archive or, when that fails too, in `fallback_dir`. The file's name, or empty
  // after a diagnostic when it could be written nowhere.
  std::string save_conflict(const std::string &fallback_dir);
  const std::string &saved_copy() const { return saved_copy_; }

  // Keeps the journal in `dir` from now on (made at the first change): every change of the
  // tree, and every file written once it is closed, so that a mount that dies loses nothing
  // closed. A commit that holds all of it removes it; changes made during a commit stay.
  void keep_journal(const std::string &dir) { journal_.set_dir(dir); }
  // Once the tree was saved elsewhere (a conflict archive), with no operation under way.
  void drop_journal() { journal_.remove(); }
  // Applies what the journal in `dir` holds to the tree as loaded (0, or -1 after a
  // diagnostic when it cannot be read). `*found` says whether there was one, `*changes` how
  // many paths it changed, `*same` whether it was kept on this archive file as it is now:
  // otherwise stored contents it names cannot be had, and each such path is named in a
  // diagnostic and left as the archive has it.
  // `installed`: the archive is the one a commit of that journal put in place before the
  // server died (what came after its snapshot applies to it).
  struct Recovered {
    bool found = false, same = false, torn = false, installed = false;
    size_t changes = 0, missing = 0;
  };
  int replay_journal(const std::string &dir, Recovered *out);

  // How far the commit under way is: entries written of those it writes, and bytes (stored
  // bytes copied, held contents packed) of their total. The hook is called by the committing
  // thread after each entry or piece (no tree lock held); it must be quick.
  struct CommitProgress {
    uint64_t entries_done = 0, entries_total = 0;
    uint64_t bytes_done = 0, bytes_total = 0;
  };
  void set_progress_hook(std::function<void(const CommitProgress &)> hook) {
    progress_hook_ = std::move(hook);
  }
  // What the last commit() did: the entries it wrote afresh and their content bytes, and the
  // archive after it (entries and size on disk). `committed` is false when there was nothing
  // to commit or it failed.
  struct CommitSummary {
    bool committed = false;
    uint64_t written = 0, written_bytes = 0;
    uint64_t entries = 0, archive_size = 0;
  };
  const CommitSummary &last_commit() const { return summary_; }
  // The archive as loaded: its entries and its size on disk.
  uint64_t archive_entries() const { return source_ ? source_->entries.size() : 0; }
  uint64_t archive_size() const { return uint64_t(opened_.st_size); }

 private:
  struct SourceEntry {
    EntryInfo info;
    int64_t header_offset = 0;
    std::string key;      // the path as the tree shows it; empty when it names no node
    bool hidden = false;  // a file entry where the tree shows a directory
    // info.path is the one its check repaired (of the same length as the stored one).
    bool path_repaired = false;
    // The stored header is damaged (mended, or its path repaired): a commit writes it afresh
    // from `info` instead of copying it.
    bool rewrite_header = false;
    // From the attribute records: a hard link's later name (stored empty) shows the content of
    // entry `link`, and a sparse entry stores only the data of `segments` of `sparse_size`.
    int64_t link = -1;
    std::shared_ptr<const EntryAttributes> attrs;  // the entry's item, when it fits
    bool unreadable = false;  // a link or sparse map that does not fit: its content is unknown
    bool sparse = false;
    uint64_t sparse_size = 0;
    std::vector<SparseSegment> segments;
  };
  // One archive file as loaded; nodes that still show its contents share it, so that a file
  // unlinked while open reads on after a commit replaced the archive.
  struct Source {
    FilePtr file;
    uint64_t generation = 0;
    std::vector<SourceEntry> entries;
  };
  struct Node {
    uint64_t ino = 0;
    uint64_t lookups = 0;  // under inodes_mutex_
    bool is_dir = false;
    bool from_archive = false;  // file: content is src->entries[entry]; else content is `data`
    bool explicit_dir = false;  // dir: has, or is to get, an entry of its own
    bool linked = true;         // false once unlinked or renamed over (kept by open handles)
    uint32_t mode = 0;          // permission bits
    int64_t mtime = 0;
    uint32_t mtime_ns = 0;
    struct timespec changed = {};  // the last change through the mount (its ctime), if any
    std::shared_ptr<const Source> src;
    size_t entry = 0;
    uint64_t size = 0;
    ByteStore data;
    // dir: its names, each with the offset it is listed at. The offsets follow the order in
    // which names came and are never reused, so a listing read in parts (with no handle to
    // hold it) neither skips nor repeats a name that stayed while others came and went.
    std::map<std::string, uint64_t> children;
    std::map<uint64_t, std::pair<std::string, std::shared_ptr<Node>>> listed;
    uint64_t next_offset = 3;  // 1 and 2 are "." and ".."
    std::string key;           // where the tree shows it while linked
    // Its other names while linked (hard links): one node, one number, one content.
    std::vector<std::string> more_names;
    // How `data` is packed: the entry's own setting once taken from the archive.
    int level = 6;
    int strength = 0;
    uint64_t member_size = BLOB_MEMBER_SIZE;
    bool report = false;  // kDamageReport: never changed, never committed
    // Owner, access time, extended attributes and device numbers: from the record of its
    // entry, then as changed through the mount (a changed copy replaces it: snapshots share
    // it). Null: none (the server's owner, no extended attributes).
    std::shared_ptr<const EntryAttributes> attrs;
    // dir: listed with names only (no attributes of what is not a directory), so that a
    // lookup of such a name tells that listings are followed by stats (list_attrs_).
    std::atomic<bool> listed_bare{false};
    // Written since its journal record; the journal's file of its content, if any.
    bool journal_dirty = false;
    std::string journal_file;
  };
  using NodePtr = std::shared_ptr<Node>;

  // What a commit writes: the tree as it was at one moment.
  struct Snapshot {
    std::shared_ptr<const Source> source;
    std::vector<const SourceEntry *> copied;  // entries of `source` copied as they are
    std::vector<std::string> keys;            // the paths written afresh, in order
    std::vector<NodePtr> nodes;               // their nodes as they were, by key
    // By key: the entry path of an earlier name of its node (it is written as a hard link to
    // it, with no content), else empty.
    std::vector<std::string> link_to;
    // By key: the sparse map its content is written by (apparent size, data segments).
    std::vector<std::shared_ptr<const EntryAttributes>> sparse;
    bool keep_records = false;  // the entries written afresh get items
    uint64_t seq = 0;           // the last change it holds (touch_seq_)
    double recovery_share = 0;  // of the archive's recovery data (0: none)
    // Attribute records are among `copied`: the entries written afresh come after a record of
    // their own (empty), so that no item of an entry left out applies to one of them.
    bool records = false;
    uint64_t next_record = 0;  // that record's number
  };
  // With the tree's lock held alone.
  void take_snapshot(Snapshot *snap) const;
  // A node's copy for a snapshot: its fields, and its held bytes shared.
  static NodePtr frozen_copy(const Node &n);
  // After a commit: the new archive's entries (read without the tree's lock), then the tree
  // pointed at them (with it held alone; changes after `seq` stay held).
  std::shared_ptr<Source> read_loaded(const EntryIndex &index);
  int load_source(std::shared_ptr<Source> src, uint32_t archive_param, bool rebase,
                  uint64_t seq = 0);
  std::shared_ptr<Source> read_source(const EntryIndex &index);
  // What the salvage reader found in a damaged archive: what it lost into lost_, every finding
  // into damage_.
  void salvage_events(const SalvageReport &rep);
  // Every entry's path against its check: repaired ones take the repaired path, failed ones
  // name no node (a commit copies them as stored). Findings go to the log and damage_.
  void check_paths(Source *src, bool report);
  // The attribute records of `src`: record entries name no node, and the entries they
  // describe get their hard links and sparse maps. Damaged records go to the log (and
  // damage_ when `report`).
  void read_records(Source *src, bool report);
  // The entry whose content entry `i` shows (its link's first name, or itself), and its size.
  static size_t content_index(const Source &src, size_t i);
  static uint64_t shown_size(const SourceEntry &e) {
    return e.sparse ? e.sparse_size : e.info.original_size;
  }
  // Bytes [offset, offset + size) of the content entry `node.entry` stores (for a sparse entry,
  // the data of its segments back to back).
  long read_stored_content(const Node &node, char *buf, size_t size, uint64_t offset);
  // Before a snapshot, with the tree's lock held alone: what a commit cannot copy as stored
  // gets written afresh (a later name whose first name changed) or held (a changed sparse
  // file, written expanded). -EIO after a diagnostic.
  int prepare_commit();
  void damage(const std::string &line);
  void add_damage_report();
  void build_tree();
  void rebase_tree(uint64_t seq);
  void mark_hidden();
  void choose_defaults();
  // The node at `key` in the tree.
  Node *find(const std::string &key);
  const Node *find(const std::string &key) const;
  // The node of a handle when fh is not 0, else the node the kernel knows as `ino`.
  NodePtr resolve(uint64_t ino, uint64_t fh) const;
  // The tree's key of `name` in the directory `parent` (which must still be in the tree), and
  // that directory.
  int child_key(uint64_t parent, const char *name, std::string *key, Node **dir) const;
  // Counts one lookup of `n` and fills `st`.
  void remember(const NodePtr &n, struct stat *st);
  void count_lookup(const NodePtr &n);  // with inodes_mutex_ held
  NodePtr new_node();
  // Names `node` in `dir` (in place of what the name led to before).
  static void add_child(Node *dir, const std::string &name, const NodePtr &node);
  static void remove_child(Node *dir, const std::string &name);
  int add_file(const std::string &key, Node *parent, uint32_t mode, const Caller &caller,
               NodePtr *out);
  // A new node's owner: the caller's to a server run by root, recorded when the archive keeps
  // records.
  void give_owner(Node *n, const Caller &caller);
  // A new node's permission bits: `mode` as a file system makes them, under the default ACL of
  // `dir` (inherited, a directory's default too) or the caller's umask.
  void give_mode(Node *n, const Node &dir, uint32_t mode, const Caller &caller);
  long read_node(Node *n, char *buf, size_t size, off_t offset);
  int content_of(const Node &node, ContentCache::Content *out);
  // Entries up to this size are decoded whole (proven by every check, repaired when they can
  // be) and kept in `cache_`; larger ones are read by range through `ranges_`.
  uint64_t whole_limit() const;
  // A range reader shared by the answering threads, decoding ahead on threads of its own.
  struct RangeSlot {
    std::unique_ptr<BlobReadAhead> reader;
    // The entry's content as it was decoded (a single member in order, members at their
    // places), in an unnamed spool file (by pwrite and pread, never mapped): reads are served
    // from here once the decoder has passed them, and again later (pages the kernel dropped,
    // say) instead of decoding again.
    int decoded_fd = -1;
    uint64_t size = 0;  // the entry's content
    ~RangeSlot();
  };
  RangeSlot *range_reader(const Node &node);
  long read_range(const Node &node, char *buf, size_t size, uint64_t offset);
  int stream_into(const Node &node, ByteStore *data);
  int materialize(Node *node);
  int truncate_node(Node *node, off_t size);
  // Before `n`'s held bytes change: when a commit's snapshot shares them, they are copied with
  // the tree's lock (`lock`, held alone) let go meanwhile, so that copying a large file holds up
  // nothing else. 0, or -ENOMEM.
  int unshare(std::unique_lock<std::shared_mutex> &lock, const NodePtr &n);
  void take_entry_setting(Node *node) const;
  uint64_t entry_member_size(const Node &node) const;
  void fill_stat(const Node &n, struct stat *st) const;
  static mode_t node_type(const Node &n);  // S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR, S_IFBLK or S_IFREG
  // Whether a listing of `dir` from `offset` hands the attributes of its names that are not
  // directories (list_attrs_); at a listing's start it ends the probe before it or begins one.
  bool list_attributes(const Node &dir, off_t offset);
  static bool unreadable(const Node &n) {
    return n.from_archive && n.src->entries[n.entry].unreadable;
  }
  void touch(const std::string &key) { touched_[key] = ++touch_seq_; }
  // Every name of `n`: their entries no longer tell what it is.
  void touch(Node &n) {
    clock_gettime(CLOCK_REALTIME, &n.changed);
    if (!n.linked) return;
    touch(n.key);
    for (const std::string &k : n.more_names) touch(k);
  }
  // A copy of `n`'s attributes to change (they become its own, in place of a shared copy).
  EntryAttributes *own_attrs(Node *n);
  // Takes the name `key` from its node (the node's other names stay).
  static void drop_name(Node *n, const std::string &key);
  // Owner names looked up once per id, for the records of nodes given owners.
  const std::string &user_name(uint32_t uid);
  const std::string &group_name(uint32_t gid);
  // The item a commit writes for the entry `k` of `snap`; false when it needs none.
  bool commit_item(const Snapshot &snap, size_t k, EntryAttributes *a) const;
  void orphan(const std::string &key);
  // With the tree's lock held alone: records what the tree shows at `key` now (a node's held
  // content with it). A failure is said once and the journal dropped: the mount goes on.
  void journal_key(const std::string &key);
  // Makes the journal at the first change (before held bytes spool among its files); false
  // when none is kept.
  bool journal_open();
  // Appends a mark (a commit's snapshot, the archive a commit installs) and has it synced.
  void journal_mark(const JournalState &mark);
  // Before a commit puts the finished file `temp` in place: its mark, on disk.
  void mark_commit(const std::string &temp);
  // A store for held bytes, spooling among the journal's files.
  ByteStore new_store() const { return ByteStore(journal_.files()); }
  // Whether a close of `n` has something to journal (most have not: no exclusive lock then).
  bool needs_journal(const Node &n) const;
  JournalState journal_state(const std::string &key, std::set<std::string> *keep);
  JournalIdentity identity() const;
  // After a commit (tree's lock held alone): the journal is what is still held, or gone.
  void journal_rewrite();
  void journal_failed();
  void apply_state(const JournalState &s, const std::string &dir,
                   const std::map<int64_t, size_t> &by_offset, bool same, size_t *missing);
  uint64_t add_handle(const NodePtr &node);
  // How a held content is packed: its level, error correction and member size.
  using PackSetting = ::PackSetting;
  PackSetting pack_setting(const Node &n) const;
  // Writes the entries of `keys` (every one a node of the tree) in order: directories, files
  // still backed by an archive (their blobs copied), and held contents packed on worker
  // threads, those above one member a member per task, streamed through `out` with a bounded
  // number of bytes in flight. `before(k, out)` runs ahead of entry k's first bytes (records
  // of runs go there): 0, or a status that ends the commit. -EIO after a diagnostic.
  using BeforeEntry = std::function<int(size_t, ArchiveWriter *)>;
  int write_entries(ArchiveWriter *out, const std::vector<std::string> &keys,
                    const std::vector<NodePtr> &nodes, const BeforeEntry &before = {});
  // Appends every entry of the new archive; -EIO after a diagnostic.
  int write_commit(ArchiveWriter *out, const Snapshot &snap);
  // Writes `snap` into `out` (opened here on the archive; through `draft` first when the archive
  // has recovery data) and puts it in the archive's place; no tree lock held. 0 once installed.
  int commit_once(ArchiveWriter *out, ArchiveWriter *draft, const Snapshot &snap);
  // Writes `snap` into `out`, opened here for `target` (the archive, or a conflict copy), with
  // recovery entries at the archive's share when it had them (through `draft` first); the
  // caller finishes `out`. 0, or -EIO after a diagnostic.
  int write_snapshot(ArchiveWriter *out, ArchiveWriter *draft, const Snapshot &snap,
                     const std::string &target);
  // The finished commit `draft` written again into `out` (opened here for `target`) with
  // recovery entries of `share` around its entries; -EIO after a diagnostic.
  int add_recovery_entries(ArchiveWriter *draft, ArchiveWriter *out, double share,
                           const std::string &target);
  // The bytes a commit counts for node `n` (its stored bytes, or its held content).
  uint64_t commit_bytes(const Node &n) const;
  // `entries` more written, with `bytes` of the total; tells the hook.
  void advance(uint64_t entries, uint64_t bytes);
  void report_write_failure(const WriteResult &r) const;
  // A failed write of entry `path`: names the entry when copying it from the archive failed,
  // the temporary file otherwise. -EIO.
  int write_failed(const WriteResult &r, const std::string &path) const;
  void report_finish_failure(const WriteResult &r) const;
  // True when the archive's path no longer names the file as it was loaded.
  bool replaced_on_disk() const;
  std::string conflict_name(const std::string &dir) const;

  MountSettings settings_;
  // Nodes belong to the server's user unless a server run by root shows their owners (asked
  // once: getattr is the hottest call).
  uid_t uid_ = getuid();
  gid_t gid_ = getgid();
  // The server's supplementary groups: a server not run by root gives a file only those (and
  // its own group), as the kernel lets its user.
  std::vector<gid_t> groups_ = supplementary_groups();
  static std::vector<gid_t> supplementary_groups();
  bool own_group(uint32_t gid) const {
    return gid == gid_ || std::find(groups_.begin(), groups_.end(), gid_t(gid)) != groups_.end();
  }
  // The archive has attribute records: new nodes get owners and times recorded (an archive
  // written without records gets them only for what only a record can hold).
  bool keeps_records_ = false;
  std::map<uint32_t, std::string> user_names_, group_names_;  // with the tree's lock held alone
  LoadFailure failure_ = LoadFailure::kNone;
  std::string archive_path_;
  std::shared_ptr<Source> source_;
  uint64_t generations_ = 0;
  uint32_t archive_param_ = 0;
  double recovery_share_ = 0;  // of the archive's recovery data; 0: it has none (readable)
  int64_t archive_mtime_ = 0;
  struct stat opened_ = {};        // the archive file as it was loaded
  std::string damage_;             // kDamageReport's lines
  bool quiet_damage_ = false;      // damage() only records, for now
  std::vector<std::string> lost_;  // what the salvage reader could not give back
  std::function<void(const CommitProgress &)> progress_hook_;
  CommitProgress progress_;  // of the commit under way
  CommitSummary summary_;
  std::string saved_copy_;                // the last commit kept beside a changed archive
  bool kept_by_commit_ = false;           // the last commit() ended in saved_copy_
  std::map<std::string, NodePtr> nodes_;  // "" is the root
  // The nodes the kernel knows, by number (the root always): a node leaves when the kernel
  // forgets it, so the table holds what the kernel holds, not every node ever made.
  std::unordered_map<uint64_t, NodePtr> inodes_;
  uint64_t next_ino_ = kRootIno;
  std::map<uint64_t, NodePtr> handles_;  // open files and directories
  uint64_t next_handle_ = 1;
  // Paths whose entries on disk no longer tell what the tree shows there: their entries are
  // left out of the next commit and the tree's node, if any, is written afresh.
  // Each with the number of its last change (touch_seq_ counts them).
  std::map<std::string, uint64_t> touched_;
  uint64_t touch_seq_ = 0;
  // Held by a commit from its snapshot to its end (and by save_conflict): one at a time.
  mutable std::mutex commit_mutex_;
  ContentCache cache_;
  MemberCache members_;
  // Range readers of large entries, by (generation, header offset); each holds its Source.
  std::map<ContentCache::Key, std::unique_ptr<RangeSlot>> ranges_;
  uint64_t next_range_id_ = 1;
  // Several FUSE threads at once: operations that only look at the tree (lookups, reads,
  // listings) share it; those that change it (and commits) hold it alone. The handle table,
  // the range readers and the caches have their own locks, taken inside it.
  mutable std::shared_mutex tree_mutex_;
  mutable std::mutex handles_mutex_;  // handles_, next_handle_
  mutable std::mutex inodes_mutex_;   // inodes_ and the nodes' lookup counts
  std::mutex ranges_mutex_;           // ranges_, next_range_id_
  Journal journal_;                   // with the tree's lock held alone
  bool journal_broken_ = false;
  // With the tree's lock held alone: the sync asked for by the last record, and the spool files
  // a record being made names (synced before it).
  uint64_t journal_ticket_ = 0;
  std::vector<int> sync_fds_;
  // A close returns once the sync its record asked for is done.
  static constexpr bool kSyncAtClose = false;
  // Whether listings hand the kernel the attributes of names that are not directories. Each
  // one handed costs the kernel an inode and a dentry made at once: a walk that needs only
  // names and types (find, a shell's completion) then spends most of its time there, while
  // one that stats every name (ls -l, du) would otherwise send a LOOKUP per name. So they go
  // with a listing only once a name listed without them was looked up; while they go, every
  // kListingProbeEvery-th listing is again without them, and if nothing in it is looked up before
  // the next listing begins, the names alone go on. Only a guess: either way every answer is right,
  // and races between threads cost at most a few more requests.
  std::atomic<bool> list_attrs_{false};
  std::atomic<uint64_t> listings_{0};
  std::atomic<uint64_t> probe_ino_{0};  // the directory listed bare in attribute mode, if any
  std::atomic<bool> probe_used_{false};
};

// The path of the tree for an entry path or a mount path: empty and "." components
// dropped, no leading '/'. "" for the root.
std::string tree_key(const std::string &path);
