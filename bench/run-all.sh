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
for s in "$here"/*/*_bench.tcl; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s")"
  "$build/packshell" "$s" "$build"
done
