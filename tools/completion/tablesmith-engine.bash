# Bash completion for tablesmith-engine: commands, options, the aliases of
# the alias file, and tables (.DB, .DBF) or, for copy, directories.

_tablesmith_engine_aliases() {
  local file=${TABLESMITH_ENGINE_CONFIG:-${XDG_CONFIG_HOME:-$HOME/.config}/tablesmith/engine.ini}
  [ -r "$file" ] || return
  sed -n 's/^[[:space:]]*\[\([^]]*\)\][[:space:]]*$/\1/p' "$file"
}

_tablesmith_engine() {
  local cur prev command
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD-1]}
  if [ "$COMP_CWORD" -eq 1 ]; then
    COMPREPLY=($(compgen -W "info pack reindex copy check --help --version" -- "$cur"))
    return
  fi
  command=${COMP_WORDS[1]}
  if [ "$prev" = "--alias" ]; then
    local IFS=$'\n'
    COMPREPLY=($(compgen -W "$(_tablesmith_engine_aliases)" -- "$cur"))
    return
  fi
  if [[ $cur == -* ]]; then
    local options="--alias --json --quiet --help"
    [ "$command" = copy ] && options="$options --overwrite"
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
    return
  fi
  compopt -o filenames 2>/dev/null
  # Tables, and directories (to reach tables, or copy's destination).
  COMPREPLY=($(compgen -d -- "$cur") $(compgen -f -X '!*.@([dD][bB]|[dD][bB][fF])' -- "$cur"))
}

complete -F _tablesmith_engine tablesmith-engine
