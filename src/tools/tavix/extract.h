// Writing extracted entries under a target directory without ever leaving it: parents are
// opened component by component with O_NOFOLLOW, files are written to a temporary name and
// renamed into place, and directories get their mode and mtime after their contents.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/attributes.h"
#include "archive/header.h"
#include "tools/tavix/attrs_fs.h"
#include "tools/tavix/tavix.h"

class Extractor {
 public:
  Extractor() = default;
  ~Extractor();
  Extractor(const Extractor &) = delete;
  Extractor &operator=(const Extractor &) = delete;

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

  // A file being written before its entry is proven: created in the target directory itself
  // (any thread may create and write one), moved into place by place() in entry order.
  struct Temp {
    int fd = -1;
    std::string name;
    int slot = -1;         // in the temporary-file registry
    int create_error = 0;  // errno when it could not be created
    int write_error = 0;   // the first errno of a failed write or truncation
  };
  // Thread-safe: Temp holds the file or the reason it could not be created. Prints nothing.
  void create_temp(Temp *temp);
  // Writing and starting over; a failure is kept in temp->write_error, later writes are dropped.
  static void temp_write(Temp *temp, const uint8_t *data, size_t len);
  static void temp_restart(Temp *temp);
  // What file() does with the content already in `temp`: parents, mode and time, rename. 0, or
  // -1 after a diagnostic naming the entry. The temporary file is gone either way.
  int place(const EntryInfo &info, Temp *temp, const EntryAttributes *attrs = nullptr);
  // Removes a temporary file whose entry is not extracted.
  void discard(Temp *temp);
  // --overwrite: the proven content copied into the existing file; the temporary file goes.
  int overwrite(const EntryInfo &info, Temp *temp);
  // -O: the proven content of `temp` written to standard output; the temporary file goes.
  int emit(const EntryInfo &info, Temp *temp);
  // A FIFO, made under a temporary name and renamed into place like a file.
  int fifo(const EntryInfo &info, const EntryAttributes *attrs = nullptr);
  // A later name of a file extracted before in this run (attrs.hard_link), linked to it; never
  // to a file this run did not make, so never outside the target directory.
  int hard_link(const EntryInfo &info, const EntryAttributes &attrs);
  // A character or block device (type bits of the mode word, numbers of the record).
  int device(const EntryInfo &info, const EntryAttributes &attrs);
  // A symbolic link, only noted here: links are made by finish(), after every other entry, so
  // that no entry is ever written through one (parents are opened with O_NOFOLLOW).
  int symlink(const EntryInfo &info, const std::string &target,
              const EntryAttributes *attrs = nullptr);
  // The symbolic links, then the modes and modification times of the extracted directories,
  // deepest first.
  int finish();

 private:
  struct DirTimes {
    std::string path;
    uint32_t mode;
    int64_t mtime;
    EntryAttributes attrs;
    bool has_attrs = false;
  };
  struct Link {
    std::string path;
    std::string target;
    int64_t mtime;
    EntryAttributes attrs;
    bool has_attrs = false;
  };
  // Owner and extended attributes of `attrs` onto `fd` (or `leaf` of `dirfd`), each failure
  // reported under the entry's name; 0 or -1.
  int restore(int fd, int dirfd, const char *leaf, const std::string &path,
              const EntryAttributes *attrs, const std::pair<uid_t, gid_t> *owned = nullptr);
  // The parent directory of `path` (created as needed), and its last component in `leaf`.
  // `missing_ok`: a missing parent returns -1 with errno ENOENT and no diagnostic.
  int open_parent(const std::string &path, bool create, std::string *leaf, bool missing_ok = false);
  // A new name for a temporary file in directory `parent`, made by `make` (0 or -1 with errno);
  // the name in `temp`. -1 when none could be made.
  template <class Make>
  int make_temp(int parent, char (&temp)[64], Make make);
  int make_link(const Link &link);

  int root_ = -1;
  bool set_id_bits_ = false;
  bool to_stdout_ = false;
  OldFiles old_files_ = OldFiles::kReplace;
  std::string root_name_;
  std::vector<DirTimes> dirs_;
  std::vector<Link> links_;
  AttrRestorer restorer_;
  // Files of several links placed in this run: the only targets hard links may take.
  std::set<std::string> link_targets_;
  unsigned temp_counter_ = 0;
  std::atomic<unsigned> root_temp_counter_{0};
};
