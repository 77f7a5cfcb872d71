# The front doors: `make run` (local trial) and `make test` (everything CI runs).
BUILD_TEST    ?= build/test
BUILD_RELEASE ?= build/release
BUILD_FUZZ    ?= build/fuzz
BUILD_BENCH   ?= build/bench
BUILD_DEB     ?= build/deb
JOBS          ?= $(shell nproc)
CONFIG        ?= config.json

.PHONY: all deps run release deb test test-build fuzz-build fuzz bench clean
FUZZ_SECONDS  ?= 20

all: release

deps:
	@scripts/install-deps

release: deps
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVELOG_TESTS=OFF
	cmake --build $(BUILD_RELEASE) --parallel $(JOBS)

run: release
	scripts/run-local $(BUILD_RELEASE)/rovelog $(CONFIG)

# The Debian package of the release binary: $(BUILD_DEB)/rovelog_<version>_<arch>.deb
deb: release
	packaging/build-deb $(BUILD_RELEASE)/rovelog $(BUILD_DEB)

test-build: deps
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVELOG_SANITIZE=ON -DROVELOG_DEB_DIR=$(abspath $(BUILD_DEB))
	cmake --build $(BUILD_TEST) --parallel $(JOBS)

# Fuzz targets need clang's libFuzzer; clang 19 is the first whose C++ support
# covers the standard library's std::expected.
fuzz-build: deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DROVELOG_FUZZ=ON -DROVELOG_TESTS=OFF -DFUZZ_SECONDS=$(FUZZ_SECONDS)
	cmake --build $(BUILD_FUZZ) --parallel $(JOBS)

# A failing test gets one more run: the machines are shared and noisy, and a
# second failure still fails the build (both runs are in the output).
test: test-build fuzz-build deb
	cd $(BUILD_TEST) && ctest --output-on-failure --parallel $(JOBS) --repeat until-pass:2
	cd $(BUILD_FUZZ) && ctest --output-on-failure

fuzz:
	$(MAKE) fuzz-build FUZZ_SECONDS=$(or $(SECONDS),1800)
	cd $(BUILD_FUZZ) && ctest --output-on-failure --parallel $(JOBS)

bench: deps
	cmake -S . -B $(BUILD_BENCH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVELOG_TESTS=OFF -DROVELOG_BENCH=ON
	cmake --build $(BUILD_BENCH) --parallel $(JOBS)
	bench/run-all $(BUILD_BENCH)

clean:
	rm -rf build
