#!/bin/sh
# Holds ARCHITECTURE.md and the folders' READMEs to the code: every `path`
# they name exists, every `path:name` names something that file holds (and,
# for `Type::name`, the type too), and every other name in backticks is
# defined somewhere in core/ or app/. A folder's README names its files from
# the folder. A rename or a move that leaves the map behind fails here, with
# the line of the map to mend.
set -eu
cd "${1:-$(dirname "$0")/..}"
tokens=${TMPDIR:-/tmp}/architecture_map.$$
trap 'rm -f "$tokens"' EXIT
failed=0

missing() {
    echo "$1: $2" >&2
    failed=1
}

for map in ARCHITECTURE.md core/*/README.md; do
    folder=$(dirname "$map")
    # Each token in backticks, with the line it stands on.
    grep -noE '`[^`]+`' "$map" | sed -E 's/^([0-9]+):`(.*)`$/\1 \2/' >"$tokens"
    while read -r line token; do
        case "$token" in
            *' '* | *'{'* | *'<'* | *'*'* | *.json | *.lock | *.md) continue ;;
        esac
        path=${token%%:*}
        case "$path" in
            core/* | app/* | pages* | cmake/* | tests* | bench* | fuzz* | scripts*) ;;
            *.cpp | *.hpp | */) path=$folder/$path ;;
            *)
                # A bare name: a function, type or value of the code.
                if printf '%s' "$token" | grep -qE '^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$'; then
                    grep -rqw --include='*.cpp' --include='*.hpp' -- "${token##*::}" core app ||
                        missing "$map:$line" "no file of core/ or app/ has $token"
                fi
                continue
                ;;
        esac
        if [ ! -e "$path" ]; then
            missing "$map:$line" "$path doesn't exist"
            continue
        fi
        case "$token" in *:*) ;; *) continue ;; esac
        name=${token#*:}
        if ! grep -qw -- "${name##*::}" "$path"; then
            missing "$map:$line" "$path has no ${name##*::}"
        elif [ "${name##*::}" != "$name" ] && ! grep -qw -- "${name%%::*}" "$path"; then
            missing "$map:$line" "$path has no ${name%%::*}"
        fi
    done <"$tokens"
done
if [ "$failed" -ne 0 ]; then
    echo "the map names what the code no longer has: mend it where it says" >&2
    exit 1
fi
