# Daily work; ./test.sh and ./demo.sh do the same on a machine that has no make yet.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all build test demo demo-ui bench asan tsan gcstress valgrind soak fuzz-lua clean

all: build

build:
	./scripts/install-deps test
	cmake --preset $(PRESET) -DGW_BUILD_TESTS=ON
	cmake --build --preset $(PRESET) -j $(JOBS)

test:
	./test.sh $(PRESET)

demo:
	./demo.sh

# The web UI demo: serves a status page until stopped; open the URL it prints.
UI_PORT ?= 8080
demo-ui: build
	build/$(PRESET)/bin/gwhost examples/demo_ui.lua $(UI_PORT)

asan:
	./test.sh asan

tsan:
	./test.sh tsan

# The Lua specs under ASan with a full collection at every call and return.
gcstress:
	./test.sh gcstress

# Every test program (gwhost running the specs, the units) under memcheck; fails on any
# error and on definite or indirect leaks (scripts/valgrind.supp explains what it hides).
valgrind:
	./test.sh valgrind

# The bridges under load for SOAK_SECONDS (120), then CHURN_CYCLES (a million) start/stop
# cycles of every listener kind, under PRESET: make soak PRESET=tsan
soak: build
	soak/run $(PRESET) $(or $(SOAK_SECONDS),120) $(or $(CHURN_CYCLES),1000000)

# A long run of the Lua argument fuzzer: make fuzz-lua FUZZ_CALLS=200000 [FUZZ_SEED=n]
fuzz-lua: build
	GW_BUILD_DIR=build/$(PRESET) build/$(PRESET)/bin/gwhost fuzz/lua/fuzz_args.lua \
	  $(or $(FUZZ_CALLS),100000) $(FUZZ_SEED)

bench: build
	bench/run-all build/$(PRESET)

clean:
	rm -rf build
