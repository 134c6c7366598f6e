# Entry points for people and CI. Each target installs the Debian packages it needs first.
SHELL := /bin/bash
PRESETS := release abi32 asan
FUZZ_TIME ?= 600

# Where make install-lv2 puts the bundle: LV2_DIR, else PREFIX/lib/lv2, else ~/.lv2.
LV2_DIR ?= $(if $(PREFIX),$(PREFIX)/lib/lv2,$(HOME)/.lv2)

.PHONY: setup demo test build-% test-% fuzz bench clean install-lv2

setup:
	@bash tools/setup.sh

build-%: setup
	cmake --preset $* >/dev/null
	cmake --build --preset $*

test-%: build-%
	ctest --preset $*

demo: build-release
	build/release/host/tavlin-host demo

test: setup
	@bash tools/check-format.sh
	@set -e; for p in $(PRESETS); do $(MAKE) --no-print-directory test-$$p; done
	@if [ -f fuzz/run.sh ]; then bash fuzz/run.sh ci; fi

fuzz: setup
	bash fuzz/run.sh campaign $(FUZZ_TIME)

bench: build-release
	build/release/bench/tavlin_bench
	@if [ -f bench/host_vs_sox.sh ]; then bash bench/host_vs_sox.sh; fi

install-lv2: build-release
	bash lv2/install-bundle.sh build/release/lv2/tavlin.lv2 "$(LV2_DIR)"

clean:
	rm -rf build
