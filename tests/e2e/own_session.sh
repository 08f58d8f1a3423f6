#!/usr/bin/env bash
# Runs a Windows test program in a Wine session of its own: the prefix BUILD_DIR/wine-prefix-session
# (made once, with the settings of tools/wine-env.sh), its own server started for the run and
# ended after it. Wine's `wineboot --end-session` ends every process of its session whose windows
# agree, and the sign-in test ends whole sessions: neither may reach the shared prefix, in which
# the other tests run in parallel. The program is told by UPDATER_OWN_WINE_SESSION that it may.
# Wine ends a process whose windows agree to the end of the session with exit code 0: the
# program's run counts only when it wrote its gtest report, at its very end.
#   tests/e2e/own_session.sh BUILD_DIR PROGRAM.exe [ARGUMENT...]
set -uo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/../.." && pwd)
build=$(CDPATH='' cd "$1" && pwd)
shift
UPDATER_WINEPREFIX="$build/wine-prefix-session"
# shellcheck source=../../tools/wine-env.sh
. "$repo/tools/wine-env.sh"
wine_start_server || exit 1
wine_start_desktop
report="$build/own-session-$$.json"
rm -f "$report"
UPDATER_OWN_WINE_SESSION=1 "$repo/tools/wine-run" "$@" "--gtest_output=json:Z:${report//\//\\}"
code=$?
if [ "$code" -eq 0 ] && [ ! -s "$report" ]; then
    echo "tests/e2e/own_session.sh: $1 ended with 0 before its report: it was ended" >&2
    code=1
fi
rm -f "$report"
wine_stop_server
"$wineserver_program" -w 2>/dev/null || true
exit "$code"
