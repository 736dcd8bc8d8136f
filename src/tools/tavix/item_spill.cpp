// The spill's records: each field of an item in a fixed order, numbers in host byte order and
// strings with their length (the file is read back by the process that wrote it).
#include "tools/tavix/item_spill.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "common/temp_files.h"

namespace {

// The first failed write clears ok_ and later calls then write nothing, so a caller can write a
// whole item and test ok() once.
class Out {
 public:
  explicit Out(FILE *f) : f_(f) {}
  template <class T>
  void num(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    ok_ = ok_ && std::fwrite(&v, sizeof v, 1, f_) == 1;
  }
  void str(const std::string &s) {
    // The length goes first as 8 bytes, so "ab" takes 10 bytes and an empty string takes 8.
    num(uint64_t(s.size()));
    ok_ = ok_ && (s.empty() || std::fwrite(s.data(), 1, s.size(), f_) == s.size());
  }
  bool ok() const { return ok_; }

 private:
  FILE *f_;
  bool ok_ = true;
};

// Mirror of Out: after a failed read, later calls leave their targets untouched.
class In {
 public:
  explicit In(FILE *f) : f_(f) {}
  template <class T>
  void num(T *v) {
    ok_ = ok_ && std::fread(v, sizeof *v, 1, f_) == 1;
  }
  void str(std::string *s) {
    uint64_t n = 0;
    num(&n);
    if (!ok_) return;
    s->resize(n);
    ok_ = n == 0 || std::fread(s->data(), 1, n, f_) == n;
  }
  bool ok() const { return ok_; }

 private:
  FILE *f_;
  bool ok_ = true;
};

// One field list serves both directions, so writing and reading cannot drift apart in order. Item
// and Attrs are const when writing.
template <class Io, class Item, class Attrs>
void fields(Io &io, Item &item, Attrs &a) {
  constexpr bool writing = std::is_same_v<Io, Out>;
  auto num = [&](auto &v) {
    if constexpr (writing)
      io.num(v);
    else
      io.num(&v);
  };
  auto str = [&](auto &s) {
    if constexpr (writing)
      io.str(s);
    else
      io.str(&s);
  };
  str(item.fs_path);
  str(item.entry_path);
  num(item.is_dir);
  num(item.kind);
  str(item.link_target);
  num(item.size_hint);
  num(item.st);
  num(item.base_len);
  str(a.path);
  num(a.has_owner);
  num(a.uid);
  num(a.gid);
  str(a.uname);
  str(a.gname);
  num(a.has_mtime);
  num(a.has_atime);
  num(a.has_ctime);
  num(a.mtime);
  num(a.atime);
  num(a.ctime);
  num(a.links);
  str(a.hard_link);
  num(a.sparse);
  num(a.sparse_size);
  uint64_t segments = a.segments.size(), xattrs = a.xattrs.size();
  num(segments);
  // When reading, the vector must have its size before the loop fills it; a failed count read
  // leaves it empty.
  if constexpr (!writing) a.segments.resize(io.ok() && segments <= kAttrMaxSegments ? segments : 0);
  for (auto &s : a.segments) num(s);
  num(xattrs);
  if constexpr (!writing) a.xattrs.resize(io.ok() && xattrs <= (uint64_t(1) << 20) ? xattrs : 0);
  for (auto &x : a.xattrs) {
    str(x.name);
    str(x.value);
  }
  num(a.has_device);
  num(a.dev_major);
  num(a.dev_minor);
}

}  // namespace

ItemSpill::~ItemSpill() {
  if (f_) std::fclose(f_);
}

bool ItemSpill::open() {
  UniqueFd fd = open_unnamed_temp(temp_dir());
  if (!fd) return false;
  f_ = fdopen(fd.get(), "w+b");
  if (!f_) return false;
  // The stream owns the descriptor only once fdopen succeeds; until then fd closes it.
  fd.release();
  return true;
}

bool ItemSpill::put(const InputItem &item) {
  Out out(f_);
  fields(out, item, item.attrs);
  if (!out.ok() && errno == 0) errno = EIO;
  return out.ok();
}

bool ItemSpill::rewind() {
  errno = 0;
  // Buffered items may reach the disk only here, so a full disk can show up now rather than in
  // put(). The stream also needs this step between writing and reading.
  if (std::fflush(f_) != 0 || std::fseek(f_, 0, SEEK_SET) != 0) return false;
  return true;
}

bool ItemSpill::get(InputItem *out) {
  if (ended_) return false;
  // Peeking one byte tells the end between two items, which is normal, from an item cut short,
  // which is an error.
  int c = std::getc(f_);
  if (c == EOF) {
    ended_ = true;
    if (std::ferror(f_)) error_ = errno ? errno : EIO;
    return false;
  }
  std::ungetc(c, f_);
  *out = InputItem();
  In in(f_);
  fields(in, *out, out->attrs);
  if (!in.ok()) {
    ended_ = true;
    // A short read at end of file need not set errno, hence EIO when it is 0.
    error_ = errno ? errno : EIO;
    return false;
  }
  return true;
}
