# make run: install what is missing, build, start the desktop application.
# make test: install what is missing, build, run every test suite, print one summary line.

BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps deps-test build build-all run test test-claude-newest bench clean package

all: build

# What building and running need; the tests' own packages (the pinned Claude Code, the phone
# tests' browser driver) come with `make test` (and `make build-all`) only.
deps:
	@bash scripts/deps.sh

deps-test:
	@bash scripts/deps.sh test

# What the window needs: the program and its desktop module (the pages are stored in it).
build: deps
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/build.sh $(BUILD) brambletide brambletide-desktop

# Everything the tests need: also the harness and the unit tests (the benches: `make bench`).
build-all: deps deps-test
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/build.sh $(BUILD)

run: build
	./$(BUILD)/brambletide

test: build-all
	@bash scripts/test.sh $(BUILD)

# The suites that drive the real Claude Code, against the newest Claude Code on the registry.
test-claude-newest: build-all
	@bash scripts/test_claude_newest.sh $(BUILD)

bench: build-all
	@CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) bash scripts/build.sh $(BUILD) benches
	@bash bench/run_all.sh $(BUILD)

# make package: the Debian package of the build, checked with lintian when it is installed.
package: build
	@bash scripts/package.sh $(BUILD)

clean:
	rm -rf $(BUILD)
