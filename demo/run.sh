#!/usr/bin/env bash
# The demo's run, once the demo is built (demo/build.sh: demo_app.exe with updater_client.dll and
# updater.exe from the installed package in BUILD_DIR/demo, and the demo's versions, signed, in
# BUILD_DIR/demo/versions) and Wine is ready (tools/demo does both, then calls this; the demo's
# test calls it against the test run's Wine server):
#
#   demo/run.sh BUILD_DIR DEMO_DIR     DEMO_DIR is made from scratch
#
# Version 1.0.0 of a sample application is installed in DEMO_DIR/Program Files/Sample App, with
# updater.exe shipped beside it and its publisher's key (updater-trusted-keys.txt): only versions
# the publisher signed come in. Version 2.0.0, signed, is staged in DEMO_DIR/ProgramData/Sample
# App. The shell starts 1.0.0 and tells it the update is staged, as a finished download would;
# from there the application does everything through the quick start's two calls: it starts the
# helper with its own window texts and exits once the new version stands complete beside the
# installation; the helper swaps the installation and starts 2.0.0, whose start-up call ends the
# helper's watch early, waits for the helper to let go and reports what became of the update.
#
# Then a second run: a broken 3.0.0 (signed, but it exits at once with the code of a crash) is
# staged, and 2.0.0 updates to it the same way. The helper sees 3.0.0 end during its watch, puts
# 2.0.0 back and starts it again; 2.0.0's start-up call waits for the helper to let go and reports
# the failure with its details. The shell only watches, from outside, and prints each stage with
# its time.
#
# UPDATER_DEMO_SILENT=1: no progress window (and no screenshot). Exit code: 0 when the first run's
# helper ended with 0 and the second's with 1 (a failed update, rolled back), else 1.
set -euo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { sed -n '5p' "$0" >&2; exit 2; }
build=$1
demo=$2
wine_run="$repo/tools/wine-run"
silent=${UPDATER_DEMO_SILENT:-}

install_dir="$demo/Program Files/Sample App"
data_dir="$demo/ProgramData/Sample App"
status_path="$data_dir/update-result.json"
outcome_path="$data_dir/update-outcome.json"
helper_log="$data_dir/update-log.txt"
app_log="$demo/Program Files/sample-app.log"
screenshot="$demo/progress-window.png"

# stage VERSION: the complete new version, as its publisher signed it, in its staged folder.
stage_version() {
    mkdir -p "$data_dir/staging"
    cp -r "$build/demo/versions/$1" "$data_dir/staging/staged-$1"
}

rm -rf "$demo"
mkdir -p "$(dirname "$install_dir")"
cp -r "$build/demo/versions/1.0.0" "$install_dir"
stage_version 2.0.0

# A version the helper started stays up for a while after its report; it is ended before the next
# run and when this script ends, however it ends, so that nothing of it is left to write into the
# next one's directory. By its process id, and only while its log says it has not exited yet: the
# id is then still its own.
end_running_version() {
    local pid
    pid=$(sed -n "s/^version $1 started as process \\([0-9]*\\),.*/\\1/p" "$app_log" 2>/dev/null |
        tail -n 1)
    if [ -n "$pid" ] && ! grep -q "^version ${1//./\\.} exiting" "$app_log" 2>/dev/null; then
        "$wine_run" taskkill /f /pid "$pid" </dev/null >/dev/null 2>&1 || true
    fi
}
trap 'end_running_version 2.0.0' EXIT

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
# count GLOB FILE: how many lines of FILE match GLOB (into `counted`).
count() {
    local line
    counted=0
    [ -e "$2" ] || return 0
    while IFS= read -r line || [ -n "$line" ]; do
        [[ $line == $1 ]] && counted=$((counted + 1))
    done 2>/dev/null <"$2"
    return 0
}
# A pipe this shell holds both ends of: a read from it waits out its whole timeout.
exec {tick}<> <(:)

line_of() { sed -n "s/^version $1 $2//p" "$app_log" 2>/dev/null | tail -n 1; }
stage() { if [ -n "$1" ]; then printf '%8s ms  %s\n' "$1" "$2"; fi; }

# update FROM TO: FROM, installed and not running, is started with --update-to TO; prints each
# stage as seen from outside and what the running version reported. Sets `code` to the helper's
# exit code from its log.
update() {
    local from=$1 to=$2
    local arguments=(--update-to "$to")
    [ -n "$silent" ] && arguments+=(--silent)
    # FROM started again by the helper is one more start of FROM than now.
    count "version $from started as process *" "$app_log"
    local starts_before=$counted
    now_ms
    local start=$now
    "$wine_run" "$install_dir/Sample.exe" "${arguments[@]}" </dev/null >/dev/null 2>&1 &
    local app=$!

    # Each stage as seen from outside, in milliseconds since FROM was started.
    local ready="" exited="" installed="" started="" broke="" back="" failed="" relaunched=""
    local removed="" finished="" reported="" app_code="" shot=""
    local deadline=$((start + 45000)) t
    while :; do
        now_ms
        t=$((now - start))
        # The latest stage first: one look takes a while, and a stage that happens during it
        # would otherwise be seen before an earlier one that was not there yet when its turn
        # came (3.0.0's broken-build line before its start). Read this way, a stage seen in a
        # look was there for every earlier stage's check in the same look.
        [ -z "$reported" ] && { has "version $to found the last update*" "$app_log" ||
            has "version $from was started again by the helper*" "$app_log"; } && reported=$t
        [ -z "$finished" ] && has "*update to version $to of *" "$helper_log" &&
            has '* ms  exit code *' "$helper_log" && finished=$t
        [ -n "$ready" ] && [ -z "$removed" ] && [ ! -e "$status_path" ] && removed=$t
        if [ -z "$relaunched" ] && [ -n "$failed" ]; then
            count "version $from started as process *" "$app_log"
            [ "$counted" -gt $((starts_before + 1)) ] && relaunched=$t
        fi
        [ -z "$failed" ] && has '*"status":"failed"*' "$status_path" && failed=$t
        [ -n "$installed" ] && [ -z "$back" ] && has "$from" "$install_dir/version.txt" && back=$t
        [ -z "$broke" ] && has "version $to is a broken build*" "$app_log" && broke=$t
        [ -z "$started" ] && has "version $to started*" "$app_log" && started=$t
        [ -z "$installed" ] && has "$to" "$install_dir/version.txt" && installed=$t
        if [ -z "$exited" ] && ! kill -0 "$app" 2>/dev/null; then
            exited=$t
            app_code=0
            wait "$app" || app_code=$?
        fi
        [ -z "$ready" ] && has '*"status":"ready"*' "$status_path" && ready=$t
        if [ -z "$silent" ] && [ -n "$ready" ] && [ -z "$shot" ] && [ "$to" = 2.0.0 ]; then
            # The window a moment after the ready marker: it paces its stages, so it is still up.
            (sleep 1.5; import -display "$DISPLAY" -window root "$screenshot" 2>/dev/null || true) &
            shot=$!
        fi
        [ -n "$reported" ] && break
        # FROM gave up without a helper ready.
        [ -n "$exited" ] && [ -z "$ready" ] && [ "$app_code" != 0 ] && break
        if [ "$now" -ge "$deadline" ]; then
            echo "demo: no outcome within 45 s" >&2
            break
        fi
        read -r -t 0.01 -u "$tick" || true
    done
    [ -n "$shot" ] && wait "$shot"
    # The report's last lines come right after the one the watch waits for.
    sleep 1

    code=$(sed -n 's/^ *[0-9]* ms  exit code \([0-9]*\).*/\1/p' "$helper_log" 2>/dev/null |
        tail -n 1)
    echo "(times: milliseconds since Sample.exe ${arguments[*]} was started)"
    {
        stage "$ready" "the helper's ready marker is written"
        stage "$exited" "$from has exited (code $app_code)"
        stage "$installed" "the install directory holds $to"
        stage "$started" "$to has started"
        stage "$broke" "$to has ended at once"
        stage "$back" "the install directory holds $from again"
        stage "$failed" "the failed marker is written"
        stage "$relaunched" "$from has been started again by the helper"
        stage "$removed" "the status file is removed"
        stage "$finished" "the helper's log ends with its exit code"
        stage "$reported" "the running version has reported on the last update"
    } | sort -s -n -k1,1
    if [ -n "$app_code" ] && [ "$app_code" != 0 ]; then
        echo "$from said:         $(line_of "$from" '' | tail -n 1)"
    fi
    echo
    echo "helper exit code:   ${code:-unknown} (its log: ${helper_log#"$demo/"})"
    if [ -f "$status_path" ]; then
        echo "status file:        $(cat "$status_path")"
    else
        echo "status file:        removed (the update completed)"
    fi
    echo "installed version:  $(cat "$install_dir/version.txt") ($(cd "$install_dir" && find . -type f | sed 's|^\./||' | sort | paste -sd ' ' -))"
    # What the installed trust file admitted, checked again from outside with the publisher's tool.
    local verified
    verified=$("$wine_run" "$build/package/bin/updater-manifest.exe" verify \
        "Z:${install_dir//\//\\}\\updater-trusted-keys.txt" "Z:${install_dir//\//\\}" </dev/null 2>&1 |
        sed 's/.* matches the manifest of /matches the manifest of /')
    echo "signature:          $verified"
    local running reporter
    reporter=$to
    [ -n "$relaunched" ] && reporter=$from
    running=$(line_of "$reporter" 'started as process ')
    echo "running version:    ${running:+$reporter, process }${running:-none reported}${relaunched:+, started again}"
    echo "$reporter reported:     $(line_of "$reporter" 'handled its start in ') after its start: $(line_of "$reporter" 'was told at its start: ')"
    echo "                    $(line_of "$reporter" 'found the last update ')"
    local details
    details=$(line_of "$reporter" 'details: ')
    [ -n "$details" ] && echo "                    $details"
    local text
    text=$(line_of "$reporter" 'was started again by the helper ')
    [ -n "$text" ] && echo "                    started again by the helper $text"
    text=$(line_of "$reporter" 'read the helper.s log: ')
    [ -n "$text" ] && echo "                    $text"
    return 0
}

echo "Sample App 1.0.0 updates itself to 2.0.0 through the client library, in its own window"
update 1.0.0 2.0.0
first=$code
[ -f "$screenshot" ] && echo "screenshot:         $screenshot"

echo
echo "Sample App 2.0.0 updates itself to a broken 3.0.0, which exits at once"
end_running_version 2.0.0
stage_version 3.0.0
update 2.0.0 3.0.0
second=$code
echo "outcome record:     ${outcome_path#"$demo/"}"

[ "$first" = 0 ] && [ "$second" = 1 ]
