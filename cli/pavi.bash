# Bash completion for pavi: commands, options, wave names, qualities, devices and files
# (playlists among them).

_pavi()
{
    local cur prev words cword split
    _init_completion -s || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W 'info play tone --help --version --list-devices' -- "$cur"))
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
        --speed | --tempo | --pitch | --start | --end | --duration | --volume | --loop | --rate | \
            --channels)
            return # a number or a time
            ;;
        --output | -o)
            _filedir
            return
            ;;
        --quality)
            COMPREPLY=($(compgen -W 'drop linear cubic sinc' -- "$cur"))
            return
            ;;
        --replay-gain)
            COMPREPLY=($(compgen -W 'track album' -- "$cur"))
            return
            ;;
        --device)
            # The names --list-devices shows, after the mark and the index.
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(pavi --list-devices 2>/dev/null | cut -c3- |
                sed 's/^[0-9]* //; s/ ([0-9]* channels, [0-9.]* Hz)$//')" -- "$cur"))
            return
            ;;
        esac
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W '--speed --tempo --pitch --loop --start --end --duration --volume
                --replay-gain --quality --rate --channels --device --output --list-devices --quiet
                --verbose --help' \
                -- "$cur"))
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
        --freq | --seconds | --rate | --volume) return ;; # a number or a time
        --output | -o)
            _filedir
            return
            ;;
        esac
        COMPREPLY=($(compgen -W '--wave --freq --seconds --rate --volume --output --quiet --help' \
            -- "$cur"))
        ;;
    esac
} &&
    complete -F _pavi pavi
