# The front doors: `make run` (local trial) and `make test` (everything CI runs).
BUILD_TEST    ?= build/test
BUILD_RELEASE ?= build/release
BUILD_FUZZ    ?= build/fuzz
BUILD_BENCH   ?= build/bench
JOBS          ?= $(shell nproc)
CONFIG        ?= config.json

.PHONY: all deps run release test test-build fuzz-build fuzz bench clean

all: release

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVELOG_TESTS=OFF
	cmake --build $(BUILD_RELEASE) --parallel $(JOBS)

run: release
	scripts/run-local $(BUILD_RELEASE)/rovelog $(CONFIG)

test-build: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVELOG_SANITIZE=ON
	cmake --build $(BUILD_TEST) --parallel $(JOBS)

test: test-build
	cd $(BUILD_TEST) && ctest --output-on-failure --parallel $(JOBS)

clean:
	rm -rf build
