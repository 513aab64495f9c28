#!/usr/bin/env bash
# The main job of the Quick start: wraps the example application into one
# executable with `packshell --wrap`, and runs it from a folder of its own,
# with a clean environment, to show that the one file is all it needs.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

echo "== packshell --wrap examples/wordfreq (with its compiled extension):"
"$build/packshell" --wrap "$build/examples/wordfreq-app" -o "$stage/wordfreq"
echo "== wordfreq: $(du -h "$stage/wordfreq" | cut -f1) executable, alone in $stage"
echo "== its own files, from packshell --list:"
"$build/packshell" --list "$stage/wordfreq" |
  awk 'NR == 1 || ($5 !~ /^(lib\/tcl\/|lib\/packshell\/|boot.tcl|.packshell)/)' |
  sed 's/^/   /'
echo "   (and $("$build/packshell" --list "$stage/wordfreq" | grep -c ' lib/tcl/') members of Tcl's own library)"
"$build/packshell" --verify "$stage/wordfreq" | sed 's/^/== /'
echo "== running it on the sample text it carries:"
(cd "$stage" && env -i ./wordfreq -top 5)
echo "== and on a file of ours:"
(cd "$stage" && env -i ./wordfreq "$here/wordfreq/main.tcl" -top 3)
