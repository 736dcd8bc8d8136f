#!/usr/bin/env bash
# Installs a build into scratch prefixes (--prefix, then DESTDIR) and checks what lands there:
# the three programs, manual pages that render without a warning and name every option the
# programs' --help names, and bash completion that loads and offers those options.
# Usage: scripts/check-install.sh [BUILD_DIR]   (default: build)
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$src/build}" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "check-install: $*" >&2
  failures=$((failures + 1))
}

programs=(tavix tavix_stat tavix_mount)
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
DESTDIR=$scratch/dest cmake --install "$build" --prefix /opt/tavix >/dev/null
for p in "${programs[@]}"; do
  for root in "$prefix" "$scratch/dest/opt/tavix"; do
    for f in "bin/$p" "share/man/man1/$p.1" "share/bash-completion/completions/$p"; do
      [ -s "$root/$f" ] || fail "$root/$f was not installed"
    done
    [ -x "$root/bin/$p" ] || fail "$root/bin/$p is not executable"
  done
done
"$prefix/bin/tavix" --version >/dev/null || fail "the installed tavix does not run"
version=$("$prefix/bin/tavix" --version | sed 's/^tavix //')

# The option names a program's help text shows: "-e", "--poly", "-cache".
help_options() {
  "$prefix/bin/$1" --help | grep -oE '(^|[][ ,|(])--?[A-Za-z][A-Za-z0-9-]*' | sed 's/^[^-]*//' |
    sort -u
}

for p in "${programs[@]}"; do
  page=$prefix/share/man/man1/$p.1
  [ -s "$page" ] || continue
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1 >/dev/null || true)
  [ -z "$warnings" ] || fail "groff warns on $p.1: $warnings"
  if command -v man >/dev/null; then
    warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || true)
    [ -z "$warnings" ] || fail "man warns on $p.1: $warnings"
  fi
  if command -v mandoc >/dev/null; then
    warnings=$(mandoc -T lint -W style "$page" 2>&1 || true)
    [ -z "$warnings" ] || fail "mandoc warns on $p.1: $warnings"
  fi
  grep -q "tavix $version" "$page" || fail "$p.1 does not carry version $version"

  # Rendered on one long line per paragraph, without hyphenation, so that names stay whole.
  text=$(groff -man -Tascii -P-cbou -rHY=0 -rLL=1000n "$page" 2>/dev/null)
  completion=$prefix/share/bash-completion/completions/$p
  bash -n "$completion" || fail "$p's completion does not parse"
  func=_$p
  offered=$(bash -c "source '$completion'; complete -p $p >/dev/null && declare -F $func >/dev/null ||
                     exit 1; COMP_WORDS=($p -); COMP_CWORD=1; $func; printf '%s\n' \"\${COMPREPLY[@]}\"") ||
    fail "$p's completion does not load"
  [ "$p" = tavix_stat ] && continue  # it takes no options
  options=$(help_options "$p")
  [ -n "$options" ] || fail "no options found in $p --help"
  for o in $options; do
    grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|$)" <<<"$text" ||
      fail "$p.1 does not document $o"
    # A joined value ("-jN") is offered as its option ("-j").
    offer=$o
    [[ $o =~ ^(-[a-z]+)[A-Z]+$ ]] && offer=${BASH_REMATCH[1]}
    grep -qx -- "$offer" <<<"$offered" || fail "$p's completion does not offer $offer"
  done
done

# File names are completed where no option is being given.
mkdir -p "$scratch/cwd/some dir" && touch "$scratch/cwd/archive.tavix"
got=$(cd "$scratch/cwd" && bash -c "source '$prefix/share/bash-completion/completions/tavix';
  COMP_WORDS=(tavix -x ar); COMP_CWORD=2; _tavix; printf '%s\n' \"\${COMPREPLY[@]}\"
  COMP_WORDS=(tavix -x -C so); COMP_CWORD=3; _tavix; printf '%s\n' \"\${COMPREPLY[@]}\"")
[ "$got" = $'archive.tavix\nsome dir' ] || fail "tavix completes file names as: $got"

# tavix_mount completes the older joined -jN; -u takes a mount point (a directory when no
# tavix_mount mount is found).
got=$(cd "$scratch/cwd" && bash -c "source '$prefix/share/bash-completion/completions/tavix_mount';
  COMP_WORDS=(tavix_mount -j1); COMP_CWORD=1; _tavix_mount; printf '%s\n' \"\${COMPREPLY[0]}\"
  COMP_WORDS=(tavix_mount -u so); COMP_CWORD=2; _tavix_mount; printf '%s\n' \"\${COMPREPLY[@]}\"")
[ "$got" = $'-j1\nsome dir' ] || fail "tavix_mount completes -j and -u as: $got"

if [ "$failures" -gt 0 ]; then
  echo "check-install: $failures failure(s)" >&2
  exit 1
fi
echo "check-install: ok (${#programs[@]} programs, pages and completions)"
