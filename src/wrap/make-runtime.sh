#!/usr/bin/env bash
# Runs the wrap tool from the source tree in the bare runtime, for the build:
#   make-runtime.sh BARE OUTPUT ARGS...  (see BuildRuntime in wrap.tcl)
# The bare runtime has no archive of its own and says so on every start;
# that line is expected here and dropped.
set -euo pipefail
bare=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
"$bare" "$here/wrap.tcl" "$1" "$bare" "${@:2}" \
  2> >(grep -v '^application-specific initialization failed' >&2)
