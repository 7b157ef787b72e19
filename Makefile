# Norvane client: set-up, build and tests. `make test` and `make demo` work on a fresh machine.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# A unity build (each target's sources compiled a batch at a time) makes a fresh build far cheaper;
# UNITY=OFF compiles file by file, for the shortest rebuild after editing one file.
UNITY ?= ON

.PHONY: all deps configure build test trials fuzz bench demo clean

all: build

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNORVANE_UNITY_BUILD=$(UNITY)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The fuzz targets run briefly first (their own clang build), so that ctest's summary closes the run.
test: build
	JOBS=$(JOBS) bash fuzz/run.sh 20 $(BUILD_DIR)-fuzz
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	python3 Tests/e2e/crash_trials.py --build $(abspath $(BUILD_DIR)) --trials 10 --fault-trials 4

# The crash trials in full: TRIALS kills and FAULT_TRIALS outside faults per operation.
TRIALS ?= 100
FAULT_TRIALS ?= 30
trials: build
	python3 Tests/e2e/crash_trials.py --build $(abspath $(BUILD_DIR)) --trials $(TRIALS) --fault-trials $(FAULT_TRIALS)

# Each fuzz target for FUZZ_SECONDS (10 minutes unless given).
FUZZ_SECONDS ?= 600
fuzz: deps
	JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS) $(BUILD_DIR)-fuzz

bench: build
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)

demo: build
	bash tools/demo.sh $(BUILD_DIR)
