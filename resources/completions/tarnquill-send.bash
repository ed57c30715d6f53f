# bash completion for tarnquill-send
_tarnquill_send()
{
    local cur prev command i
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD - 1]}"
    command=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        case "${COMP_WORDS[i]}" in
            -*) ;;
            *) command="${COMP_WORDS[i]}"; break ;;
        esac
    done

    if [[ -z "$command" ]]; then
        mapfile -t COMPREPLY < <(compgen -W "scan offer package pair devices send help --help --version" -- "$cur")
        return
    fi

    # --output=DIR in one word.
    if [[ "$cur" == --output=* ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "${cur#--output=}")
        return
    fi

    case "$prev" in
        --output)
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        --key-hex | --to | --device)
            return ;;
    esac

    local options=""
    case "$command" in
        scan) options="--help --version" ;;
        offer) options="--key-hex --help --version" ;;
        package) options="--output --quiet --help --version" ;;
        pair) options="--show-code --help --version" ;;
        devices) options="--json --help --version" ;;
        send) options="--to --device --json --quiet --help --version" ;;
        help)
            mapfile -t COMPREPLY < <(compgen -W "scan offer package pair devices send" -- "$cur")
            return ;;
    esac
    if [[ "$cur" == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    elif [[ "$command" != pair && "$command" != devices ]]; then
        # A folder of books, an EPUB or a PDF.
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.[eE][pP][uU][bB]' -- "$cur"; compgen -f -X '!*.[pP][dD][fF]' -- "$cur")
    fi
}
complete -F _tarnquill_send tarnquill-send
