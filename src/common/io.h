// Whole transfers over descriptors, through EINTR and short reads and writes.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Up to `n` bytes at `offset` into `p`: fewer only where the file ends. The count read, or -1
// with errno on a failed read.
ssize_t pread_all(int fd, void *p, size_t n, uint64_t offset);
// Up to `n` bytes from the descriptor's position, fewer only at its end (a pipe's or a file's).
ssize_t read_all(int fd, void *p, size_t n);
// Everything from the descriptor's position to its end, appended to `out`; false with errno.
bool read_to_end(int fd, std::string *out);

// All `n` bytes at `offset` / at the descriptor's position; false with errno (ENOSPC for a write
// that makes no progress).
bool pwrite_all(int fd, const void *p, size_t n, uint64_t offset);
bool write_all(int fd, const void *p, size_t n);
