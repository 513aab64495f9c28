#!/usr/bin/env bash
# The main job of the Quick start: wraps the example applications into one
# executable each with `packshell --wrap`, and runs them from a folder of
# their own, with a clean environment, to show that the one file is all they
# need: wordfreq with its compiled extension, then the web application with
# the host's tls, sqlite3 and tdbc packages and the libraries they need
# (`--with`), serving HTTPS on 127.0.0.1 to curl.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
stage=$(mktemp -d)
webapp_pid=""
# The web application is stopped whatever happens to this script.
cleanup() {
  if [ -n "$webapp_pid" ] && kill -0 "$webapp_pid" 2>/dev/null; then
    kill "$webapp_pid" 2>/dev/null || true
    wait "$webapp_pid" 2>/dev/null || true
  fi
  rm -rf "$stage"
}
trap cleanup EXIT

echo "== packshell --wrap examples/wordfreq (with its compiled extension):"
"$build/packshell" --wrap "$build/examples/wordfreq-app" -o "$stage/wordfreq"
echo "== wordfreq: $(du -h "$stage/wordfreq" | cut -f1) executable, alone in $stage"
echo "== its own files, from packshell --list:"
"$build/packshell" --list "$stage/wordfreq" |
  awk 'NR == 1 || ($5 !~ /^(lib\/tcl\/|lib\/packshell\/|boot.tcl|.packshell)/)' |
  sed 's/^/   /'
echo "   (and $("$build/packshell" --list "$stage/wordfreq" | grep -c ' lib/tcl/') members of Tcl's own library)"
"$build/packshell" --verify "$stage/wordfreq" | sed 's/^/== /'
echo "== running it on the sample text it carries:"
(cd "$stage" && env -i ./wordfreq -top 5)
echo "== and on a file of ours:"
(cd "$stage" && env -i ./wordfreq "$here/wordfreq/main.tcl" -top 3)

echo
echo "== packshell --wrap examples/webapp --with tls --with tdbc::sqlite3:"
"$build/packshell" --wrap "$here/webapp" --with tls --with tdbc::sqlite3 -o "$stage/webapp"
echo "== webapp: $(du -h "$stage/webapp" | cut -f1) executable; what --with brought, from packshell --list:"
"$build/packshell" --list "$stage/webapp" | grep -E '^(package|library) ' | sed 's/^/   /'
"$build/packshell" --verify "$stage/webapp" | sed 's/^/== /'
echo "== a certificate for 127.0.0.1 (openssl req -x509), and a token for /quit:"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$stage/key.pem" -out "$stage/cert.pem" 2>/dev/null
openssl x509 -in "$stage/cert.pem" -noout -subject | sed 's/^/   /'
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && echo "$token" > "$stage/token")
echo "== starting it on 127.0.0.1, ports chosen by the system, 2 worker threads:"
(cd "$stage" && exec env -i ./webapp -http 0 -https 0 -cert cert.pem -key key.pem \
  -db "$stage/guestbook.db" -workers 2 -stop-after 60 -quit-token-file "$stage/token" \
  > "$stage/ports" 2> "$stage/webapp.log") &
webapp_pid=$!
for _ in $(seq 50); do
  [ -s "$stage/ports" ] && break
  kill -0 "$webapp_pid" 2>/dev/null || { cat "$stage/webapp.log" >&2; exit 1; }
  sleep 0.1
done
read -r _ http_port _ https_port < "$stage/ports"
echo "   $(cat "$stage/ports")"
echo "== curl --cacert cert.pem https://127.0.0.1:$https_port/ (a few lines):"
curl -sS --cacert "$stage/cert.pem" "https://127.0.0.1:$https_port/" |
  grep -E '<title>|Visits|served|worker' | sed 's/^/   /'
echo "== curl http://127.0.0.1:$http_port/static/hello.txt:"
curl -sS "http://127.0.0.1:$http_port/static/hello.txt" | sed 's/^/   /'
echo "== signing the guestbook over HTTPS, and reading it back:"
curl -sS --cacert "$stage/cert.pem" -o /dev/null -w '   POST /guestbook: %{http_code}\n' \
  --data-urlencode 'name=make demo' --data-urlencode 'message=<b>escaped</b>, as it should be' \
  "https://127.0.0.1:$https_port/guestbook"
curl -sS --cacert "$stage/cert.pem" "https://127.0.0.1:$https_port/guestbook" |
  grep '<li>' | sed 's/^/   /'
echo "== stopping it: POST /quit with the token"
curl -sS -d "token=$token" "http://127.0.0.1:$http_port/quit" | sed 's/^/   /'
wait "$webapp_pid"
webapp_pid=""
sed 's/^/   /' "$stage/webapp.log"
