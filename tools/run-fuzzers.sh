#!/usr/bin/env bash
# Runs every built fuzzer briefly over its committed seed corpus, a few at a time
# (each is one thread; ZO_FUZZ_PARALLEL bounds how many run at once). Each runs under
# a memory limit low enough that an input making a reader allocate far beyond its
# size fails the run (libFuzzer's malloc limit follows the same figure).
set -euo pipefail
build=${1:?build directory}
seconds=${ZO_FUZZ_SECONDS:-5}
parallel=${ZO_FUZZ_PARALLEL:-4}
rss_mb=${ZO_FUZZ_RSS_MB:-512}
src=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob

# One fuzzer over a private copy of its corpus; its log is printed only when it fails.
fuzz_one() {
  local exe=$1 name work status=0
  name=$(basename "$exe" _fuzz)
  work=$(mktemp -d)
  [ -d "$src/fuzz/corpus/$name" ] && cp -r "$src/fuzz/corpus/$name"/. "$work"/
  echo "[fuzz] $name for ${seconds}s"
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss_mb" -print_final_stats=0 "$work" \
    2>"$work.log" || { status=$?; echo "[fuzz] $name FAILED:" >&2; cat "$work.log" >&2; }
  rm -rf "$work" "$work.log"
  return $status
}

ran=0
failed=0
running=0
for exe in "$build"/fuzz/*_fuzz; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
  fuzz_one "$exe" &
  running=$((running + 1))
  ran=$((ran + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done
if [ "$failed" -gt 0 ]; then
  echo "[fuzz] $failed of $ran fuzzers failed" >&2
  exit 1
fi
echo "[fuzz] $ran fuzzers ran clean"
