# Shared by tools/test and tools/demo: installs what is missing, prepares the Wine prefix,
# and keeps one wineserver (and, when needed, one Xvfb display) alive for the run.
# shellcheck shell=bash

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export UPDATER_WINEPREFIX="${UPDATER_WINEPREFIX:-$repo/build/wine-prefix}"
export WINEPREFIX="$UPDATER_WINEPREFIX"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

required_packages=(cmake ninja-build g++ googletest g++-mingw-w64-x86-64-posix wine64 xvfb
                   unicode-data fonts-wqy-microhei imagemagick python3)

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
    local n
    for n in $(seq 90 120); do
        [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] || break
    done
    Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    export DISPLAY=":$n"
    for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        sleep 0.1
    done
}

prepare_prefix() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        echo "creating the Wine prefix $WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        /usr/lib/wine/wine64 wineboot -i </dev/null >/dev/null 2>&1 || true
        /usr/lib/wine/wineserver -w
        # No crash dialog (it would block a test), and a CJK font for the progress window.
        /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
            </dev/null >/dev/null 2>&1
        /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 'Microsoft YaHei UI' \
            /t REG_SZ /d 'WenQuanYi Micro Hei' /f </dev/null >/dev/null 2>&1
        /usr/lib/wine/wineserver -w
    fi
}

start_wineserver() {
    # One persistent server for the whole run, started with DISPLAY set. Its first program starts
    # Wine's services, which keep their standard streams open for the server's lifetime: give
    # them /dev/null so nothing ever waits for end-of-file on a pipe of ours.
    # A server left running for this prefix (an earlier run, a developer's session) may have
    # another display: replace it.
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    /usr/lib/wine/wineserver -w 2>/dev/null || true
    /usr/lib/wine/wineserver -p
    /usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
}

stop_all() {
    /usr/lib/wine/wineserver -k 2>/dev/null || true
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
    fi
}
