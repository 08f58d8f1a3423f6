#!/usr/bin/env bash
# Checks what updater_client.dll offers and carries, from the outside:
#   - it exports exactly the C API's functions listed in tests/client/updater_client.exports
#     (no C++ runtime symbol, nothing of the helper's code);
#   - it depends on no DLL but the system's (the C++ runtime is linked in statically);
#   - its link map shows none of the update sequence, the tree copy or the progress window, nor
#     the helper's wiring of the operating system (process_win32 with its threads): the library
#     starts the helper, it does not contain it.
#
#   tests/client/check_dll.sh BUILD_DIR
set -euo pipefail
here=$(CDPATH='' cd "$(dirname "$0")" && pwd)
build=$1
dll="$build/updater_client.dll"
map="$build/client/updater_client.map"
objdump=x86_64-w64-mingw32-objdump
failed=0

exports=$("$objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^[[:space:]]*\[ *[0-9]*\] //p')
if ! diff -u "$here/updater_client.exports" <(printf '%s\n' "$exports"); then
    echo "updater_client.dll: exports differ from tests/client/updater_client.exports" >&2
    failed=1
fi

imports=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
while read -r name; do
    case "$name" in
    kernel32.dll | advapi32.dll | shell32.dll | user32.dll | msvcrt.dll) ;;
    *)
        echo "updater_client.dll imports $name: not a system DLL" >&2
        failed=1
        ;;
    esac
done <<<"$imports"

# The library reads status files and outcome records, and writes neither.
for object in perform_update copy_tree progress_window run_with_progress process_win32 \
    gui_win32 system_win32 update_system_win32 marker_writer outcome_writer; do
    if grep -q "($object\.cpp\.obj)" "$map"; then
        echo "updater_client.dll contains $object.cpp: the helper's own code" >&2
        failed=1
    fi
done
# The map must be the DLL's own (a renamed object would pass the check above unseen).
grep -q "(orchestration\.cpp\.obj)" "$map" || {
    echo "$map does not list the library's own objects" >&2
    failed=1
}

[ "$failed" -eq 0 ] && echo "updater_client.dll: $(wc -l <"$here/updater_client.exports") exports," \
    "system DLLs only ($(echo $imports)), no update code; $(stat -c %s "$dll") bytes"
exit "$failed"
