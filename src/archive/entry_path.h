// The stored form of a path: how a file-system path or a mount path names an entry.
#pragma once

#include <string>

// `path` with a leading '/', empty and "." components dropped: "./a//b/" -> "a/b", "/" -> "".
// False (and `out` unchanged) when a component is "..", which no archive may hold.
bool normalize_entry_path(const std::string &path, std::string *out);
// As above, but ".." components are kept as they are (the mount's tree keys, where the
// kernel has resolved them already); never fails.
std::string entry_path_key(const std::string &path);
