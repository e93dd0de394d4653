#!/bin/sh
# The Debian package as an administrator installs it, served by Debian's
# Apache (mod_cgid), nginx with fcgiwrap and lighttpd, each from the snippet
# the package installed, each on a loopback port of its own:
#   logon and the mailbox list; a relay post whole and chunked; bodies over
#   the program's and the web server's limits answered 413; the installation
#   folder and every state file unreachable; the program, its folder and
#   the templates not writable by the web server's user; a request served
#   while a relay delivery waits on a silent mail server.
# Also --check as www-data on the fresh installation, and remove and purge
# (the state goes only with the purge).
#
# usage: package_web_e2e.sh BUILD_DIR   (the .deb in BUILD_DIR/package/)
# Needs root (it installs the package); 77 tells ctest "skipped".
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$top/tests/e2e/relay_peers.sh"
need_root package_web_e2e

folder=/var/lib/quorvel
settings=$folder/_private/settings.inf
marker=$folder/.installed-by-test
if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q "ok installed" && [ ! -e "$marker" ]; then
  echo "package_web_e2e: quorvel is installed on this machine; the test would purge it: skipped"
  exit 77
fi
deb=$(ls "$build"/package/quorvel_*.deb 2>/dev/null | tail -n 1)
[ -n "$deb" ] || { echo "FAIL: no package in $build/package (run cpack first)" >&2; exit 1; }

peers_init package-e2e
# The servers' workers run as www-data: the work folder must be theirs to
# enter (the test's own files stay root's).
chmod 755 "$work"
cleanup() {
  status=$?
  peers_cleanup_servers
  dpkg --purge quorvel >/dev/null 2>&1 || true
  peers_cleanup
  exit "$status"
}
fcgiwrap_pid=""
peers_cleanup_servers() {
  # fcgiwrap's workers outlive their parent: after it, every process that
  # serves this test's socket goes too.
  [ -z "$fcgiwrap_pid" ] || pkill -TERM -P "$fcgiwrap_pid" 2>/dev/null || true
  for pid in $pids; do kill "$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  pkill -KILL -f "fcgiwrap .*$work/" 2>/dev/null || true
  pids=""
}
trap cleanup EXIT INT TERM
fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*/error.log "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -15 "$log" >&2; }
  done
  exit 1
}

dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg -i: $(cat "$work/dpkg.log")"
: > "$marker"

# What the package laid out: root's program and templates, www-data's state.
stat_is() {  # path "owner:group mode"
  got=$(stat -c '%U:%G %a' "$1")
  [ "$got" = "$2" ] || fail "$1 is $got, want $2"
}
stat_is $folder "root:www-data 1770"
stat_is $folder/_private "root:www-data 1770"
stat_is $folder/quorvel.cgi "root:root 755"
stat_is $folder/_private/password.htm "root:root 644"
stat_is $settings "www-data:www-data 640"
stat_is $folder/_private/token.key "www-data:www-data 600"
stat_is $folder/_private/aci.key "www-data:www-data 600"
[ "$(stat -c %s $folder/_private/token.key)" = 32 ] || fail "token.key is not 32 bytes"
cmp -s $folder/_private/aci.key "$top/install/_private/aci.key" && fail "the sample aci.key was installed"
for conf in /etc/apache2/conf-enabled/quorvel.conf /etc/nginx/sites-enabled/quorvel.conf \
  /etc/lighttpd/conf-enabled/50-quorvel.conf; do
  [ -e "$conf" ] && fail "$conf: a snippet is enabled by the package"
done
echo "ok: package layout"

# The check as the web server's user, on the fresh installation.
"$folder/quorvel.cgi" --check --user www-data > "$work/check.txt" 2>&1 || true
for want in "checking as www-data" "ok   _private:" "ok   relay copy:" "ok   key: $folder/_private/token.key mode 0600" \
  "ok   key: $folder/_private/aci.key mode 0600" "warn sample: $settings is the sample settings file" \
  "ok   access: this user can change neither the program nor a template" \
  "ok   tls: $folder/quorvel-tls is there for STARTTLS"; do
  grep -qF "$want" "$work/check.txt" || fail "--check --user www-data lacks \"$want\": $(cat "$work/check.txt")"
done
echo "ok: --check as www-data"

# The web server's user can neither change nor replace the program, its
# folders or a template; it can write its state.
as_www() { runuser -u www-data -- sh -c "$1" 2>/dev/null; }
for attempt in "echo x >> $folder/quorvel.cgi" "mv $folder/quorvel.cgi $folder/old" \
  "rm -f $folder/quorvel.cgi" "cp /bin/true $folder/quorvel.cgi" \
  "mv $folder/_private $folder/old" "rm -f $folder/_private/password.htm" \
  "echo x > $folder/_private/password.htm" "chmod 777 $folder"; do
  as_www "$attempt" && fail "www-data could: $attempt"
done
as_www "echo x > $folder/_private/probe && rm $folder/_private/probe" ||
  fail "www-data cannot write its state in _private"
echo "ok: not writable by www-data"

# Peers: the manager simulator with demo data, an SMTP sink, a mail server
# that never answers.
"$build/tools/manager-sim/manager-sim" --data "$work/sim" --receive-port 0 --client-port 0 \
  --demo >"$work/sim.out" 2>"$work/sim.log" &
pids="$pids $!"
for _ in $(seq 1 100); do grep -q '^mailbox ' "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
set -- $(sed -n 's/^ports //p' "$work/sim.out")
receive_port=$1 client_port=$2
set -- $(sed -n 's/^manager //p' "$work/sim.out")
manager_user=$1 manager_pass=$2
smtp_port=$(free_port)
mkdir -p "$work/mail"
/usr/bin/python3 "$top/tests/e2e/smtp_sink.py" 127.0.0.1 "$smtp_port" "$work/mail" >"$work/sink.log" 2>&1 &
pids="$pids $!"
wait_port 127.0.0.1 "$smtp_port"
silent_port=$(free_port)
/usr/bin/python3 -c "
import socket
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', $silent_port)); s.listen(8)
held = []
while True:
    held.append(s.accept()[0])
    open('$work/silent.accepted', 'a').write('x')
" &
pids="$pids $!"
wait_port 127.0.0.1 "$silent_port"

# Settings as the administrator edits them (the file stays www-data's).
program_limit=1000000
write_settings() {  # mail-server-port
  printf 'myip=127.0.0.1\r\nreceiveport=%s\r\nclientport=%s\r\nmydomain=example.org\r\nuserpath=%s/sim/\r\nlocalmailserver=yes:\r\nMAILSERVER=127.0.0.1:%s\r\nsmtptimeout=20\r\nmaxrequestbytes=%s\r\n' \
    "$receive_port" "$client_port" "$work" "$1" "$program_limit" > "$settings"
}
write_settings "$smtp_port"
stat_is $settings "www-data:www-data 640"

# The servers' document root: an empty folder. Apache's also maps
# /installation to the installation folder, as another site might: the
# snippet's <Directory> refuses it (nginx and lighttpd have no such guard:
# --check looks for configurations that serve the folder).
mkdir -p "$work/docroot"

start_apache() {
  apache_port=$(free_port)
  d="$work/apache"
  mkdir -p "$d"
  cat > "$d/apache2.conf" <<CONF
ServerRoot /etc/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:$apache_port
PidFile $d/pid
DefaultRuntimeDir $d
ErrorLog $d/error.log
User www-data
Group www-data
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so
LoadModule cgid_module /usr/lib/apache2/modules/mod_cgid.so
ScriptSock $d/cgid.sock
DocumentRoot $work/docroot
<Directory $work/docroot>
  Require all granted
</Directory>
Alias /installation $folder
Include /etc/apache2/conf-available/quorvel.conf
CONF
  apache2 -f "$d/apache2.conf" -t >"$d/syntax.log" 2>&1 || fail "apache2 -t: $(cat "$d/syntax.log")"
  apache2 -f "$d/apache2.conf" -DFOREGROUND 2>>"$d/error.log" &
  pids="$pids $!"
  wait_port 127.0.0.1 "$apache_port"
}

start_nginx() {
  nginx_port=$(free_port)
  d="$work/nginx"
  mkdir -p "$d/body" "$d/fastcgi" "$d/fcgiwrap"
  chown www-data:www-data "$d/body" "$d/fastcgi" "$d/fcgiwrap"
  # The package's snippet; only the socket is the test's own fcgiwrap.
  sed "s|unix:/run/fcgiwrap.socket|unix:$d/fcgiwrap/socket|" /etc/nginx/snippets/quorvel.conf > "$d/quorvel.conf"
  grep -q "unix:$d/fcgiwrap/socket" "$d/quorvel.conf" || fail "the nginx snippet names no fcgiwrap socket"
  cp /etc/nginx/fastcgi_params "$d/"
  cat > "$d/nginx.conf" <<CONF
user www-data;
daemon off;
pid $d/pid;
error_log $d/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $d/body;
  fastcgi_temp_path $d/fastcgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/docroot;
    include $d/quorvel.conf;
  }
}
CONF
  # Several workers, as docs/deploying.md says (fcgiwrap's default is one).
  setpriv --reuid=www-data --regid=www-data --init-groups \
    fcgiwrap -f -c 4 -s "unix:$d/fcgiwrap/socket" </dev/null >/dev/null 2>>"$d/error.log" &
  fcgiwrap_pid=$!
  pids="$pids $!"
  for _ in $(seq 1 100); do [ -S "$d/fcgiwrap/socket" ] && break; sleep 0.1; done
  nginx -c "$d/nginx.conf" -t >"$d/syntax.log" 2>&1 || fail "nginx -t: $(cat "$d/syntax.log")"
  nginx -c "$d/nginx.conf" 2>>"$d/error.log" &
  pids="$pids $!"
  wait_port 127.0.0.1 "$nginx_port"
}

start_lighttpd_debian() {
  lighttpd_port=$(free_port)
  d="$work/lighttpd"
  mkdir -p "$d/uploads"
  # lighttpd opens its error log after taking on www-data.
  chown www-data:www-data "$d" "$d/uploads"
  # The modules and user of Debian's lighttpd.conf, then the snippet.
  cat > "$d/lighttpd.conf" <<CONF
server.modules = ("mod_indexfile", "mod_access", "mod_alias", "mod_redirect")
server.document-root = "$work/docroot"
server.upload-dirs = ("$d/uploads")
server.errorlog = "$d/error.log"
server.username = "www-data"
server.groupname = "www-data"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
include "/etc/lighttpd/conf-available/50-quorvel.conf"
server.modules += ("mod_staticfile")
CONF
  lighttpd -tt -f "$d/lighttpd.conf" >"$d/syntax.log" 2>&1 || fail "lighttpd -tt: $(cat "$d/syntax.log")"
  lighttpd -D -f "$d/lighttpd.conf" 2>>"$d/stderr.log" &
  pids="$pids $!"
  wait_port 127.0.0.1 "$lighttpd_port"
}

# An S/MIME message, as relay clients post it.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=rd@relay.test" -days 1 2>/dev/null
printf 'Lab results.\r\n' > "$work/original.txt"
openssl smime -encrypt -binary -aes256 -from js@clinic.test -to rd@relay.test -subject "Lab" \
  -in "$work/original.txt" "$work/cert.pem" > "$work/message.eml"
head -c $((program_limit + 1)) /dev/zero | tr '\0' 'a' > "$work/over-program.txt"
head -c $((64 * 1024 * 1024 + 1)) /dev/zero > "$work/over-server.bin"

# status URL [curl options]: prints the status code; 000 for no reply.
status() {
  url=$1
  shift
  curl -s -o "$work/body" -D "$work/headers" -w '%{http_code}' --path-as-is "$@" "$url" || true
}
expect() {  # name got want...
  name=$1 got=$2
  shift 2
  for want in "$@"; do [ "$got" = "$want" ] && { echo "ok: $server: $name ($got)"; return 0; }; done
  fail "$server: $name: status $got, want $*"
}
reason() { sed -n '1s/^HTTP\/[0-9.]* [0-9]* //p' "$work/headers" | tr -d '\r'; }
delivered=0
expect_delivered() {  # name
  delivered=$((delivered + 1))
  [ -f "$(printf '%s/%03d.eml' "$work/mail" $delivered)" ] || fail "$server: $1: no message arrived"
}

check_server() {  # name base-url chunked-status
  server=$1
  base=$2
  chunked_want=$3
  cgi="$base/quorvel.cgi"
  expect "/info" "$(status "$cgi/info")" 200
  grep -q 'Default Domain: </b>example.org' "$work/body" || fail "$server: /info page: $(cat "$work/body")"
  # The bare address goes on to ".../quorvel.cgi/", where the logon page's
  # relative form action names the logon; "/" is then not sent on again.
  expect "bare address" "$(status "$cgi")" 302
  case "$(tr -d '\r' < "$work/headers" | sed -n 's/^Location: //p')" in
    */quorvel.cgi/) ;;
    *) fail "$server: the bare address goes elsewhere: $(cat "$work/headers")" ;;
  esac
  expect "first page" "$(status "$cgi/")" 200
  grep -q 'action="DuzodorAraru"' "$work/body" || fail "$server: no logon form at /quorvel.cgi/"

  expect "logon" "$(status "$cgi/DuzodorAraru" --data-urlencode "email=$manager_user" \
    --data-urlencode "passphrase=$manager_pass")" 302
  token=$(tr -d '\r' < "$work/headers" | sed -n 's/^Location: .*[Ss]ecurity=\([^&]*\).*/\1/p')
  [ -n "$token" ] || fail "$server: no token in the logon's redirect: $(cat "$work/headers")"
  expect "mailbox list" "$(status "$cgi/List?security=$token")" 200
  grep -q 'alice.nguyen@clinic.example' "$work/body" || fail "$server: the list lacks the demo mailbox"

  expect "relay, whole" "$(status "$cgi/RelaySecure" --data-binary @"$work/message.eml")" 200
  expect_delivered "relay, whole"
  # A chunked upload: delivered where the server reads it whole and hands
  # the program a length (nginx, lighttpd), else 411 with the reason
  # (Apache); never read as an empty body (501).
  got=$(status "$cgi/RelaySecure" -H 'Transfer-Encoding: chunked' --data-binary @"$work/message.eml")
  expect "relay, chunked" "$got" "$chunked_want"
  if [ "$got" = 200 ]; then
    expect_delivered "relay, chunked"
  elif [ "$(reason)" != "Length Required: the request body must be sent with a Content-Length" ]; then
    fail "$server: 411 without the program's reason: $(reason)"
  fi

  expect "body over maxrequestbytes" \
    "$(status "$cgi/RelaySecure" --data-binary @"$work/over-program.txt")" 413
  expect "body over the server's limit" \
    "$(status "$cgi/RelaySecure" -H 'Expect:' --data-binary @"$work/over-server.bin")" 413

  for path in /_private/settings.inf /_private/token.key /inmsg.raw.txt /quorvel.cgi.bak \
    /installation/quorvel.cgi /installation/_private/token.key /installation/_private/aci.key \
    /installation/_private/settings.inf /installation/inmsg.raw.txt /var/lib/quorvel/_private/token.key \
    /quorvel.cgi/../_private/settings.inf /quorvel.cgi/../inmsg.raw.txt; do
    got=$(status "$base$path")
    expect "$path not served" "$got" 403 404
  done
  # Through the program, such a path is an action like any other.
  status "$cgi/_private/settings.inf" >/dev/null
  grep -q "receiveport" "$work/body" && fail "$server: the settings came out through the program"

  # A relay delivery that waits on a silent mail server holds one worker;
  # the next request is still served.
  write_settings "$silent_port"
  curl -s -o /dev/null --max-time 30 --data-binary @"$work/message.eml" "$cgi/RelaySecure" &
  waiting=$!
  for _ in $(seq 1 100); do [ -s "$work/silent.accepted" ] && break; sleep 0.1; done
  [ -s "$work/silent.accepted" ] || fail "$server: the delivery never reached the mail server"
  rm -f "$work/silent.accepted"
  started=$(date +%s)
  expect "/info while a delivery waits" "$(status "$cgi/info" --max-time 10)" 200
  [ $(($(date +%s) - started)) -lt 5 ] || fail "$server: /info waited for the delivery"
  kill "$waiting" 2>/dev/null || true
  wait "$waiting" 2>/dev/null || true
  write_settings "$smtp_port"
}

start_apache
check_server apache "http://127.0.0.1:$apache_port" 411
start_nginx
check_server nginx "http://127.0.0.1:$nginx_port" 200
start_lighttpd_debian
check_server lighttpd "http://127.0.0.1:$lighttpd_port" 200

peers_cleanup_servers

dpkg --remove quorvel >/dev/null 2>&1 || fail "dpkg --remove"
[ -f "$settings" ] && [ -f "$folder/_private/token.key" ] || fail "remove took the state"
[ -e "$folder/quorvel.cgi" ] && fail "remove left the program"
dpkg --purge quorvel >/dev/null 2>&1 || fail "dpkg --purge"
[ -e "$folder" ] && fail "purge left $folder"
echo "package end-to-end: all passed"
