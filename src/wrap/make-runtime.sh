#!/usr/bin/env bash
# Runs the wrap tool from the source tree in a bare runtime, for the build:
#   make-runtime.sh WRITER BARE OUTPUT ARGS...  (see BuildRuntime in wrap.tcl)
# WRITER, a bare runtime of the build machine, runs the tool; BARE goes in
# front of the archive. They are the same file but in a cross build.
set -euo pipefail
writer=$1
bare=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
"$writer" "$here/wrap.tcl" "$1" "$bare" "${@:2}"
