#!/bin/sh
# load-test.sh [BUILD_DIR]: the program under sustained load through
# lighttpd on 127.0.0.1. wrk (2 threads, 32 connections) asks for "/info",
# then for "/Status" (the manager simulator behind it), LOAD_SECONDS each
# (default 60). Passes when no request failed (socket errors, time-outs),
# none answered other than 2xx/3xx, the web server holds no more open files
# idle after each run than before it, and the CGI children (the first and
# the last thousand requests) neither were handed more files nor grew in
# memory. The children are started through a small wrapper that records
# them, so the rates here are lower than bench/run.sh's.
#   LOAD_SECONDS (60), LOAD_PAGES ("info Status"), LOAD_PROGRAM (below)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
seconds=${LOAD_SECONDS:-60}
pages=${LOAD_PAGES:-info Status}
if ! command -v wrk >/dev/null || ! command -v lighttpd >/dev/null || [ ! -x /usr/bin/time ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq wrk lighttpd time >/dev/null
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-load.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

site="$work/site"
"$top/scripts/make-install.sh" "$build" "$site"
# LOAD_PROGRAM: another CGI program in the program's place, to compare the
# web server's own behaviour (bench/floor_cgi.c, say).
[ -z "${LOAD_PROGRAM:-}" ] || cp "$LOAD_PROGRAM" "$site/quorvel.cgi"
mkdir -p "$work/sim"
mkfifo "$work/sim.out"
"$build/tools/manager-sim/manager-sim" --data "$work/sim" --receive-port 0 --client-port 0 \
  --demo > "$work/sim.out" &
pids="$pids $!"
exec 3< "$work/sim.out"
read -r _ receive_port client_port <&3
exec 3<&-
printf 'myip=127.0.0.1\r\nreceiveport=%s\r\nclientport=%s\r\nmydomain=clinic.example\r\n' \
  "$receive_port" "$client_port" > "$site/_private/settings.inf"

# Each CGI child is started through a wrapper that records the files it
# was handed and, through GNU time, its peak resident memory.
cat > "$site/record.sh" <<WRAP
#!/bin/sh
files=\$(ls /proc/\$\$/fd | wc -l)
# The web server ends a CGI process once the answer is complete; the
# record is written just after, so the signal is ignored.
trap '' TERM
exec /usr/bin/time -a -o "$work/children.log" -f "\$files %M" "\$@"
WRAP
chmod +x "$site/record.sh"

port=$(free_port)
"$top/scripts/lighttpd-conf.sh" "$site" "$port" |
  sed "s|^cgi.assign = .*|cgi.assign = (\".cgi\" => \"$site/record.sh\")|" > "$work/lighttpd.conf"
lighttpd -D -f "$work/lighttpd.conf" &
server=$!
pids="$pids $server"
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$port/quorvel.cgi/info" && break
  sleep 0.1
done

# Status classes over all of wrk's threads.
cat > "$work/count.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) ok = 0; client = 0; server = 0 end
function response(status, headers, body)
  if status >= 500 then server = server + 1
  elseif status >= 400 then client = client + 1
  else ok = ok + 1 end
end
function done(summary, latency, requests)
  local o, c, s = 0, 0, 0
  for _, t in ipairs(threads) do o = o + t:get("ok"); c = c + t:get("client"); s = s + t:get("server") end
  io.write(string.format("classes 2xx/3xx=%d 4xx=%d 5xx=%d\n", o, c, s))
end
LUA

# The web server's open files and resident memory (KiB).
server_state() {
  echo "$(ls /proc/$server/fd | wc -l) $(awk '/^VmRSS/ {print $2}' /proc/$server/status)"
}

# "files peak_kib" of the first and of the last 1000 children of the run.
children_state() {
  awk -v from="$1" -v to="$2" 'NR > from && NR <= to && NF == 2 {
      if ($1 > files) files = $1; if ($2 > rss) rss = $2 }
    END { print files + 0, rss + 0 }' "$work/children.log"
}

# A short warm-up first: the web server's first 32 connections allocate
# what it keeps for later ones.
wrk -t2 -c32 -d3s "http://127.0.0.1:$port/quorvel.cgi/info" > /dev/null 2>&1 || true

status=0
for page in $pages; do
  url="http://127.0.0.1:$port/quorvel.cgi/$page"
  : > "$work/children.log"
  sleep 1
  before=$(server_state)
  wrk -t2 -c32 -d"${seconds}s" -s "$work/count.lua" "$url" > "$work/wrk.out" 2>&1 || true
  sleep 1
  after=$(server_state)
  count=$(wc -l < "$work/children.log")
  early=$(children_state 0 1000)
  late=$(children_state $((count - 1000)) "$count")
  requests=$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$work/wrk.out")
  rate=$(sed -n 's/^Requests\/sec: *//p' "$work/wrk.out")
  classes=$(sed -n 's/^classes //p' "$work/wrk.out")
  errors=$(sed -n 's/^ *Socket errors: //p' "$work/wrk.out")
  set -- $before $after $early $late
  echo "/$page: $requests requests in ${seconds} s ($rate/s); $classes; socket errors: ${errors:-none}"
  echo "  web server (idle, before and after): open files $1 -> $3, resident $2 -> $4 KiB"
  echo "  CGI children (first and last 1000 of $count): files handed over $5 -> $7," \
    "peak resident $6 -> $8 KiB"
  case "$classes" in *" 4xx=0 5xx=0") ;; *) echo "  FAIL: answers other than 2xx/3xx"; status=1 ;; esac
  [ -z "$errors" ] || { echo "  FAIL: failed requests"; status=1; }
  [ "$3" -le "$1" ] || { echo "  FAIL: the web server's open files grew"; status=1; }
  [ "$7" -le "$5" ] || { echo "  FAIL: CGI children were handed more files"; status=1; }
  # A child's resident size varies by a few pages with the request; growth
  # beyond 10% fails. The web server's own memory is shown, not judged:
  # lighttpd 1.4 grows by about the same amount under this load whatever the
  # CGI program (LOAD_PROGRAM=floor.cgi shows it).
  [ $(($8 * 10)) -le $(($6 * 11)) ] || { echo "  FAIL: CGI children grew"; status=1; }
done
exit $status
