# Front door of the project: `make run` starts the server, `make test` runs every test.
BUILD      ?= build
SAN_BUILD  ?= build-sanitize
JOBS       ?= $(shell nproc)
RUN_DIR    ?= run
PORT       ?= 8080

CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_WERROR=ON

.PHONY: all build run test test-sanitize bench clean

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

# Every test, first in the ordinary build, then under AddressSanitizer and UBSan.
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) test-sanitize

test-sanitize:
	cmake -S . -B $(SAN_BUILD) $(CMAKE_FLAGS) -DKV_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/store_bench

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
