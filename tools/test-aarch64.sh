#!/usr/bin/env bash
# Cross-builds libzo_core and its tests for AArch64 and runs them under qemu-aarch64 on
# the processor models below: by default the whole suite on "max" (SVE2, SVE and NEON,
# 512-bit vectors) and the tests labelled "kernels" (every dispatched kernel family's
# per-target tests) on the others; --kernels runs only that slice on every model,
# --every-model the whole suite on every model. After each model a line names the
# Highway targets its kernel tests ran on and the tests skipped as not runnable under
# emulation; a model whose kernel tests ran on other targets than it offers, or a
# per-target test outside the label, fails the run.
# Set up first with `tools/setup-deps.sh --aarch64` (make test-aarch64 does).
set -euo pipefail
cd "$(dirname "$0")/.."

# --build-only stops after the cross build, --no-build runs the tests of the tree as it
# stands: CI builds this tree while other trees' tests run, and tests it later.
mode=default
step=both
for arg in "$@"; do
  case "$arg" in
    --kernels) mode=kernels ;;
    --every-model) mode=every ;;
    --build-only) step=build ;;
    --no-build) step=run ;;
    *) echo "usage: $0 [--kernels | --every-model] [--build-only | --no-build]" >&2; exit 2 ;;
  esac
done
# What a model runs: "whole suite" or "kernel slice".
slice_of() {
  case "$mode" in
    kernels) echo "kernel slice" ;;
    every) echo "whole suite" ;;
    *) if [ "$1" = max ]; then echo "whole suite"; else echo "kernel slice"; fi ;;
  esac
}
build=build-aarch64
jobs=${JOBS:-5}

# Processor models and the targets Highway 1.0.3 finds on each, best first.
models=(cortex-a57 max max,sve256=on max,sve128=on)
declare -A expected=(
  [cortex-a57]="NEON"
  [max]="SVE2 SVE NEON"
  [max,sve256=on]="SVE_256 SVE2 SVE NEON"
  [max,sve128=on]="SVE2_128 SVE2 SVE NEON"
)

log() { printf '[aarch64] %s\n' "$*"; }

if [ "$step" != run ]; then
  cmake -S . -B "$build" -G Ninja -DZO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake >/dev/null
  cmake --build "$build" -j"$jobs"
fi
[ "$step" = build ] && exit 0

# Names (Suite.Test) of the tests labelled "kernels".
labelled=$(ctest --test-dir "$build" -N -L kernels | sed -n 's/^ *Test *#[0-9]*: [^.]*\.//p' | sort)
[ -n "$labelled" ] || { log "no test carries the label kernels" >&2; exit 1; }

# The "[  targets ] Suite.Test: T..." lines the last ctest run printed, one per test.
announced() {
  sed -n 's/^\[  targets \] //p' "$build/Testing/Temporary/LastTest.log" | sort -u
}

# "Suite.Test: reason" for each test the last ctest run skipped as not runnable under
# emulation.
emulation_skips() {
  awk '/^[0-9]+\/[0-9]+ Test(ing)?: / { name = $NF }
       /^not under emulation: / { sub(/^[^.]*\./, "", name); print name ": " substr($0, 22) }' \
    "$build/Testing/Temporary/LastTest.log" | sort -u
}

summary=()
for model in "${models[@]}"; do
  slice=$(slice_of "$model")
  ctest_args=(--test-dir "$build" -j"$jobs" --output-on-failure)
  [ "$slice" = "kernel slice" ] && ctest_args+=(-L kernels)
  log "$model: the $slice under qemu-aarch64 -cpu $model"
  start=$SECONDS
  QEMU_CPU=$model ctest "${ctest_args[@]}"
  lines=$(announced)
  count=$(grep -c . <<<"$lines" || true)
  wrong=$(grep -v ": ${expected[$model]}\$" <<<"$lines" || true)
  if [ "$count" -eq 0 ] || [ -n "$wrong" ]; then
    log "$model: kernel tests must run on ${expected[$model]}; they ran:" >&2
    printf '%s\n' "${wrong:-(none)}" >&2
    exit 1
  fi
  outside=$(comm -23 <(sed 's/:.*//' <<<"$lines" | sort) <(printf '%s\n' "$labelled"))
  if [ -n "$outside" ]; then
    log "these tests run kernels on every target but lack the label kernels (add their" \
        "GoogleTest suite to KERNELS in their zo_test_suite call):" >&2
    printf '%s\n' "$outside" >&2
    exit 1
  fi
  suites=$(sed 's/\..*//' <<<"$lines" | sort -u | tr '\n' ' ')
  summary+=("$model: $slice passed ($((SECONDS - start)) s); $count kernel tests ran on ${expected[$model]}: ${suites% }")
  while IFS= read -r skip; do
    [ -n "$skip" ] && summary+=("$model: skipped $skip")
  done <<<"$(emulation_skips)"
done
for line in "${summary[@]}"; do log "$line"; done
