# Daily work; ./test.sh and ./demo.sh do the same on a machine that has no make yet.
PRESET ?= default
JOBS ?= $(shell nproc)

.PHONY: all build test demo demo-ui bench asan tsan clean

all: build

build:
	./scripts/install-deps
	cmake --preset $(PRESET)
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

bench: build
	bench/run-all build/$(PRESET)

clean:
	rm -rf build
