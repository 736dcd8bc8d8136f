// Temporary files: unnamed ones, gone with their descriptor, and a fixed-size registry of named
// ones that the out-of-memory exit removes (it runs no destructors, so their owners' removal
// never happens there).
#pragma once

#include "common/fd.h"

// $TMPDIR when set and not empty, else /tmp.
const char *temp_dir();
// An unnamed file open for reading and writing in directory `dir`, gone with its descriptor:
// O_TMPFILE, or where the file system has none a file made there and unlinked at once. An
// invalid descriptor with errno when neither can be made.
UniqueFd open_unnamed_temp(const char *dir);

// Registers `name` (relative to directory descriptor `dirfd`, or AT_FDCWD) and returns its
// slot, or -1 when the name is too long or every slot is taken (then it is simply not
// removed at that exit). The name is copied. Safe to call from any thread.
int temp_file_register(int dirfd, const char *name);
// Forgets the file of `slot` (ignored when -1), e.g. once it was renamed into place.
void temp_file_unregister(int slot);
// Unlinks every registered file; async-signal-safe (also used from a signal handler).
void temp_files_remove_all();
