#!/bin/sh
# bench/run.sh: the whole benchmark in one command. Builds release binaries
# in a tree of its own, then prints every figure as a ratio to a floor
# measured side by side in the same run:
#   1. per-request process cost (spawn, output read from a pipe, reaped) of
#      "/info", the logon page, "/Status" and "/Display" against a static C
#      CGI printing a 100-byte page, for the program linked dynamically,
#      statically, and with only glibc shared ("-libc"); "/Status" and
#      "/Display" also against floors holding their manager conversations;
#   2. requests per second through lighttpd on 127.0.0.1 (wrk, 2 threads, 8
#      and 32 connections) against the same floor on the same server, with
#      the server's static-file rate as the ceiling;
#   3. micro-benchmarks (Google Benchmark) with `openssl speed` beside them;
#   4. the relay's and the event log pages' own benchmarks.
#
# Environment: BENCH_BUILD_DIR (default build-bench), BENCH_ROUNDS (spawn
# rounds, default 11), BENCH_BATCH (requests per sample, default 20),
# BENCH_WRK_SECONDS (default 3), BENCH_WRK_ROUNDS (default 3),
# BENCH_SKIP (blank-separated parts to leave out: spawn wrk micro monitor
# relay), BENCH_NO_BUILD (set: use the binaries already in the tree).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$top/build-bench}
rounds=${BENCH_ROUNDS:-11}
batch=${BENCH_BATCH:-20}
wrk_seconds=${BENCH_WRK_SECONDS:-3}
wrk_rounds=${BENCH_WRK_ROUNDS:-3}
skip=" ${BENCH_SKIP:-} "
wanted() { case "$skip" in *" $1 "*) return 1 ;; *) return 0 ;; esac; }

# Tools a fresh machine may lack.
missing=""
command -v wrk >/dev/null || missing="$missing wrk"
command -v lighttpd >/dev/null || missing="$missing lighttpd"
command -v openssl >/dev/null || missing="$missing openssl"
command -v zlib-flate >/dev/null || missing="$missing qpdf"
[ -f /usr/include/benchmark/benchmark.h ] || missing="$missing libbenchmark-dev"
# OpenSSL's HMAC, linked statically into the display floor
[ -f /usr/include/openssl/hmac.h ] && ls /usr/lib/*/libcrypto.a >/dev/null 2>&1 ||
  missing="$missing libssl-dev"
if [ -n "$missing" ]; then
  as_root=""
  [ "$(id -u)" = 0 ] || as_root=sudo
  $as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $as_root apt-get install -y -qq --no-install-recommends \
    $missing >/dev/null
fi

if [ -z "${BENCH_NO_BUILD:-}" ]; then
  echo "== build (release, $build)"
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BENCH=ON >/dev/null
  cmake --build "$build" -j 2 --target quorvel.cgi quorvel-tls quorvel-dynamic.cgi quorvel-static.cgi \
    quorvel-libc.cgi manager-sim spawn_bench floor.cgi status_floor display_floor micro_bench >/dev/null
  if wanted monitor; then
    cmake --build "$build" -j 2 --target monitor_bench >/dev/null 2>&1 || skip="$skip monitor "
  fi
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quorvel-bench.XXXXXX")
pids=""
cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The installation: both builds of the program, the floor and a static
# page of the floor's size, served from one folder.
site="$work/site"
"$top/scripts/make-install.sh" "$build" "$site"
# quorvel.cgi is the dynamically linked build here, whatever the default
cp "$build/bench/quorvel-dynamic.cgi" "$site/quorvel.cgi"
cp "$build/bench/quorvel-static.cgi" "$build/bench/quorvel-libc.cgi" "$site/"
cp "$build/bench/floor.cgi" "$site/floor.cgi"
"$site/floor.cgi" | tail -c 53 > "$site/static.html"

# The manager simulator with its demo data, on ports of the system's choice.
mkdir -p "$work/sim"
mkfifo "$work/sim.out"
"$build/tools/manager-sim/manager-sim" --data "$work/sim" --receive-port 0 --client-port 0 \
  --demo > "$work/sim.out" &
pids="$pids $!"
exec 3< "$work/sim.out"
read -r _ receive_port client_port <&3
read -r _ manager_user manager_pass <&3
read -r _ mailbox_user _ <&3
exec 3<&-
printf 'myip=127.0.0.1\r\nreceiveport=%s\r\nclientport=%s\r\nmydomain=clinic.example\r\n' \
  "$receive_port" "$client_port" > "$site/_private/settings.inf"

# cgi_env FILE PATH_INFO [QUERY]: the whole environment of one request.
cgi_env() {
  cat > "$1" <<ENV
PATH=/usr/bin:/bin
GATEWAY_INTERFACE=CGI/1.1
SERVER_PROTOCOL=HTTP/1.1
SERVER_NAME=127.0.0.1
SERVER_PORT=80
REMOTE_ADDR=127.0.0.1
REQUEST_METHOD=GET
SCRIPT_NAME=/quorvel.cgi
PATH_INFO=$2
QUERY_STRING=${3:-}
ENV
}

# A fresh security token for the manager (five minutes), from the logon.
manager_token() {
  body="email=$manager_user&passphrase=$manager_pass&origurl=Display"
  printf '%s' "$body" | env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 \
    REQUEST_METHOD=POST SCRIPT_NAME=/quorvel.cgi PATH_INFO=/DuzodorAraru REMOTE_ADDR=127.0.0.1 \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH=${#body} "$site/quorvel.cgi" |
    tr -d '\r' | sed -n 's/^Location: .*[?&][Ss]ecurity=//p'
}

# percent-encodes "@" and "." the way the program's own links do.
encoded_mailbox=$(printf '%s' "$mailbox_user" | sed 's/@/%40/g; s/\./%2E/g')

machine="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $machine, $(uname -sr)"
echo "   load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   quorvel.cgi $(stat -c %s "$site/quorvel.cgi") bytes (dynamic), $(stat -c %s \
  "$site/quorvel-static.cgi") bytes (static); the build's default:" \
  "$(readelf -d "$build/quorvel.cgi" | grep -q '(NEEDED)' && echo dynamic || echo static)"

if wanted spawn; then
  token=$(manager_token)
  [ -n "$token" ] || { echo "logon of $manager_user failed" >&2; exit 1; }
  display_query="username=$encoded_mailbox&security=$token"
  cgi_env "$work/floor.env" /
  cgi_env "$work/info.env" /info
  cgi_env "$work/logon.env" /DuzodorAraru
  cgi_env "$work/status.env" /Status
  cgi_env "$work/display.env" /Display "$display_query"
  cgi_env "$work/status-floor.env" /Status
  printf 'RECEIVE_PORT=%s\nCLIENT_PORT=%s\n' "$receive_port" "$client_port" >> "$work/status-floor.env"
  # The display floor logs on as the manager, like the token's user, asks
  # for the same mailbox and writes a page of the program's size.
  display_bytes=$(env -i $(cat "$work/display.env") "$site/quorvel-static.cgi" | wc -c)
  cgi_env "$work/display-floor.env" /Display "$display_query"
  printf 'RECEIVE_PORT=%s\nCLIENT_PORT=%s\nDISPLAY_USER=%s\nDISPLAY_PASSWORD=%s\n' \
    "$receive_port" "$client_port" "$manager_user" "$manager_pass" >> "$work/display-floor.env"
  printf 'DISPLAY_MAILBOX=%s\nPAGE_BYTES=%s\n' "$mailbox_user" "$display_bytes" \
    >> "$work/display-floor.env"
  echo
  echo "== 1. process cost per request (spawn to reaped, output from a pipe);"
  echo "   $rounds rounds of $batch requests each, interleaved; ratio = median / floor;"
  echo "   below the table the two conversation floors, as ratios taken round by round"
  "$build/bench/spawn_bench" -r Status-static/Status-floor -r Display-static/Display-floor \
    "$rounds" "$batch" \
    floor "$site/floor.cgi" "$work/floor.env" \
    info "$site/quorvel.cgi" "$work/info.env" \
    info-static "$site/quorvel-static.cgi" "$work/info.env" \
    info-libc "$site/quorvel-libc.cgi" "$work/info.env" \
    logon-page "$site/quorvel.cgi" "$work/logon.env" \
    logon-static "$site/quorvel-static.cgi" "$work/logon.env" \
    Status "$site/quorvel.cgi" "$work/status.env" \
    Status-static "$site/quorvel-static.cgi" "$work/status.env" \
    Status-floor "$build/bench/status_floor" "$work/status-floor.env" \
    Display "$site/quorvel.cgi" "$work/display.env" \
    Display-static "$site/quorvel-static.cgi" "$work/display.env" \
    Display-floor "$build/bench/display_floor" "$work/display-floor.env"
  printf '   /Display answers %s bytes: ' "$display_bytes"
  env -i $(cat "$work/display.env") "$site/quorvel.cgi" | head -1
fi

# wrk_rate URL CONNECTIONS: requests per second of one wrk run.
wrk_rate() {
  wrk -t2 -c"$2" -d"${wrk_seconds}s" "$1" | awk '
    /Non-2xx/ { bad = 1 } /Requests\/sec:/ { rate = $2 }
    END { if (bad || rate == "") print "fail"; else print rate }'
}

# median_line NAME FLOOR VALUES...: median, min, max and median / FLOOR.
median_line() {
  name=$1 floor=$2
  shift 2
  printf '%s\n' "$@" | sort -g | awk -v name="$name" -v floor="$floor" '
    { v[NR] = $1 }
    END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%-22s %10.0f %10.0f %10.0f %8.2f\n", name, m, v[1], v[NR], floor ? m / floor : 1 }'
}

median_of() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
  print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if wanted wrk; then
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # The installation's configuration serves quorvel.cgi alone; the bench
  # also asks for the floor, the static build and the static page.
  "$top/scripts/lighttpd-conf.sh" "$site" "$port" |
    sed 's#^\$HTTP\["url"\] !~ "[^"]*"#$HTTP["url"] !~ "^/((quorvel|quorvel-static|floor)\\.cgi(/|$)|static\\.html$)"#' \
    > "$work/lighttpd.conf"
  grep -q 'static' "$work/lighttpd.conf" || { echo "bench: lighttpd configuration not widened" >&2; exit 1; }
  lighttpd -D -f "$work/lighttpd.conf" &
  pids="$pids $!"
  sleep 0.5
  base="http://127.0.0.1:$port"
  echo
  echo "== 2. requests per second through lighttpd $(lighttpd -v | sed -n 's/^lighttpd\/\([^ ]*\).*/\1/p')," \
    "wrk -t2, ${wrk_seconds} s runs, $wrk_rounds rounds interleaved;"
  echo "   ratio = median / floor (static page: the server's ceiling)"
  for connections in 8 32; do
    f="" i="" is="" s="" ss="" st=""
    for _ in $(seq "$wrk_rounds"); do
      f="$f $(wrk_rate "$base/floor.cgi" "$connections")"
      i="$i $(wrk_rate "$base/quorvel.cgi/info" "$connections")"
      is="$is $(wrk_rate "$base/quorvel-static.cgi/info" "$connections")"
      s="$s $(wrk_rate "$base/quorvel.cgi/Status" "$connections")"
      ss="$ss $(wrk_rate "$base/quorvel-static.cgi/Status" "$connections")"
      st="$st $(wrk_rate "$base/static.html" "$connections")"
    done
    case "$f$i$is$s$ss$st" in *fail*) echo "a wrk run failed or got errors" >&2; exit 1 ;; esac
    floor=$(median_of $f)
    printf '%-22s %10s %10s %10s %8s\n' "-c$connections" "median/s" "min/s" "max/s" "ratio"
    # word splitting of the lists is wanted here
    median_line "floor.cgi" "$floor" $f
    median_line "/info" "$floor" $i
    median_line "/info static" "$floor" $is
    median_line "/Status" "$floor" $s
    median_line "/Status static" "$floor" $ss
    median_line "static.html" "$floor" $st
  done
fi

if wanted micro; then
  echo
  echo "== 3. micro-benchmarks: CPU time per call and bytes per CPU second"
  "$build/bench/micro_bench" --benchmark_min_time=0.3 2>/dev/null |
    awk '/^BM_/ { rate = ""; for (i = 1; i <= NF; i++) if ($i ~ /\/s$/) rate = $i
                  sub(/bytes_per_second=/, "", rate)
                  printf "%-36s %10s %s cpu %12s\n", $1, $4, $5, rate }'
  echo "   reference, openssl speed -evp on the same machine (16 KiB blocks):"
  openssl_rate() { awk -v name="$1" '/^(md5|AES-128-ECB) / { v = $2; sub(/k$/, "", v)
    printf "   %-34s %8.1f MB/s\n", name, v * 1000 / 1048576 }'; }
  openssl speed -seconds 1 -bytes 16384 -evp md5 2>/dev/null | openssl_rate "md5"
  openssl speed -seconds 1 -bytes 16384 -evp aes-128-ecb 2>/dev/null |
    openssl_rate "aes-128-ecb (AES-NI)"
  # without AES-NI and SSSE3: OpenSSL's own table-based C code
  OPENSSL_ia32cap="~0x200020000000000" openssl speed -seconds 1 -bytes 16384 -evp aes-128-ecb \
    2>/dev/null | openssl_rate "aes-128-ecb (tables, no AES-NI)"
fi

if wanted monitor; then
  echo
  echo "== 4a. event log pages (bench/monitor)"
  "$build/bench/monitor/monitor_bench" 5
fi

if wanted relay && [ -x "$top/bench/relay/run.py" ]; then
  echo
  echo "== 4b. relay (bench/relay)"
  "$top/bench/relay/run.py" --build "$build" --runs 3
fi
echo
echo "   load after: $(cut -d' ' -f1-3 /proc/loadavg)"
