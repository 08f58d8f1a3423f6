# The one definition of how this repository runs Wine: the environment, the prefix with its
# settings, and the persistent wineserver. Sourced by tools/wine-run (the CTest emulator),
# tools/common.sh (tools/test, tools/demo) and bench/run-tree-copy-bench; set `repo` to the
# repository's root before sourcing. Plain POSIX sh, so that /bin/sh scripts can source it too.
# shellcheck shell=sh

: "${repo:?set repo to the repository root before sourcing tools/wine-env.sh}"

# The build tree's own prefix, never the user's ~/.wine. UPDATER_WINEPREFIX chooses another one;
# it is exported so that every program started from here (ctest, tools/wine-run) uses the same.
UPDATER_WINEPREFIX="${UPDATER_WINEPREFIX:-$repo/build/wine-prefix}"
WINEPREFIX="$UPDATER_WINEPREFIX"
# UPDATER_WINEDEBUG turns Wine's own messages back on when a run needs looking into.
WINEDEBUG="${UPDATER_WINEDEBUG:--all}"
# No Mono or Gecko installer prompts on a new prefix, no menu entries written into the host's
# desktop.
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export UPDATER_WINEPREFIX WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

wine64_program=/usr/lib/wine/wine64
wineserver_program=/usr/lib/wine/wineserver

# Bump the number when the prefix's settings below change: every prefix then gets them again.
wine_prefix_stamp="$WINEPREFIX/.updater-settings-2"

# Creates the prefix when missing and gives it the settings the tests rely on: no crash dialog
# (with a display it would block a test until its timeout), a CJK font under the name the
# progress window asks for (Wine has no fallback of its own), and a second drive letter, Y:, for
# the tests' scratch root (build/windows/test-scratch), so that one folder has two spellings as
# a subst drive gives it on Windows. The drive is made here, before any server of the prefix
# runs: Wine changed the volume serial number it reports once a drive was added to a prefix,
# and a folder's identity must not change during a run. The stamp is written last, so an
# interrupted preparation is done again; a lock keeps parallel callers (ctest -j) from preparing
# the same prefix twice. Any server of an unprepared prefix is stopped first, so that the
# settings are saved to disk when the last one exits.
wine_prepare_prefix() {
    [ -f "$wine_prefix_stamp" ] && return 0
    mkdir -p "$WINEPREFIX"
    (
        flock 9
        [ -f "$wine_prefix_stamp" ] && exit 0
        "$wineserver_program" -k 2>/dev/null || true
        "$wineserver_program" -w 2>/dev/null || true
        if [ ! -f "$WINEPREFIX/system.reg" ]; then
            echo "creating the Wine prefix $WINEPREFIX" >&2
            "$wine64_program" wineboot -i </dev/null >/dev/null 2>&1 || true
            "$wineserver_program" -w
        fi
        if ! "$wine64_program" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog \
            /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1 ||
            ! "$wine64_program" reg add 'HKCU\Software\Wine\Fonts\Replacements' \
                /v 'Microsoft YaHei UI' /t REG_SZ /d 'WenQuanYi Micro Hei' /f \
                </dev/null >/dev/null 2>&1; then
            echo "cannot write the settings of the Wine prefix $WINEPREFIX" >&2
            exit 1
        fi
        mkdir -p "$repo/build/windows/test-scratch"
        ln -sfn "$repo/build/windows/test-scratch" "$WINEPREFIX/dosdevices/y:"
        "$wineserver_program" -w
        : >"$wine_prefix_stamp"
    ) 9>"$WINEPREFIX/.updater-lock"
}

# Starts one persistent server for the prefix (after preparing it), to be stopped with
# wine_stop_server. Start it with DISPLAY already set when a window will be shown, or Wine keeps
# a 1024 x 768 screen. Its first program starts Wine's services, which keep their standard
# streams open for the server's lifetime: they get /dev/null here, so nothing ever waits for
# end-of-file on a pipe of ours. That first program must also have run to its end with code 0
# before anything else starts: a test is never the first program of a session, and a server
# that cannot run a program stops the caller here, not each test on its own without a word.
# A server left running for this prefix (an earlier run, a developer's session) may have
# another display: it is replaced.
wine_start_server() {
    wine_prepare_prefix || return 1
    "$wineserver_program" -k 2>/dev/null || true
    "$wineserver_program" -w 2>/dev/null || true
    "$wineserver_program" -p </dev/null >/dev/null 2>&1
    wine_started_tries=0
    until "$wine64_program" cmd /c exit 0 </dev/null >/dev/null 2>&1; do
        wine_started_tries=$((wine_started_tries + 1))
        if [ "$wine_started_tries" -ge 3 ]; then
            echo "the Wine server of $WINEPREFIX cannot run a program" >&2
            return 1
        fi
        sleep 1
    done
}

# Starts Wine's desktop process (explorer.exe /desktop) with /dev/null for its standard streams.
# Otherwise the first program that needs the desktop starts it, and the desktop inherits that
# program's streams: a test's output pipe then stays open, and CTest counts the test as running
# (and holds a job for it) until the last program using the desktop has ended. The desktop ends a
# few seconds after the last such program; a run of tests keeps it busy from its start. The call
# asks for the desktop window and returns: rundll32 passes arguments it ignores.
wine_start_desktop() {
    "$wine64_program" rundll32.exe user32.dll,GetDesktopWindow </dev/null >/dev/null 2>&1
}

wine_stop_server() {
    "$wineserver_program" -k 2>/dev/null || true
}
