# Two commands for a fresh machine: `make demo` and `make test`.
JOBS ?= $(shell nproc)
GEN := -G Ninja
CMAKE_COMMON := $(GEN) -DZO_WERROR=ON
# Test suites (labels) that also run under ThreadSanitizer.
TSAN_SUITES ?= telemetry compute frames bundle graph identity audio render conv paste teeth capi stream session
TSAN_TARGETS := $(foreach s,$(TSAN_SUITES),zo_$(s)_tests)
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export LSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1

.PHONY: setup build demo test test-normal test-asan test-tsan test-fuzz bench clean soak

setup:
	@bash tools/setup-deps.sh

build: setup
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build -j$(JOBS)

DEMO_DIR := build/demo
DEMO_SENTENCE := Hello. I am a synthetic face, and my mouth opens with the loudness of every word I say.
demo: build
	rm -rf $(DEMO_DIR) && mkdir -p $(DEMO_DIR)
	./build/tools/zo_make_bundle --out $(DEMO_DIR)/bundle --nt 25 --frames 16 --size 320x240 --crop 128 \
	  --prior both --face render --driver-face render --fca-speech --motion-pipeline --motion-speech \
	  --pack $(DEMO_DIR)/demo.wqx
	espeak-ng --stdout "$(DEMO_SENTENCE)" | ffmpeg -loglevel error -y -i - -ar 16000 -ac 1 -c:a pcm_s16le $(DEMO_DIR)/speech.wav
	./build/tools/zo_demo --bundle $(DEMO_DIR)/demo.wqx --model render --out $(DEMO_DIR) \
	  --speech $(DEMO_DIR)/speech.wav --w2v $(DEMO_DIR)/bundle/fca/fca_w2v.onnx
	./build/tools/zo_live_session $(DEMO_DIR)/demo.wqx motion_pipeline render $(DEMO_DIR)/speech.wav $(DEMO_DIR)/live.mp4

# Each tree has a build stage and a test stage. Standalone, test-X builds its tree and
# tests it. `make test` (and `make ci`, which adds the AArch64 tree) runs the builds one
# after another at full width and each tree's tests beside the builds that follow, so
# the cores a test stage leaves idle while its longest tests finish go to compiling;
# trees with the longest test stages are built first. Each stage's output is printed
# whole when it ends.
ASAN_CMAKE := -DZO_SANITIZE=address,undefined
TSAN_CMAKE := -DZO_SANITIZE=thread
FUZZ_CMAKE := -DZO_BUILD_TESTS=OFF -DZO_BUILD_FUZZERS=ON -DZO_SANITIZE=address,undefined
PIPELINE := $(MAKE) --no-print-directory -j5 --output-sync=target ZO_PIPELINE=1

.PHONY: build-asan build-tsan build-fuzz build-aarch64 run-normal run-asan run-tsan run-fuzz run-aarch64 ci

build-asan: setup
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(ASAN_CMAKE) >/dev/null
	cmake --build build-asan -j$(JOBS)

build-tsan: setup
	@if [ -z "$(TSAN_SUITES)" ]; then echo "[tsan] no suites"; exit 0; fi; \
	cmake -S . -B build-tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(TSAN_CMAKE) >/dev/null && \
	cmake --build build-tsan -j$(JOBS) --target $(TSAN_TARGETS)

build-fuzz: setup
	@if ls fuzz/*_fuzz.cpp >/dev/null 2>&1; then \
	  CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(FUZZ_CMAKE) >/dev/null && \
	  cmake --build build-fuzz -j$(JOBS) --target zo_fuzzers; \
	else echo "[fuzz] no fuzzers"; fi

build-aarch64:
	@bash tools/setup-deps.sh --aarch64
	JOBS=$(JOBS) bash tools/test-aarch64.sh --build-only

run-normal: build
	ctest --test-dir build -j$(JOBS) --output-on-failure

run-asan: build-asan
	ctest --test-dir build-asan -j$(JOBS) --output-on-failure

run-tsan: build-tsan
	@if [ -n "$(TSAN_SUITES)" ]; then \
	  ctest --test-dir build-tsan -j$(JOBS) --output-on-failure -L '^($(subst $(eval) ,|,$(TSAN_SUITES)))$$'; fi

run-fuzz: build-fuzz
	@if [ -d build-fuzz/fuzz ]; then bash tools/run-fuzzers.sh build-fuzz; fi

run-aarch64: build-aarch64
	JOBS=$(JOBS) bash tools/test-aarch64.sh --no-build

# The order of the builds in a pipeline run: each waits for the one before.
ifeq ($(ZO_PIPELINE),1)
build-aarch64: build-tsan
build-asan: $(if $(ZO_PIPELINE_AARCH64),build-aarch64,build-tsan)
build: build-asan
build-fuzz: build
endif

test-normal: run-normal
test-asan: run-asan
test-tsan: run-tsan
test-fuzz: run-fuzz

test:
	@$(PIPELINE) run-asan run-tsan run-normal run-fuzz

# What CI runs: `make test` and `make test-aarch64` in one pipeline.
ci:
	@$(PIPELINE) ZO_PIPELINE_AARCH64=1 run-asan run-aarch64 run-tsan run-normal run-fuzz

# Benchmarks run on the build type users get (the default one); BENCH_TYPE=Release
# measures the other.
BENCH_TYPE ?= RelWithDebInfo
bench: setup
	cmake -S . -B build-bench $(GEN) -DCMAKE_BUILD_TYPE=$(BENCH_TYPE) -DZO_BUILD_TESTS=OFF -DZO_BUILD_BENCH=ON >/dev/null
	cmake --build build-bench -j$(JOBS) --target zo_benches
	@for b in build-bench/bench/zo_bench_*; do echo "== $$b ($(BENCH_TYPE))"; $$b --benchmark_counters_tabular=true || exit 1; done

# The utterance session's random soak for 10 minutes (the session suite runs it for 30 s).
soak: build
	ZO_UTT_SOAK_SECONDS=600 ./build/tests/session/zo_session_tests --gtest_filter='Soak.*'

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench

# AArch64: cross-builds with cmake/aarch64-linux-gnu.cmake and runs the tests under
# qemu-aarch64 on the processor models cortex-a57, max, max,sve256=on and max,sve128=on
# (tools/test-aarch64.sh): the whole suite, or only the kernel slice (label "kernels").
.PHONY: test-aarch64 test-aarch64-kernels clean-aarch64
test-aarch64: run-aarch64

test-aarch64-kernels:
	@bash tools/setup-deps.sh --aarch64
	JOBS=$(JOBS) bash tools/test-aarch64.sh --kernels

clean: clean-aarch64
clean-aarch64:
	rm -rf build-aarch64
