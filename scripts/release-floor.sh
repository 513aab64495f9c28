#!/usr/bin/env bash
# The floor of the release runtimes (make release-floor, run by make release):
#   release-floor.sh FILE...
# reads each ELF file's version needs and NEEDED entries (readelf, which
# reads both processors) and fails when a file needs a GLIBC_ version newer
# than bullseye's 2.31, any GLIBCXX_ or CXXABI_ version (the C++ library is
# linked in), or a shared library other than the C library's own; the Tk
# runtimes may need, besides, the X11 and font libraries that bullseye has.
# Prints one line a file: its name, its highest GLIBC_ need and its NEEDED.
set -euo pipefail
floor=2.31
c_library='libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-x86-64\.so\.2|ld-linux-aarch64\.so\.1'
x_libraries='libX11\.so\.6|libXft\.so\.2|libXss\.so\.1|libXext\.so\.6|libfontconfig\.so\.1|libfreetype\.so\.6'
status=0
for file in "$@"; do
  needs=$(LC_ALL=C readelf -W -V "$file" | sed -n 's/.*Name: \([A-Z_]*_[0-9.]*\) .*/\1/p' | sort -u)
  needed=$(LC_ALL=C readelf -W -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  allowed=$c_library
  case $(basename "$file") in packshell-tk*) allowed="$c_library|$x_libraries" ;; esac
  highest=$(printf '%s\n' "$needs" | sed -n 's/^GLIBC_//p' | sort -V | tail -1)
  printf '%s: glibc %s; needs %s\n' "$file" "${highest:-none}" "$(echo $needed)"
  for need in $needs; do
    case $need in
      GLIBC_PRIVATE) echo "$file: needs GLIBC_PRIVATE" >&2; status=1 ;;
      GLIBC_*)
        v=${need#GLIBC_}
        if [ "$(printf '%s\n%s\n' "$v" "$floor" | sort -V | tail -1)" != "$floor" ]; then
          echo "$file: needs $need, above the floor GLIBC_$floor" >&2
          status=1
        fi ;;
      GLIBCXX_* | CXXABI_*)
        echo "$file: needs $need: the C++ library must be linked in" >&2
        status=1 ;;
    esac
  done
  for lib in $needed; do
    if ! printf '%s\n' "$lib" | grep -qxE "$allowed"; then
      echo "$file: needs $lib, which is not the C library's own" >&2
      status=1
    fi
  done
done
exit $status
