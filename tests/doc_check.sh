#!/bin/sh
# Keeps the manual page and the bash completion in step with 'tqser --help'.
#   doc_check.sh help-in-man  MANPAGE    TOOL...  every command of --help has an entry
#   doc_check.sh man-in-help  MANPAGE    TOOL...  every entry is a command of --help
#   doc_check.sh completion   COMPLETION TOOL...  the completion offers every command
#   doc_check.sh readme-example README FILE       README's first C++ block is FILE
# TOOL... is the tool's command line (with an emulator in a cross build).
set -eu
mode=$1 file=$2
shift 2

if [ "$mode" = readme-example ]; then
    shown=$(awk '/^```cpp$/ { on = 1; next } on && /^```$/ { exit } on' "$file")
    [ "$shown" = "$(cat "$1")" ] || { echo "the C++ example of $file is not $1:"; printf '%s\n' "$shown" | diff - "$1"; exit 1; }
    exit 0
fi

help=$("$@" --help) || { echo "'$* --help' failed"; exit 1; }
# The commands: the first word of each indented line under "Commands:".
help_commands=$(printf '%s\n' "$help" | awk '
    /^Commands:/ { on = 1; next }
    on && /^[^ ]/ { on = 0 }
    on && /^  [a-z]/ { print $1 }' | sort -u)
[ -n "$help_commands" ] || { echo "no commands found in --help:"; printf '%s\n' "$help"; exit 1; }

# The manual page: the first word after each .TP under .SH COMMANDS.
man_commands() {
    awk '
        /^\.SH/ { on = ($0 ~ /^\.SH "?COMMANDS"?$/); next }
        on && /^\.TP/ { tp = 1; next }
        on && tp { tp = 0; sub(/^\.B +/, ""); sub(/^\\fB/, ""); match($0, /^[a-z][a-z0-9-]*/); print substr($0, 1, RLENGTH) }' "$file" | sort -u
}

words() {  # the lines of $1 as one line of words
    printf '%s\n' "$1" | tr '\n' ' '
}

missing() {  # words of $1 that are not in $2
    printf '%s\n' "$1" | while read -r w; do
        printf '%s\n' "$2" | grep -qx -- "$w" || echo "$w"
    done
}

case $mode in
help-in-man)
    bad=$(missing "$help_commands" "$(man_commands)")
    [ -z "$bad" ] || { echo "commands of --help without an entry in $file:" "$(words "$bad")"; exit 1; } ;;
man-in-help)
    bad=$(missing "$(man_commands)" "$help_commands")
    [ -z "$bad" ] || { echo "entries of $file that --help does not list:" "$(words "$bad")"; exit 1; } ;;
completion)
    offered=$(bash -c '. "$1"; COMP_WORDS=(tqser ""); COMP_CWORD=1; _tqser; printf "%s\n" "${COMPREPLY[@]}"' sh "$file")
    bad=$(missing "$help_commands" "$offered")
    [ -z "$bad" ] || { echo "commands of --help that the completion does not offer:" "$(words "$bad")"; exit 1; }
    types=$(bash -c '. "$1"; COMP_WORDS=(tqser cat x --type ""); COMP_CWORD=4; _tqser; printf "%s\n" "${COMPREPLY[@]}"' sh "$file")
    bad=$(missing "com
com485
comusb
net
usb
dio" "$types")
    [ -z "$bad" ] || { echo "--type values that the completion does not offer:" "$(words "$bad")"; exit 1; } ;;
*)
    echo "unknown mode $mode"; exit 2 ;;
esac
