# Top-level commands: `make run` starts the demo, `make test` runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
GENERATOR := Ninja
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test bench fuzz clean

all: build

deps:
	@tools/setup-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The demo game built here: its game.toml and disc, and the BIOS built from
# source. ARGS are appended.
DEMO_GAME := $(BUILD_DIR)/guest/demo/game.toml
DEMO_DISC := $(BUILD_DIR)/guest/demo/demo_disc.cue
DEMO_BIOS := $(BUILD_DIR)/guest/bios/openbios.bin

run: build
	@$(BUILD_DIR)/kestrovan --game $(DEMO_GAME) --disc $(DEMO_DISC) --bios $(DEMO_BIOS) $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

# Fuzz targets (tests/fuzz) in their own clang build, each run for FUZZ_TIME
# seconds from its seed corpus; new inputs collect in $(FUZZ_DIR)/corpus.
FUZZ_DIR ?= build-fuzz
FUZZ_TIME ?= 60
fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKV_FUZZ=ON
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target kv_fuzz_all
	@for f in $(FUZZ_DIR)/tests/fuzz/*_fuzz; do \
	  n=$$(basename $$f); echo "== $$n"; mkdir -p $(FUZZ_DIR)/corpus/$$n; \
	  $$f -max_total_time=$(FUZZ_TIME) -rss_limit_mb=2048 $(FUZZ_DIR)/corpus/$$n \
	    $(FUZZ_DIR)/tests/fuzz/seeds/$$n || exit 1; \
	done

clean:
	@rm -rf $(BUILD_DIR) $(FUZZ_DIR)
