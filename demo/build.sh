#!/usr/bin/env bash
# Builds the demo as an adopter would: installs the client library's package from the Windows
# build (cmake --install) into BUILD_DIR/package, then configures and builds demo/ against it with
# find_package into BUILD_DIR/demo, where demo_app.exe lands beside updater_client.dll and
# updater.exe from the package. Then, as a publisher's build does, it signs the demo's versions
# with the package's updater-manifest.exe: a key pair made once (BUILD_DIR/demo/publisher-key.txt,
# and its public half, the trusted keys file every version ships), and each version's tree laid
# out and signed in BUILD_DIR/demo/versions/VERSION: 1.0.0 (the installed one, with a settings
# file the update will not keep), 2.0.0 and the broken 3.0.0 (exit-at-once.txt). demo/run.sh takes
# the trees from there.
#
#   demo/build.sh BUILD_DIR     (the Windows build, already built; Wine ready)
set -euo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/.." && pwd)
build=$(CDPATH='' cd "$1" && pwd)
cmake --install "$build" --prefix "$build/package" >/dev/null
cmake -S "$repo/demo" -B "$build/demo" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    --toolchain "$repo/cmake/mingw-w64.cmake" -DCMAKE_PREFIX_PATH="$build/package" >/dev/null
cmake --build "$build/demo" -j2 >/dev/null

# The tool runs under Wine, which sees the Linux root as drive Z:.
windows() { printf 'Z:%s' "${1//\//\\}"; }
tool() { "$repo/tools/wine-run" "$build/package/bin/updater-manifest.exe" "$@" </dev/null; }
keys="$build/demo/updater-trusted-keys.txt"
if [ ! -f "$build/demo/publisher-key.txt" ] || [ ! -f "$keys" ]; then
    rm -f "$build/demo/publisher-key.txt" "$keys"
    tool keygen "$(windows "$build/demo/publisher-key.txt")" "$(windows "$keys")" >/dev/null
fi
rm -rf "$build/demo/versions"
for version in 1.0.0 2.0.0 3.0.0; do
    tree="$build/demo/versions/$version"
    mkdir -p "$tree"
    cp "$build/demo/demo_app.exe" "$tree/Sample.exe"
    cp "$build/demo/updater_client.dll" "$build/demo/updater.exe" "$keys" "$tree/"
    echo "$version" >"$tree/version.txt"
    case $version in
    1.0.0) echo "settings of 1.0.0" >"$tree/settings.ini" ;;
    *) mkdir -p "$tree/plugins" && echo "a plugin that came with $version" >"$tree/plugins/extra.txt" ;;
    esac
    [ "$version" = 3.0.0 ] && echo 3221225477 >"$tree/exit-at-once.txt"
    tool sign "$(windows "$build/demo/publisher-key.txt")" "$(windows "$tree")" "$version" \
        Sample.exe >/dev/null
done
