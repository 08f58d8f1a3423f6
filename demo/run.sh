#!/usr/bin/env bash
# The demo's run, once the demo is built (demo/build.sh: demo_app.exe with updater_client.dll and
# updater.exe from the installed package in BUILD_DIR/demo) and Wine is ready (tools/demo does
# both, then calls this; the demo's test calls it against the test run's Wine server):
#
#   demo/run.sh BUILD_DIR DEMO_DIR     DEMO_DIR is made from scratch
#
# Version 1.0.0 of a sample application is installed in DEMO_DIR/Program Files/Sample App, with
# updater.exe shipped beside it; version 2.0.0 is staged in DEMO_DIR/ProgramData/Sample App. The
# shell starts 1.0.0 and tells it the update is staged, as a finished download would; from there
# the application does everything through the client library: it starts the helper, waits for its
# "ready" and exits; the helper swaps the installation and starts 2.0.0, which reports what became
# of the update. The shell only watches, from outside, and prints each stage with its time.
# UPDATER_DEMO_SILENT=1: no progress window (and no screenshot). Exit code: the helper's.
set -euo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { sed -n '5p' "$0" >&2; exit 2; }
build=$1
demo=$2
wine_run="$repo/tools/wine-run"
silent=${UPDATER_DEMO_SILENT:-}

install_dir="$demo/Program Files/Sample App"
data_dir="$demo/ProgramData/Sample App"
staged_dir="$data_dir/staged-2.0.0"
status_path="$data_dir/update-result.json"
helper_log="$data_dir/update-log.txt"
app_log="$demo/Program Files/sample-app.log"
screenshot="$demo/progress-window.png"

rm -rf "$demo"
mkdir -p "$install_dir" "$staged_dir/plugins"
for dir in "$install_dir" "$staged_dir"; do
    cp "$build/demo/demo_app.exe" "$dir/Sample.exe"
    cp "$build/demo/updater_client.dll" "$build/demo/updater.exe" "$dir/"
done
echo "1.0.0" >"$install_dir/version.txt"
echo "settings of 1.0.0" >"$install_dir/settings.ini"
echo "2.0.0" >"$staged_dir/version.txt"
echo "a plugin that came with 2.0.0" >"$staged_dir/plugins/extra.txt"

# The new version stays up for a while after its report; it is ended when this run ends, however
# it ends, so that nothing of this run is left to write into the next one's directory. By its
# process id, and only while its log says it has not exited yet: the id is then still its own.
end_new_version() {
    local pid
    pid=$(sed -n 's/^version 2\.0\.0 started as process \([0-9]*\),.*/\1/p' "$app_log" 2>/dev/null |
        tail -n 1)
    if [ -n "$pid" ] && ! grep -q '^version 2\.0\.0 exiting' "$app_log" 2>/dev/null; then
        "$wine_run" taskkill /f /pid "$pid" </dev/null >/dev/null 2>&1 || true
    fi
}
trap end_new_version EXIT

# The watch below uses shell builtins only: a process per check makes its readings some 60 ms
# apart on a loaded machine, where the helper needs a few milliseconds from its ready marker to
# the install directory's move.
now_ms() {
    local t=${EPOCHREALTIME/[.,]/}
    now=$((t / 1000))
}
# has GLOB FILE: a line of FILE matches GLOB.
has() {
    local line
    [ -e "$2" ] || return 1
    while IFS= read -r line || [ -n "$line" ]; do
        [[ $line == $1 ]] && return 0
    done 2>/dev/null <"$2"
    return 1
}
# A pipe this shell holds both ends of: a read from it waits out its whole timeout.
exec {tick}<> <(:)

arguments=(--update-to 2.0.0)
[ -n "$silent" ] && arguments+=(--silent)
now_ms
start=$now
"$wine_run" "$install_dir/Sample.exe" "${arguments[@]}" </dev/null >/dev/null 2>&1 &
app=$!

# Each stage as seen from outside, in milliseconds since 1.0.0 was started.
ready="" exited="" installed="" started="" removed="" finished="" reported="" app_code=""
shot=""
deadline=$((start + 45000))
while :; do
    now_ms
    t=$((now - start))
    [ -z "$ready" ] && has '*"status":"ready"*' "$status_path" && ready=$t
    if [ -z "$exited" ] && ! kill -0 "$app" 2>/dev/null; then
        exited=$t
        app_code=0
        wait "$app" || app_code=$?
    fi
    [ -z "$installed" ] && has '2.0.0' "$install_dir/version.txt" && installed=$t
    [ -z "$started" ] && has 'version 2.0.0 started*' "$app_log" && started=$t
    [ -n "$ready" ] && [ -z "$removed" ] && [ ! -e "$status_path" ] && removed=$t
    [ -z "$finished" ] && has '* ms  exit code *' "$helper_log" && finished=$t
    [ -z "$reported" ] && has 'version 2.0.0 found the last update*' "$app_log" && reported=$t
    if [ -z "$silent" ] && [ -n "$ready" ] && [ -z "$shot" ]; then
        # The window a moment after the ready marker: it paces its stages, so it is still up.
        (sleep 1.5; import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null || true) &
        shot=$!
    fi
    [ -n "$reported" ] && break
    # Failed: the old version is back and no new one will report.
    [ -n "$finished" ] && has '*"status":"failed"*' "$status_path" && break
    # 1.0.0 gave up without a helper ready.
    [ -n "$exited" ] && [ -z "$ready" ] && [ "$app_code" != 0 ] && break
    if [ "$now" -ge "$deadline" ]; then
        echo "demo: no outcome within 45 s" >&2
        break
    fi
    read -r -t 0.01 -u "$tick" || true
done
[ -n "$shot" ] && wait "$shot"

code=$(sed -n 's/^ *[0-9]* ms  exit code \([0-9]*\).*/\1/p' "$helper_log" 2>/dev/null | tail -n 1)
line_of() { sed -n "s/^version $1 $2//p" "$app_log" 2>/dev/null | tail -n 1; }
stage() { if [ -n "$1" ]; then printf '%8s ms  %s\n' "$1" "$2"; fi; }

echo "Sample App 1.0.0 updates itself to 2.0.0 through the client library"
echo "(times: milliseconds since Sample.exe ${arguments[*]} was started)"
{
    stage "$ready" "the helper's ready marker is written; it runs from $(line_of 1.0.0 'started the helper ' | sed 's/ as process.*//')"
    stage "$exited" "1.0.0 has exited (code $app_code)"
    stage "$installed" "the install directory holds 2.0.0"
    stage "$started" "2.0.0 has started"
    stage "$removed" "the status file is removed"
    stage "$finished" "the helper's log ends with its exit code"
    stage "$reported" "2.0.0 has reported on the last update"
} | sort -s -n -k1,1
if [ -n "$app_code" ] && [ "$app_code" != 0 ]; then
    echo "1.0.0 said:         $(line_of 1.0.0 '' | tail -n 1)"
fi
echo
echo "helper exit code:   ${code:-unknown} (its log: ${helper_log#"$demo/"})"
if [ -f "$status_path" ]; then
    echo "status file:        $(cat "$status_path")"
else
    echo "status file:        removed (the update completed)"
fi
echo "installed version:  $(cat "$install_dir/version.txt") ($(cd "$install_dir" && find . -type f | sed 's|^\./||' | sort | paste -sd ' ' -))"
running=$(line_of 2.0.0 'started as process ')
echo "running version:    ${running:+2.0.0, process }${running:-none reported}"
found=$(line_of 2.0.0 'found the last update ')
echo "2.0.0 reported:     ${found:-nothing}"
[ -n "$found" ] && echo "                    $(line_of 2.0.0 'read the helper.s log: ')"
[ -f "$screenshot" ] && echo "screenshot:         $screenshot"
exit "${code:-1}"
