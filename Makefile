# Drives CMake. Every target but format and clean first installs what is
# missing (scripts/install-deps.sh).
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
DESTDIR    ?=
FUZZ_SECONDS ?= 60
# Runtimes for other processors (make runtimes): one folder each below BUILD.
AARCH64_BUILD = $(BUILD)/aarch64
# The release runtimes (make release), and where their Debian roots are kept
# for every clone on the machine (scripts/release-root.sh).
RELEASE_BUILD = $(BUILD)/release
PACKSHELL_ROOTS ?= /var/cache/packshell/roots
export PACKSHELL_ROOTS
RELEASE_FILES = packshell packshell-bare packshell-tk packshell-tk-bare \
	aarch64/packshell aarch64/packshell-bare

# A configure step is quiet, but shows all it said when it fails.
configure = out=$$($(1) 2>&1) || { printf '%s\n' "$$out" >&2; exit 1; }

.PHONY: all deps build release release-floor test-release runtimes test-aarch64 bench-aarch64 demo demo-gui test test-tk test-asan test-tsan bench fuzz fuzz-run format install clean

all: build

deps:
	@scripts/install-deps.sh

# TEST_RUNTIMES: a folder of other runtimes for the script tests (make test
# TEST_RUNTIMES=build/release); empty, this build's own.
TEST_RUNTIMES ?=
build: deps
	@$(call configure,cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DPACKSHELL_TEST_RUNTIMES=$(if $(TEST_RUNTIMES),$(abspath $(TEST_RUNTIMES))))
	@cmake --build $(BUILD) -j $(JOBS) -- --no-print-directory

# The runtimes people ship, built in a bullseye root against glibc 2.31 with
# Tcl and Tk from bookworm's sources (scripts/release.sh), in
# $(RELEASE_BUILD): the four x86-64 executables, aarch64/packshell and
# packshell-bare, their SHA256SUMS and a .deb of them. Their floor is checked.
release: deps
	@scripts/install-deps.sh release
	@scripts/release.sh $(RELEASE_BUILD)
	@$(MAKE) --no-print-directory release-floor
	@scripts/release-deb.sh $(RELEASE_BUILD)
	@cd $(RELEASE_BUILD) && sha256sum $(RELEASE_FILES) *.deb > SHA256SUMS

# Fails when a release executable, or the Thread library their archives
# carry, needs more than glibc 2.31 or any C++ library version.
release-floor:
	@scripts/release-floor.sh $(addprefix $(RELEASE_BUILD)/,$(RELEASE_FILES)) \
		$(wildcard $(RELEASE_BUILD)/work/prefix-*/lib/tcltk/thread*/libthread*.so)

# Each release runtime checked in fresh bullseye and trixie roots with no
# Tcl (scripts/release-test.sh), aarch64's under qemu-aarch64-static.
test-release: release
	@scripts/release-test.sh $(RELEASE_BUILD)

# build/aarch64/packshell and packshell-bare: the same sources built by the
# cross compiler against the target's static libraries, and the example
# application wrapped for them. Their archives are written by the host's
# bare runtime and the example wrapped by the host's runtime, the only parts
# of the host build they need. TclX's static library for the target is
# unpacked into the build (scripts/unpack-debs.sh): installed, it would
# replace the host's.
runtimes: deps
	@scripts/install-deps.sh aarch64
	@$(call configure,cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release)
	@cmake --build $(BUILD) -j $(JOBS) --target packshell_exe -- --no-print-directory
	@scripts/unpack-debs.sh $(AARCH64_BUILD)/target arm64 tclx8.4-dev
	@$(call configure,cmake -S . -B $(AARCH64_BUILD) -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64.cmake -DPACKSHELL_RUNTIMES_ONLY=ON \
		-DPACKSHELL_HOST_BUILD=$(abspath $(BUILD)) \
		-DTCLX_STATIC=$(abspath $(AARCH64_BUILD))/target/root/usr/lib/libtclx8.4.a)
	@cmake --build $(AARCH64_BUILD) -j $(JOBS) -- --no-print-directory

# The script tests about the executable, its archive and its writers, run by
# build/aarch64/packshell under qemu-aarch64-static (tests/CMakeLists.txt).
# AARCH64_TESTS, a ctest regular expression, runs a part of them (.ci/run).
AARCH64_TESTS ?=
test-aarch64: runtimes
	@cd $(AARCH64_BUILD) && ctest --output-on-failure -j $(JOBS) \
		$(if $(AARCH64_TESTS),-R '$(AARCH64_TESTS)')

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
	@$(call configure,cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPACKSHELL_SANITIZE=ON)
	@cmake --build $(ASAN_BUILD) -j $(JOBS) -- --no-print-directory
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -LE tk-full

# The thread tests under ThreadSanitizer: tests/threads.test, and the
# GoogleTest cases with "Thread" in their names (GTEST_FILTER), in every
# GoogleTest executable (a ctest case named *_test, built from the target of
# that name). Only these and the two runtimes are built. Tcl is not
# instrumented; tests/tsan.supp says what of its code is suppressed and why.
test-tsan: deps
	@$(call configure,cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPACKSHELL_TSAN=ON)
	@cd $(TSAN_BUILD) && cmake --build . -j $(JOBS) --target packshell_exe packshell_tk_exe \
		$$(ctest -N | sed -n 's/^ *Test *#[0-9]*: \([A-Za-z0-9_]*_test\)$$/\1/p') \
		-- --no-print-directory
	@cd $(TSAN_BUILD) && GTEST_FILTER='*Thread*' \
		TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 $$TSAN_OPTIONS" \
		ctest --output-on-failure -j $(JOBS) -R '^script\.threads$$|_test$$'

bench: build
	@bench/run-all.sh $(BUILD)

# The runtime for 64-bit ARM against Debian's tclsh8.6 for it, both under
# qemu (bench/aarch64). The anchor is unpacked into the build, never
# installed: tcl8.6:arm64 would take the place of the host's tclsh8.6.
bench-aarch64: runtimes
	@scripts/unpack-debs.sh $(AARCH64_BUILD)/target arm64 tcl8.6
	@$(BUILD)/packshell bench/aarch64/aarch64_bench.tcl $(BUILD)

fuzz: deps
	@$(call configure,env CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPACKSHELL_FUZZ=ON)
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) -- --no-print-directory

# Installs packshell, packshell-tk and their bare executables in
# $(DESTDIR)$(PREFIX)/bin and the manual page packshell(1) in
# $(DESTDIR)$(PREFIX)/share/man/man1 (CMakeLists.txt's install rules).
install: build
	@DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Formats every C and C++ file of the tree in the style of .clang-format.
# Installs nothing: formatting needs clang-format alone.
format:
	@command -v clang-format >/dev/null || { echo "make format needs clang-format (Debian package clang-format)" >&2; exit 1; }
	@git ls-files '*.cc' '*.h' '*.c' | xargs clang-format -i

# Every fuzz target for FUZZ_SECONDS on a copy of its corpus; fails on a crash.
fuzz-run: fuzz
	@scripts/fuzz-run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
