// Discovery of running tavix_mount processes from their command lines under /proc.
#pragma once

#include <string>

struct MountProcessInfo {
  std::string archive_arg;
  std::string mount_point_arg;
  std::string cwd;  // empty when the cwd link cannot be read
};

// True when `arg` is an option of tavix_mount that takes the next argument as its value
// ("-o", "-e", "-j", "--cache", ...; the old "-cache" too). Joined forms ("-j4",
// "--jobs=4") stand alone.
bool mount_option_takes_value(const char *arg);

// pid is the name of a /proc entry. 0 with info set, -1 otherwise.
int read_mount_command_line(const char *pid, MountProcessInfo *info);
// 0 with the canonical archive path; -1 when not found or /proc cannot be listed. Only a
// process of root or of `owner` (the uid that made the mount, user_id= in the mount table)
// counts, so that no other user's process can pass for the server; an owner of -1 (not known)
// stands for the calling user.
int find_archive_for_mount(const char *mount_point, std::string *archive, long owner = -1);
// 1 with the canonical mount point; 0 when not mounted; -1 when /proc cannot be listed.
int find_mount_for_archive(const char *archive, std::string *mount_point);

// The same operations against another root standing in for "/proc" (fixture trees).
int read_mount_command_line_in(const char *proc_root, const char *pid, MountProcessInfo *info);
int find_archive_for_mount_in(const char *proc_root, const char *mount_point, std::string *archive,
                              long owner = -1);
int find_mount_for_archive_in(const char *proc_root, const char *archive, std::string *mount_point);
