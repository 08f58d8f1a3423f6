#!/usr/bin/env bash
# Builds the demo as an adopter would: installs the client library's package from the Windows
# build (cmake --install) into BUILD_DIR/package, then configures and builds demo/ against it with
# find_package into BUILD_DIR/demo, where demo_app.exe lands beside updater_client.dll and
# updater.exe from the package.
#
#   demo/build.sh BUILD_DIR     (the Windows build, already built)
set -euo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/.." && pwd)
build=$(CDPATH='' cd "$1" && pwd)
cmake --install "$build" --prefix "$build/package" >/dev/null
cmake -S "$repo/demo" -B "$build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$repo/cmake/mingw-w64.cmake" -DCMAKE_PREFIX_PATH="$build/package" >/dev/null
cmake --build "$build/demo" -j2 >/dev/null
