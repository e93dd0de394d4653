#!/bin/sh
# run.sh BUILD_DIR SOURCE_DIR: the browser tests. Starts the demo
# installation (scripts/demo.sh without building) on free loopback ports in
# a temporary folder, posts one secure message to the relay and checks that
# it reaches the demo's SMTP sink, then drives headless Chromium through the
# pages with playwright-core (browser_test.cjs). Screenshots go to
# BUILD_DIR/screenshots/. Installs Chromium (apt) and playwright-core
# (npm ci, into BUILD_DIR/browser-tests) when they are missing.
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)
chromium=/usr/bin/chromium

if [ ! -x "$chromium" ] || ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then echo "browser tests: chromium or npm missing and not root: skipped"; exit 77; fi
  missing=""
  [ -x "$chromium" ] || missing="chromium"
  command -v npm >/dev/null 2>&1 || missing="$missing nodejs npm"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# playwright-core, exactly as locked; reinstalled when the lock changes.
modules="$build/browser-tests"
mkdir -p "$modules"
if ! cmp -s "$top/tests/browser/package-lock.json" "$modules/package-lock.json" ||
   [ ! -d "$modules/node_modules/playwright-core" ]; then
  cp "$top/tests/browser/package.json" "$top/tests/browser/package-lock.json" "$modules/"
  (cd "$modules" && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-browser-XXXXXX")
demo_pid=""
cleanup() {
  if [ -n "$demo_pid" ]; then kill "$demo_pid" 2>/dev/null || true; wait "$demo_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
fail() {
  echo "browser tests: $*" >&2
  tail -20 "$work/demo.out" "$work/demo/lighttpd-error.log" 2>/dev/null >&2 || true
  exit 1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
port=$(free_port)
QUORVEL_PORT=$port QUORVEL_RECEIVE_PORT=$(free_port) QUORVEL_CLIENT_PORT=$(free_port) \
  QUORVEL_SMTP_PORT=$(free_port) DEMO_DIR="$work/demo" QUORVEL_SKIP_BUILD=1 BUILD_DIR="$build" \
  sh "$top/scripts/demo.sh" > "$work/demo.out" 2>&1 &
demo_pid=$!
for _ in $(seq 1 150); do
  grep -q '^demo: ready' "$work/demo.out" 2>/dev/null && break
  kill -0 "$demo_pid" 2>/dev/null || fail "the demo stopped"
  sleep 0.2
done
grep -q '^demo: ready' "$work/demo.out" || fail "the demo did not start"
base="http://127.0.0.1:$port/quorvel.cgi"

# The relay: a secure message posted over HTTP arrives at the sink.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=rd@clinic.example" -days 1 2>/dev/null
printf 'Browser test message.\r\n' | openssl smime -encrypt -binary -aes256 \
  -from js@clinic.example -to rd@clinic.example -subject "Relay check" "$work/cert.pem" > "$work/msg.eml"
status=$(curl -s -o /dev/null -w '%{http_code}' --data-binary @"$work/msg.eml" "$base/RelaySecure")
[ "$status" = 200 ] || fail "relay answered $status"
[ -f "$work/demo/mail/001.eml" ] || fail "the relayed message did not reach the sink"
echo "ok: relayed message arrived at the demo's SMTP sink"

# Pages whose actions are in the program's action table.
landed=$(grep -o '"/[A-Za-z]*"' "$top/src/action_table.cc" | tr -d '"' | tr '\n' ' ')
# A fresh folder each run: numbers shift as walks change.
rm -rf "$build/screenshots" && mkdir -p "$build/screenshots"
NODE_PATH="$modules/node_modules" QUORVEL_BASE="$base" QUORVEL_LANDED="$landed" QUORVEL_DEMO="$work/demo" \
  QUORVEL_SHOTS="$build/screenshots" QUORVEL_PROFILE="$work/profile" CHROMIUM="$chromium" \
  node "$top/tests/browser/browser_test.cjs" || fail "browser test failed"
