#!/usr/bin/env bash
# The main job of the Quick start: runs the demo application in the runtime.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
exec "$build/packshell" "$here/demo.tcl"
