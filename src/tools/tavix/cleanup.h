// Removal of the temporary file being written when SIGINT, SIGTERM or SIGHUP ends the run.
#pragma once

// Installs the handlers once; they remove the registered file and re-raise the signal.
void install_cleanup_handlers();
// Registers the temporary file `name` relative to directory descriptor `dirfd` (AT_FDCWD for
// a path); one at a time. The name is copied; an over-long name is simply not registered.
void cleanup_register(int dirfd, const char *name);
void cleanup_clear();
