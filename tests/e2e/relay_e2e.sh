#!/bin/sh
# End-to-end test of /RelaySecure with real peers on loopback addresses:
# lighttpd runs the installed program, dnsmasq answers MX questions on
# 127.0.0.153:53, an aiosmtpd sink takes mail on 127.0.0.26:25 (nothing
# listens on 127.0.0.27:25), curl posts S/MIME messages made by openssl.
#
# usage: relay_e2e.sh BUILD_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$top/tests/e2e/relay_peers.sh"
need_root relay_e2e
dns_ip=127.0.0.153
mx_ip=127.0.0.26
mx_down_ip=127.0.0.27
peers_init relay-e2e

# The installation.
"$top/scripts/make-install.sh" "$build" "$inst"
settings() {
  printf 'myip=127.0.0.1\r\nreceiveport=21025\r\nDNSSERVER=%s\r\nallowlocalmx=yes\r\nsmtptimeout=20\r\n%b' \
    "$dns_ip" "${1:-}" > "$inst/_private/settings.inf"
}
settings

# Name server: MX records whose exchange names are the sink's numeric
# addresses, so that no other resolver is involved.
start_dns $dns_ip --mx-host=relay.test,$mx_ip,10 \
  --mx-host=backup.test,$mx_down_ip,10 --mx-host=backup.test,$mx_ip,20 \
  --mx-host=down.test,$mx_down_ip,10 \
  --host-record=nomx.test,$mx_ip
start_sink $mx_ip "$work/mail"
start_lighttpd "$inst"
url="http://127.0.0.1:$port/quorvel.cgi/RelaySecure"

# An S/MIME message for a recipient certificate made here.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" \
  -subj "/CN=rd@relay.test" -days 1 2>/dev/null
printf 'Lab results for patient 42.\r\nLine two & a 100%% sign.\r\n.leading dot\r\n' > "$work/original.txt"
smime() {  # recipient subject > message
  openssl smime -encrypt -binary -aes256 -from js@clinic.test -to "$1" -subject "$2" \
    -in "$work/original.txt" "$work/cert.pem"
}
# Form encoding of a message: "%" and "&" escaped, line breaks as "&".
form() { sed -e 's/%/%25/g' -e 's/&/%26/g' | tr -d '\r' | tr '\n' '&'; }

# post FILE: prints the HTTP status code; the answer's headers and body
# are left in $work/answer.head and $work/answer.body.
post() {
  curl -s -D "$work/answer.head" -o "$work/answer.body" -w '%{http_code}' --data-binary @"$1" "$url"
}
# expect_answer NAME HEADER-LINE...: each line is among the answer's headers
# (a line "!Name" means no header of that name), and the body's first line
# is the program's own status line, whatever the web server made of it.
expect_answer() {
  name=$1
  shift
  tr -d '\r' < "$work/answer.head" > "$work/answer.h"
  for line in "$@"; do
    case $line in
      !*) grep -qi "^${line#!}:" "$work/answer.h" && fail "$name: header ${line#!} present" ;;
      *) grep -qix "$line" "$work/answer.h" || fail "$name: no header \"$line\"" ;;
    esac
  done
  head -n 1 "$work/answer.body" | grep -q '^[0-9][0-9][0-9] ' || fail "$name: body without status"
  echo "ok: $name (headers)"
}
delivered=0
expect_delivered() {  # name status
  [ "$2" = 200 ] || fail "$1: status $2, want 200"
  delivered=$((delivered + 1))
  saved=$(printf '%s/%03d.eml' "$work/mail" $delivered)
  [ -f "$saved" ] || fail "$1: no message arrived"
  grep -q '^Message-ID:' "$saved" && fail "$1: Message-ID passed"
  grep -qi '^received: from "127.0.0.1" via HTTP' "$saved" || fail "$1: no trace line"
  openssl smime -decrypt -binary -in "$saved" -recip "$work/cert.pem" -inkey "$work/key.pem" \
    > "$work/decrypted.txt" || fail "$1: does not decrypt"
  cmp -s "$work/original.txt" "$work/decrypted.txt" || fail "$1: decrypts to other text"
  echo "ok: $1"
}
expect_status() {  # name status want
  [ "$2" = "$3" ] || fail "$1: status $2, want $3"
  echo "ok: $1 ($2)"
}

# Whole, with real line breaks and a Message-ID that must not pass.
{ printf 'Message-ID: <1@clinic.test>\r\n'; smime rd@relay.test "Lab results"; } > "$work/whole.eml"
expect_delivered "whole message" "$(post "$work/whole.eml")"
expect_answer "whole message" "!Retry-After"
grep -qi '^X-SMTP-Reply: 250 ' "$work/answer.head" || fail "whole message: no X-SMTP-Reply"

# Whole in form encoding.
smime rd@relay.test "Form" | form > "$work/form.txt"
expect_delivered "form-encoded message" "$(post "$work/form.txt")"

# In three segments, the last one numbered 0.
size=$(wc -c < "$work/form.txt")
third=$((size / 3 + 1))
i=0
for n in 7 12 0; do
  printf -- '--SERIALISE--{e2e-1}[%s]' $n > "$work/seg"
  tail -c +$((i * third + 1)) "$work/form.txt" | head -c $third >> "$work/seg"
  status=$(post "$work/seg")
  if [ $n != 0 ]; then expect_status "segment $n" "$status" 200; fi
  i=$((i + 1))
done
expect_delivered "segmented message" "$status"

# Compressed: "--ZLIB--", the length, Base64 of the zlib stream.
smime rd@relay.test "Compressed" > "$work/plain.eml"
/usr/bin/python3 - "$work/plain.eml" > "$work/zlib.txt" <<'PY'
import base64, sys, zlib
data = open(sys.argv[1], "rb").read()
sys.stdout.write("--ZLIB--[%d]" % len(data) + base64.b64encode(zlib.compress(data)).decode())
PY
expect_delivered "compressed message" "$(post "$work/zlib.txt")"

# The preferred exchanger does not answer: the next one takes the message.
smime rd@backup.test "Backup" > "$work/backup.eml"
expect_delivered "preferred exchanger down" "$(post "$work/backup.eml")"

# Refusals.
smime rd@nomx.test "No MX" > "$work/nomx.eml"
expect_status "no MX record" "$(post "$work/nomx.eml")" 507
smime refuse@relay.test "Refused" > "$work/refused.eml"
expect_status "recipient refused" "$(post "$work/refused.eml")" 510
expect_answer "recipient refused" "X-SMTP-Reply: 550 5.1.1 mailbox unavailable" "!Retry-After"
grep -q '^510 Relay Error: RCPT TO refused: 550 5.1.1 mailbox unavailable' "$work/answer.body" ||
  fail "recipient refused: the body lacks the reason"
smime rd@down.test "Down" > "$work/down.eml"
expect_status "only exchanger down" "$(post "$work/down.eml")" 510
expect_answer "only exchanger down" "Retry-After: 300" "!X-SMTP-Reply"
printf 'To: rd@relay.test&Content-Type: text/plain&&hello' > "$work/insecure.txt"
expect_status "not secure" "$(post "$work/insecure.txt")" 501
settings "localmailserver=yes:\r\nMAILSERVER=$mx_ip:smtp\r\n"
expect_status "bad mail port" "$(post "$work/whole.eml")" 508
settings "localmailserver=yes:\r\nMAILSERVER=$mx_ip:25\r\n"
expect_delivered "configured mail server" "$(post "$work/whole.eml")"

# One log line per request in the web server's error log, without content.
log="$work/server.log"
cat "$inst/lighttpd-error.log" "$work/lighttpd.stderr" > "$log" 2>/dev/null || true
lines=$(grep -c 'relay: .* status=' "$log" || true)
[ "$lines" -eq 13 ] || fail "want 13 relay log lines, got $lines"
grep -q 'status=510 Relay Error: RCPT TO refused: 550 5.1.1 mailbox unavailable' "$log" ||
  fail "no reason in the log"
grep -q 'MII' "$log" && fail "message content in the log"
[ -f "$inst/inmsg.raw.txt" ] || fail "no raw copy"
echo "relay end-to-end: all passed"
