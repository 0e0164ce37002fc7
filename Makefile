# Front door of the project: `make run` starts the server, `make test` runs every test.
BUILD      ?= build
JOBS       ?= $(shell nproc)
RUN_DIR    ?= run
PORT       ?= 8080

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON

.PHONY: all build run test test-address test-thread bench bench-micro clean

all: build

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds, prepares a working directory with ServerData/ and ClientData/, and starts the
# server there on port $(PORT).
run: build
	mkdir -p $(RUN_DIR)/ServerData $(RUN_DIR)/ClientData
	@if [ -x $(BUILD)/bin/server ]; then \
	  cd $(RUN_DIR) && exec ../$(BUILD)/bin/server $(PORT); \
	else \
	  echo "The server program does not exist yet: built the libraries only, nothing started."; \
	  exit 1; \
	fi

# Every test, first in the ordinary build, then under AddressSanitizer with UBSan, then under
# ThreadSanitizer.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) test-address test-thread

test-address test-thread: test-%:
	cmake -S . -B $(BUILD)-$* $(CMAKE_FLAGS) -DKV_SANITIZER=$*
	cmake --build $(BUILD)-$* -j $(JOBS)
	ctest --test-dir $(BUILD)-$* --output-on-failure -j $(JOBS)

# Our server side by side with Redis and an echo server under kvbench (bench/compare.sh;
# BENCH_ARGS=--quick for a short pass). The store's and the cache's micro-benchmarks are
# `make bench-micro`.
bench: build
	BUILD=$(BUILD) bench/compare.sh $(BENCH_ARGS)

bench-micro: build
	$(BUILD)/bench/store_bench
	$(BUILD)/bench/cache_bench

clean:
	rm -rf $(BUILD) $(BUILD)-address $(BUILD)-thread
