#!/usr/bin/env bash
# The repair at the next sign-in, for real: Wine runs the machine's RunOnce key when a session
# starts. For each step of an update in the client library's order (--copy-before-swap
# --arm-repair --write-outcome --silent), the test build of the helper (updater_stepped) ends
# itself at that step as a power cut would, the Wine session is ended (wineserver -k) and a new
# one started; the repair armed before anything moved must then have run on its own: the install
# directory holds a whole version that runs (the old one, or the new one once the old one's
# backup was on its way out), nothing is left armed, and the outcome record is the repair's
# recovery. Runs that settle (a successful update, a refused plan) leave nothing armed either, and
# the session after them runs nothing.
#
# The sessions are a prefix of their own (BUILD_DIR/wine-prefix-session, made once), never the
# shared one, in which the other tests run in parallel.
#   tests/e2e/sign_in_test.sh BUILD_DIR
set -uo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/../.." && pwd)
build=$(CDPATH='' cd "$1" && pwd)
UPDATER_WINEPREFIX="$build/wine-prefix-session"
# shellcheck source=../../tools/wine-env.sh
. "$repo/tools/wine-env.sh"

stepped="$build/updater_stepped.exe"
sample_app="$build/fixtures/sample_app.exe"
root="$build/test-scratch/sign-in-$$"
machine_temp="$WINEPREFIX/drive_c/windows/temp"
stopped_at_step=77 # tests/support/step_names.h

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# A Windows program of the running session, its streams on /dev/null: its exit code.
run() { "$wine64_program" "$@" </dev/null >/dev/null 2>&1; }

failures=()
fail() { failures+=("$1"); }

# The two versions, each runnable on its own (sample_app, told by Tool.exe.cfg what to do).
make_version() { # DIRECTORY VERSION SETTINGS
    mkdir -p "$1"
    cp "$sample_app" "$1/Tool.exe"
    printf '%s' "$3" >"$1/Tool.exe.cfg"
    printf '%s' "$2" >"$1/version.txt"
}
make_version "$root/old" old 'sleep=0
'
make_version "$root/new-runs-on" new 'sleep=forever
'
make_version "$root/new-ends-at-once" new 'sleep=0
'

install="$root/App"
# A fresh installation of the old version with NEW staged beside it.
lay_out() {
    rm -rf "$install" "$install".* "$root/Staged" "$root/Data"
    cp -r "$root/old" "$install"
    cp -r "$1" "$root/Staged"
}
arguments=(--current-process-id 2147483632 --current-directory "$(windows_path "$install")"
    --staged-directory "$(windows_path "$root/Staged")"
    --backup-directory "$(windows_path "$install.update-backup-2.0.0")"
    --executable-name Tool.exe --version 2.0.0
    --status-path "$(windows_path "$root/Data/update-result.json")"
    --copy-before-swap --arm-repair --write-outcome --silent)

# The repairs armed for this installation: folders whose record names it.
armed_folders() {
    grep -lF "$(windows_path "$install" | sed 's/\\/\\\\/g')\"" \
        "$machine_temp"/updater-repair-*/repair.json 2>/dev/null
}
# The updater-repair values of the machine's and the user's RunOnce keys.
armed_values() {
    local key
    for key in 'HKLM\Software\Microsoft\Windows\CurrentVersion\RunOnce' \
        'HKCU\Software\Microsoft\Windows\CurrentVersion\RunOnce'; do
        "$wine64_program" reg query "$key" </dev/null 2>/dev/null | grep -o 'updater-repair-[0-9-]*'
    done
}

# Which whole version the install directory holds, and whether it runs from there.
installed_version() {
    local version
    for version in old new-runs-on new-ends-at-once; do
        if diff -r "$root/$version" "$install" >/dev/null 2>&1; then
            case "$version" in old) echo old ;; *) echo new ;; esac
            return
        fi
    done
    echo "neither version whole"
}
runs_from_install() {
    local report="$root/run-check.txt" tool
    tool="$(windows_path "$install")\\Tool.exe"
    rm -f "$report"
    run "$tool" "report=$(windows_path "$report")" sleep=0 && grep -qxF "module=$tool" "$report"
}

# Ends the session (wineserver -k, then -w) and starts a new one: its first program runs once
# the machine's RunOnce programs have (tools/wine-env.sh).
new_session() { wine_start_server; }

# STEP NEW-VERSION EXPECTED: a run cut short at STEP, then the next sign-in.
check_step() {
    local step=$1 version=$2 expected=$3 started=$SECONDS code
    lay_out "$root/$version"
    UPDATER_STOP_AT=$step run "$stepped" "${arguments[@]}"
    code=$?
    if [ "$code" -ne "$stopped_at_step" ]; then
        fail "$step: the run ended with $code, not at the step"
        return
    fi
    local armed_before
    armed_before=$(armed_folders | wc -l)
    new_session || { fail "$step: no new session"; return; }
    # The first program of the session waits for the machine's RunOnce programs; a repair still
    # running is waited for here, bounded.
    local waited=0
    while [ -n "$(armed_folders)" ] && [ "$waited" -lt 300 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    local found
    found=$(installed_version)
    [ "$found" = "$expected" ] || fail "$step: the install directory holds $found, not the $expected version"
    runs_from_install || fail "$step: the installed Tool.exe does not run from the install directory"
    [ -z "$(armed_folders)" ] || fail "$step: a repair is still armed: $(armed_folders)"
    [ -z "$(armed_values)" ] || fail "$step: RunOnce values are left: $(armed_values)"
    local record
    record=$(cat "$root/Data/update-outcome.json" 2>/dev/null)
    if [ "$armed_before" -eq 0 ]; then
        [ "$step" = "$ready_written" ] || fail "$step: nothing was armed"
        grep -q '"run":"update"' <<<"$record" || fail "$step: the outcome record is not the update's"
    else
        grep -q '"run":"recovery","state":"ended"' <<<"$record" ||
            fail "$step: the repair did not run (outcome record: $record)"
    fi
    printf '%-22s %-17s %s version, %d s\n' "$step" "($version)" "$found" $((SECONDS - started))
}

# Every step, by the name tests/support/step_names.h gives it, in the order a run reaches them:
# the new version runs on through its watch, or, for the steps of the rollback, ends at once.
# Until the old version's backup is on its way out the repair puts it back; after, the new
# version stays.
steps=$(sed -nE 's/^ *\{Step::([a-zA-Z]+), "([^"]+)"\},$/\1 \2/p' "$repo/tests/support/step_names.h")
[ "$(wc -l <<<"$steps")" -ge 16 ] || { echo "no steps read from tests/support/step_names.h"; exit 1; }
# The ready marker comes before the repair is armed.
ready_written=$(awk '$1 == "readyWritten" { print $2 }' <<<"$steps")
started=$SECONDS
wine_start_server || exit 1
mapfile -t step_lines <<<"$steps"
for line in "${step_lines[@]}"; do
    read -r step name <<<"$line"
    case "$step" in
    fileCopied) name="$name:1" ;;
    esac
    case "$step" in
    restoreSetAside | restored | setAsideRemoved | failedMarkerWritten)
        check_step "$name" new-ends-at-once old ;;
    backupRenamed | backupRemoved | stagedRemoved) check_step "$name" new-runs-on new ;;
    *) check_step "$name" new-runs-on old ;;
    esac
done

# Runs that settle take their repair back, or never arm one; the next session repairs nothing.
lay_out "$root/new-runs-on"
run "$stepped" "${arguments[@]}" || fail "a successful run ended with $?"
[ -z "$(armed_folders)" ] || fail "a successful run left a repair armed"
[ -z "$(armed_values)" ] || fail "a successful run left RunOnce values: $(armed_values)"
lay_out "$root/new-runs-on"
rm -rf "$root/Staged"
run "$stepped" "${arguments[@]}"
code=$?
[ "$code" -eq 1 ] || fail "a refused plan ended with $code"
[ -z "$(armed_folders)" ] || fail "a refused plan left a repair armed"
new_session
[ "$(installed_version)" = old ] || fail "the session after a refused plan changed the installation"
[ -z "$(armed_values)" ] || fail "RunOnce values are left at the end: $(armed_values)"

wine_stop_server
"$wineserver_program" -w 2>/dev/null
echo "all steps in $((SECONDS - started)) s"
if [ ${#failures[@]} -gt 0 ]; then
    printf 'FAILED: %s\n' "${failures[@]}"
    exit 1
fi
rm -rf "$root"
