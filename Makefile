# Entry points for people and CI. Each target installs the Debian packages it needs first
# (tools/setup.sh: the build's list for building, the tests' and benchmarks' for theirs).
#   make                       build tavlin-host, the module, the bundle and the manual
#   make demo                  build tavlin-host and the module, then run its demo
#   make install [PREFIX=DIR]  build, then install under PREFIX (default /usr/local)
#   make deb                   build, then the Debian package in build/release/deb/
#   make test                  every test of every build, warnings as errors, then fuzzing
#   make bench                 every benchmark (docs/benchmarks.md)
# A build folder made by make, make demo, make install or make deb has no tests and no
# benchmarks, so that it needs the build's packages only; make test and make bench add them
# to it. WERROR=OFF builds without -Werror (the presets turn it on; make test always does).
SHELL := /bin/bash
PRESETS := release abi32 asan
FUZZ_TIME ?= 600
PREFIX ?= /usr/local

# Where make install-lv2 puts the bundle alone: LV2_DIR, else PREFIX/lib/lv2 when PREFIX is
# given, else ~/.lv2.
LV2_DIR ?= $(if $(filter command line environment,$(origin PREFIX)),$(PREFIX)/lib/lv2,$(HOME)/.lv2)

# Which of setup.sh's lists a target installs, and what it asks of the build folder. A folder
# configured before keeps its tests and benchmarks (a user's build does not lose them).
SETUP = build
LEAN = $(if $(wildcard build/$*/CMakeCache.txt),,-DTAVLIN_TESTS=OFF -DTAVLIN_BENCH=OFF)
CONFIGURE = $(LEAN)
test test-% fuzz: SETUP = build test bench
test-%: CONFIGURE = -DTAVLIN_TESTS=ON -DTAVLIN_BENCH=ON
bench: SETUP = build bench
bench: CONFIGURE = -DTAVLIN_BENCH=ON

.PHONY: all setup demo test build-% configure-% test-% fuzz bench install deb clean install-lv2

all: build-release

setup:
	@bash tools/setup.sh $(SETUP)

configure-%: setup
	cmake --preset $* $(CONFIGURE) $(if $(WERROR),-DTAVLIN_WERROR=$(WERROR)) >/dev/null

build-%: configure-%
	cmake --build --preset $*

# The tests run the module of their own build, never one the environment names.
test-%: build-%
	env -u TAVLIN_MODULE ctest --preset $*

# Only what the demo runs: the program and its module.
demo: configure-release
	cmake --build --preset release --target tavlin-host Tavlin
	build/release/host/tavlin-host demo

test: setup
	@bash tools/check-format.sh
	@set -e; for p in $(PRESETS); do $(MAKE) --no-print-directory test-$$p WERROR=ON; done
	@if [ -f fuzz/run.sh ]; then bash fuzz/run.sh ci; fi

fuzz: setup
	bash fuzz/run.sh campaign $(FUZZ_TIME)

bench: build-release
	build/release/bench/tavlin_bench
	build/release/bench/tavlin_lv2_bench
	bash bench/host_vs_sox.sh
	bash bench/align_bench.sh
	bash bench/align_apply_bench.sh

install: build-release
	cmake --install build/release --prefix "$(PREFIX)"

deb: build-release
	cd build/release && cpack -G DEB
	@ls build/release/deb/*.deb

install-lv2: build-release
	bash lv2/install-bundle.sh build/release/lv2/tavlin.lv2 "$(LV2_DIR)"

clean:
	rm -rf build
