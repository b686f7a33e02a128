# The two commands of the README: `make demo` and `make test`; `make fuzz` apart.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Many tests mostly wait (child processes, sockets, time-outs): twice as many
# at once as there are cores keeps the cores busy.
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
BUILD_DIR := build
TEST_BUILD_DIR := build-test
FUZZ_BUILD_DIR := build-fuzz
FUZZ_SECONDS ?= 20
# In CI (CI set, as CI services do, to anything but false or 0) a compiler
# warning fails the build.
WERROR := $(if $(filter-out false 0,$(CI)),ON,OFF)

.PHONY: all deps build demo test bench fuzz clean

all: build

deps:
	@bash scripts/install-deps.sh

# The optimised program at build/olvy (never a sanitizer build).
build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DOLVY_SANITIZE=OFF -DOLVY_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@$(MAKE) --no-print-directory -C studio/server build

demo: build
	@bash scripts/demo.sh $(BUILD_DIR)

# Every test against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# A test's time limit only stops a hang: on a machine busy with other builds
# the slowest tests, each running the program dozens of times, take 200 s.
test: deps
	@bash scripts/install-deps.sh optional
	@cmake -S . -B $(TEST_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOLVY_SANITIZE=ON -DOLVY_WERROR=$(WERROR) >/dev/null
	@cmake --build $(TEST_BUILD_DIR) -j $(JOBS)
	@cd $(TEST_BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(TEST_JOBS) --timeout 900

bench: build
	@bash bench/run.sh $(BUILD_DIR)

# Every fuzz target for FUZZ_SECONDS from its corpus, in a clang build of its own.
fuzz: deps
	@bash scripts/install-deps.sh fuzz
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
		-DOLVY_FUZZ=ON -DOLVY_SANITIZE=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh $(FUZZ_BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) $(FUZZ_BUILD_DIR)
