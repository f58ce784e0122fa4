#!/bin/sh
# The tool's folders are layers: a file includes the headers of its own
# folder and of the folders below it, never of one above.
#   tool_layers.sh TOOLS_DIR
set -eu
dir=$1
order="base telnet line loop tls bridge http serve commands"
rank() {  # the place of folder $1 in $order
    n=0
    for f in $order; do
        [ "$f" = "$1" ] && { echo $n; return; }
        n=$((n + 1))
    done
    echo "no layer for folder '$1'" >&2
    exit 1
}
bad=0
for file in "$dir"/*/*; do
    folder=$(basename "$(dirname "$file")")
    own=$(rank "$folder")
    used_folders=$(sed -n 's|^#include "\([a-z]*\)/[A-Za-z0-9]*\.h"|\1|p' "$file")
    for used in $used_folders; do
        if [ "$(rank "$used")" -gt "$own" ]; then
            echo "${file#"$dir"/} includes a header of $used/, a layer above $folder/"
            bad=1
        fi
    done
done
# Every file is in a layer's folder.
for file in "$dir"/*; do
    case $(basename "$file") in CMakeLists.txt) continue ;; esac
    [ -d "$file" ] || { echo "$(basename "$file") is in no layer's folder"; bad=1; }
done
exit $bad
