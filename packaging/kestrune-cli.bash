# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for kestrune-cli: commands, options, kinds of files, folders, files, block
# devices, and the target numbers and partition numbers that kestrune-cli itself lists.

# The numbers `kestrune-cli list` shows for the targets of the removable disks.
_kestrune_cli_numbers() {
  command kestrune-cli list 2>/dev/null | awk '/^ +[0-9]+: /{ sub(":", "", $1); print $1 }'
}

# The partition numbers of a whole-disk image, from `kestrune-cli list IMAGE`.
_kestrune_cli_partitions() {
  [[ -f $1 || -b $1 ]] || return
  command kestrune-cli list "$1" 2>/dev/null | awk '$1 == "partition" { print $2 }'
}

_kestrune_cli_devices() {
  local d
  for d in /sys/class/block/*; do
    [[ -e $d ]] && printf '/dev/%s\n' "${d##*/}"
  done
}

# Files and folders, marked so that readline adds the slash of a folder.
_kestrune_cli_files() {
  local IFS=$'\n'
  compopt -o filenames 2>/dev/null
  COMPREPLY+=($(compgen -f -- "$1"))
}

_kestrune_cli() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=""
  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  local commands="list info scan recover image"
  local command="" i positional=0 word
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ -z $command ]]; then
      [[ " $commands " == *" $word "* ]] && command=$word
      continue
    fi
    case $word in
      --types | --ext | --to | --partition | --report | --map) ((i++)) ;;
      -*) ;;
      *) ((positional++)) ;;
    esac
  done

  if [[ -z $command ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi

  case $prev in
    --types)
      # A comma-separated list: complete its last item.
      local done_part="" last=$cur
      if [[ $cur == *,* ]]; then
        done_part=${cur%,*},
        last=${cur##*,}
      fi
      local kind
      for kind in photo audio video document archive other; do
        [[ $kind == "$last"* ]] && COMPREPLY+=("$done_part$kind")
      done
      compopt -o nospace 2>/dev/null
      return
      ;;
    --ext)
      return
      ;;
    --to)
      local IFS=$'\n'
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -d -- "$cur"))
      return
      ;;
    --report | --map)
      _kestrune_cli_files "$cur"
      return
      ;;
    --partition)
      local source="" j p=0
      for ((j = 2; j < COMP_CWORD; j++)); do
        [[ ${COMP_WORDS[j]} == -* || ${COMP_WORDS[j - 1]} == --partition || ${COMP_WORDS[j - 1]} == --map ]] && continue
        source=${COMP_WORDS[j]}
        break
      done
      COMPREPLY=($(compgen -W "$(_kestrune_cli_partitions "$source")" -- "$cur"))
      return
      ;;
  esac

  local scan_options="--deleted --formatted --types --ext --resume --fresh --quick --log-folder"
  local options
  case $command in
    list) options="--all --json" ;;
    info) options="--json" ;;
    scan) options="$scan_options --json" ;;
    recover) options="$scan_options --to --allow-same-device --keep-folders --report" ;;
    image) options="--partition --skip-bad --map" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$options --help" -- "$cur"))
    return
  fi

  case $command in
    list | info)
      ((positional == 0)) || return
      [[ $command == info ]] && COMPREPLY=($(compgen -W "$(_kestrune_cli_devices)" -- "$cur"))
      _kestrune_cli_files "$cur"
      ;;
    scan | recover | image)
      if ((positional == 0)); then
        COMPREPLY=($(compgen -W "$(_kestrune_cli_numbers) $(_kestrune_cli_devices)" -- "$cur"))
        _kestrune_cli_files "$cur"
      elif [[ $command == image && positional -eq 1 ]]; then
        _kestrune_cli_files "$cur"
      fi
      ;;
  esac
}

complete -F _kestrune_cli kestrune-cli
