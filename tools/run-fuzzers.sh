#!/usr/bin/env bash
# Runs every built fuzzer briefly over its committed seed corpus and the seeds
# tools/fuzz_seeds.py makes past its reader's caps, a few at a time (each is one
# thread; ZO_FUZZ_PARALLEL bounds how many run at once). A reader that takes more
# heap than its bound of the input's size traps in the harness (fuzz/alloc_peak.h);
# the memory limit stays as a last guard (libFuzzer's malloc limit follows the
# same figure).
#
# Inputs reach every cap from the first second: -len_control=0 lets libFuzzer try
# any length up to -max_len at once (by default it grows lengths from the seeds'
# slowly, and a run of seconds stays at a few hundred bytes, where a reader that
# builds 1000 times its input still passes the bound's fixed part), and the
# generated seeds start each corpus past the caps an input's size decides (a
# reader whose cap is lifted builds past its bound on them at once).
set -euo pipefail
build=${1:?build directory}
seconds=${ZO_FUZZ_SECONDS:-5}
parallel=${ZO_FUZZ_PARALLEL:-4}
rss_mb=${ZO_FUZZ_RSS_MB:-512}
src=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob

# The longest input each fuzzer may try: long enough to reach every cap of its reader.
max_len_of() {
  case $1 in
    # The JSON reader's value cap (131072 values of at least two bytes) and twice
    # that, where a tree without the cap would pass its bound; the meta files' cap.
    json | lip_template | zizidav_sidecar | head_pt | a2x_meta | motion_meta | manifest) echo 1048576 ;;
    wqx) echo 2097152 ;;  # a table of 65535 entries of 18 bytes, and payloads
    # 4096 initializers of a few dozen bytes; the nesting caps.
    onnx | rewrites | director_load | conv_onnx) echo 262144 ;;
    bank_decoder) echo 65536 ;;
    *) echo 4096 ;;  # the harness draws its own sizes from the input's first bytes
  esac
}

# One fuzzer over a private copy of its corpus and the generated seeds; its log is
# printed only when it fails.
fuzz_one() {
  local exe=$1 name work max_len status=0
  name=$(basename "$exe" _fuzz)
  max_len=$(max_len_of "$name")
  work=$(mktemp -d)
  [ -d "$src/fuzz/corpus/$name" ] && cp -r "$src/fuzz/corpus/$name"/. "$work"/
  python3 "$src/tools/fuzz_seeds.py" "$name" "$work" "$max_len" ||
    { echo "[fuzz] $name: no seeds past its caps" >&2; rm -rf "$work"; return 1; }
  echo "[fuzz] $name for ${seconds}s"
  "$exe" -max_total_time="$seconds" -max_len="$max_len" -len_control=0 -timeout=10 -rss_limit_mb="$rss_mb" \
    -print_final_stats=0 "$work" \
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
