#!/usr/bin/env bash
# Installs the Debian packages named on the command line that are missing (as root; otherwise
# names them and fails). Used by setup.sh and fuzz.sh.
set -euo pipefail
missing=()
for p in "$@"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
else
  echo "$(basename "$0"): missing packages (install them as root): ${missing[*]}" >&2
  exit 1
fi
