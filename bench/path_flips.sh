#!/usr/bin/env bash
# Flips every bit of the stored paths of a small archive, one at a time, and runs tavix -x on
# each copy: counts the flips detected (a message names the path) and repaired (the file is
# extracted under its own name, and no other name appears).
#   bash bench/path_flips.sh [BUILD_DIR]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-pathflips.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/docs/2026" && cd "$work/src"
echo "read me" > docs/readme.txt
echo "notes" > "docs/2026/Meeting notes (final).odt"
echo "other" > other.txt
head -c 3000 /dev/urandom > "docs/2026/photo_0042.jpg"
"$build/tavix" -c ../a.tavix docs other.txt
cd "$work"
TAVIX="$build/tavix" python3 - <<'PY'
import os, subprocess, shutil
tavix = os.environ["TAVIX"]
data = open("a.tavix", "rb").read()
files = ["docs/readme.txt", "docs/2026/Meeting notes (final).odt", "other.txt",
         "docs/2026/photo_0042.jpg"]
flips = detected = repaired = 0
for name in files:
    at = data.find(name.encode())
    want = open(os.path.join("src", name), "rb").read()
    for bit in range(len(name) * 8):
        b = bytearray(data)
        b[at + bit // 8] ^= 0x80 >> (bit % 8)
        open("d.tavix", "wb").write(b)
        shutil.rmtree("out", ignore_errors=True)
        os.mkdir("out")
        r = subprocess.run([tavix, "-x", "-C", "out", "d.tavix"], capture_output=True, text=True,
                           errors="replace")
        flips += 1
        detected += "by its check" in r.stderr or "fails its check" in r.stderr
        got = [os.path.relpath(os.path.join(d, f), "out")
               for d, _, fs in os.walk("out") for f in fs]
        ok = os.path.exists(os.path.join("out", name)) and \
            open(os.path.join("out", name), "rb").read() == want and sorted(got) == sorted(files)
        repaired += ok
print(f"path bits flipped: {flips}; detected {detected} ({100.0 * detected / flips:.1f}%), "
      f"repaired {repaired} ({100.0 * repaired / flips:.1f}%)")
PY
