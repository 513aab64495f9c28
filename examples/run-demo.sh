#!/usr/bin/env bash
# The main job of the Quick start: runs the wrapped example application from
# a folder of its own, with a clean environment, to show that the one file is
# all it needs.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$build/examples/wordfreq" "$stage/"

echo "== wordfreq: $(du -h "$stage/wordfreq" | cut -f1) executable, copied alone to $stage"
echo "== its archive:"
env -i "$build/packshell" <(cat <<TCL
crapvfs::mount $stage/wordfreq /app
foreach f [lsort [glob -dir /app main.tcl lib/textstats/* lib/textnative/* data/*]] {
    puts [format "   %-32s %6d bytes  %s" [string range \$f 5 end] [file size \$f] [file attributes \$f -method]]
}
puts "   lib/tcl/...                      ([llength [glob -dir /app/lib/tcl *]] entries: Tcl's own library)"
TCL
)
echo "== running it on the sample text it carries:"
(cd "$stage" && env -i ./wordfreq -top 5)
echo "== and on a file of ours:"
(cd "$stage" && env -i ./wordfreq "$here/wordfreq/main.tcl" -top 3)
