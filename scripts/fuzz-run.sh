#!/usr/bin/env bash
# Runs every libFuzzer target built in BUILD for SECONDS on a copy of its
# corpus (the tree is left as it is), one after the other, and prints each
# target's rate. Fails when any target finds a crash, a leak or a timeout;
# the input that did it is kept and its path printed.
#   scripts/fuzz-run.sh BUILD SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
seconds=$2

# Target -> the largest input it is given; the targets' own comments say why.
declare -A maxLen=([archive]=8192 [lzma]=4096 [member_reader]=8192 [sha1]=4096 [elf]=4096)

work=$(mktemp -d "${TMPDIR:-/tmp}/packshell-fuzz.XXXXXX")
failed=()
for dir in fuzz/*/; do
  target=$(basename "$dir")
  exe=$build/fuzz/$target/${target}_fuzz
  [ -d "$dir/corpus" ] || continue
  if [ ! -x "$exe" ]; then
    echo "fuzz-run: $exe was not built" >&2
    failed+=("$target")
    continue
  fi
  mkdir -p "$work/$target/corpus" "$work/$target/found"
  cp "$dir"/corpus/* "$work/$target/corpus/"
  log=$work/$target/log
  status=0
  "$exe" -max_total_time="$seconds" -max_len="${maxLen[$target]:-4096}" \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/$target/found/" \
      "$work/$target/corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if [ "$status" -ne 0 ]; then
    failed+=("$target")
    echo "fuzz-run: $target FAILED (status $status); its log: $log" >&2
    tail -n 30 "$log" >&2
    ls "$work/$target/found"/* >&2 2>/dev/null || true
  else
    printf 'fuzz-run: %-14s %10s inputs in %ss, %s a second\n' \
      "$target" "${runs:-?}" "$seconds" "${rate:-?}"
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz-run: failed: ${failed[*]} (kept: $work)" >&2
  exit 1
fi
rm -rf "$work"
