# Top-level commands: `make run` starts the demo, `make test` runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
GENERATOR := Ninja
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Test cases run one more at a time than there are cores: many of them spend
# part of their time waiting (on the program's real-time phases, a socket, a
# virtual X server), and the extra case keeps the cores busy meanwhile.
TEST_JOBS ?= $(shell echo $$(($(JOBS) + 1)))
# The compiler cache (ccache, when installed) lives inside the build folder,
# so a fresh clone reuses nothing from elsewhere; a CCACHE_DIR set in the
# environment wins. The cwd is left out of the hash: the profile's training
# tree and the build proper then share the objects they compile alike.
export CCACHE_DIR ?= $(abspath $(BUILD_DIR))/ccache
export CCACHE_NOHASHDIR ?= 1
# Profile-guided optimisation (PGO=1 on, PGO=0 off, the default): the
# runtime libraries are first built instrumented in PGO_DIR and run once on
# the demo and the hot paths' benchmarks; BUILD_DIR's libraries are then
# built with that profile. The profile changes speed, not behaviour, and on
# the demo it gains a few per cent at most (bench/pgo_gain_bench.py): most
# of the time goes to the interpreter's small handlers, each ending in an
# indirect jump, which the profile leaves much as they were. The
# instrumented build and its training more than double the first build's
# time, so no target builds with it unless PGO=1 is given.
PGO ?= 0
PGO_DIR ?= $(BUILD_DIR)/pgo
PGO_PROFILE := $(abspath $(PGO_DIR))/profile
ifeq ($(PGO),1)
PGO_USE := $(PGO_PROFILE)
else
PGO_USE :=
endif
# A tree is configured when it has none yet or its build type or profile
# setting differs; otherwise the build's own check reruns CMake when its
# inputs change, and an unchanged tree runs no step at all.
# $(call kv_configure,<dir>,<profile option>,<its value>)
kv_configure = @if [ ! -f $(1)/build.ninja ] \
  || ! grep -qxF 'CMAKE_BUILD_TYPE:STRING=$(BUILD_TYPE)' $(1)/CMakeCache.txt \
  || ! grep -qxF '$(2):PATH=$(3)' $(1)/CMakeCache.txt; then \
  cmake -S . -B $(1) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -D$(2)=$(3); fi

.PHONY: all deps profile configure build build-run run test test-sanitize bench fuzz clean

all: build

deps:
	@tools/setup-deps.sh

profile: deps
ifeq ($(PGO),1)
	$(call kv_configure,$(PGO_DIR),KV_PGO_GENERATE,$(PGO_PROFILE))
	@cmake --build $(PGO_DIR) -j $(JOBS) --target kv_pgo_train
endif

configure: profile
	$(call kv_configure,$(BUILD_DIR),KV_PGO_USE,$(PGO_USE))

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo game built here: its game.toml and disc, and the BIOS built from
# source. ARGS are appended.
DEMO_GAME := $(BUILD_DIR)/guest/demo/game.toml
DEMO_DISC := $(BUILD_DIR)/guest/demo/demo_disc.cue
DEMO_BIOS := $(BUILD_DIR)/guest/bios/openbios.bin

# `make run` builds only what the run uses (target kv_run_deps); `make test`
# and `make build` build everything.
build-run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target kv_run_deps

run: build-run
	@$(BUILD_DIR)/kestrovan --game $(DEMO_GAME) --disc $(DEMO_DISC) --bios $(DEMO_BIOS) $(ARGS)

# The tests run with a temp folder of their own (TMPDIR, and gtest's own as
# TEST_TMPDIR is cleared), made fresh under the usual one: a folder inside
# the build tree would not do, as the program's upward searches (project
# root, BIOS, runtime files) would find the source and build trees from
# there. A run whose tests all pass must leave it empty: what a test left
# behind is listed and fails the target. A failing run keeps the folder and
# names it.
test: build
	@tmp=$$(mktemp -d "$${TMPDIR:-/tmp}/kestrovan-test-XXXXXX") || exit 1; \
	(cd $(BUILD_DIR) && TMPDIR=$$tmp TEST_TMPDIR= ctest --output-on-failure -j $(TEST_JOBS) --timeout 600); \
	status=$$?; \
	if [ $$status -ne 0 ]; then echo "make test: the run's temp folder is kept: $$tmp"; exit $$status; fi; \
	if [ -n "$$(ls -A "$$tmp")" ]; then \
	  echo "make test: the tests passed but left these in $$tmp:"; ls -A "$$tmp"; exit 1; fi; \
	rmdir "$$tmp"

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# Fuzzing: a clang build in FUZZ_DIR runs every target in tests/fuzz for
# FUZZ_SECONDS each, from its seed corpus (tests/fuzz/corpus/<name>) and the
# inputs it found before (FUZZ_DIR/corpus/<name>).
# The targets silence the readers' own output; -close_fd_mask=3 keeps
# libFuzzer's statistics and any sanitizer report on a stderr of its own.
# FUZZ_TARGETS names the targets to build and run (default: all of them).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_BUILD := $(if $(FUZZ_TARGETS),$(addsuffix _fuzz,$(FUZZ_TARGETS)),kv_fuzz_all)
FUZZ_RUN := $(or $(FUZZ_TARGETS),$(patsubst %_fuzz.cpp,%,$(notdir $(wildcard tests/fuzz/*_fuzz.cpp))))

fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_BUILD)
	@for n in $(FUZZ_RUN); do \
	  f=$(FUZZ_DIR)/tests/fuzz/$${n}_fuzz; mkdir -p $(FUZZ_DIR)/corpus/$$n tests/fuzz/corpus/$$n; \
	  echo "== $$n"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -close_fd_mask=3 \
	    $(FUZZ_DIR)/corpus/$$n tests/fuzz/corpus/$$n \
	    $$(ls -d $(FUZZ_DIR)/tests/fuzz/seeds/$$n 2>/dev/null) || exit 1; \
	done

# The whole suite built with -fsanitize=address,undefined in SANITIZE_DIR.
# A sanitizer report ends the process that made it, so it fails its test.
SANITIZE_DIR ?= build-sanitize
# The preloaded keep_gl_driver comes before the sanitizer runtime, hence
# verify_asan_link_order=0.
SANITIZE_ENV := LD_PRELOAD=$(abspath $(SANITIZE_DIR))/tests/sanitize/libkv_keep_gl_driver.so \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:verify_asan_link_order=0 \
  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitize/lsan.supp \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

test-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_SANITIZE=ON
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)
	@cd $(SANITIZE_DIR) && $(SANITIZE_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1200

clean:
	@rm -rf $(BUILD_DIR) $(FUZZ_DIR) $(SANITIZE_DIR)
