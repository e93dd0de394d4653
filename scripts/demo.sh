#!/bin/sh
# Builds the program and runs the demo installation behind lighttpd on
# 127.0.0.1 (port $QUORVEL_PORT, default 8080), with the manager simulator
# on ports 21025/21110. Stop it with Ctrl-C.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
BUILD_DIR=${BUILD_DIR:-$top/build} "$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
port=${QUORVEL_PORT:-8080}
demo="$build/demo"
"$top/scripts/make-install.sh" "$build" "$demo"

pids=""
cleanup() { [ -n "$pids" ] && kill $pids 2>/dev/null; exit 0; }
trap cleanup INT TERM EXIT

if [ -x "$build/tools/manager-sim/manager-sim" ]; then
  mkdir -p "$demo/sim"
  "$build/tools/manager-sim/manager-sim" --data "$demo/sim" --receive-port 21025 \
    --client-port 21110 --demo &
  pids="$pids $!"
fi

"$top/scripts/lighttpd-conf.sh" "$demo" "$port" > "$demo/lighttpd.conf"
echo "Quorvel demo: http://127.0.0.1:$port/quorvel.cgi/info"
[ -f "$demo/sim/README" ] && cat "$demo/sim/README"
lighttpd -D -f "$demo/lighttpd.conf" &
pids="$pids $!"
wait
