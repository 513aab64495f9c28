#!/usr/bin/env bash
# The release build proper, run by scripts/release.sh inside the bullseye
# build root: /src is the source tree, /sources bookworm's Tcl and Tk
# sources (read-only), /out the work folder. The paths are the same on every
# run and every clone, so the executables are the same bytes.
#
# Tcl 8.6.13 and Tk 8.6.13 are built static from bookworm's sources with the
# root's compiler (g++ 10, glibc 2.31), for x86-64 and, by the root's cross
# compiler, for aarch64; the runtimes are then built by the project's CMake
# from that prefix (PACKSHELL_TCL_PREFIX), the C and C++ libraries and the
# other static libraries being the root's.
set -euo pipefail
jobs=${JOBS:-2}
export LC_ALL=C TZ=UTC

# One static Tcl (and Tk) into /out/prefix-ARCH, laid out as
# PACKSHELL_TCL_PREFIX wants it. Each library is built once per work folder.
build_tcl() {
  local arch=$1 host=$2 with_tk=$3
  local prefix=/out/prefix-$arch tcl=/out/tcl-$arch tk=/out/tk-$arch
  local cross=()
  [ -n "$host" ] && cross=(--host="$host")
  mkdir -p "$prefix/lib" "$prefix/include"
  if [ ! -f "$tcl/.built" ]; then
    rm -rf "$tcl"
    mkdir -p "$tcl"
    echo "release: Tcl for $arch" >&2
    # Tk finds Tcl's headers through tclConfig.sh's includedir: the prefix's.
    (cd "$tcl" && CFLAGS=-O2 /sources/tcl8.6/unix/configure --disable-shared \
        --enable-threads --without-tzdata --includedir="$prefix/include" \
        "${cross[@]}" >build.log 2>&1 &&
      make -j "$jobs" libtcl8.6.a libtclstub8.6.a >>build.log 2>&1) ||
      { tail -30 "$tcl/build.log" >&2; exit 1; }
    touch "$tcl/.built"
  fi
  cp "$tcl/libtcl8.6.a" "$tcl/libtclstub8.6.a" "$prefix/lib/"
  local g=/sources/tcl8.6/generic
  cp $g/tcl.h $g/tclDecls.h $g/tclPlatDecls.h $g/tclTomMath.h $g/tclTomMathDecls.h \
     $g/tclOO.h $g/tclOODecls.h "$prefix/include/"
  # The private headers where Debian puts them (include/tcl-private).
  local d
  for d in generic unix compat libtommath; do
    mkdir -p "$prefix/include/tcl-private/$d"
    cp /sources/tcl8.6/$d/*.h "$prefix/include/tcl-private/$d/"
  done
  if [ "$with_tk" = tk ]; then
    if [ ! -f "$tk/.built" ]; then
      rm -rf "$tk"
      mkdir -p "$tk"
      echo "release: Tk for $arch" >&2
      (cd "$tk" && CFLAGS=-O2 /sources/tk8.6/unix/configure --disable-shared \
          --enable-threads --enable-xft --with-tcl="$tcl" "${cross[@]}" >build.log 2>&1 &&
        make -j "$jobs" libtk8.6.a libtkstub8.6.a >>build.log 2>&1) ||
        { tail -30 "$tk/build.log" >&2; exit 1; }
      touch "$tk/.built"
    fi
    cp "$tk/libtk8.6.a" "$tk/libtkstub8.6.a" "$prefix/lib/"
    cp /sources/tk8.6/generic/{tk.h,tkDecls.h,tkPlatDecls.h} "$prefix/include/"
  fi
  # TclX's static library and header, from bullseye's tclx8.4-dev (built
  # against Tcl's stubs), unpacked by release.sh.
  cp "$(find /out/tclx-$arch -name libtclx8.4.a | head -1)" "$prefix/lib/"
  mkdir -p "$prefix/include/tclx8.4"
  cp "$(find /out/tclx-$arch -name tclExtend.h | head -1)" "$prefix/include/tclx8.4/"
}

# configure quietly, showing all it said when it fails
configure() {
  local out
  out=$("$@" 2>&1) || { printf '%s\n' "$out" >&2; exit 1; }
}

build_tcl amd64 "" tk
build_tcl arm64 aarch64-linux-gnu no

# The archives record their members' times bounded by SOURCE_DATE_EPOCH,
# which the build's dependencies do not see: another commit's build writes
# them again, so that a build over an old one gives the bytes a clean one
# does.
if [ "$(cat /out/source-date-epoch 2>/dev/null)" != "${SOURCE_DATE_EPOCH:-}" ]; then
  rm -f /out/cmake-amd64/packshell /out/cmake-amd64/packshell-tk /out/cmake-arm64/packshell
  echo "${SOURCE_DATE_EPOCH:-}" >/out/source-date-epoch
fi

echo "release: the runtimes for x86-64" >&2
configure cmake -S /src -B /out/cmake-amd64 -DCMAKE_BUILD_TYPE=Release \
  -DPACKSHELL_RELEASE=ON -DPACKSHELL_TCL_PREFIX=/out/prefix-amd64
# The package indexes the configure step writes into the build go into the
# archives too: their time is the commit's, whenever they were written.
stamp_generated() {
  find "$1" -maxdepth 3 -name '*pkgIndex.tcl' -exec touch -d "@${SOURCE_DATE_EPOCH:-0}" {} +
}
stamp_generated /out/cmake-amd64
cmake --build /out/cmake-amd64 -j "$jobs" -- --no-print-directory
echo "release: the runtimes for aarch64" >&2
configure cmake -S /src -B /out/cmake-arm64 -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=/src/cmake/aarch64.cmake -DPACKSHELL_RELEASE=ON \
  -DPACKSHELL_TCL_PREFIX=/out/prefix-arm64 -DPACKSHELL_HOST_BUILD=/out/cmake-amd64
stamp_generated /out/cmake-arm64
cmake --build /out/cmake-arm64 -j "$jobs" -- --no-print-directory

# The extension the release checks load from an archive (make test-release),
# built as any extension shipped beside a runtime: against Tcl's stubs.
mkdir -p /out/fixtures/amd64 /out/fixtures/arm64
gcc -O2 -shared -fPIC -DUSE_TCL_STUBS -I/out/prefix-amd64/include \
  /src/examples/textnative/textnative.c /out/prefix-amd64/lib/libtclstub8.6.a \
  -o /out/fixtures/amd64/libtextnative.so
aarch64-linux-gnu-gcc -O2 -shared -fPIC -DUSE_TCL_STUBS -I/out/prefix-arm64/include \
  /src/examples/textnative/textnative.c /out/prefix-arm64/lib/libtclstub8.6.a \
  -o /out/fixtures/arm64/libtextnative.so
