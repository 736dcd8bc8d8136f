// Writing extracted entries under a target directory without ever leaving it: parents are
// opened component by component with O_NOFOLLOW, files are written to a temporary name in their
// own directory and renamed into place, and directories get their mode and mtime after their
// contents.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "archive/attributes.h"
#include "archive/header.h"
#include "tools/tavix/attrs_fs.h"
#include "tools/tavix/tavix.h"

class Extractor {
 public:
  Extractor() = default;
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

  // A directory of the target, open while entries go into it; shared by the entries of a run
  // and the results that carry them to the consumer.
  struct Dir {
    int fd = -1;
    explicit Dir(int f) : fd(f) {}
    ~Dir();
    Dir(const Dir &) = delete;
    Dir &operator=(const Dir &) = delete;
    // What files made in it get from it, asked once when the first is made (thread-safe): its
    // group and setgid bit (`known`: its fstat worked), and whether a default ACL, not the
    // umask, gives their first mode.
    struct Facts {
      gid_t gid = 0;
      bool setgid = false, known = false;
      bool default_acl = false;
    };
    const Facts &facts() const;

   private:
    mutable std::once_flag once_;
    mutable Facts facts_;
  };
  using DirRef = std::shared_ptr<const Dir>;
  // The directory a thread opened last (its path from the target), kept while its entries
  // stay in it. One per thread.
  struct DirCache {
    std::string path;
    DirRef dir;
    // The directories above it (the first kChain of its components), so that an entry in one
    // of them or below one opens only what it does not share.
    static constexpr size_t kChain = 16;
    std::vector<std::string> parts;
    std::vector<DirRef> chain;
  };

  // Opens the target directory; 0, or -1 after a diagnostic.
  int open(const std::string &dir);
  // -O: nothing is made on disk; files go to standard output in entry order, each from an
  // unnamed temporary file in $TMPDIR once it is proven. 0, or -1 after a diagnostic.
  int open_to_stdout();
  bool to_stdout() const { return to_stdout_; }
  void set_old_files(OldFiles policy) { old_files_ = policy; }
  // Before a non-directory entry is placed: 0 place it (with --unlink-first the old name is
  // gone), 1 leave it out, -1 leave it out after a diagnostic (the status is 2). `in_place`:
  // --overwrite found a regular file, which overwrite() then writes.
  int before_placing(const EntryInfo &info, bool *in_place);
  // -x --incremental: removes `path` (a directory only when empty) without following a link;
  // a name already gone is no error. 0, or -1 after a diagnostic.
  int remove(const std::string &path);
  // -p: setuid, setgid and the sticky bit of files restored as well (off by default).
  void restore_set_id_bits(bool on) { set_id_bits_ = on; }
  // Owners, extended attributes and ACLs of the entries' records: which are restored.
  void restore_attributes(const AttrRestoreOptions &o) { restorer_ = AttrRestorer(o); }
  // Each returns 0, or -1 after a diagnostic naming the entry. `attrs`, when given, is the
  // entry's record (owner, nanosecond time, extended attributes, sparse map); an entry placed
  // whose attributes could not all be restored is reported and -1 too.
  int directory(const EntryInfo &info, const EntryAttributes *attrs = nullptr);
  int file(const EntryInfo &info, const std::vector<uint8_t> &content);

  // A file being written before its entry is proven: created in the entry's own directory (any
  // thread may create and write one), moved into place by place() in entry order or, when no
  // other entry can meet its name, by commit() on the thread that wrote it.
  struct Temp {
    DirRef dir;           // the entry's directory, where the temporary file is
    std::string name;     // the temporary file's name in `dir`
    int fd = -1;          // open while it is written
    int slot = -1;        // in the temporary-file registry
    int write_error = 0;  // the first errno of a failed write, truncation, mode or close
    std::string error;    // why it could not be created (the whole message)
    std::vector<std::string> warnings;  // attributes that could not be restored, for place()
    bool settled = false;               // its mode is the entry's
    bool timed = false;                 // and its time too
    bool placed = false;                // commit() ran: moved into place, or `error` says why not
  };
  // Thread-safe: Temp holds the file or the reason it could not be created. Prints nothing.
  // `unnamed`: a file without a name where the file system has them, for commit() only.
  void create_temp(const EntryInfo &info, DirCache *cache, Temp *temp, bool unnamed = false) const;
  // A file without a name in the target (or $TMPDIR with -O), open for reading back: content
  // that is read where it is handed out and never placed. Thread-safe, prints nothing.
  void create_scratch(Temp *temp) const;
  // Writing and starting over; a failure is kept in temp->write_error, later writes are dropped.
  static void temp_write(Temp *temp, const uint8_t *data, size_t len);
  static void temp_restart(Temp *temp);
  // Thread-safe, prints nothing: once the content is proven, its mode and time, and the file
  // closed unless it is unnamed (a failure kept in write_error).
  void settle(const EntryInfo &info, Temp *temp) const;
  // Thread-safe, prints nothing: the entry's record `attrs` (holes, owner, extended
  // attributes) when given, settle() and the move to the entry's name; 0, or -1 with the
  // message in temp->error (the attributes not restored in temp->warnings, for place()). The
  // temporary file is gone either way.
  int commit(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs = nullptr) const;
  // What file() does with the content already in `temp`: mode and time, rename (or the outcome
  // of commit()). 0, or -1 after a diagnostic naming the entry. The temporary file is gone
  // either way. `info.path` may be another name in the same directory (a damaged entry kept).
  // `attrs`, the entry's record, is restored on the open file before its mode and time, so
  // such a file must not have been settled yet; after commit() it only names the entry's
  // links.
  int place(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs = nullptr);
  // Removes a temporary file whose entry is not extracted. Thread-safe.
  void discard(Temp *temp) const;
  // --overwrite: the proven content copied into the existing file, with the record `attrs`
  // when given; the temporary file goes.
  int overwrite(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs = nullptr);
  // -O: the proven content of `temp` written to standard output (a sparse entry's with its
  // holes as zeros, by its record `attrs`); the temporary file goes.
  int emit(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs = nullptr);
  // Whether placing files is left to the consumer, in entry order, with their files open for
  // it: -O, and a policy for names that exist (-k, --overwrite, ...).
  bool places_in_order() const { return to_stdout_ || old_files_ != OldFiles::kReplace; }
  // A FIFO, made under a temporary name and renamed into place like a file.
  int fifo(const EntryInfo &info, const EntryAttributes *attrs = nullptr);
  // A later name of a file extracted before in this run (attrs.hard_link), linked to it; never
  // to a file this run did not make, so never outside the target directory.
  int hard_link(const EntryInfo &info, const EntryAttributes &attrs);
  // A character or block device (type bits of the mode word, numbers of the record).
  int device(const EntryInfo &info, const EntryAttributes &attrs);
  // A symbolic link, only noted here: links are made by finish(), after every other entry, so
  // that no entry is ever written through one (parents are opened with O_NOFOLLOW). A later
  // entry of the same name, of any kind, takes its place.
  // `unique`: no other entry of the extraction has this name or one below it.
  int symlink(const EntryInfo &info, const std::string &target,
              const EntryAttributes *attrs = nullptr, bool unique = false);
  // The symbolic links, then the modes and modification times of the extracted directories,
  // deepest first.
  int finish();

  // A set of names kept as 64 bits of each one's SHA-256 (no name in an archive can be made to
  // stand for another), 8 bytes a name: sorted, the newest in a short list merged in by the
  // batch.
  class NameSet {
   public:
    void insert(const std::string &name);
    bool contains(const std::string &name) const;

   private:
    static uint64_t key(const std::string &name);
    std::vector<uint64_t> sorted_, recent_;
  };

  // `path` as the target sees it ("a//b/./c" is "a/b/c"); empty for the target itself.
  static std::string normal_path(const std::string &path);

 private:
  // A directory waiting for its mode and time, or a symbolic link waiting to be made.
  struct Pending {
    std::string path;
    std::string target;  // a link's
    uint32_t mode = 0;   // a directory's
    int64_t mtime = 0;
    EntryAttributes attrs;
    bool has_attrs = false;
  };
  // Pending ones in the order they were noted: the newest in memory, older ones written to an
  // unnamed temporary file a chunk at a time, so that memory stays the same whatever their
  // number. Taken back newest first, or all oldest first.
  class PendingList {
   public:
    static constexpr size_t kChunk = 256;
    PendingList() = default;
    ~PendingList();
    PendingList(const PendingList &) = delete;
    PendingList &operator=(const PendingList &) = delete;
    // `scratch` makes the file the first time one is needed (-1: none, all stay in memory).
    void push(Pending d, const std::function<int()> &scratch);
    // The newest one left: 1, 0 when none is left, -1 when a spilled chunk cannot be read
    // back (errno set; the ones it held are lost).
    int pop(Pending *out);
    // Each one, oldest first, into `each`; the list is left empty. 0, or -1 as pop().
    int take_all(const std::function<void(Pending &)> &each);

   private:
    bool spill();
    bool load(size_t chunk, std::vector<Pending> *out) const;
    std::vector<Pending> held_;
    std::vector<std::pair<uint64_t, uint64_t>> chunks_;  // offset and size in the file
    int fd_ = -1;
    bool spilling_ = true;  // false once a chunk could not be written: the rest stays here
    uint64_t end_ = 0;
  };
  // The record's parts on the open file `fd` of a regular file, the way they must go: the holes
  // (a truncation changes the time), the owner (which clears set-id bits and capabilities),
  // the extended attributes, then the mode (when the file was not made with it, or an ACL
  // changed it) and the time. `owned`: the owner the file has (null: asked). Thread-safe; what
  // could not be restored in `warnings`. False when the file itself failed (errno set).
  bool apply(int fd, const EntryInfo &info, const EntryAttributes &attrs, bool settled,
             const std::pair<uid_t, gid_t> *owned, std::vector<std::string> *warnings) const;
  // The owner a file just made in `dir` has, when that is known without asking.
  bool new_owner(const Dir &dir, std::pair<uid_t, gid_t> *owner) const;
  // Owner and extended attributes of `attrs` onto `fd` (or `leaf` of `dirfd`), each failure
  // reported under the entry's name; 0 or -1.
  int restore(int fd, int dirfd, const char *leaf, const std::string &path,
              const EntryAttributes *attrs, const std::pair<uid_t, gid_t> *owned = nullptr);
  // The parent directory of `path` (created as needed, taken from `cache` when it is the one
  // opened last), and its last component in `leaf`; null with the message in `error`.
  // `missing_ok`: a missing parent returns null with errno ENOENT and no message.
  DirRef open_parent(const std::string &path, bool create, DirCache *cache, std::string *leaf,
                     std::string *error, bool missing_ok = false) const;
  // open_parent on the consumer's cache, printing the message.
  DirRef parent_of(const std::string &path, bool create, std::string *leaf,
                   bool missing_ok = false);
  // A new name for a temporary file in directory `dir`, made by `make` (0 or -1 with errno);
  // the name in `temp`. -1 when none could be made.
  template <class Make>
  int make_temp(int dir, char (&temp)[64], Make make) const;
  int make_link(const Pending &link);
  // The unnamed temporary file a pending list spills to (-1 when none can be made).
  int scratch_fd() const;
  int link_unnamed(int fd, int dir, const char *leaf) const;
  // A later entry of `path` was extracted: the link noted under that name is not made.
  void supersede_link(const std::string &path);

  DirRef root_;
  bool set_id_bits_ = false;
  long pid_ = 0;
  mode_t umask_ = 022;
  uid_t euid_ = 0;
  gid_t egid_ = 0;
  DirCache cache_;  // the consumer's
  bool to_stdout_ = false;
  OldFiles old_files_ = OldFiles::kReplace;
  PendingList dirs_;
  // Links no later entry can meet (spilled like directories), and the others, which a later
  // entry of their name supersedes.
  PendingList unique_links_;
  std::vector<Pending> links_;
  AttrRestorer restorer_;
  // Names of files of several links placed in this run: the only targets hard links may take.
  NameSet link_targets_;
  std::unordered_map<std::string, size_t> link_index_;  // normal path -> its place in links_
  mutable std::atomic<unsigned> temp_counter_{0};
  mutable std::atomic<bool> unnamed_files_{true};       // O_TMPFILE works here
  mutable std::atomic<bool> link_by_descriptor_{true};  // linkat(AT_EMPTY_PATH) is allowed
};
