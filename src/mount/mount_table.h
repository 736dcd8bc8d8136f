// Finds the innermost tavix_mount mount that holds a path, via the kernel's mount table.
#pragma once

#include <string>

// 0 with the archive (canonical), the mount point (as listed, decoded) and the inner
// path; -1 with nothing set. Reads "/proc/mounts" and the processes under "/proc".
int find_mount_for_path(const char *path, std::string *archive, std::string *mount_point,
                        std::string *inner_path);
// The same lookup against another root (a fixture tree standing in for "/proc").
int find_mount_for_path_in(const char *proc_root, const char *path, std::string *archive,
                           std::string *mount_point, std::string *inner_path);

// True when the kernel's mount table lists a tavix_mount mount at exactly `mount_point` (as the
// table lists it, decoded).
bool is_tavix_mount_point(const std::string &mount_point);
