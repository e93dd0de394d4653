# Helpers of the relay end-to-end scripts (sourced, not run): a work folder
# removed on exit with every started peer, and the peers themselves on
# loopback addresses. The caller sets `top` (source tree) and `build`.
#
#   . "$top/tests/e2e/relay_peers.sh"
#   peers_init relay-e2e                  # $work, cleanup trap
#   start_dns 127.0.0.153 --mx-host=...   # dnsmasq on port 53
#   start_sink 127.0.0.26 "$work/mail"    # SMTP sink on port 25
#   start_lighttpd "$inst"                # sets $port, waits for it

# The peers bind ports 25 and 53: that takes root. 77 tells ctest "skipped".
need_root() {
  [ "$(id -u)" -eq 0 ] || { echo "$1: needs root, skipped"; exit 77; }
}

peers_init() {  # name
  work=$(mktemp -d "/tmp/$1.XXXXXX")
  pids=""
  inst="$work/inst"
  trap peers_cleanup EXIT INT TERM
}

peers_cleanup() {
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

fail() {
  echo "FAIL: $*" >&2
  cat "$inst/lighttpd-error.log" "$work/lighttpd.stderr" 2>/dev/null | tail -20 >&2
  exit 1
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {  # host port
  for _ in $(seq 1 100); do
    /usr/bin/python3 -c "import socket,sys; socket.create_connection(('$1',$2),0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "nothing listens on $1:$2"
}

start_dns() {  # address dnsmasq-options...
  address=$1
  shift
  dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts \
    --pid-file="$work/dnsmasq.pid" --port=53 --listen-address="$address" --bind-interfaces \
    --local=/test/ "$@" 2>"$work/dnsmasq.log" &
  pids="$pids $!"
}

start_sink() {  # address folder
  mkdir -p "$2"
  /usr/bin/python3 "$top/tests/e2e/smtp_sink.py" "$1" 25 "$2" >"$work/sink.log" 2>&1 &
  pids="$pids $!"
  wait_port "$1" 25
}

start_lighttpd() {  # installation folder; sets $port
  port=$(free_port)
  "$top/scripts/lighttpd-conf.sh" "$1" "$port" > "$work/lighttpd.conf"
  # mod_cgi passes the program's standard error on to the server's own.
  lighttpd -D -f "$work/lighttpd.conf" 2>"$work/lighttpd.stderr" &
  pids="$pids $!"
  wait_port 127.0.0.1 "$port"
}
