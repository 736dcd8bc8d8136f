#!/usr/bin/env bash
# Fails when a file under src/ includes a header of a folder its library may not use. The
# allowed graph is the link graph of CMakeLists.txt (TAVIX_LIBS in order, TAVIX_DEPS_<lib>):
# a library may depend only on libraries listed before it, so the graph runs one way.
# Usage: check-layering.sh [ROOT]   (ROOT defaults to the repository)
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
cmake_file="$root/CMakeLists.txt"

# "set(NAME a b c)" -> "a b c"
cmake_list() {
  sed -n "s/^set($1\(\( [a-z_]*\)*\))\$/\1/p" "$cmake_file" | head -n1
}

libs=$(cmake_list TAVIX_LIBS)
if [ -z "$libs" ]; then
  echo "check-layering: no TAVIX_LIBS in $cmake_file" >&2
  exit 2
fi

declare -A allowed position
i=0
status=0
for lib in $libs; do
  position[$lib]=$i
  i=$((i + 1))
  deps=$(cmake_list "TAVIX_DEPS_$lib")
  for dep in $deps; do
    if [ -z "${position[$dep]+x}" ] || [ "$dep" = "$lib" ]; then
      echo "check-layering: CMakeLists.txt: $lib links $dep, which is not below it" >&2
      status=1
    fi
  done
  allowed[$lib]="$lib $deps"
done
# Programs sit on top and may use every library.
allowed[tools]="$libs tools"

for dir in "$root"/src/*/; do
  folder=$(basename "$dir")
  if [ -z "${allowed[$folder]+x}" ]; then
    echo "check-layering: src/$folder is no library of TAVIX_LIBS" >&2
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    inc=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")
    [ -n "$inc" ] || continue
    if [[ "$inc" != */* ]]; then
      # A bare name is a header beside the including file.
      [ -e "$(dirname "$file")/$inc" ] && continue
      echo "${file#"$root"/}:$line: \"$inc\" is not a header beside it" >&2
      status=1
      continue
    fi
    target=${inc%%/*}
    if [[ " ${allowed[$folder]} " != *" $target "* ]]; then
      echo "${file#"$root"/}:$line: src/$folder may not include \"$inc\"" \
        "(it may use: ${allowed[$folder]})" >&2
      status=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" || true)
done
exit $status
