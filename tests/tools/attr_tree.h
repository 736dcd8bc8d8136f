// The tree of every kind of file a backup meets (other owners, hard links across directories,
// holes, nanosecond times, user.* and security.capability attributes, ACLs, a FIFO, a symbolic
// link, a device) and the listings that compare two copies of it, for the round-trip tests.
#pragma once

#include <unistd.h>

#include <string>

#include "support/program_runner.h"

namespace attr_tree {

// The tree in `dir`/src (made by root). The status of the shell that made it.
inline ProgramResult make(const std::string &dir) {
  return run_shell_in(
      dir,
      "mkdir -p src/a src/b && cd src && echo content > a/f && ln a/f b/g && "
      "chown 1234:5678 a/f && chown 4321:8765 b && "
      // Holes at the start, in the middle and at the end.
      "truncate -s 20M sp && printf middle | dd of=sp bs=1 seek=9000000 conv=notrunc status=none "
      "&& printf tail | dd of=sp bs=1 seek=15000000 conv=notrunc status=none && "
      "setfattr -n user.note -v hello a/f && "
      "setfattr -n security.capability -v 0sAQAAAgAgAAAAAAAAAAAAAAAAAAA= a/f && "
      "setfacl -m u:1234:rw a/f && setfacl -d -m g:5678:rx b && "
      "mkfifo fifo && ln -s a/f link && mknod dev c 1 3 && "
      "touch -d '2021-03-04 05:06:07.123456789' a/f && "
      "touch -h -d '2020-01-01 00:00:00.5' link && touch -d '2019-05-06 07:08:09.987654321' b");
}

// The three listings compared, of the tree `sub` of `dir`: what find, getfattr and getfacl see.
inline std::string listing(const std::string &dir, const std::string &sub) {
  return run_shell_in(dir, "cd " + sub +
                               " && find . -mindepth 1 -printf '%y %U %G %m %n %s %b %T@ %p %l\\n'"
                               " | sort && getfattr -d -m - -R . | grep -v '^$' && "
                               "getfacl -R . 2>/dev/null")
      .out;
}

// What tar restores of `dir`/src into `dir`/`out`: the listing both copies must give.
inline ProgramResult tar_copy(const std::string &dir, const std::string &out) {
  const std::string tar = "tar --xattrs --xattrs-include='*' --acls --numeric-owner -S";
  return run_shell_in(dir, "mkdir " + out + " && " + tar + " -C src -cf t.tar . && " + tar +
                               " -C " + out + " -xf t.tar");
}

// Root, the tools, and user.* attributes where `dir` is.
inline bool can_run(const std::string &dir) {
  return geteuid() == 0 &&
         run_shell_in(dir,
                      "command -v tar && command -v getfattr && command -v setfacl && "
                      "mkdir probe && setfattr -n user.x -v 1 probe && rmdir probe")
                 .status == 0;
}

}  // namespace attr_tree
