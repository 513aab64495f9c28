#!/usr/bin/env bash
# Unpacks Debian packages of another architecture into a folder of the build,
# without installing them:
#   unpack-debs.sh DIR ARCH PACKAGE...
# For what multiarch cannot hold beside the host's own: a package that is
# not "Multi-Arch: same" (TclX's static library, Tcl's shell) would replace
# the host's when installed. Each package is fetched once, with the
# architecture already added (install-deps.sh aarch64).
set -euo pipefail
dir=$1
arch=$2
shift 2
mkdir -p "$dir/debs" "$dir/root"
for package in "$@"; do
  stamp=$dir/root/.$package.$arch
  [ -e "$stamp" ] && continue
  rm -f "$dir/debs/${package}_"*"_$arch.deb"
  (cd "$dir/debs" && apt-get download -qq "$package:$arch")
  dpkg -x "$dir/debs/${package}_"*"_$arch.deb" "$dir/root"
  touch "$stamp"
done
