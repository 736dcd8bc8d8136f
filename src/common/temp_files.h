// A fixed-size registry of temporary files that the out-of-memory exit removes: the exit runs
// no destructors, so the owners' own removal never happens there.
#pragma once

// Registers `name` (relative to directory descriptor `dirfd`, or AT_FDCWD) and returns its
// slot, or -1 when the name is too long or every slot is taken (then it is simply not
// removed at that exit). The name is copied. Safe to call from any thread.
int temp_file_register(int dirfd, const char *name);
// Forgets the file of `slot` (ignored when -1), e.g. once it was renamed into place.
void temp_file_unregister(int slot);
// Unlinks every registered file; async-signal-safe (also used from a signal handler).
void temp_files_remove_all();
