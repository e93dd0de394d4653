#!/bin/sh
# Runs the demo installation: builds the program, lays out an installation
# in build/demo, and starts on 127.0.0.1
#   - the manager server simulator with demo data (ports 21025 and 21110),
#   - an SMTP sink that keeps every relayed message (port 2525),
#   - lighttpd serving the program (port 8080).
# It prints the address and the demo logon; Ctrl-C stops everything.
#
# Environment (all optional): QUORVEL_PORT, QUORVEL_RECEIVE_PORT,
# QUORVEL_CLIENT_PORT, QUORVEL_SMTP_PORT choose the ports; DEMO_DIR the
# folder (default build/demo; kept between runs, remove it to start afresh);
# QUORVEL_SKIP_BUILD=1 uses the program already built (the browser tests).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
port=${QUORVEL_PORT:-8080}
receive_port=${QUORVEL_RECEIVE_PORT:-21025}
client_port=${QUORVEL_CLIENT_PORT:-21110}
smtp_port=${QUORVEL_SMTP_PORT:-2525}
demo=${DEMO_DIR:-$build/demo}

if [ "${QUORVEL_SKIP_BUILD:-}" != 1 ]; then
  "$top/scripts/setup.sh"
  BUILD_DIR=$build "$top/scripts/build.sh"
fi
lighttpd=$(command -v lighttpd || echo /usr/sbin/lighttpd)

pids=""
stop() {
  trap - INT TERM EXIT
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  echo "demo: stopped"
}
trap stop EXIT
trap 'exit 0' INT TERM

wait_port() {  # port name
  for _ in $(seq 1 100); do
    if /usr/bin/python3 -c "import socket; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "demo: $2 did not start on port $1" >&2
  exit 1
}

# The installation: program, templates, keys; a fresh server certificate.
"$top/scripts/make-install.sh" "$build" "$demo"
mkdir -p "$demo/sim" "$demo/mail"
if [ ! -f "$demo/server-key.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/O=Quorvel demo/CN=Quorvel demo server" \
    -keyout "$demo/server-key.pem" -outform DER -out "$demo/serverCert.der" 2>/dev/null
  chmod 600 "$demo/server-key.pem"
fi
cp "$demo/serverCert.der" "$demo/_private/serverCert.cer"

# The manager server simulator; on its first run it writes the demo data
# and its configuration into the data folder.
"$build/tools/manager-sim/manager-sim" --data "$demo/sim" --receive-port "$receive_port" \
  --client-port "$client_port" --demo > "$demo/sim.out" 2> "$demo/sim.log" &
pids="$pids $!"
wait_port "$client_port" "the manager simulator"

# The relay hands every message to the sink, and users may switch on a
# second factor (the manager need not). The keys go into the simulator's
# configuration and from there into the settings below; the configuration
# page later takes localmailserver and MAILSERVER from the simulator and
# keeps the program's own keys (allowlocalmx, secondfactor) as the file has
# them.
relay_keys="allowlocalmx=yes
localmailserver=yes:
MAILSERVER=127.0.0.1:$smtp_port
secondfactor=optional"
for line in $relay_keys; do
  key=${line%%=*}
  grep -qi "^$key=" "$demo/sim/config" 2>/dev/null || printf '%s\r\n' "$line" >> "$demo/sim/config"
done
# Settings: the simulator's configuration (host, ports, mydomain, userpath
# pointing at its accounts), as the configuration page would save it.
cp "$demo/sim/config" "$demo/_private/settings.inf"

/usr/bin/python3 "$top/tests/e2e/smtp_sink.py" 127.0.0.1 "$smtp_port" "$demo/mail" > "$demo/smtp.log" 2>&1 &
pids="$pids $!"
wait_port "$smtp_port" "the SMTP sink"

"$top/scripts/lighttpd-conf.sh" "$demo" "$port" > "$demo/lighttpd.conf"
"$lighttpd" -D -f "$demo/lighttpd.conf" 2> "$demo/lighttpd.out" &
pids="$pids $!"
wait_port "$port" "lighttpd"

cat <<EOF
Quorvel demo is running.
  Address:        http://127.0.0.1:$port/quorvel.cgi/
  Manager logon:  manager  /  Harbour-Lantern-42
  Mailbox logon:  alice.nguyen@clinic.example  /  Mailbox-Demo-1   (own mailbox: /quorvel.cgi/User)
  Installation:   $demo   (delete it to start afresh)
  Relayed mail:   $demo/mail/*.eml   (post to http://127.0.0.1:$port/quorvel.cgi/RelaySecure)
  Logs:           $demo/lighttpd-error.log, $demo/sim/received.log
Press Ctrl-C to stop.
EOF
echo "demo: ready"
wait
