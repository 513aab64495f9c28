#!/usr/bin/env bash
# Runs the wrap tool from the source tree in the bare runtime, for the build:
#   make-runtime.sh BARE OUTPUT ARGS...  (see BuildRuntime in wrap.tcl)
set -euo pipefail
bare=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
"$bare" "$here/wrap.tcl" "$1" "$bare" "${@:2}"
