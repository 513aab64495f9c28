#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and runs `apt-get update` once
# before the first install on a machine.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  tcl8.6 tcl8.6-dev tclx8.4-dev zlib1g-dev
  # Thread travels in the runtime's archive.
  tcl-thread
  libgtest-dev liblzma-dev libdeflate-dev python3
  # The gzip and tar tests' independent readers, and the benchmarks' anchors.
  gzip tar
  # Only the sha1 tests and benchmark: OpenSSL and tcllib digests as anchors.
  libssl-dev tcllib
  # The native-path tests: Debian's Tcl sqlite3 reads a database from an archive.
  libsqlite3-tcl
  # The --with tests: host packages wrapped with the libraries they need.
  tcl-tls tcl8.6-tdbc tcl8.6-tdbc-sqlite3 tcl-itcl4
  # The web application example (make demo, tests/webapp.test, bench/webapp):
  # a certificate made by openssl, pages fetched by curl, load from wrk and ab.
  openssl curl wrk apache2-utils
  clang libclang-rt-14-dev clang-format
  strace
  # packshell-tk: the static Tk, wish8.6 as the GUI benchmark's anchor, an X
  # server for the GUI tests and the demo's screenshot, and fonts with
  # non-Latin scripts.
  tk8.6 tk8.6-dev xvfb fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -qE '(install|hold) ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
