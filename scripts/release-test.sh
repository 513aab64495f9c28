#!/usr/bin/env bash
# make test-release: every release runtime checked where it ships,
#   release-test.sh OUT
# in fresh bullseye and trixie roots that have no Tcl (x86-64: chroot), and
# against bullseye's and trixie's arm64 C library under qemu-aarch64-static
# -L ROOT (aarch64; the checks put the same launcher before every program of
# that processor they start, as binfmt_misc is not mounted here). The .deb
# is installed by dpkg -i in a fresh bullseye root, where its packshell
# --wrap must work. Fresh: each run mounts an overlay over a pristine root
# kept in $PACKSHELL_ROOTS (scripts/release-root.sh), in a private mount
# namespace, and throws the overlay's writes away after. The checks are
# scripts/release-checks.tcl, run by the runtime under test; a run that
# hangs is ended after 15 minutes and fails. On x86-64 the web example is
# also wrapped with tls and tdbc::sqlite3 taken from a bullseye root that
# has them (--with-root), and run in the bullseye root, which has no Tcl and
# no SQLite library, serving HTTPS to the host's curl (the overlay shares
# the host's network: unshare -m only). Every bullseye root has OpenSSL's
# libraries (libkrb5-3 needs them, even in debootstrap's minbase): the
# overlay removes them, so that only the wrapped file can bring them.
#   release-test.sh --roots
# only makes the pristine roots (make release does, beside its build).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# An X server for packshell-tk's window, and the X11 and font libraries it
# needs (the .deb's Recommends), as a desktop has them.
root_packages=(xvfb x11-utils libx11-6 libxft2 libxss1 libxext6 libfontconfig1 libfreetype6)
# The web example's batteries as bullseye packages them, for --with-root.
battery_packages=(tcl-tls libsqlite3-tcl tcl8.6-tdbc-sqlite3)
passed=0 failed=0

make_roots() {
  local suite
  for suite in bullseye trixie; do
    "$here/scripts/release-root.sh" "$suite-amd64" "$suite" amd64 "${root_packages[@]}" >/dev/null
    "$here/scripts/release-root.sh" "$suite-arm64" "$suite" arm64 >/dev/null
  done
  "$here/scripts/release-root.sh" bullseye-batteries bullseye amd64 "${battery_packages[@]}" >/dev/null
}
if [ "${1:-}" = --roots ]; then
  make_roots
  exit 0
fi
out=$(cd "$1" && pwd)

# fresh PRISTINE ARCH NAME ?BATTERIES?: runs the checks for ARCH in an
# overlay of PRISTINE (webapp: the web example wrapped from the root
# BATTERIES).
fresh() {
  local pristine=$1 arch=$2 name=$3 batteries=${4:-}
  local tmp
  tmp=$(mktemp -d /var/tmp/packshell-release-test.XXXXXX)
  echo "== $name" >&2
  if unshare -m bash -s "$pristine" "$tmp" "$arch" "$out" "$here" "$batteries" <<'EOF'
set -euo pipefail
pristine=$1 tmp=$2 arch=$3 out=$4 here=$5 batteries=$6
mount --make-rprivate /
mkdir -p "$tmp/upper" "$tmp/work" "$tmp/root"
mount -t overlay overlay -o "lowerdir=$pristine,upperdir=$tmp/upper,workdir=$tmp/work" "$tmp/root"
r=$tmp/root
mkdir -p "$r/opt/release" "$r/tmp/check"
cp "$here/scripts/release-checks.tcl" "$here/tools/xvfb/xvfb.tcl" "$r/opt/release/"
case $arch in
  amd64)
    cp "$out"/packshell "$out"/packshell-bare "$out"/packshell-tk "$out"/packshell-tk-bare \
      "$out/work/fixtures/amd64/libtextnative.so" "$r/opt/release/"
    mount -t proc proc "$r/proc"
    timeout 900 chroot "$r" env -i PATH=/usr/bin:/bin HOME=/tmp \
      /opt/release/packshell /opt/release/release-checks.tcl /opt/release /tmp/check "" ;;
  deb)
    cp "$out"/packshell_*_amd64.deb "$r/tmp/"
    mount -t proc proc "$r/proc"
    chroot "$r" sh -c 'dpkg -i /tmp/packshell_*_amd64.deb >/dev/null && test -f /usr/share/man/man1/packshell.1.gz'
    timeout 900 chroot "$r" env -i PATH=/usr/bin:/bin HOME=/tmp \
      packshell /opt/release/release-checks.tcl /usr/bin /tmp/check "" deb ;;
  arm64)
    cp "$out"/aarch64/packshell "$out"/aarch64/packshell-bare \
      "$out/work/fixtures/arm64/libtextnative.so" "$r/opt/release/"
    launcher="qemu-aarch64-static -L $r"
    timeout 900 env -i PATH=/usr/bin:/bin HOME=/tmp $launcher "$r/opt/release/packshell" \
      "$r/opt/release/release-checks.tcl" "$r/opt/release" "$r/tmp/check" "$launcher" ;;
  webapp)
    # The root must lack what the batteries bring, or it would prove
    # nothing: OpenSSL's libraries are removed from the overlay (nothing the
    # check runs there needs them), the rest must be absent already.
    find "$r/usr/lib" \( -name 'libssl.so*' -o -name 'libcrypto.so*' \) -delete
    found=$(find "$r/usr/lib" "$r/usr/bin" \( -name 'libssl.so*' -o -name 'libcrypto.so*' \
      -o -name 'libsqlite3.so*' -o -name 'libtcl*.so*' -o -name 'tclsh*' \) -print)
    if [ -n "$found" ]; then
      echo "FAIL the root is not bare: $found"
      exit 1
    fi
    echo "ok   the root has no libssl.so*, libcrypto.so*, libsqlite3.so* or Tcl"
    a=$r/opt/release
    "$out/packshell" --wrap "$here/examples/webapp" --with tls --with tdbc::sqlite3 \
      --with-root "$batteries" -o "$a/webapp" >"$tmp/wrap.log" 2>&1 ||
      { echo "FAIL --wrap --with-root $batteries:"; cat "$tmp/wrap.log"; exit 1; }
    # The libraries come from the batteries' root, not the host's (libssl.so.3).
    "$out/packshell" --list "$a/webapp" >"$tmp/list"
    for lib in libssl.so.1.1 libcrypto.so.1.1 libsqlite3.so.0; do
      grep -q "^library $lib from $batteries/" "$tmp/list" ||
        { echo "FAIL --wrap took no $lib from $batteries:"; grep '^library' "$tmp/list"; exit 1; }
    done
    echo "ok   --wrap examples/webapp --with tls --with tdbc::sqlite3 --with-root $batteries"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
      -addext subjectAltName=IP:127.0.0.1 -keyout "$a/key.pem" -out "$a/cert.pem" 2>/dev/null
    token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    (umask 077 && echo "$token" >"$a/token")
    mount -t proc proc "$r/proc"
    # Bounded twice: it stops by itself after 90 s, and is killed after 120.
    timeout 120 chroot "$r" env -i PATH=/usr/bin:/bin HOME=/tmp /opt/release/webapp \
      -http 0 -https 0 -cert /opt/release/cert.pem -key /opt/release/key.pem \
      -db /tmp/check/guestbook.db -workers 2 -stop-after 90 \
      -quit-token-file /opt/release/token >"$tmp/ports" 2>"$tmp/webapp.log" &
    webapp=$!
    trap 'kill $webapp 2>/dev/null || true; cat "$tmp/webapp.log"' EXIT
    for _ in $(seq 300); do
      [ -s "$tmp/ports" ] && break
      kill -0 $webapp 2>/dev/null || break
      sleep 0.1
    done
    read -r _ http_port _ https_port <"$tmp/ports" ||
      { echo "FAIL the web application printed no ports"; exit 1; }
    c=(curl -sS --max-time 20 --cacert "$a/cert.pem")
    site=https://127.0.0.1:$https_port
    "${c[@]}" "$site/" | grep -q '<title>' ||
      { echo "FAIL GET $site/ gave no page"; exit 1; }
    echo "ok   GET / over HTTPS"
    code=$("${c[@]}" -o /dev/null -w '%{http_code}' --data-urlencode 'name=release check' \
      --data-urlencode 'message=signed from a bare bullseye' "$site/guestbook")
    [ "$code" = 303 ] || { echo "FAIL POST /guestbook: $code, expected 303"; exit 1; }
    "${c[@]}" "$site/guestbook" | grep -q 'signed from a bare bullseye' ||
      { echo "FAIL GET /guestbook does not show the message posted"; exit 1; }
    echo "ok   POST /guestbook over HTTPS, then read back"
    "${c[@]}" -d "token=$token" "$site/quit" >/dev/null
    status=0
    wait $webapp || status=$?
    trap - EXIT
    [ $status -eq 0 ] || { echo "FAIL the web application exited $status"; cat "$tmp/webapp.log"; exit 1; }
    grep -q 'asked to quit' "$tmp/webapp.log" ||
      { echo "FAIL it did not stop for /quit:"; cat "$tmp/webapp.log"; exit 1; }
    echo "ok   POST /quit with its token stops it" ;;
esac
EOF
  then
    passed=$((passed + 1))
  else
    echo "FAILED: $name" >&2
    failed=$((failed + 1))
  fi
  rm -rf "$tmp"
}

for suite in bullseye trixie; do
  amd64=$("$here/scripts/release-root.sh" "$suite-amd64" "$suite" amd64 "${root_packages[@]}")
  arm64=$("$here/scripts/release-root.sh" "$suite-arm64" "$suite" arm64)
  fresh "$amd64" amd64 "x86-64 runtimes in $suite"
  fresh "$arm64" arm64 "aarch64 runtimes against $suite's arm64 C library"
  if [ "$suite" = bullseye ]; then
    fresh "$amd64" deb "the .deb installed in $suite"
    batteries=$("$here/scripts/release-root.sh" bullseye-batteries bullseye amd64 "${battery_packages[@]}")
    fresh "$amd64" webapp "the web example with bullseye's tls and sqlite3, in $suite without OpenSSL" "$batteries"
  fi
done
echo "test-release: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
