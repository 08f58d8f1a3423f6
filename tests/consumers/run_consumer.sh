#!/usr/bin/env bash
# Builds one consumer project (tests/consumers/NAME), a CMake project outside the library's tree,
# the way an adopter would: the MinGW-w64 toolchain, the installed package in BUILD_DIR/package on
# CMAKE_PREFIX_PATH (for find_package), UPDATER_CHECKOUT naming this checkout (for
# add_subdirectory); then runs the applications it built (tests/consumers/apps) under Wine, each of
# which exits 0 when all it checks holds. With INSTALLS set, also installs the consumer and
# requires that exactly those files (relative to the prefix, blank-separated) were installed:
# nothing of the library's.
#
#   tests/consumers/run_consumer.sh BUILD_DIR NAME BUILD_TYPE [CMAKE_ARGUMENT...]
#
# The consumer's build directory (BUILD_DIR/consumers/NAME-BUILD_TYPE) is kept between runs, so a
# second run only rebuilds what changed.
set -euo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/../.." && pwd)
build=$(CDPATH='' cd "$1" && pwd)
name=$2
type=$3
shift 3
out="$build/consumers/$name-$type"
mkdir -p "$build/consumers"

cmake -S "$repo/tests/consumers/$name" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE="$type" \
    --toolchain "$repo/cmake/mingw-w64.cmake" -DCMAKE_PREFIX_PATH="$build/package" \
    -DUPDATER_CHECKOUT="$repo" "$@" >"$out.configure.log" 2>&1 || {
    cat "$out.configure.log"
    exit 1
}
cmake --build "$out" -j2
failed=0
for program in c_app.exe cxx_app.exe cxx_static_app.exe quick_start_app.exe; do
    echo "== $name $type: $program"
    "$repo/tools/wine-run" "$out/$program" || failed=1
done
[ "$failed" -eq 0 ] || exit 1

if [ -n "${INSTALLS:-}" ]; then
    rm -rf "$out-installed"
    cmake --install "$out" --prefix "$out-installed" >/dev/null
    installed=$(cd "$out-installed" && find . -type f | sed 's|^\./||' | sort | paste -sd ' ' -)
    if [ "$installed" != "$INSTALLS" ]; then
        echo "cmake --install of $name installed: $installed; expected only: $INSTALLS" >&2
        exit 1
    fi
    echo "cmake --install of $name installed only $installed"
fi
