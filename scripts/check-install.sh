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

# Entry names are completed for the modes that read an archive, from the archive given.
mkdir -p "$scratch/cwd/tree/sub dir" && touch "$scratch/cwd/tree/sub dir/f"
ln -s "sub dir/f" "$scratch/cwd/tree/link"
(cd "$scratch/cwd" && "$prefix/bin/tavix" -c real.tavix tree) || fail "tavix -c failed"
got=$(cd "$scratch/cwd" && PATH=$prefix/bin:$PATH bash -c "
  source '$prefix/share/bash-completion/completions/tavix'
  COMP_WORDS=(tavix -x real.tavix tree/); COMP_CWORD=3; _tavix; printf '%s\n' \"\${COMPREPLY[@]}\"
  COMP_WORDS=(tavix -tv -f real.tavix tree/s); COMP_CWORD=4; _tavix; printf '%s\n' \"\${COMPREPLY[@]}\"")
[ "$got" = $'tree/link\ntree/sub dir\ntree/sub dir/f\ntree/sub dir\ntree/sub dir/f' ] ||
  fail "tavix completes entry names as: $got"

# tavix's SYNOPSIS has a line for each form of its usage text with every option of that form,
# and its DESCRIPTION names every mode the "one of ... is required" message names.
page_text() {
  groff -man -Tascii -P-cbou -rHY=0 -rLL=1000n "$prefix/share/man/man1/$1.1" 2>/dev/null
}
synopsis=$(page_text tavix | sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' | sed 's/^ *//')
description=$(page_text tavix | sed -n '/^DESCRIPTION/,/^MODES/p')
help=$("$prefix/bin/tavix" --help)
usage=$(sed '/^$/,$d' <<<"$help" | sed 's/^usage://' |
  awk '/^ *tavix /{ if (l) print l; l = $0; next } { l = l " " $0 } END { print l }' | sed 's/^ *//')
while read -r line; do
  form=$(awk '{ print $1 " " $2 }' <<<"$line")
  syn=$(grep -F -- "$form " <<<"$synopsis" | head -1)
  [ -n "$syn" ] || { fail "tavix.1 SYNOPSIS has no line for '$form'"; continue; }
  for o in $(grep -oE '(^|[][ ,|(])--?[A-Za-z][A-Za-z0-9-]*' <<<"$line" | sed 's/^[^-]*//' | sort -u); do
    grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|$)" <<<"$syn" ||
      fail "tavix.1 SYNOPSIS of '$form' lacks $o"
  done
done <<<"$usage"
modes=$({ "$prefix/bin/tavix" x 2>&1 || true; } | sed -n 's/.*one of \(.*\) is required.*/\1/p' | tr -d ',')
[ -n "$modes" ] || fail "tavix names no modes when none is given"
for m in $modes; do
  grep -qE -- "(^|[^A-Za-z0-9-])$m([^A-Za-z0-9-]|$)" <<<"$description" ||
    fail "tavix.1 DESCRIPTION does not name the mode $m"
done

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
