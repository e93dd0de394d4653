#!/bin/sh
# End-to-end test of /RelaySecure against Debian's Postfix as the mail
# exchanger: a private Postfix instance (its own configuration folder under
# the work folder, loopback only, started and stopped here) takes mail for
# relay.test on 127.0.0.29:25 and stores it in a maildir; dnsmasq on
# 127.0.0.154:53 names it as the MX, with its address in the answer; a
# stand-in on 127.0.0.30:25 greets with 421 as the preferred exchanger of
# busy.test. S/MIME messages made by openssl go through lighttpd and the
# installed program, whole, compressed and segmented, and must arrive
# byte-identical and decrypt; temporary and permanent refusals must reach
# the client told apart; a message over Postfix's size limit is refused.
# Postfix offers STARTTLS with a certificate made here: the relay's log
# must say the hops were TLS, and with "smtptls=verify" and that
# certificate as the authority the message still goes.
#
# usage: postfix_e2e.sh BUILD_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$top/tests/e2e/relay_peers.sh"
need_root postfix_e2e
command -v postfix >/dev/null || { echo "postfix_e2e: postfix is not installed, skipped"; exit 77; }
dns_ip=127.0.0.154
postfix_ip=127.0.0.29
busy_ip=127.0.0.30
size_limit=1000000
peers_init postfix-e2e
# Postfix's own users must reach its queue under the work folder.
chmod 755 "$work"
pf="$work/postfix"
trap 'postfix -c "$pf/conf" stop >/dev/null 2>&1 || true; peers_cleanup' EXIT INT TERM

# ---- Postfix ------------------------------------------------------------
mkdir -p "$pf/conf" "$pf/queue" "$pf/data" "$pf/vmail"
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=mx.relay.test \
  -addext subjectAltName=DNS:mx.relay.test -keyout "$pf/conf/mx-key.pem" \
  -out "$work/mx-cert.pem" 2>/dev/null
chmod 600 "$pf/conf/mx-key.pem"
chown postfix "$pf/data"
chown nobody:nogroup "$pf/vmail"
for f in postfix-script postfix-files postfix-files.d dynamicmaps.cf dynamicmaps.cf.d post-install; do
  [ -e "/etc/postfix/$f" ] && cp -r "/etc/postfix/$f" "$pf/conf/"
done
cat > "$pf/conf/main.cf" <<EOF
compatibility_level = 3.6
queue_directory = $pf/queue
data_directory = $pf/data
inet_interfaces = loopback-only
inet_protocols = ipv4
myhostname = mx.relay.test
mydestination =
mynetworks = 127.0.0.0/8
virtual_mailbox_domains = relay.test, busy.test
virtual_mailbox_base = $pf/vmail
virtual_mailbox_maps = static:inbox/
virtual_uid_maps = static:65534
virtual_gid_maps = static:65534
smtpd_recipient_restrictions = check_recipient_access texthash:$pf/conf/access, reject_unauth_destination
message_size_limit = $size_limit
maillog_file_prefixes = $work
maillog_file = $pf/maillog
smtputf8_enable = no
biff = no
smtpd_tls_security_level = may
smtpd_tls_cert_file = $work/mx-cert.pem
smtpd_tls_key_file = $pf/conf/mx-key.pem
smtpd_tls_loglevel = 1
EOF
printf 'temp@relay.test 450 4.2.1 Mailbox busy, try later\ngone@relay.test 550 5.1.1 No such user\n' \
  > "$pf/conf/access"
cat > "$pf/conf/master.cf" <<EOF
$postfix_ip:smtp inet n - n - - smtpd
pickup    unix  n - n 60 1 pickup
cleanup   unix  n - n - 0 cleanup
qmgr      unix  n - n 300 1 qmgr
rewrite   unix  - - n - - trivial-rewrite
bounce    unix  - - n - 0 bounce
defer     unix  - - n - 0 bounce
trace     unix  - - n - 0 bounce
verify    unix  - - n - 1 verify
proxymap  unix  - - n - - proxymap
error     unix  - - n - - error
retry     unix  - - n - - error
discard   unix  - - n - - discard
virtual   unix  - n n - - virtual
anvil     unix  - - n - 1 anvil
scache    unix  - - n - 1 scache
postlog   unix-dgram n - n - 1 postlogd
tlsmgr    unix  - - n 1000? 1 tlsmgr
EOF
postfix -c "$pf/conf" start >/dev/null 2>&1 || { cat "$pf/maillog" >&2 2>/dev/null; fail "postfix does not start"; }
wait_port $postfix_ip 25

# ---- The other peers ----------------------------------------------------
/usr/bin/python3 - "$busy_ip" <<'PY' >"$work/busy.log" 2>&1 &
import socket, sys
server = socket.create_server((sys.argv[1], 25))
while True:
    connection, _ = server.accept()
    connection.sendall(b"421 4.3.2 Too busy, try another exchanger\r\n")
    connection.close()
PY
pids="$pids $!"
wait_port $busy_ip 25
start_dns $dns_ip --mx-host=relay.test,mx.relay.test,10 --host-record=mx.relay.test,$postfix_ip \
  --mx-host=busy.test,mx1.busy.test,10 --host-record=mx1.busy.test,$busy_ip \
  --mx-host=busy.test,mx.relay.test,20

"$top/scripts/make-install.sh" "$build" "$inst"
printf 'myip=127.0.0.1\r\nreceiveport=21025\r\nDNSSERVER=%s\r\nallowlocalmx=yes\r\nsmtptimeout=20\r\n' \
  "$dns_ip" > "$inst/_private/settings.inf"
start_lighttpd "$inst"
url="http://127.0.0.1:$port/quorvel.cgi/RelaySecure"

# ---- Messages -----------------------------------------------------------
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=rd@relay.test" -days 1 2>/dev/null
smime() {  # recipient subject input > message
  openssl smime -encrypt -binary -aes256 -from js@clinic.test -to "$1" -subject "$2" \
    -in "$3" "$work/cert.pem"
}
printf 'Lab results for patient 42.\r\n.leading dot\r\n' > "$work/original.txt"

# post FILE: the status code; the answer's headers and body are kept.
post() {
  curl -s -D "$work/headers" -o "$work/body" -w '%{http_code}' --data-binary @"$1" "$url"
}
header() { tr -d '\r' < "$work/headers" | sed -n "s/^$1: //Ip" | head -1; }

delivered=0
expect_delivered() {  # name status original
  [ "$2" = 200 ] || fail "$1: status $2, want 200 ($(cat "$work/body"))"
  delivered=$((delivered + 1))
  for _ in $(seq 1 50); do
    [ "$(find "$pf/vmail/inbox/new" -type f 2>/dev/null | wc -l)" -ge $delivered ] && break
    sleep 0.1
  done
  saved=$(ls -t "$pf/vmail/inbox/new/"* 2>/dev/null | head -1)
  [ -n "$saved" ] || fail "$1: nothing arrived in the maildir"
  openssl smime -decrypt -binary -in "$saved" -recip "$work/cert.pem" -inkey "$work/key.pem" \
    > "$work/decrypted.txt" || fail "$1: does not decrypt"
  cmp -s "$3" "$work/decrypted.txt" || fail "$1: decrypts to other bytes"
  echo "ok: $1"
}
expect_refused() {  # name status want-status reply-code retry(yes|no)
  [ "$2" = "$3" ] || fail "$1: status $2, want $3"
  reply=$(header X-SMTP-Reply)
  case "$reply" in "$4"*) ;; *) fail "$1: X-SMTP-Reply \"$reply\", want $4 ..." ;; esac
  grep -q "$4" "$work/body" || fail "$1: the body does not give the reply"
  retry=$(header Retry-After)
  if [ "$5" = yes ]; then
    [ -n "$retry" ] || fail "$1: no Retry-After on a temporary failure"
  else
    [ -z "$retry" ] || fail "$1: Retry-After on a permanent failure"
  fi
  echo "ok: $1 ($2, $reply)"
}

# Whole.
smime rd@relay.test "Whole" "$work/original.txt" > "$work/whole.eml"
expect_delivered "whole message" "$(post "$work/whole.eml")" "$work/original.txt"

# Compressed: "--ZLIB--", the length, Base64 of the zlib stream.
/usr/bin/python3 - "$work/whole.eml" > "$work/zlib.txt" <<'PY'
import base64, sys, zlib
data = open(sys.argv[1], "rb").read()
sys.stdout.write("--ZLIB--[%d]" % len(data) + base64.b64encode(zlib.compress(data)).decode())
PY
expect_delivered "compressed message" "$(post "$work/zlib.txt")" "$work/original.txt"

# Segmented: three parts of the form-encoded message, the last numbered 0.
sed -e 's/%/%25/g' -e 's/&/%26/g' "$work/whole.eml" | tr -d '\r' | tr '\n' '&' > "$work/form.txt"
size=$(wc -c < "$work/form.txt")
third=$((size / 3 + 1))
i=0
for n in 1 2 0; do
  printf -- '--SERIALISE--{postfix-%s}[%s]' $$ $n > "$work/seg"
  tail -c +$((i * third + 1)) "$work/form.txt" | head -c $third >> "$work/seg"
  status=$(post "$work/seg")
  [ $n = 0 ] || [ "$status" = 200 ] || fail "segment $n: status $status"
  i=$((i + 1))
done
expect_delivered "segmented message" "$status" "$work/original.txt"

# Large, still under the exchanger's limit (about 740 KB as sent).
head -c 400000 /dev/urandom | base64 > "$work/large.txt"
smime rd@relay.test "Large" "$work/large.txt" > "$work/large.eml"
expect_delivered "large message" "$(post "$work/large.eml")" "$work/large.txt"

# The preferred exchanger greets 421: the backup takes the message.
smime rd@busy.test "Busy" "$work/original.txt" > "$work/busy.eml"
expect_delivered "preferred exchanger busy (421)" "$(post "$work/busy.eml")" "$work/original.txt"

# Refusals told apart.
smime temp@relay.test "Temp" "$work/original.txt" > "$work/temp.eml"
expect_refused "recipient refused for now (450)" "$(post "$work/temp.eml")" 510 450 yes
smime gone@relay.test "Gone" "$work/original.txt" > "$work/gone.eml"
expect_refused "recipient refused for good (550)" "$(post "$work/gone.eml")" 510 550 no

# Over Postfix's size limit: SIZE declared, refused before the content.
head -c 1200000 /dev/urandom | base64 > "$work/huge.txt"
smime rd@relay.test "Huge" "$work/huge.txt" > "$work/huge.eml"
expect_refused "over the exchanger's size limit" "$(post "$work/huge.eml")" 510 552 no

# Every hop to Postfix went over TLS, and the relay's log says so.
log="$work/lighttpd.stderr"
grep -q ' to=rd@relay.test hop=TLSv1\.[23]_.* status=200 ' "$log" ||
  fail "the relay's log shows no TLS hop to Postfix: $(grep 'relay: ' "$log" | tail -1)"
! grep ' to=rd@relay.test hop=plain ' "$log" || fail "a hop to Postfix went in plain text"
grep -q 'TLS connection established' "$pf/maillog" || fail "Postfix logged no TLS connection"
echo "ok: the hops to Postfix were TLS"

# verify: Postfix's certificate, given as the authority, names mx.relay.test.
printf 'smtptls=verify\r\nsmtptlsca=%s\r\n' "$work/mx-cert.pem" >> "$inst/_private/settings.inf"
smime rd@relay.test "Verified" "$work/original.txt" > "$work/verified.eml"
expect_delivered "verified TLS" "$(post "$work/verified.eml")" "$work/original.txt"
echo "postfix end-to-end: all passed"
