// Path helpers of mount resolution: canonical form, joining, mount-table field decoding.
#pragma once

#include <cstddef>
#include <string>

std::string canonical_path(const char *path);
std::string join_path(const char *rel, const char *base);  // base may be null
std::string unescape_mount_field(const char *field, size_t length);
