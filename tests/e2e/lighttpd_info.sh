#!/bin/sh
# lighttpd_info.sh BUILD_DIR SOURCE_DIR: lays out an installation, serves it
# with lighttpd on a free loopback port and asks for /quorvel.cgi/info
# through it (lighttpd must hand "/info" over as PATH_INFO), then checks
# that the _private folder is not served.
set -eu
build=$1
top=$2
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-e2e-XXXXXX")
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() { echo "e2e: $*" >&2; [ -f "$work/inst/lighttpd-error.log" ] && cat "$work/inst/lighttpd-error.log" >&2; exit 1; }

"$top/scripts/make-install.sh" "$build" "$work/inst"

# A port is free when lighttpd stays up on it; try a few.
port=""
try=0
while [ $try -lt 10 ]; do
  candidate=$(( 20000 + ( $$ * 7 + try * 1031 ) % 40000 ))
  "$top/scripts/lighttpd-conf.sh" "$work/inst" "$candidate" > "$work/lighttpd.conf"
  "$lighttpd" -D -f "$work/lighttpd.conf" 2>"$work/lighttpd.out" &
  pid=$!
  waited=0
  while [ $waited -lt 50 ]; do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    if curl -s -o /dev/null "http://127.0.0.1:$candidate/"; then port=$candidate; break; fi
    sleep 0.1
    waited=$((waited + 1))
  done
  [ -n "$port" ] && break
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  try=$((try + 1))
done
[ -n "$port" ] || fail "lighttpd did not start: $(cat "$work/lighttpd.out")"

base="http://127.0.0.1:$port"
status=$(curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' "$base/quorvel.cgi/info")
[ "$status" = 200 ] || fail "/quorvel.cgi/info answered $status"
want='<P align="center"><b><u>Quorvel Relay Agent</u></b></P><p><b>Default Domain: </b>example.org</p><p><b>MailboxDir: </b>sim/mailboxes/</p>'
[ "$(cat "$work/body")" = "$want" ] || fail "unexpected /info page: $(cat "$work/body")"
grep -qi '^Content-Type: text/html' "$work/headers" || fail "no text/html content type"

status=$(curl -s -o /dev/null -w '%{http_code}' "$base/_private/settings.inf")
[ "$status" = 403 ] || fail "_private/settings.inf answered $status, not 403"
echo "e2e: /quorvel.cgi/info through lighttpd on port $port: ok"
