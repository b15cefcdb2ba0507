# SPDX-License-Identifier: MIT
# Front door: `make run` builds and runs the program, `make test` builds and
# runs every test.  Both install missing Debian packages first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SHARED_BUILD ?= build-shared
DOCS_BUILD ?= build-docs
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: run test test-sanitize test-tsan test-shared build demo bench fuzz-smoke deb test-deb docs clean

build:
	@scripts/deps.sh build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target orvane-trial

run: build
	@$(BUILD)/driver/orvane-trial

test:
	@scripts/deps.sh build test
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@scripts/deps.sh build test
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVFETCH_SANITIZE=ON -DORVFETCH_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# The threaded and server tests under ThreadSanitizer (tests/CMakeLists.txt
# names them); the first report fails the test that made it.
test-tsan:
	@scripts/deps.sh build test
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVFETCH_TSAN=ON -DORVFETCH_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS)

# The same suite against liborvfetch.so, with the check that it exports the
# public interface and nothing else.
test-shared:
	@scripts/deps.sh build test
	@cmake -S . -B $(SHARED_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(SHARED_BUILD) -j $(JOBS)
	@cd $(SHARED_BUILD) && ctest --output-on-failure -j $(JOBS)

# Debian packages into deb/ (built from a clean copy of the tracked files),
# then lintian; test-deb builds programs against the unpacked packages.
deb:
	@scripts/deps.sh build deb
	@scripts/deb.sh deb

test-deb:
	@scripts/deps.sh build deb
	@tests/deb_test.sh deb

# HTML reference of fetch/fetch.h into build-docs/html; a Doxygen warning
# fails the target.
docs:
	@scripts/deps.sh docs
	@mkdir -p $(DOCS_BUILD)
	@ORVFETCH_DOCS_DIR=$(DOCS_BUILD) \
	  ORVFETCH_VERSION=$$(sed -nE 's/^project\(orvfetch VERSION ([0-9.]+).*/\1/p' CMakeLists.txt) \
	  doxygen Doxyfile
	@echo "$(DOCS_BUILD)/html/index.html"

demo:
	@scripts/deps.sh build demo
	@scripts/demo.sh

bench:
	@scripts/deps.sh build bench
	@bench/compare.sh

fuzz-smoke:
	@scripts/deps.sh fuzz
	@scripts/fuzz.sh $${FUZZ_SECONDS:-60}

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(SHARED_BUILD) $(DOCS_BUILD) build-fuzz deb
