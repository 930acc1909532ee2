#!/usr/bin/env bash
# Runs every built fuzzer briefly over its committed seed corpus.
set -euo pipefail
build=${1:?build directory}
seconds=${ZO_FUZZ_SECONDS:-5}
src=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
ran=0
for exe in "$build"/fuzz/*_fuzz; do
  name=$(basename "$exe" _fuzz)
  corpus="$src/fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "[fuzz] $name for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" 2>"$work.log" || {
    cat "$work.log" >&2; rm -rf "$work" "$work.log"; exit 1; }
  rm -rf "$work" "$work.log"
  ran=$((ran + 1))
done
echo "[fuzz] $ran fuzzers ran clean"
