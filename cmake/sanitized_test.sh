#!/usr/bin/env bash
# Runs a test program of the sanitizer tree: every process it starts writes its sanitizer
# reports into a folder of this run, and any report fails the test, also one of a child process
# whose end the test did not look at. The first report ends its process.
set -u
reports=$(mktemp -d "${TMPDIR:-/tmp}/tovi-sanitizer.XXXXXX")
trap 'rm -rf "$reports"' EXIT
common="halt_on_error=1:log_path=$reports/report"
export ASAN_OPTIONS="$common:detect_leaks=0:detect_stack_use_after_return=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="$common:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
"$@"
status=$?
shopt -s nullglob
found=("$reports"/report*)
if ((${#found[@]} > 0)); then
  for report in "${found[@]}"; do
    echo "== sanitizer report (${report##*/}):" >&2
    cat "$report" >&2
  done
  ((status == 0)) && status=1
fi
exit "$status"
