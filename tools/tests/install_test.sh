#!/usr/bin/env bash
# Installs the build into a scratch prefix and checks what the command line
# ships beside the program: both manual pages, well-formed and naming every
# option that --help names, and the bash completion of commands, options,
# aliases and tables.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" > /dev/null
man1="$work/prefix/share/man/man1"
for page in tablesmith tablesmith-engine; do
  [ -f "$man1/$page.1" ] || fail "$page.1 not installed"
  warnings=$(groff -man -ww -z "$man1/$page.1" 2>&1)
  [ -z "$warnings" ] || fail "$page.1: $warnings"
  grep -q "ALIASES" "$man1/$page.1" || fail "$page.1 lacks the shared sections"
  grep -q '@' "$man1/$page.1" && fail "$page.1 has an unfilled @ placeholder"
done

engine="$work/prefix/bin/tablesmith-engine"
rendered=$(MANWIDTH=100 man -l "$man1/tablesmith-engine.1" 2>/dev/null | col -b)
version=$("$engine" --version | awk '{print $2}')
grep -q "Tablesmith $version" <<< "$rendered" || fail "manual page not of version $version"
for option in $("$engine" --help | grep -o -- '--[a-z]*' | sort -u); do
  grep -q -- "$option" <<< "$rendered" || fail "tablesmith-engine.1 lacks $option"
done
for command in info pack reindex copy check; do
  grep -q "^  *$command\b" <<< "$rendered" || fail "tablesmith-engine.1 lacks command $command"
done

completion="$work/prefix/share/bash-completion/completions/tablesmith-engine"
[ -f "$completion" ] || fail "bash completion not installed"
mkdir -p "$work/tables"
touch "$work/tables/PARTS.DB" "$work/tables/orders.dbf" "$work/tables/notes.txt"
printf '[ACCOUNTS]\nPATH=/srv/a\n ; a comment\n[Archive 2]\nPATH=/srv/b\n' > "$work/engine.ini"
complete_words() {
  TABLESMITH_ENGINE_CONFIG="$work/engine.ini" bash -c '
    shopt -s extglob
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _tablesmith_engine
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completion" "$@"
}
[ "$(complete_words tablesmith-engine re)" = "reindex" ] || fail "command completion"
[ "$(complete_words tablesmith-engine pack --alias '')" = "$(printf 'ACCOUNTS\nArchive 2')" ] ||
  fail "alias completion: $(complete_words tablesmith-engine pack --alias '')"
[ "$(complete_words tablesmith-engine copy --o)" = "--overwrite" ] || fail "copy options"
[ -z "$(complete_words tablesmith-engine pack --o)" ] || fail "--overwrite offered to pack"
[ "$(complete_words tablesmith-engine check "$work/tables/")" = \
  "$(printf '%s\n' "$work/tables/PARTS.DB" "$work/tables/orders.dbf" | sort)" ] ||
  fail "table completion: $(complete_words tablesmith-engine check "$work/tables/")"
echo "install: manual pages and completion as expected"
