# Bash completion for pavi: commands, options, wave names and files.

_pavi()
{
    local cur prev words cword split
    _init_completion -s || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'info play tone --help --version' -- "$cur"))
        return
    fi

    case ${words[1]} in
    info)
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--verbose --linear --json --help' -- "$cur"))
        else
            _filedir
        fi
        ;;
    play)
        case $prev in
        --speed | --start) return ;; # a number
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--speed --loop --start --verbose --help' -- "$cur"))
        else
            _filedir
        fi
        ;;
    tone)
        case $prev in
        --wave)
            COMPREPLY=($(compgen -W 'sine square saw triangle noise' -- "$cur"))
            return
            ;;
        --freq | --seconds | --rate) return ;; # a number
        esac
        COMPREPLY=($(compgen -W '--wave --freq --seconds --rate --help' -- "$cur"))
        ;;
    esac
} &&
    complete -F _pavi pavi
