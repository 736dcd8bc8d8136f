#!/usr/bin/env bash
# Metadata speed of a tavix_mount mount against the same tree on disk, in the same run:
# `find -type f | wc -l` and `ls -lR` of a 50,000-entry tree with 3,500 symbolic links, the
# first traversal after mounting and the second one, and a cached re-read of a file against
# `cat` of it on disk. The disk tree stays in the page and dentry cache throughout (a warm peer: no cache drops
# on a shared machine), so the first-traversal ratios are upper bounds. MOUNT_BIN=PATH measures
# another build of tavix_mount (an older one, say) the same way; MOUNT_OPTS="-o ro" a read-only
# mount (which the kernel may cache more of: no extended attribute can appear).
set -euo pipefail
cd "$(dirname "$0")/.."
tavix=build/tavix mount_bin=${MOUNT_BIN:-build/tavix_mount} mount_opts=${MOUNT_OPTS:-}
[ -x "$tavix" ] && [ -x "$mount_bin" ] || { echo "build first (bash scripts/setup.sh build)" >&2; exit 1; }
# Older builds have no -u: fusermount3 and a pause for the server to end stand in for it.
if "$mount_bin" --help | grep -q -- '-u MOUNTPOINT'; then umount_cmd="$mount_bin -u"; else umount_cmd="unmount_old"; fi
unmount_old() { fusermount3 -u "$1"; sleep 1; }
export -f unmount_old 2>/dev/null || true
work=$(mktemp -d "$PWD/build/mount_meta.XXXXXX")
mp="$work/mnt"
cleanup() {
  mountpoint -q "$mp" && $umount_cmd "$mp" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
dirs=${DIRS:-500} files=${FILES:-100} links=${LINKS:-7} runs=${RUNS:-5}
mkdir -p "$work/tree" "$mp"
python3 - "$work/tree" "$dirs" "$files" "$links" <<'PY'
import os, sys
root, dirs, files, links = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
for d in range(dirs):
    p = os.path.join(root, f"d{d:04d}")
    os.mkdir(p)
    for f in range(files - 1):
        with open(os.path.join(p, f"f{f:03d}.txt"), "w") as out:
            out.write(f"{d} {f}\n")
    # ls -l reads every link's target: one READLINK each unless the kernel keeps them.
    for l in range(links):
        os.symlink(f"f{l:03d}.txt", os.path.join(p, f"l{l:03d}"))
with open(os.path.join(root, "big.bin"), "wb") as out:
    out.write(os.urandom(1 << 20) * 64)
PY
(cd "$work/tree" && "../../../$tavix" -c -1 -j "$(nproc)" "$work/a.tavix" . >/dev/null)
echo "entries: $(find "$work/tree" | wc -l)"

[ "$umount_cmd" = unmount_old ] && umount_cmd="fusermount3 -u $mp; sleep 1; :"
remount="mountpoint -q $mp && $umount_cmd $mp; $mount_bin $mount_opts $work/a.tavix $mp"
warm="mountpoint -q $mp || $mount_bin $mount_opts $work/a.tavix $mp; find $mp -type f >/dev/null; ls -lR $mp >/dev/null; cat $mp/big.bin >/dev/null"
# A fresh ext4 mount of the same tree is the peer of the first traversal after mounting (its
# dentries and inodes are not cached either; the image's pages may be). Root only.
ext4="$work/ext4"
fresh_disk=true
if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null; then
  truncate -s 512M "$work/ext4.img" && mkfs.ext4 -q -N 80000 "$work/ext4.img" && mkdir "$ext4" &&
    mount -o loop "$work/ext4.img" "$ext4" && cp -a "$work/tree" "$ext4/" && umount "$ext4" &&
    fresh_disk="sh -c 'mountpoint -q $ext4 && umount $ext4; mount -o loop $work/ext4.img $ext4'"
  cleanup() {
    mountpoint -q "$mp" && $umount_cmd "$mp" >/dev/null 2>&1 || true
    mountpoint -q "$ext4" && umount "$ext4" || true
    rm -rf "$work"
  }
fi
find "$work/tree" >/dev/null; ls -lR "$work/tree" >/dev/null
# The same bytes written 4 KiB a call: the page cache then holds them in single pages, as the
# kernel's FUSE page cache does here, where one large write gets large folios.
dd if="$work/tree/big.bin" of="$work/small-writes.bin" bs=4k status=none
hyperfine -N --runs "$runs" --warmup 1 --export-json "$work/find.json" \
  --prepare "sh -c '$remount'" -n "find mount first" "sh -c 'find $mp -type f | wc -l'" \
  --prepare "sh -c '$warm'" -n "find mount second" "sh -c 'find $mp -type f | wc -l'" \
  --prepare "true" -n "find disk" "sh -c 'find $work/tree -type f | wc -l'" \
  --prepare "$fresh_disk" -n "find ext4 first" "sh -c 'find $ext4 -type f | wc -l'" \
  --prepare "sh -c '$remount'" -n "ls mount first" "sh -c 'ls -lR $mp >/dev/null'" \
  --prepare "sh -c '$warm'" -n "ls mount second" "sh -c 'ls -lR $mp >/dev/null'" \
  --prepare "true" -n "ls disk" "sh -c 'ls -lR $work/tree >/dev/null'" \
  --prepare "$fresh_disk" -n "ls ext4 first" "sh -c 'ls -lR $ext4 >/dev/null'" \
  --prepare "sh -c '$warm'" -n "cat mount cached" "cat $mp/big.bin" \
  --prepare "cat $work/tree/big.bin" -n "cat disk" "cat $work/tree/big.bin" \
  --prepare "cat $work/small-writes.bin" -n "cat disk, small writes" "cat $work/small-writes.bin" \
  >/dev/null
python3 - "$work/find.json" <<'PY'
import json, sys
t = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
def show(name, peer):
    print(f"{name:20s} {t[name]*1000:9.1f} ms   {peer:16s} {t[peer]*1000:9.1f} ms   ratio {t[name]/t[peer]:.2f}")
show("find mount first", "find disk")
if "find ext4 first" in t and t["find ext4 first"] > 0.001: show("find mount first", "find ext4 first")
show("find mount second", "find disk")
show("ls mount first", "ls disk")
if "ls ext4 first" in t and t["ls ext4 first"] > 0.001: show("ls mount first", "ls ext4 first")
show("ls mount second", "ls disk")
show("cat mount cached", "cat disk")
show("cat mount cached", "cat disk, small writes")
PY
