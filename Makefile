# Entry points. `make test` and `make demo` install what they need first (as root, apt-get).
PREFIX ?= /usr/local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-asan test test-fast fuzz bench demo demo-stop install clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

build-asan: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSCOPEGATE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)

# The whole suite: the release build (with the end-to-end tests against real servers), then
# every test but the end-to-end ones again under AddressSanitizer and UBSan.
test: build build-asan
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -LE e2e

# Unit and integration tests of the release build only.
test-fast: build
	ctest --test-dir build --output-on-failure -j $(JOBS) -LE e2e

fuzz: deps
	CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DSCOPEGATE_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSCOPEGATE_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-asan build-fuzz build-bench
