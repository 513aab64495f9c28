# Drives CMake. Every target first installs what is missing (scripts/install-deps.sh).
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all deps build demo demo-gui test test-tk test-asan bench fuzz format install clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

demo: build
	@examples/run-demo.sh $(BUILD)

# The wrapped GUI example under Xvfb, photographed to $(BUILD)/demo-gui.png.
demo-gui: build
	@$(BUILD)/packshell examples/run-demo-gui.tcl $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE tk-full

# Every script test file run by packshell-tk as well.
test-tk: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L packshell-tk

test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPACKSHELL_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) -- --no-print-directory
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE tk-full

bench: build
	@bench/run-all.sh $(BUILD)

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPACKSHELL_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) -- --no-print-directory

# Installs the runtime as $(DESTDIR)$(PREFIX)/bin/packshell.
install: build
	@install -d $(DESTDIR)$(PREFIX)/bin
	@install -m 0755 $(BUILD)/packshell $(DESTDIR)$(PREFIX)/bin/packshell

# Formats every C and C++ file of the tree in the style of .clang-format.
format: deps
	@git ls-files '*.cc' '*.h' '*.c' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
