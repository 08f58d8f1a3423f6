# Shared by tools/test and tools/demo: installs what is missing and, when needed, keeps one Xvfb
# display alive for the run. The Wine prefix and server come from tools/wine-env.sh.
# shellcheck shell=bash

repo=$(CDPATH='' cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The Wine environment, the prefix and the server: wine_prepare_prefix, wine_start_server.
source "$repo/tools/wine-env.sh"

required_packages=(cmake ninja-build g++ googletest g++-mingw-w64-x86-64-posix wine64 xvfb
                   unicode-data fonts-wqy-microhei imagemagick python3 clang-format)

ensure_packages() {
    local missing=()
    for p in "${required_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        local sudo=""
        [ "$(id -u)" -eq 0 ] || sudo=sudo
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            "${missing[@]}" >/dev/null
    fi
}

xvfb_pid=""
start_display() {
    # Use the caller's X display if it answers, else start a private Xvfb.
    if [ -n "${DISPLAY:-}" ] && [ -z "${UPDATER_FORCE_XVFB:-}" ] && xdpyinfo >/dev/null 2>&1; then
        return
    fi
    # Xvfb picks a free display number itself and writes it once it accepts connections, so two
    # runs started together never share (and then lose) one display.
    local number_file n
    number_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
        n=$(head -n 1 "$number_file")
        [ -n "$n" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    rm -f "$number_file"
    if [ -z "$n" ]; then
        echo "Xvfb did not start" >&2
        return 1
    fi
    export DISPLAY=":$n"
}

stop_all() {
    wine_stop_server
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
    fi
}
