# Two entry points do everything on a fresh Debian 12 machine:
#   make run   set-up, build, start the app
#   make test  set-up, build, run every test
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: run test setup build configure bench clean

# Set-up links the Node the UI tooling runs on here (the system's, or a pinned one when
# the system's is too old); every later step finds it first.
NODE_BIN := $(abspath $(BUILD_DIR))/node-bin
export PATH := $(NODE_BIN):$(PATH)

setup:
	@bash scripts/setup

# After set-up even under make -j: configuring needs the UI's npm packages and Node.
configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DKORVELITH_NODE=$(NODE_BIN)/node \
	  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null

build: setup configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@JOBS=$(JOBS) bash scripts/run-tests $(BUILD_DIR)

run: build
	@bash scripts/run-app $(BUILD_DIR)

bench: build
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@for s in bench/*.mjs; do [ -f "$$s" ] && node "$$s" $(BUILD_DIR)/src/korvelith; done; true

clean:
	rm -rf $(BUILD_DIR)
