# bash completion for tarnquill-receive
_tarnquill_receive()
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
        mapfile -t COMPREPLY < <(compgen -W "unpack serve help --help --version" -- "$cur")
        return
    fi

    case "$prev" in
        --library)
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return ;;
        --key-file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return ;;
        --request)
            mapfile -t COMPREPLY < <(compgen -W "all none" -- "$cur")
            return ;;
        --code | --port | --address | --advertise | --*-ms | --pending-handshakes | --waiting-connections | \
            --descriptor-headroom | --event-queue-bytes)
            return ;;
    esac

    local options=""
    case "$command" in
        unpack) options="--library --parents --quiet --help --version" ;;
        serve) options="--library --parents --code --key-file --port --address --advertise --decline --request --discard
            --handshake-deadline-ms --idle-deadline-ms --turn-deadline-ms --pending-handshakes --waiting-connections
            --descriptor-headroom --accept-pause-ms --event-queue-bytes --event-flush-ms --help --version" ;;
        help)
            mapfile -t COMPREPLY < <(compgen -W "unpack serve" -- "$cur")
            return ;;
    esac
    if [[ "$cur" == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
    elif [[ "$command" == unpack ]]; then
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur"; compgen -f -X '!*.vellistotransfer' -- "$cur")
    fi
}
complete -F _tarnquill_receive tarnquill-receive
