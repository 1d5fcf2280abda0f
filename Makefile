# Entry points for people and CI. Both targets install missing Debian
# packages first, then configure and build as needed.
#   make run [ARGS="-cfg key=value script.turo"]   run the application
#   make test                                      build and run every test
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run test deps build bench clean

deps:
	@bash scripts/setup-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/lumenweave $(ARGS)

test: deps
	@bash scripts/run-tests.sh

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	@bash scripts/run-bench.sh

clean:
	rm -rf build
