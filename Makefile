# Front door of the project: `make run` starts the server, `make test` runs every test,
# `make install` installs the programs and the C++ client library.
BUILD      ?= build
JOBS       ?= $(shell nproc)
RUN_DIR    ?= run
PORT       ?= 8080
BIND       ?= 127.0.0.1
PREFIX     ?= /usr/local

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON
FUZZ_BUILD   ?= $(BUILD)-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all build run install test test-address test-thread test-thread-safety fuzz floors bench bench-micro clean

all: build

# The libraries the programs are built with, installed first if any is missing: jemalloc (the
# programs' allocator), libmicrohttpd (the metrics endpoint), libedit (kvcli's line editing),
# libcurl (kvcli's reading of a metrics endpoint) and OpenSSL (TLS).
BUILD_PACKAGES := libjemalloc-dev libmicrohttpd-dev libedit-dev libcurl4-openssl-dev libssl-dev

build:
	@need=""; \
	if command -v dpkg >/dev/null; then \
	  for package in $(BUILD_PACKAGES); do \
	    dpkg -s $$package >/dev/null 2>&1 || need="$$need $$package"; \
	  done; \
	fi; \
	if [ -n "$$need" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  echo "build: installing$$need"; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$need \
	    || exit 1; \
	fi
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds, prepares a working directory with ServerData/ and ClientData/, and starts the
# server there on port $(PORT), listening on the address $(BIND) only: this machine unless
# told otherwise (BIND=0.0.0.0 serves every interface).
run: build
	mkdir -p $(RUN_DIR)/ServerData $(RUN_DIR)/ClientData
	cd $(RUN_DIR) && exec $(abspath $(BUILD))/bin/server --bind $(BIND) $(PORT)

# Installs server, client and kvexport into $(PREFIX)/bin and the C++ client library with its
# CMake package (find_package(kvclient)) into $(PREFIX)/include and $(PREFIX)/lib.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# Every test, first in the ordinary build, then under AddressSanitizer with UBSan, then under
# ThreadSanitizer; then the clang build that checks the lock annotations, and the fuzzers.
# The test of the Python package builds it offline in a fresh virtual environment, over
# Debian's python3 when no other Python brings setuptools and wheel: python3-venv,
# python3-setuptools and python3-wheel are installed first if they are missing, and openssl,
# whose command makes the TLS tests' certificates.
test: build
	@need=""; \
	if command -v dpkg >/dev/null; then \
	  for package in python3-venv python3-setuptools python3-wheel openssl; do \
	    dpkg -s $$package >/dev/null 2>&1 || need="$$need $$package"; \
	  done; \
	fi; \
	if [ -n "$$need" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  echo "test: installing$$need"; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$need \
	    || exit 1; \
	fi
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) test-address test-thread
	$(MAKE) test-thread-safety
	$(MAKE) fuzz

test-address test-thread: test-%:
	cmake -S . -B $(BUILD)-$* $(CMAKE_FLAGS) -DKV_SANITIZER=$*
	cmake --build $(BUILD)-$* -j $(JOBS)
	ctest --test-dir $(BUILD)-$* --output-on-failure -j $(JOBS)

# A compile check, no tests run: every target built with clang's -Wthread-safety and -Werror in
# $(BUILD)-thread-safety, so that a lock annotation (base/thread_annotations.h) that the code
# breaks fails the build. Unoptimized, which halves its time: the check is clang's front end.
# clang is installed first if it is missing.
test-thread-safety:
	@if ! [ -x /usr/bin/clang ] || ! [ -x /usr/bin/clang++ ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  echo "test-thread-safety: installing clang"; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang \
	    || exit 1; \
	fi
	CC=clang CXX=clang++ cmake -S . -B $(BUILD)-thread-safety -DCMAKE_BUILD_TYPE=Debug \
	  -DKV_WERROR=ON -DKV_THREAD_SAFETY=ON
	cmake --build $(BUILD)-thread-safety -j $(JOBS)

# The libFuzzer targets of fuzz/ (see fuzz/README.md), built with clang under ASan+UBSan in
# $(FUZZ_BUILD) and run side by side for $(FUZZ_SECONDS) seconds each. clang and libFuzzer's
# runtime (libclang-rt-14-dev) are installed first if they are missing. Fails on any crash,
# leak, timeout or sanitizer report.
fuzz:
	@need=""; \
	[ -x /usr/bin/clang ] && [ -x /usr/bin/clang++ ] || need="$$need clang"; \
	dpkg -s libclang-rt-14-dev >/dev/null 2>&1 || need="$$need libclang-rt-14-dev"; \
	if [ -n "$$need" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi; \
	  echo "fuzz: installing$$need"; \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get update && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$need \
	    || exit 1; \
	fi
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKV_FUZZ=ON -DKV_WERROR=ON -DKV_BENCHMARKS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The floors check: every #include "..." of the C++ files points down the folders' floors
# (tools/floors.py, after its own tests); fails naming each file, line and include that does not.
floors:
	PYTHONDONTWRITEBYTECODE=1 python3 -m unittest discover -s tools -p floors_test.py -q
	python3 tools/floors.py

# Our server side by side with Redis and an echo server under kvbench (bench/compare.sh;
# BENCH_ARGS=--quick for a short pass). The store's and the cache's micro-benchmarks are
# `make bench-micro`.
bench: build
	BUILD=$(BUILD) bench/compare.sh $(BENCH_ARGS)

bench-micro: build
	$(BUILD)/bench/store_bench
	$(BUILD)/bench/cache_bench

clean:
	rm -rf $(BUILD) $(BUILD)-address $(BUILD)-thread $(BUILD)-thread-safety $(FUZZ_BUILD)
