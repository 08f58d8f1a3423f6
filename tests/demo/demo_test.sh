#!/usr/bin/env bash
# The demo (tools/demo's run, demo/run.sh) silently, against the test run's Wine server: the
# sample application updates itself through the quick start's code to a signed 2.0.0, the helper
# ends with code 0, 2.0.0 is installed and running, and its start-up call reports that it was
# updated, with the outcome record's details; then 2.0.0 updates to a broken 3.0.0 that exits at
# once, the helper ends with code 1, 2.0.0 is back and was started again, and its start-up call
# reports the rollback: the stage, the new version's exit code and the relaunch.
#   tests/demo/demo_test.sh BUILD_DIR
set -uo pipefail
repo=$(CDPATH='' cd "$(dirname "$0")/../.." && pwd)
build=$1
demo="$build/test-scratch/demo-$$"

failures=()
# The sample application from the installed package (demo/build.sh), as tools/demo builds it.
if ! built=$("$repo/demo/build.sh" "$build" 2>&1); then
    printf '%s\n' "$built"
    echo "FAILED: demo/build.sh"
    exit 1
fi
output=$(UPDATER_DEMO_SILENT=1 "$repo/demo/run.sh" "$build" "$demo" 2>&1)
code=$?
[ "$code" -eq 0 ] || failures+=("demo/run.sh ended with $code")
expect() {
    grep -qE "$2" <<<"$output" || failures+=("$1: no line matching '$2'")
}
# The two runs' reports, each from its heading to the next.
first=$(sed -n '/^Sample App 1\.0\.0 updates itself/,/^Sample App 2\.0\.0 updates itself/p' <<<"$output")
second=$(sed -n '/^Sample App 2\.0\.0 updates itself/,$p' <<<"$output")
expect_in() {
    grep -qE "$3" <<<"$2" || failures+=("$1: no line matching '$3'")
}
expect_in "run 1: the helper's exit code, from its log" "$first" '^helper exit code: +0 '
expect_in "run 1: the status file" "$first" '^status file: +removed '
expect_in "run 1: the installed version" "$first" '^installed version: +2\.0\.0 '
expect_in "run 1: the running version" "$first" '^running version: +2\.0\.0, process [0-9]+, working directory .*Sample App$'
expect_in "run 1: 2.0.0's start-up call" "$first" '^2\.0\.0 reported: +[0-9]+ ms after its start: updated$'
expect_in "run 1: a signed version, with its publisher's key" "$first" '^installed version: +2\.0\.0 \(.*updater-manifest\.json updater-trusted-keys\.txt .*\)$'
expect_in "run 1: 2.0.0's report" "$first" '^ +succeeded, version 2\.0\.0, no backup left$'
expect_in "run 1: the outcome record's details" "$first" '^ +update ended, helper exit code 0, nothing relaunched$'
expect_in "run 1: 2.0.0's reading of the helper's log" "$first" '^ +[0-9]+ lines, first ".* ms  update to version 2\.0\.0 of .*", last " +[0-9]+ ms  exit code 0"$'
expect_in "run 1: the signed version verifies against the installed key" "$first" '^signature: +matches the manifest of Sample 2\.0\.0, signed by key [0-9a-f]{16}$'
expect_in "run 2: the version put back is the signed 2.0.0" "$second" '^signature: +matches the manifest of Sample 2\.0\.0, signed by key [0-9a-f]{16}$'
expect_in "run 2: the helper's exit code, from its log" "$second" '^helper exit code: +1 '
expect_in "run 2: the status file" "$second" '^status file: +\{"status":"failed","version":"3\.0\.0","reason":"helper_restart"\}$'
expect_in "run 2: the installed version" "$second" '^installed version: +2\.0\.0 '
expect_in "run 2: the running version" "$second" '^running version: +2\.0\.0, process [0-9]+, working directory .*Sample App, started again$'
expect_in "run 2: 2.0.0's start-up call" "$second" '^2\.0\.0 reported: +[0-9]+ ms after its start: rolled back$'
expect_in "run 2: 2.0.0's report" "$second" '^ +failed, version 3\.0\.0, reason helper_restart, no backup left$'
expect_in "run 2: the outcome record's details" "$second" '^ +update ended, helper exit code 1, failed step ".+", message "updated application exited during startup", the new version exited with 0xC0000005, the old version relaunched$'
expect_in "run 2: why 2.0.0 runs" "$second" '^ +started again by the helper after the failed update to 3\.0\.0$'
# Every stage, in the order they happen (stages seen in one look are listed in that order).
# The helper's last log line and the running version's report race: the report follows the
# outcome record's "ended", which the helper writes just before its exit code. That line is only
# required to be there.
stages_of() {
    grep -E '^ +[0-9]+ ms  ' <<<"$1" | sed -E 's/^ +[0-9]+ ms  //; s/;.*//' |
        grep -vx "the helper's log ends with its exit code"
}
expect_in "run 1: the helper's log ends" "$first" "^ +[0-9]+ ms  the helper's log ends with its exit code$"
expect_in "run 2: the helper's log ends" "$second" "^ +[0-9]+ ms  the helper's log ends with its exit code$"
expected_first="the helper's ready marker is written
1.0.0 has exited (code 0)
the install directory holds 2.0.0
2.0.0 has started
the status file is removed
the running version has reported on the last update"
[ "$(stages_of "$first")" = "$expected_first" ] ||
    failures+=("run 1: the stages, in this order: $expected_first")
expected_second="the helper's ready marker is written
2.0.0 has exited (code 0)
the install directory holds 3.0.0
3.0.0 has started
3.0.0 has ended at once
the install directory holds 2.0.0 again
the failed marker is written
2.0.0 has been started again by the helper
the running version has reported on the last update"
[ "$(stages_of "$second")" = "$expected_second" ] ||
    failures+=("run 2: the stages, in this order: $expected_second")

if [ ${#failures[@]} -gt 0 ]; then
    printf '%s\n' "$output"
    echo
    printf 'FAILED: %s\n' "${failures[@]}"
    exit 1
fi
printf '%s\n' "$output"
rm -rf "$demo"
