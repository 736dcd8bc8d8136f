// Walked items written to an unnamed temporary file and read back in order, for a run that
// must see the whole walk before it packs its first item (-g writes the names deleted since
// the snapshot first) without holding the walk in memory.
#pragma once

#include <cstdio>

#include "tools/tavix/walk.h"

class ItemSpill {
 public:
  ItemSpill() = default;
  ~ItemSpill();
  ItemSpill(const ItemSpill &) = delete;
  ItemSpill &operator=(const ItemSpill &) = delete;

  // Creates the file in temp_dir() ($TMPDIR or /tmp). False with errno set.
  bool open();
  // Appends one item. False with errno set.
  bool put(const InputItem &item);
  // Ends the writing: what was put is read back from the start. False with errno set.
  bool rewind();
  // The next item into `out`; false at the end or on a read error (error() then).
  bool get(InputItem *out);
  bool ended() const { return ended_; }
  int error() const { return error_; }

 private:
  FILE *f_ = nullptr;
  bool ended_ = false;
  int error_ = 0;
};
