#!/usr/bin/env bash
# Runs every benchmark built in the given build folder: the executables named
# *_bench, then the *_bench.tcl scripts, each in that build's runtime.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build"/bench/*/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
err=$(mktemp)
trap 'rm -f "$err"' EXIT
for s in "$here"/*/*_bench.tcl; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  status=0
  "$build/packshell" "$s" "$build" 2>"$err" || status=$?
  # A runtime without its library yet says so on every start; the scripts
  # need nothing from the library.
  grep -v '^application-specific initialization failed' "$err" >&2 || true
  [ "$status" -eq 0 ] || exit "$status"
done
