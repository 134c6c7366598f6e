# bash completion for tavlin-host. The subcommands and their options come from the program's
# own help (tavlin-host --help, tavlin-host help SUBCOMMAND), and the words a value may be
# (types, encodings, bit depths, units) from the program's tables (tavlin-host --value-words
# KIND), so they are always those of the installed version.

# The option lines of a help text, one "NAME VALUE" pair per name: VALUE is the option's value
# kind (NUMBER, FILE, ...) or its choices ({a,b}), or - for a flag.
_tavlin_host_options() {
  local line names kind name
  while IFS= read -r line; do
    [[ $line =~ ^\ \ (-[^ ]+)(\ ([A-Z][A-Z0-9-]*|\{[^}]*\}))? ]] || continue
    names=${BASH_REMATCH[1]}
    kind=${BASH_REMATCH[3]:--}
    for name in ${names//,/ }; do
      printf '%s %s\n' "$name" "$kind"
    done
  done
}

# The completions of the value `cur` of an option whose value is of `kind`: its choices ({a,b}),
# file or folder names (FILE, DIR), the words the program has for the kind (for an AMOUNT, a
# unit after the number typed, the last of a list), or nothing (a NUMBER, a range).
_tavlin_host_value() {
  local program=$1 kind=$2 words
  case $kind in
    \{*\})
      words=${kind#\{}
      words=${words%\}}
      mapfile -t COMPREPLY < <(compgen -W "${words//,/ }" -- "$cur")
      ;;
    FILE) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
    DIR) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    *)
      words=$("$program" --value-words "$kind" 2>/dev/null)
      COMPREPLY=()
      if [[ $kind != AMOUNT ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
        return
      fi
      local head= item=$cur number='^([0-9]+\.?[0-9]*|\.[0-9]+)([A-Za-z]*)$' unit
      if [[ $cur == *,* ]]; then
        head=${cur%,*},
        item=${cur##*,}
      fi
      [[ $item =~ $number ]] || return
      for unit in $words; do
        [[ $unit == "${BASH_REMATCH[2],,}"* ]] && COMPREPLY+=("$head${BASH_REMATCH[1]}$unit")
      done
      ;;
  esac
}

_tavlin_host() {
  local cur prev program=${COMP_WORDS[0]}
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}

  # The subcommand: the first word after the program that is not an option.
  local sub= i
  for ((i = 1; i < COMP_CWORD; i++)); do
    if [[ ${COMP_WORDS[i]} != -* ]]; then
      sub=${COMP_WORDS[i]}
      break
    fi
  done

  local help
  if [[ -z $sub ]]; then
    help=$("$program" --help 2>/dev/null)
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_tavlin_host_options <<<"$help" | cut -d' ' -f1)" -- "$cur")
    else
      local subs
      subs=$(sed -n '/^Subcommands:/,$s/^  \([a-z][a-z0-9-]*\) .*/\1/p' <<<"$help")
      mapfile -t COMPREPLY < <(compgen -W "$subs" -- "$cur")
    fi
    return
  fi

  help=$("$program" help "$sub" 2>/dev/null) || return
  if [[ $sub == help ]]; then
    local subs
    subs=$("$program" --help 2>/dev/null | sed -n '/^Subcommands:/,$s/^  \([a-z][a-z0-9-]*\) .*/\1/p')
    mapfile -t COMPREPLY < <(compgen -W "$subs" -- "$cur")
    return
  fi

  local options
  options=$(_tavlin_host_options <<<"$help")
  # The value of an option.
  local kind
  kind=$(awk -v name="$prev" '$1 == name { print $2 }' <<<"$options")
  if [[ -n $kind && $kind != - ]]; then
    _tavlin_host_value "$program" "$kind"
    return
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(cut -d' ' -f1 <<<"$options")" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -o filenames -F _tavlin_host tavlin-host
