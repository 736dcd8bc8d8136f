// tavix_mount under the uses that used to lose data: files used after their name is gone,
// commits that fail, a second mount, other users, hidden entries, and per-entry settings.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "archive/temp_names.h"
#include "codec/compress.h"
#include "ecc/code_table.h"
#include "integrity/crc16.h"
#include "integrity/sha256.h"
#include "support/pids_cgroup.h"
#include "support/test_files.h"
#include "tools/entry_members.h"
#include "tools/mount_harness.h"

namespace {

using namespace mount_test;

std::vector<std::string> paths_of(const std::string &archive) {
  std::vector<EntryInfo> entries;
  if (!read_entries(archive, &entries)) return {"(not an archive)"};
  return entry_paths(entries);
}

std::string pread_all(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    at += n;
  }
  return out;
}

// Files of `dir` whose names start with `prefix`.
std::vector<std::string> files_starting(const std::string &dir, const std::string &prefix) {
  std::vector<std::string> out;
  for (const std::string &name : dir_names(dir))
    if (name.rfind(prefix, 0) == 0) out.push_back(dir + "/" + name);
  return out;
}

using MountTrustTest = MountDirTest;

// Every call libfuse makes with a file handle and maybe no path, on a file whose name was
// unlinked or renamed over while it was open (the way editors save). Each works on the
// open file, the server lives on, and the commit holds what the tree showed.
TEST_F(MountTrustTest, OpenFilesOutliveTheirNames) {
  struct Op {
    const char *name;
    std::function<void(int fd, const std::string &content)> run;
  };
  const std::vector<Op> ops = {
      {"read", [](int fd, const std::string &c) { EXPECT_EQ(pread_all(fd), c); }},
      {"fstat",
       [](int fd, const std::string &c) {
         struct stat st;
         ASSERT_EQ(fstat(fd, &st), 0);
         EXPECT_EQ(st.st_size, off_t(c.size()));
       }},
      {"write then read",
       [](int fd, const std::string &c) {
         ASSERT_EQ(pwrite(fd, "XY", 2, 1), 2);
         EXPECT_EQ(pread_all(fd), c.substr(0, 1) + "XY" + c.substr(3));
       }},
      {"ftruncate then fstat",
       [](int fd, const std::string &) {
         ASSERT_EQ(ftruncate(fd, 3), 0);
         struct stat st;
         ASSERT_EQ(fstat(fd, &st), 0);
         EXPECT_EQ(st.st_size, 3);
       }},
      {"fchmod and futimens",
       [](int fd, const std::string &) {
         EXPECT_EQ(fchmod(fd, 0600), 0);
         struct timespec tv[2] = {{0, UTIME_OMIT}, {1234567890, 0}};
         EXPECT_EQ(futimens(fd, tv), 0);
         struct stat st;
         ASSERT_EQ(fstat(fd, &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0600u);
         EXPECT_EQ(st.st_mtime, 1234567890);
       }},
      // A commit while the file is open replaces the archive the file's content comes from.
      {"fsync then read",
       [](int fd, const std::string &c) {
         EXPECT_EQ(fsync(fd), 0);
         EXPECT_EQ(pread_all(fd), c);
       }},
  };
  const std::string archived = "archived content, long enough to edit";
  for (bool renamed_over : {false, true}) {
    for (bool held : {false, true}) {  // the file's content from the archive or written here
      for (const Op &op : ops) {
        SCOPED_TRACE(std::string(op.name) + (renamed_over ? ", renamed over" : ", unlinked") +
                     (held ? ", held" : ", archived"));
        ASSERT_TRUE(write_archive_file(
            archive_, {packed_file("f.txt", archived), packed_file("other.txt", "other")}));
        Mount m;
        START_MOUNT_OR_SKIP(m, archive_, mp_);
        std::string f = mp_ + "/f.txt";
        std::string content = archived;
        if (held) {
          content = "held content written in the mount";
          ASSERT_TRUE(write_text(f, content));
        }
        int fd = open(f.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        if (renamed_over) {
          ASSERT_TRUE(write_text(f + ".new", "the saved version"));
          ASSERT_EQ(rename((f + ".new").c_str(), f.c_str()), 0);
        } else {
          ASSERT_EQ(unlink(f.c_str()), 0);
        }
        op.run(fd, content);
        EXPECT_EQ(close(fd), 0);
        // Still serving.
        EXPECT_EQ(slurp_file(mp_ + "/other.txt"), "other");
        std::set<std::string> shown = dir_names(mp_);
        ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
        std::vector<std::string> paths = paths_of(archive_);
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), shown);
        if (renamed_over) {
          Mount again;
          START_MOUNT_OR_SKIP(again, archive_, mp_);
          EXPECT_EQ(slurp_file(f), "the saved version");
        }
      }
    }
  }
}

// A directory listed through its handle after it was removed reads as empty.
TEST_F(MountTrustTest, RemovedDirectoryStillListsEmpty) {
  ASSERT_TRUE(write_archive_file(archive_, {fixture_dir("d"), packed_file("x.txt", "x")}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  DIR *d = opendir((mp_ + "/d").c_str());
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(rmdir((mp_ + "/d").c_str()), 0);
  int n = 0;
  while (struct dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
  EXPECT_EQ(n, 0);
  closedir(d);
  EXPECT_EQ(slurp_file(mp_ + "/x.txt"), "x");
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_EQ(paths_of(archive_), std::vector<std::string>{"x.txt"});
}

// A commit that fails at unmount (the archive's file system is full): `tavix_mount -u`
// reports it and fails, the archive stays as it was, and a conflict file holds every
// change, in the state directory since nothing fits beside the archive.
TEST_F(MountTrustTest, FailedCommitIsReportedAndKept) {
  std::string small = base_ + "/small";
  SmallTmpfs fs(small);
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs: " << fs.error();
  std::string archive = small + "/a.tavix";
  ASSERT_TRUE(write_archive_file(
      archive, {packed_file("a.txt", "a"), packed_file("gone.txt", "g"), fixture_dir("d")}));
  std::vector<uint8_t> before = read_bytes_file(archive);
  std::string big = random_text(400000, 5, true);  // incompressible, larger than the file system
  for (bool foreground : {true, false}) {
    SCOPED_TRACE(foreground ? "foreground" : "background");
    Mount m;
    START_MOUNT_OR_SKIP(m, archive, mp_, {}, "", foreground);
    ASSERT_TRUE(write_text(mp_ + "/d/big.bin", big));
    ASSERT_TRUE(write_text(mp_ + "/a.txt", "changed"));
    ASSERT_EQ(unlink((mp_ + "/gone.txt").c_str()), 0);
    ProgramResult u = run({kMountBin, "-u", mp_});
    EXPECT_EQ(u.status, 2) << u.err;
    EXPECT_NE(u.err.find("the mount's state is kept in " + state_dir() + "/a.conflict-"),
              std::string::npos)
        << u.err;
    EXPECT_NE(u.err.find("No space left on device"), std::string::npos) << u.err;
    // The last line says why nothing was committed; nothing claims it was.
    EXPECT_EQ(u.err.rfind("tavix_mount: the commit failed; " + archive + " is left as it was"),
              u.err.rfind('\n', u.err.size() - 2) + 1)
        << u.err;
    EXPECT_EQ(u.out, "");
    EXPECT_FALSE(is_mounted(mp_));
    EXPECT_EQ(m.unmount(), 2);
    EXPECT_EQ(read_bytes_file(archive), before);
    EXPECT_TRUE(files_starting(small, ".tavix-tmp-").empty());

    std::vector<std::string> kept = files_starting(state_dir(), "a.conflict-");
    ASSERT_EQ(kept.size(), 1u);
    std::vector<std::string> paths = paths_of(kept[0]);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "d", "d/big.bin"}));
    Mount check;
    START_MOUNT_OR_SKIP(check, kept[0], mp_, {"-o", "ro"});
    EXPECT_EQ(slurp_file(mp_ + "/d/big.bin"), big);
    EXPECT_EQ(slurp_file(mp_ + "/a.txt"), "changed");
    ASSERT_EQ(check.unmount(), 0);
    if (!foreground) {
      // The background server said it in its log too.
      std::string log = slurp_file(state_dir() + "/tavix_mount.log");
      EXPECT_NE(log.find("the mount's state is kept in"), std::string::npos) << log;
    }
    ASSERT_EQ(unlink(kept[0].c_str()), 0);
  }
}

// `tavix_mount -u` returns once the commit is in place, with status 0 and one line saying what
// was committed (or that nothing was); it refuses what is not a mount of ours.
TEST_F(MountTrustTest, UnmountWaitsForTheCommit) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  size_t entries = 1;
  for (bool foreground : {true, false}) {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, {}, "", foreground);
    std::string name = foreground ? "fg.bin" : "bg.bin";
    ASSERT_TRUE(write_text(mp_ + "/" + name, random_text(1 << 20, 9, false)));
    ProgramResult u = run({kMountBin, "-u", mp_});
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.err, "");
    // No waiting here: the commit is on disk when -u returns.
    std::vector<std::string> paths = paths_of(archive_);
    EXPECT_NE(std::find(paths.begin(), paths.end(), name), paths.end());
    ++entries;
    EXPECT_EQ(u.out.rfind("tavix_mount: committed 1 entry (1.0 MiB of held contents) to " +
                              archive_ + ": now " + std::to_string(entries) + " entries, ",
                          0),
              0u)
        << u.out;
    EXPECT_EQ(u.out.substr(u.out.size() - 5), " KiB\n") << u.out;  // the archive's size
    EXPECT_EQ(std::count(u.out.begin(), u.out.end(), '\n'), 1) << u.out;
    EXPECT_EQ(m.unmount(), 0);
  }
  {
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, {}, "", false);
    ProgramResult u = run({kMountBin, "-u", mp_});
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out.rfind("tavix_mount: nothing to commit: " + archive_ + " holds 3 entries, ", 0),
              0u)
        << u.out;
    EXPECT_EQ(m.unmount(), 0);
  }
  ProgramResult u = run({kMountBin, "-u", mp_});
  EXPECT_EQ(u.status, 2);
  EXPECT_EQ(u.err, "tavix_mount: " + mp_ + " is not a tavix_mount mount point\n");
}

// One read-write mount per archive; read-only ones share. An archive replaced by another
// program while mounted is not overwritten: the mount's state is kept beside it under a
// name that says what it is.
TEST_F(MountTrustTest, SecondReadWriteMountIsRefused) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  std::string mp2 = base_ + "/mnt2", mp3 = base_ + "/mnt3";
  ASSERT_EQ(mkdir(mp2.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(mp3.c_str(), 0755), 0);
  {
    Mount first;
    START_MOUNT_OR_SKIP(first, archive_, mp_);
    ProgramResult second = run({kMountBin, "-f", archive_, mp2});
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.err.find("is already mounted read-write"), std::string::npos) << second.err;
    EXPECT_FALSE(is_mounted(mp2));
    Mount ro1, ro2;
    START_MOUNT_OR_SKIP(ro1, archive_, mp2, {"-o", "ro"});
    START_MOUNT_OR_SKIP(ro2, archive_, mp3, {"-o", "ro"});
    EXPECT_EQ(slurp_file(mp3 + "/a.txt"), "a");
    ASSERT_TRUE(write_text(mp_ + "/x.txt", "x"));
    EXPECT_EQ(first.unmount(), 0);
  }
  {
    // The lock went with the first mount.
    Mount again;
    START_MOUNT_OR_SKIP(again, archive_, mp_);
    ASSERT_TRUE(write_text(mp_ + "/y.txt", "y"));
    ASSERT_TRUE(write_archive_file(base_ + "/other.tavix", {packed_file("o.txt", "o")}));
    ASSERT_EQ(rename((base_ + "/other.tavix").c_str(), archive_.c_str()), 0);
    EXPECT_EQ(again.unmount(), 2);
  }
  EXPECT_EQ(paths_of(archive_), std::vector<std::string>{"o.txt"});
  std::vector<std::string> kept = files_starting(base_, "a.conflict-");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(paths_of(kept[0]), (std::vector<std::string>{"a.txt", "x.txt", "y.txt"}));
  EXPECT_TRUE(files_starting(base_, ".tavix-tmp-").empty());
  EXPECT_TRUE(files_starting(base_, ".a.tavix.lock").empty());
}

// Temporary files of a killed commit are named at the next mount and left alone.
TEST_F(MountTrustTest, LeftoverTempFilesAreReported) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  ASSERT_TRUE(write_text(base_ + "/.tavix-tmp-AbC123", "half a commit"));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_NE(m.server_stderr().find(base_ + "/.tavix-tmp-AbC123 was left by a commit that did "
                                           "not finish"),
            std::string::npos)
      << m.server_stderr();
  EXPECT_EQ(slurp_file(base_ + "/.tavix-tmp-AbC123"), "half a commit");
}

// The temporary of a writer that was killed (its pid in the name names no process now) is
// removed at the next mount, and named.
TEST_F(MountTrustTest, TemporaryOfAKilledWriterIsRemoved) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  std::string prefix = temp_prefix_for(archive_), own = std::to_string(getpid());
  std::string temp =
      base_ + "/" + prefix.replace(prefix.find(own), own.size(), std::to_string(child)) + "Zy98Xw";
  ASSERT_TRUE(write_text(temp, "half a commit"));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  EXPECT_FALSE(path_exists(temp));
  EXPECT_EQ(m.unmount(), 0);
  EXPECT_NE(m.server_stderr().find("removed " + temp + ", left by a writer of " + archive_ +
                                   " that was killed (process " + std::to_string(child) + ")"),
            std::string::npos)
      << m.server_stderr();
}

// A commit by root keeps the archive's owner, group and mode, as a rewrite in place would.
TEST_F(MountTrustTest, CommitKeepsOwnerGroupAndMode) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the archive another owner needs root";
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  ASSERT_EQ(chown(archive_.c_str(), 1234, 2345), 0);
  ASSERT_EQ(chmod(archive_.c_str(), 0640), 0);
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(write_text(mp_ + "/b.txt", "b"));
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  EXPECT_EQ(paths_of(archive_), (std::vector<std::string>{"a.txt", "b.txt"}));
  struct stat st;
  ASSERT_EQ(stat(archive_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A lock file planted by whoever may write in the archive's directory, as a link or as a
// hard link to another file, is refused: the mount creates, locks and removes nothing there.
TEST_F(MountTrustTest, PlantedLockFileIsRefused) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  const std::string lock = base_ + "/.a.tavix.lock", victim = base_ + "/victim";
  struct Case {
    const char *name;
    bool link_is_hard;
    std::string reason;
  } cases[] = {
      {"symbolic link", false, "it is a symbolic link"},
      {"hard link", true, std::strerror(EPERM)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.link_is_hard) {
      ASSERT_TRUE(write_text(victim, "precious"));
      ASSERT_EQ(link(victim.c_str(), lock.c_str()), 0);
    } else {
      ASSERT_EQ(symlink(victim.c_str(), lock.c_str()), 0);
    }
    ProgramResult r = run({kMountBin, "-f", archive_, mp_});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind("tavix_mount: cannot create the lock file " + lock + ": " + c.reason, 0),
              0u)
        << r.err;
    EXPECT_FALSE(is_mounted(mp_));
    EXPECT_TRUE(path_exists(lock));  // left as it was
    if (c.link_is_hard)
      EXPECT_EQ(slurp_file(victim), "precious");
    else
      EXPECT_FALSE(path_exists(victim));
    unlink(lock.c_str());
    unlink(victim.c_str());
  }
}

// With allow_other, the kernel holds other users to the mode bits (default_permissions), and
// only an explicit no_default_permissions lets them past.
TEST_F(MountTrustTest, OtherUsersAreHeldToTheModeBits) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  ASSERT_TRUE(write_archive_file(
      archive_, {packed_file("secret.txt", "s", 6, 0, 0600),
                 packed_file("open.txt", "o", 6, 0, 0644), fixture_dir("rootdir")}));
  auto as_nobody = [](const std::string &script) {
    return run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh",
                "-c", script});
  };
  for (bool checked : {true, false}) {
    SCOPED_TRACE(checked ? "default_permissions" : "no_default_permissions");
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_,
                        {"-o", checked ? "allow_other" : "allow_other,no_default_permissions"});
    EXPECT_EQ(as_nobody("cat " + mp_ + "/open.txt").status, 0);
    int denied = checked ? 1 : 0;
    EXPECT_EQ(as_nobody("cat " + mp_ + "/secret.txt").status != 0, bool(denied));
    EXPECT_EQ(as_nobody("echo x >> " + mp_ + "/open.txt").status != 0, bool(denied));
    EXPECT_EQ(as_nobody("echo x > " + mp_ + "/rootdir/new.txt").status != 0, bool(denied));
    ASSERT_EQ(m.unmount(), 0);
    if (checked) {
      EXPECT_EQ(paths_of(archive_).size(), 3u);  // nothing changed
    }
  }
}

// File `a` hidden by `a/b`: moving `a/b` away leaves the empty directory the tree shows, and
// removing that directory too drops the hidden file; it never comes back as a file.
TEST_F(MountTrustTest, HiddenEntryIsNeverResurrected) {
  struct Case {
    bool remove_dir;
    std::set<std::string> top;  // the root after the commit, read back
  };
  for (const Case &c : {Case{false, {"a", "c"}}, Case{true, {"c"}}}) {
    SCOPED_TRACE(c.remove_dir ? "mv, rmdir" : "mv");
    ASSERT_TRUE(
        write_archive_file(archive_, {packed_file("a", "hidden file"), packed_file("a/b", "b")}));
    {
      Mount m;
      START_MOUNT_OR_SKIP(m, archive_, mp_);
      ASSERT_EQ(rename((mp_ + "/a/b").c_str(), (mp_ + "/c").c_str()), 0);
      if (c.remove_dir) {
        ASSERT_EQ(rmdir((mp_ + "/a").c_str()), 0);
      }
      ASSERT_EQ(dir_names(mp_), c.top);
      ASSERT_EQ(m.unmount(), 0);
    }
    Mount again;
    START_MOUNT_OR_SKIP(again, archive_, mp_);
    EXPECT_EQ(dir_names(mp_), c.top);
    struct stat st;
    if (!c.remove_dir) {
      ASSERT_EQ(::stat((mp_ + "/a").c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(dir_names(mp_ + "/a"), std::set<std::string>{});
    }
    EXPECT_EQ(slurp_file(mp_ + "/c"), "b");
    EXPECT_EQ(again.unmount(), 0);
  }
}

// An edited entry keeps its level and error-correction strength; a new file gets the
// setting most files of the archive have, unless -e or -0 ... -9 say otherwise.
TEST_F(MountTrustTest, EntriesKeepTheirPackingSettings) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i) + "\n";
  struct Case {
    std::vector<std::string> options;
    int new_level, new_t;
  };
  const Case cases[] = {{{}, 9, 4}, {{"-e", "0"}, 9, 0}, {{"-2"}, 2, 4}, {{"-1", "-e", "1"}, 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.options));
    ASSERT_TRUE(write_archive_file(
        archive_, {packed_file("e4.txt", text, 9, 4), packed_file("p.txt", text, 9, 4),
                   packed_file("plain.txt", text, 3, 0)}));
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, c.options);
    ASSERT_TRUE(write_text(mp_ + "/e4.txt", text + "edited\n"));
    ASSERT_TRUE(write_text(mp_ + "/plain.txt", text + "edited\n"));
    ASSERT_TRUE(write_text(mp_ + "/new.txt", text));
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    std::vector<EntryInfo> entries;
    ASSERT_TRUE(read_entries(archive_, &entries));
    auto t_of = [](const EntryInfo &e) {
      const BchCode *code = (e.flags & ENTRY_FLAG_ECC) ? bch_code_by_id(e.code_id()) : nullptr;
      return code ? int(code->t) : 0;
    };
    const EntryInfo *e4 = entry_named(entries, "e4.txt"),
                    *plain = entry_named(entries, "plain.txt"),
                    *added = entry_named(entries, "new.txt");
    ASSERT_TRUE(e4 && plain && added);
    EXPECT_EQ(e4->level, 9);
    EXPECT_EQ(t_of(*e4), 4);
    EXPECT_EQ(plain->level, 3);
    EXPECT_EQ(t_of(*plain), 0);
    EXPECT_EQ(added->level, c.new_level);
    EXPECT_EQ(t_of(*added), c.new_t);
  }
}

// An entry written again (replaced or appended to) keeps the member size it was written with;
// a new file gets the default.
TEST_F(MountTrustTest, EditedEntriesKeepTheirMemberSize) {
  const std::string text = random_text(200000, 6, false);
  const std::string src = base_ + "/src";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  put_file(src + "/replaced.txt", text, 0644, 1700000000);
  put_file(src + "/appended.txt", text, 0644, 1700000000);
  ProgramResult c = run({TAVIX_BIN, "-c", "-e", "2", "--member-size", "32K", "-C", src, archive_,
                         "replaced.txt", "appended.txt"});
  ASSERT_EQ(c.status, 0) << c.err;
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);
  ASSERT_TRUE(write_text(mp_ + "/replaced.txt", text + "replaced\n"));
  {
    std::ofstream out(mp_ + "/appended.txt", std::ios::app | std::ios::binary);
    out << "appended\n";
    ASSERT_TRUE(out.flush());
  }
  ASSERT_TRUE(write_text(mp_ + "/new.txt", text));
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  std::map<std::string, uint64_t> sizes = entry_members::member_sizes(archive_);
  EXPECT_EQ(sizes, (std::map<std::string, uint64_t>{
                       {"replaced.txt", 32768}, {"appended.txt", 32768}, {"new.txt", 0}}));
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_EQ(slurp_file(mp_ + "/replaced.txt"), text + "replaced\n");
  EXPECT_EQ(slurp_file(mp_ + "/appended.txt"), text + "appended\n");
  EXPECT_EQ(again.unmount(), 0);
}

// An archive of short files made at a protection level holds codes of less than its strength:
// the mount still takes the level, so that an edited file grown long and a new long file get
// its full strength, while short ones keep the scaled code tavix -c gives them.
TEST_F(MountTrustTest, ShortEntriesTellTheirProtectionLevel) {
  std::string plain = base_ + "/plain";
  ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
  for (int i = 0; i < 6; i++)
    put_file(plain + "/s" + std::to_string(i), random_text(40, unsigned(i), true), 0644,
             1700000000);
  for (const char *level : {"4", "6"}) {
    SCOPED_TRACE(level);
    ASSERT_EQ(run({TAVIX_BIN, "-c", "--no-attributes", "-e", level, archive_, "s0", "s1", "s2",
                   "s3", "s4", "s5"},
                  plain)
                  .status,
              0);
    const unsigned lv = unsigned(std::atoi(level));
    std::vector<EntryInfo> before;
    ASSERT_TRUE(read_entries(archive_, &before));
    ASSERT_EQ(before[0].code_id(), ecc_code_for_level(lv, 40)->id);
    ASSERT_LT(bch_code_by_id(before[0].code_id())->t, ecc_level(lv)->t);
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_);
    std::string long_content = random_text(100000, 7, true);  // incompressible: several codewords
    ASSERT_TRUE(write_text(mp_ + "/s0", long_content));
    ASSERT_TRUE(write_text(mp_ + "/new", long_content));
    ASSERT_TRUE(write_text(mp_ + "/s1", random_text(40, 9, true)));
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    std::vector<EntryInfo> entries;
    ASSERT_TRUE(read_entries(archive_, &entries));
    const BchCode *full = ecc_code_for_level(lv, 100000);
    for (const char *name : {"s0", "new"}) {
      const EntryInfo *e = entry_named(entries, name);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->code_id(), full->id) << name;
    }
    const EntryInfo *edited_short = entry_named(entries, "s1");
    ASSERT_TRUE(edited_short);
    EXPECT_EQ(edited_short->code_id(), ecc_code_for_level(lv, 40)->id);
    EXPECT_EQ(run({TAVIX_BIN, "-t", archive_}).status, 0);
  }
}

}  // namespace

namespace {

using namespace mount_test;

// The whole tree under `root`: path -> content, directories as "<dir>".
std::map<std::string, std::string> snapshot(const std::string &root, const std::string &rel = "") {
  std::map<std::string, std::string> out;
  for (const std::string &name : dir_names(root + rel)) {
    std::string path = rel + "/" + name;
    struct stat st;
    if (lstat((root + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out[path] = "<dir>";
      auto sub = snapshot(root, path);
      out.insert(sub.begin(), sub.end());
    } else {
      out[path] = slurp_file(root + path);
    }
  }
  return out;
}

// Random operations on the mount and on a shadow directory on disk, with open handles kept
// across unlinks and renames, commits in between, and the outcome of every call compared.
// TAVIX_MOUNT_RANDOM_OPS sets the number of operations (a few hundred by default).
TEST_F(MountTrustTest, RandomOperationsMatchAShadowTree) {
  const char *env = std::getenv("TAVIX_MOUNT_RANDOM_OPS");
  const int op_count = env ? std::atoi(env) : 400;
  std::string shadow = base_ + "/shadow";
  ASSERT_EQ(mkdir(shadow.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((shadow + "/d").c_str(), 0755), 0);
  ASSERT_TRUE(write_text(shadow + "/a", "archived a"));
  ASSERT_TRUE(write_text(shadow + "/d/b", std::string(5000, 'b')));
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a", "archived a"), fixture_dir("d"),
                                            packed_file("d/b", std::string(5000, 'b'), 6, 2)}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_);

  std::mt19937 rng(20261224);
  auto pick = [&](int n) { return int(rng() % unsigned(n)); };
  const std::vector<std::string> names = {"/a", "/c", "/d/b", "/d/e", "/d", "/f", "/f/g"};
  struct Open {
    int mine, theirs;
  };
  std::vector<Open> open_files;
  auto both = [&](const char *what, const std::string &p,
                  const std::function<int(const std::string &)> &call) {
    errno = 0;
    int r1 = call(mp_ + p);
    int e1 = r1 < 0 ? errno : 0;
    errno = 0;
    int r2 = call(shadow + p);
    int e2 = r2 < 0 ? errno : 0;
    EXPECT_EQ(r1 < 0, r2 < 0) << what << " " << p;
    EXPECT_EQ(e1, e2) << what << " " << p;
    return std::make_pair(r1, r2);
  };
  for (int i = 0; i < op_count && !HasFailure(); ++i) {
    const std::string &p = names[size_t(pick(int(names.size())))];
    const std::string &q = names[size_t(pick(int(names.size())))];
    std::string data(size_t(pick(3000)), char('a' + pick(26)));
    off_t at = pick(6000);
    switch (pick(10)) {
      case 0: {  // open, kept for later
        auto [a, b] = both("open", p, [](const std::string &f) {
          return open(f.c_str(), O_RDWR | O_CREAT, 0644);
        });
        if (a >= 0 && b >= 0)
          open_files.push_back({a, b});
        else {
          if (a >= 0) close(a);
          if (b >= 0) close(b);
        }
        break;
      }
      case 1:
        both("write", p, [&](const std::string &f) {
          int fd = open(f.c_str(), O_WRONLY);
          if (fd < 0) return -1;
          int r = int(pwrite(fd, data.data(), data.size(), at));
          close(fd);
          return r;
        });
        break;
      case 2:
        both("truncate", p, [&](const std::string &f) { return truncate(f.c_str(), at); });
        break;
      case 3:
        both("unlink", p, [](const std::string &f) { return unlink(f.c_str()); });
        break;
      case 4:
        both("rename", p, [&](const std::string &f) {
          std::string to = (f.compare(0, mp_.size(), mp_) == 0 ? mp_ : shadow) + q;
          return rename(f.c_str(), to.c_str());
        });
        break;
      case 5:
        both("mkdir", p, [](const std::string &f) { return mkdir(f.c_str(), 0755); });
        break;
      case 6:
        both("rmdir", p, [](const std::string &f) { return rmdir(f.c_str()); });
        break;
      case 7:
        if (!open_files.empty()) {  // through a handle whose name may be gone
          Open &o = open_files[size_t(pick(int(open_files.size())))];
          EXPECT_EQ(pwrite(o.mine, data.data(), data.size(), at),
                    pwrite(o.theirs, data.data(), data.size(), at));
          EXPECT_EQ(pread_all(o.mine), pread_all(o.theirs));
          struct stat s1, s2;
          EXPECT_EQ(fstat(o.mine, &s1), fstat(o.theirs, &s2));
          EXPECT_EQ(s1.st_size, s2.st_size);
          if (pick(2)) {
            EXPECT_EQ(ftruncate(o.mine, at / 2), ftruncate(o.theirs, at / 2));
          }
        }
        break;
      case 8:
        if (!open_files.empty()) {
          size_t k = size_t(pick(int(open_files.size())));
          EXPECT_EQ(close(open_files[k].mine), 0);
          close(open_files[k].theirs);
          open_files.erase(open_files.begin() + int64_t(k));
        }
        break;
      case 9: {  // a commit in the middle
        int fd = open(mp_.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fsync(fd), 0) << m.server_stderr();
        close(fd);
        break;
      }
    }
    if (i % 50 == 49) {
      ASSERT_EQ(snapshot(mp_), snapshot(shadow)) << "after operation " << i;
    }
  }
  ASSERT_EQ(snapshot(mp_), snapshot(shadow));
  for (const Open &o : open_files) {
    close(o.mine);
    close(o.theirs);
  }
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_EQ(snapshot(mp_), snapshot(shadow));
}

}  // namespace

namespace {

using namespace mount_test;

// Resident memory of a process in KiB, -1 when unknown.
long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Held contents beyond a few MiB live in a spool file: a sparse 1 TiB file costs the server
// no memory, reads as zeros, takes writes at its far end; a large written file commits
// whole.
TEST_F(MountTrustTest, LargeHeldFilesLiveInASpoolFile) {
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("a.txt", "a")}));
  std::string spool = base_ + "/spool";
  ASSERT_EQ(mkdir(spool.c_str(), 0700), 0);
  setenv("TMPDIR", spool.c_str(), 1);
  Mount m;
  bool started = m.start(archive_, mp_);
  unsetenv("TMPDIR");
  if (!started) GTEST_SKIP() << "no FUSE mount: " << m.error();
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer leaves mappings about 1.5 TiB of address space, and where the system
  // places the libraries decides whether one of 1 TiB fits: in about one run in three it does
  // not and the server's mapping fails (ENOMEM). A quarter of that always fits.
  const off_t size = off_t(1) << 38;
#else
  const off_t size = off_t(1) << 40;  // the largest file the mount holds
#endif
  std::string huge = mp_ + "/huge";
  ASSERT_TRUE(write_text(huge, ""));
  ASSERT_EQ(truncate(huge.c_str(), size), 0) << std::strerror(errno);
  int fd = open(huge.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[4096];
  ASSERT_EQ(pread(fd, buf, sizeof buf, size / 2), ssize_t(sizeof buf));
  EXPECT_EQ(std::count(buf, buf + sizeof buf, 0), ssize_t(sizeof buf));
  ASSERT_EQ(pwrite(fd, "end!", 4, size - 4), 4);
  ASSERT_EQ(pread(fd, buf, 4, size - 4), 4);
  EXPECT_EQ(std::string(buf, 4), "end!");
  close(fd);
  struct stat st;
  ASSERT_EQ(::stat(huge.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, size);
  long rss = resident_kib(m.pid());
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 128 * 1024) << "KiB resident";
  ASSERT_EQ(unlink(huge.c_str()), 0);  // 1 TiB is not for committing

  std::string big = random_text(2 << 20, 11, false);
  ASSERT_TRUE(write_text(mp_ + "/big.txt", big));
  EXPECT_EQ(slurp_file(mp_ + "/big.txt"), big);
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  EXPECT_EQ(dir_names(spool), std::set<std::string>{});  // unnamed spool files, gone
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_);
  EXPECT_EQ(slurp_file(mp_ + "/big.txt"), big);
}

}  // namespace

namespace {

using namespace mount_test;

// Memory that cannot be had fails the one call with ENOMEM: the server, and what it holds,
// live on.
TEST_F(MountTrustTest, OutOfMemoryFailsOneCall) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
  // 80 MiB of zeros packs small: read by range it fits within 64 MiB of address space, but
  // it cannot be held whole there to be edited.
  ASSERT_TRUE(write_archive_file(archive_, {packed_file("huge.bin", std::string(80u << 20, 0), 1),
                                            packed_file("small.txt", "small")}));
  Mount m;
  m.set_wrapper({"/usr/bin/prlimit", "--as=" + std::to_string(64u << 20), "--"});
  // One thread: each further request thread takes its stack out of the same 64 MiB, and how
  // many the loop starts depends on the machine's load, not on what is tested here.
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-s"});
  ASSERT_TRUE(write_text(mp_ + "/held.txt", "held"));
  int fd = open((mp_ + "/huge.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[16] = {1};
  EXPECT_EQ(pread(fd, buf, sizeof buf, 70 << 20), 16);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, '\0'));
  errno = 0;
  EXPECT_EQ(pwrite(fd, "x", 1, 0), -1);
  EXPECT_EQ(errno, ENOMEM);
  close(fd);
  EXPECT_EQ(slurp_file(mp_ + "/small.txt"), "small");
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  std::vector<std::string> paths = paths_of(archive_);
  EXPECT_EQ(paths, (std::vector<std::string>{"huge.bin", "small.txt", "held.txt"}));
}

}  // namespace

namespace {

using namespace mount_test;

// Packing on worker threads writes the same archive, byte for byte, as packing on one.
TEST_F(MountTrustTest, ThreadedPackingMatchesOneThread) {
  std::vector<std::vector<uint8_t>> archives;
  for (const char *jobs : {"-j1", "-j8"}) {
    ASSERT_TRUE(write_archive_file(archive_, {packed_file("old.txt", "old", 9, 2)}));
    Mount m;
    START_MOUNT_OR_SKIP(m, archive_, mp_, {jobs, "-1"});
    ASSERT_EQ(mkdir((mp_ + "/d").c_str(), 0755), 0);
    for (int i = 0; i < 40; ++i) {
      std::string path = mp_ + (i % 3 ? "/d/f" : "/f") + std::to_string(i);
      ASSERT_TRUE(write_text(
          path, random_text(size_t(i) * 997 + (i == 7 ? 5 << 18 : 0), unsigned(i), i % 5 == 0)));
      struct timespec tv[2] = {{1600000000 + i, 0}, {1600000000 + i, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), tv, 0), 0);
    }
    ASSERT_TRUE(write_text(mp_ + "/old.txt", "edited"));
    struct timespec tv[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (mp_ + "/old.txt").c_str(), tv, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (mp_ + "/d").c_str(), tv, 0), 0);
    ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    archives.push_back(read_bytes_file(archive_));
  }
  EXPECT_EQ(paths_of(archive_).size(), 42u);
  EXPECT_TRUE(archives[0] == archives[1]);
}

}  // namespace

namespace {

using namespace mount_test;

// A file entry whose blob is `content` cut into lzip members of `slice` bytes (as plzip
// writes them); a byte of the member at index `damaged` (if any) flipped.
FixtureEntry member_file(const std::string &path, const std::string &content, size_t slice,
                         size_t damaged = SIZE_MAX) {
  FixtureEntry e = packed_file(path, "", 0);
  e.info.level = 1;
  std::vector<uint8_t> blob;
  for (size_t at = 0, i = 0; at < content.size(); at += slice, i++) {
    std::vector<uint8_t> m;
    uint64_t len = 0;
    size_t n = std::min(slice, content.size() - at);
    if (compress_blob(reinterpret_cast<const uint8_t *>(content.data()) + at, n, 1, &m, &len) != 0)
      std::abort();
    if (i == damaged) m[size_t(len) / 2] ^= 0x10;
    blob.insert(blob.end(), m.begin(), m.begin() + long(len));
  }
  sha256(content.data(), content.size(), e.info.digest);
  e.info.blob_crc16 = crc16_buf(blob.data(), blob.size());
  e.info.original_size = content.size();
  e.info.stored_size = e.info.blob_size = blob.size();
  e.stored = std::move(blob);
  return e;
}

// Large entries are read by range: reads anywhere give the content; a damaged member fails
// the reads that touch it with EIO and no others (reported with the name quoted); a wrong digest
// fails the read in order that reaches the end of a single-member entry; the server goes on.
TEST_F(MountTrustTest, LargeEntriesReadByRange) {
  std::string text;  // numbered lines: quick to pack, every offset tells apart
  for (int i = 0; text.size() < (3u << 20); i++) text += "line " + std::to_string(i * 7919) + "\n";
  const size_t slice = 128u << 10;
  FixtureEntry bad_digest = packed_file("one.bin", text, 1);
  bad_digest.info.digest[3] ^= 1;
  ASSERT_TRUE(write_archive_file(archive_, {member_file("members.bin", text, slice),
                                            member_file("dam\033[2Jaged.bin", text, slice, 12),
                                            packed_file("good.bin", text, 1), bad_digest}));
  Mount m;  // entries above 1 MiB are read by range
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-cache", "4"});
  std::mt19937 gen(4);
  SCOPED_TRACE(m.server_stderr());
  for (const char *name : {"members.bin", "good.bin"}) {
    int fd = open((mp_ + "/" + name).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string buf(4096, '\0');
    for (int i = 0; i < 30; i++) {
      off_t at = off_t(gen() % (text.size() - buf.size()));
      ASSERT_EQ(pread(fd, buf.data(), buf.size(), at), ssize_t(buf.size())) << name;
      ASSERT_EQ(buf, text.substr(size_t(at), buf.size())) << name << " at " << at;
    }
    close(fd);
  }
  EXPECT_EQ(slurp_file(mp_ + "/members.bin") == text, true);
  EXPECT_EQ(slurp_file(mp_ + "/good.bin") == text, true);

  int fd = open((mp_ + "/dam\033[2Jaged.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string buf(4096, '\0');
  errno = 0;
  EXPECT_EQ(pread(fd, buf.data(), buf.size(), off_t(12 * slice) + 5000), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(pread(fd, buf.data(), buf.size(), off_t(1u << 20)), ssize_t(buf.size()));
  EXPECT_EQ(buf, text.substr(1u << 20, buf.size()));
  EXPECT_EQ(pread(fd, buf.data(), buf.size(), off_t(12 * slice) + 100000), -1);
  close(fd);
  // The report names the entry quoted: a crafted name sends nothing raw to a terminal or log.
  EXPECT_NE(m.server_stderr().find("dam\\033[2Jaged.bin cannot be read at"), std::string::npos)
      << m.server_stderr();
  EXPECT_EQ(m.server_stderr().find('\033'), std::string::npos);

  fd = open((mp_ + "/one.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string all(1 << 20, '\0');
  ssize_t got = 0;
  off_t at = 0;
  while ((got = pread(fd, all.data(), all.size(), at)) > 0) at += got;
  EXPECT_EQ(got, -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_LT(at, off_t(text.size()));
  close(fd);
  EXPECT_EQ(slurp_file(mp_ + "/members.bin").size(), text.size());
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
}

}  // namespace

namespace {

using namespace mount_test;

// The bytes of the last entry named `path` (header, path and stored bytes); empty if none.
std::vector<uint8_t> entry_bytes(const std::string &archive, const std::string &path) {
  EntryIndex index;
  if (!scan_archive_file(archive.c_str(), &index).ok()) return {};
  std::vector<uint8_t> file = read_bytes_file(archive), out;
  for (const EntryIndexItem &item : index.items)
    if (item.path == path)
      out.assign(file.begin() + item.header_offset,
                 file.begin() + item.header_offset + int64_t(item.span));
  return out;
}

// The mount's commit packs through the entry packer tavix -c uses (whose own test holds every
// job count to a plain writer): a held file of several members is committed as tavix -c packs
// the same file with the same options, with one packing thread or eight: compressed members,
// a head that does not shrink (stored as it is), and level 0 with parity made on the workers.
// The file replaces one written with 16 KiB members, whose member size it keeps.
TEST_F(MountTrustTest, HeldFilesOfSeveralMembersAreCommittedAsTavixCreates) {
  struct Case {
    const char *name;
    std::vector<std::string> options;
    std::string content;
  };
  // -e given: tavix -c has a default, the mount the archive's.
  const std::vector<Case> cases = {
      {"compressed", {"-1", "-e", "4"}, random_text((200u << 10) + 12345, 3, false)},
      {"incompressible", {"-1", "-e", "2"}, random_text((100u << 10) + 4096, 4, true)},
      {"stored with parity", {"-0", "-e", "1"}, random_text((4u << 20) + 777, 5, false)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain = base_ + "/plain", created = base_ + "/created.tavix";
    ASSERT_EQ(mkdir(plain.c_str(), 0755), 0);
    auto create = [&](const std::string &archive, const std::string &jobs,
                      const std::vector<std::string> &paths) {
      std::vector<std::string> args{TAVIX_BIN,       "-c", "--no-attributes", "-j", jobs,
                                    "--member-size", "16K"};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(archive);
      args.insert(args.end(), paths.begin(), paths.end());
      return run(args, plain).status;
    };
    put_file(plain + "/big.bin", c.content, 0644, 1600000000);
    ASSERT_EQ(create(created, "4", {"big.bin"}), 0);
    std::vector<uint8_t> expected = entry_bytes(created, "big.bin");
    ASSERT_FALSE(expected.empty());
    put_file(plain + "/old.txt", "old", 0644, 1600000000);
    put_file(plain + "/big.bin", random_text(c.content.size(), 9, false), 0644, 1600000000);
    for (const char *jobs : {"-j1", "-j8"}) {
      SCOPED_TRACE(jobs);
      ASSERT_EQ(create(archive_, "1", {"old.txt", "big.bin"}), 0);
      Mount m;
      std::vector<std::string> mount_args{jobs};
      mount_args.insert(mount_args.end(), c.options.begin(), c.options.end());
      START_MOUNT_OR_SKIP(m, archive_, mp_, mount_args);
      std::string path = mp_ + "/big.bin";
      ASSERT_TRUE(write_text(path, c.content));
      ASSERT_EQ(chmod(path.c_str(), 0644), 0);
      struct timespec tv[2] = {{1600000000, 0}, {1600000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), tv, 0), 0);
      ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
      EXPECT_TRUE(entry_bytes(archive_, "big.bin") == expected);
      EXPECT_EQ(paths_of(archive_), (std::vector<std::string>{"old.txt", "big.bin"}));
    }
    ASSERT_EQ(run({"/bin/rm", "-rf", plain, created}).status, 0);
  }
}

}  // namespace

namespace {

using namespace mount_test;

// Reads of different files (and of the same one) are served on several threads at once, beside
// changes and a commit (fsync) on another: every read gives its file's content and the commit keeps
// every change. The ThreadSanitizer build runs this test against a server built with it.
TEST_F(MountTrustTest, ThreadedReadsOfDifferentFilesAgree) {
  std::vector<std::string> texts;
  for (int f = 0; f < 4; f++) {
    std::string text;  // numbered lines: every offset tells the files apart
    for (int i = 0; text.size() < (3u << 20); i++)
      text += std::to_string(f) + " line " + std::to_string(i * 7919) + "\n";
    texts.push_back(text);
  }
  const std::string small = random_text(5000, 9, false);
  // With -cache 8 entries above 2 MiB are read by range: by members, or on one decoder.
  ASSERT_TRUE(write_archive_file(
      archive_, {member_file("members.bin", texts[0], 128u << 10),
                 member_file("more.bin", texts[1], 256u << 10), packed_file("one.bin", texts[2], 1),
                 packed_file("small.txt", small)}));
  Mount m;
  START_MOUNT_OR_SKIP(m, archive_, mp_, {"-cache", "8"});
  SCOPED_TRACE(m.server_stderr());
  ASSERT_TRUE(write_text(mp_ + "/held.bin", texts[3]));
  const std::vector<std::pair<std::string, const std::string *>> files = {
      {"members.bin", &texts[0]},
      {"more.bin", &texts[1]},
      {"one.bin", &texts[2]},
      {"held.bin", &texts[3]},
      {"small.txt", &small}};
  // Two readers per file, each with its own handle.
  std::vector<std::string> failures(2 * files.size() + 1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2 * files.size(); t++)
    threads.emplace_back([&, t] {
      const std::string &name = files[t / 2].first, &want = *files[t / 2].second;
      int fd = open((mp_ + "/" + name).c_str(), O_RDONLY);
      if (fd < 0) return void(failures[t] = "cannot open " + name);
      std::mt19937 gen{unsigned(t)};
      std::string buf(4096, '\0');
      for (int i = 0; i < 150 && failures[t].empty(); i++) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);  // to the server, not the page cache
        size_t at = gen() % (want.size() - buf.size());
        if (pread(fd, buf.data(), buf.size(), off_t(at)) != ssize_t(buf.size()) ||
            buf != want.substr(at, buf.size()))
          failures[t] = name + " at " + std::to_string(at);
      }
      close(fd);
    });
  threads.emplace_back([&] {
    std::string &failure = failures.back();
    for (int i = 0; i < 20 && failure.empty(); i++) {
      std::string path = mp_ + "/w" + std::to_string(i) + ".txt";
      if (!write_text(path, "written " + std::to_string(i))) failure = "cannot write " + path;
      if (i % 2 && rename(path.c_str(), (path + ".moved").c_str()) != 0)
        failure = "cannot rename " + path;
      if (i == 10) {
        int fd = open((mp_ + "/small.txt").c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0) failure = "the commit at fsync failed";
        if (fd >= 0) close(fd);
      }
    }
  });
  for (std::thread &t : threads) t.join();
  for (const std::string &f : failures) EXPECT_EQ(f, "");
  ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
  std::vector<std::string> paths = paths_of(archive_);
  EXPECT_EQ(paths.size(), 25u);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "w19.txt.moved"), 1);
  Mount again;
  START_MOUNT_OR_SKIP(again, archive_, mp_, {"-o", "ro"});
  for (const auto &[name, text] : files) EXPECT_TRUE(slurp_file(mp_ + "/" + name) == *text) << name;
}

}  // namespace

namespace {

using namespace mount_test;

// Under a task limit the commit packs on the threads it gets, down to the server's own: the
// held files (one of two members) are committed and the server exits 0.
TEST_F(MountTrustTest, CommitUnderATaskLimitPacksOnTheThreadsItGets) {
  const std::string big = random_text((4 << 20) + 4096, 3, false);
  // One task: the single-threaded server alone; three: two workers beside it.
  for (int max : {1, 3}) {
    SCOPED_TRACE("pids.max " + std::to_string(max));
    ASSERT_TRUE(write_archive_file(archive_, {packed_file("old.txt", "old", 9, 2)}));
    PidsCgroup group(max);
    if (!group.why_not().empty()) GTEST_SKIP() << group.why_not();
    {
      Mount m;
      m.set_wrapper(group.wrapper());
      START_MOUNT_OR_SKIP(m, archive_, mp_, {"-s", "-j8", "-1"});
      ASSERT_TRUE(write_text(mp_ + "/big.txt", big));
      ASSERT_TRUE(write_text(mp_ + "/small.txt", "small"));
      ASSERT_EQ(m.unmount(), 0) << m.server_stderr();
    }
    ScratchDir out;
    ProgramResult x = run({TAVIX_BIN, "-x", "-C", out.path(), archive_});
    ASSERT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(slurp_file(out.file("big.txt")), big);
    EXPECT_EQ(slurp_file(out.file("small.txt")), "small");
    EXPECT_EQ(slurp_file(out.file("old.txt")), "old");
  }
}

}  // namespace
