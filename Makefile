# Two entry points do everything on a fresh Debian 12 machine:
#   make run   set-up, build, start the app
#   make test  set-up, build, run every test
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: run test setup build configure bench clean

setup:
	@bash scripts/setup

configure:
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null

build: setup configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@JOBS=$(JOBS) bash scripts/run-tests $(BUILD_DIR)

run: build
	@bash scripts/run-app $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD_DIR)
