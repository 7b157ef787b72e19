# Norvane client: set-up, build and tests. `make test` and `make demo` work on a fresh machine.
BUILD_DIR ?= build
BUILD_TYPE ?= Release
JOBS ?= $(shell nproc)
# A unity build (each target's sources compiled a batch at a time) makes a fresh build far cheaper;
# UNITY=OFF compiles file by file, for the shortest rebuild after editing one file.
UNITY ?= ON

.PHONY: all deps configure build test asan-build asan-loop trials fuzz bench demo clean

all: build

deps:
	bash tools/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DNORVANE_UNITY_BUILD=$(UNITY)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The fuzz targets' own clang build runs beside ctest in the processor time the tests leave idle (they
# wait on sockets, timers and browsers much of the time), as the system's idle class: a test thread that
# wakes takes its processor at once, where under the lowest nice value it could wait out the build's slice.
# Once ctest is done, what is left of that build is stopped and goes on at the normal priority, and the
# targets run briefly, each with the whole machine as before.
FUZZ_DIR ?= $(BUILD_DIR)-fuzz
test: build
	mkdir -p $(FUZZ_DIR); \
	JOBS=$(JOBS) setsid chrt --idle 0 bash fuzz/run.sh build $(FUZZ_DIR) >$(FUZZ_DIR)/build.log 2>&1 & fuzz=$$!; \
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS); status=$$?; \
	kill -TERM -- -$$fuzz 2>/dev/null; wait $$fuzz; \
	exit $$status
	JOBS=$(JOBS) bash fuzz/run.sh 20 $(FUZZ_DIR)
	# The crash trials in two halves at once, each with its own test server and people: a trial waits on
	# its processes about as long as it works.
	$(CRASH_TRIALS) --ops pull,refresh,move >$(BUILD_DIR)/crash-trials-1.log 2>&1 & first=$$!; \
	$(CRASH_TRIALS) --ops checkout,revert,submit; second=$$?; \
	wait $$first; first=$$?; cat $(BUILD_DIR)/crash-trials-1.log; \
	[ $$first -eq 0 ] && [ $$second -eq 0 ]

CRASH_TRIALS = python3 Tests/e2e/crash_trials.py --build $(abspath $(BUILD_DIR)) --trials 10 --fault-trials 4 \
	--service-trials 2 --server-trials 1

# LOOP_ROUNDS rounds of pull, checkout, status and revert through one service, the client built with the
# address sanitizer in a folder of its own; only `norvane` and the loop's test program are built there, and
# the loop talks to the test server of the ordinary build.
ASAN_DIR ?= $(BUILD_DIR)-asan
LOOP_ROUNDS ?= 10
# The sanitizer build alone needs only the plain build's test server (CI builds it beside the tests).
asan-build: build
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_UNITY_BUILD=$(UNITY) \
	  -DNORVANE_SANITIZE=address -DNORVANE_BUILD_BENCH=OFF \
	  -DNORVANE_TESTSERVER_PROGRAM=$(abspath $(BUILD_DIR))/Tests/testserver/norvane-testserver
	cmake --build $(ASAN_DIR) -j $(JOBS) --target norvane norvane_loop_tests
asan-loop: asan-build
	NORVANE_LOOP_ROUNDS=$(LOOP_ROUNDS) $(ASAN_DIR)/Tests/e2e/norvane_loop_tests

# The crash trials in full, per operation: TRIALS kills of the command, FAULT_TRIALS outside faults,
# SERVICE_TRIALS kills of the background service and SERVER_TRIALS kills of the test server; then
# LOOP_TRIALS rounds of the sanitizer loop.
TRIALS ?= 100
FAULT_TRIALS ?= 30
SERVICE_TRIALS ?= 100
SERVER_TRIALS ?= 100
LOOP_TRIALS ?= 200
trials: build
	python3 Tests/e2e/crash_trials.py --build $(abspath $(BUILD_DIR)) --trials $(TRIALS) --fault-trials $(FAULT_TRIALS) \
		--service-trials $(SERVICE_TRIALS) --server-trials $(SERVER_TRIALS)
	$(MAKE) asan-loop LOOP_ROUNDS=$(LOOP_TRIALS)

# Each fuzz target for FUZZ_SECONDS (10 minutes unless given).
FUZZ_SECONDS ?= 600
fuzz: deps
	JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS) $(BUILD_DIR)-fuzz

bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	bash bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan

demo: build
	bash tools/demo.sh $(BUILD_DIR)
