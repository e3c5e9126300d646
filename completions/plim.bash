# bash completion for plim: its options after "-", directories otherwise.
_plim()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-F -O -Q -QF -QD' -- "$cur"))
    else
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
    fi
}
complete -o filenames -F _plim plim
