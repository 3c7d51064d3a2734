# Top-level commands: `make run` starts the demo, `make test` runs every test.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
GENERATOR := Ninja
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build run test bench clean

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

clean:
	@rm -rf $(BUILD_DIR)
