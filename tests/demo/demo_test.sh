#!/usr/bin/env bash
# The demo (tools/demo's run, demo/run.sh) silently, against the test run's Wine server: the
# sample application updates itself through the client library, the helper ends with code 0,
# 2.0.0 is installed and running, and it reports that the last update succeeded.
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
expect "the helper's exit code, from its log" '^helper exit code: +0 '
expect "the status file" '^status file: +removed '
expect "the installed version" '^installed version: +2\.0\.0 '
expect "the running version" '^running version: +2\.0\.0, process [0-9]+, working directory .*Sample App$'
expect "2.0.0's report" '^2\.0\.0 reported: +succeeded, version 2\.0\.0, no backup left$'
expect "2.0.0's reading of the helper's log" '^ +[0-9]+ lines, first ".* ms  update to version 2\.0\.0 of .*", last " +[0-9]+ ms  exit code 0"$'
# Every stage, in the order they happen: the watch reads them in that order too, so a tie keeps it.
stages=$(grep -E '^ +[0-9]+ ms  ' <<<"$output" | sed -E 's/^ +[0-9]+ ms  //; s/;.*//')
expected_stages="the helper's ready marker is written
1.0.0 has exited (code 0)
the install directory holds 2.0.0
2.0.0 has started
the status file is removed
the helper's log ends with its exit code
2.0.0 has reported on the last update"
[ "$stages" = "$expected_stages" ] || failures+=("the stages, in this order: $expected_stages")

if [ ${#failures[@]} -gt 0 ]; then
    printf '%s\n' "$output"
    echo
    printf 'FAILED: %s\n' "${failures[@]}"
    exit 1
fi
printf '%s\n' "$output"
rm -rf "$demo"
