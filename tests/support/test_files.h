// Files for the program tests: made with chosen content, mode and time, and looked up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// `n` characters from a seeded generator: any byte when `binary`, else lines of a few letters.
std::string random_text(size_t n, unsigned seed, bool binary);

// Writes `content` to `path` with `mode` and modification time `mtime`; a failed step fails
// the calling test.
void put_file(const std::string &path, const std::string &content, mode_t mode, int64_t mtime);

// True when `path` names anything, a dangling symbolic link included.
bool path_exists(const std::string &path);
