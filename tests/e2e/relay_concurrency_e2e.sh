#!/bin/sh
# Concurrency of /RelaySecure through lighttpd: 20 messages, each posted in
# 3 to 6 segments under its own FileID, all at once and interleaved; the
# SMTP sink must receive 20 messages whose bodies are byte for byte the
# originals, and no segment file may be left. The mail exchanger is found by
# an MX question to dnsmasq, as in relay_e2e.sh.
#
# usage: relay_concurrency_e2e.sh BUILD_DIR
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
. "$top/tests/e2e/relay_peers.sh"
need_root relay_concurrency_e2e
dns_ip=127.0.0.154
mx_ip=127.0.0.28
peers_init relay-concurrency-e2e

"$top/scripts/make-install.sh" "$build" "$inst"
printf 'myip=127.0.0.1\r\nreceiveport=21025\r\nDNSSERVER=%s\r\nallowlocalmx=yes\r\nsmtptimeout=20\r\n' \
  "$dns_ip" > "$inst/_private/settings.inf"
start_dns $dns_ip --mx-host=relay.test,$mx_ip,10
start_sink $mx_ip "$work/mail"
start_lighttpd "$inst"

/usr/bin/python3 - "http://127.0.0.1:$port/quorvel.cgi/RelaySecure" "$work/mail" <<'PY' ||
import base64, os, random, sys, threading, time, urllib.request

url, mail = sys.argv[1], sys.argv[2]
COUNT = 20
rng = random.Random(20)

def cms(content):
    # Enveloped data in DER shape (definite lengths) around `content`, which
    # the relay's CMS check walks past unread.
    def tlv(tag, value):
        return bytes([tag, 0x84]) + len(value).to_bytes(4, "big") + value
    oid = bytes.fromhex("06092a864886f70d010703")
    return tlv(0x30, oid + tlv(0xA0, tlv(0x04, content)))

def message(n):
    # Header block (one header with what the form encoding must carry
    # unchanged), then a CMS body in Base64 lines.
    data = base64.b64encode(cms(rng.randbytes(57 * (300 + 20 * n)))).decode()
    body = [data[i:i + 76] for i in range(0, len(data), 76)]
    return ("From: js@clinic.test\r\nTo: rd%d@relay.test\r\nSubject: concurrency %d\r\n"
            "X-Note: 100%% & more, message %d\r\n"
            "Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n\r\n" % (n, n, n)
            + "\r\n".join(body) + "\r\n").encode()

def form(data):
    # "%" and "&" escaped, line breaks as "&": one line, as segments need.
    return data.replace(b"%", b"%25").replace(b"&", b"%26").replace(b"\r\n", b"&")

originals = {n: message(n) for n in range(COUNT)}
failures = []
start = threading.Barrier(COUNT)

def post(body):
    request = urllib.request.Request(url, data=body, method="POST")
    try:
        with urllib.request.urlopen(request, timeout=60) as reply:
            return reply.status, reply.reason
    except urllib.error.HTTPError as error:
        return error.code, error.reason

def relay(n):
    # The last segment's line end comes with it: the text leaves it out.
    text = form(originals[n])[:-1]
    count = 3 + n % 4
    size = len(text) // count + 1
    pieces = [text[i * size:(i + 1) * size] for i in range(count)]
    numbers = list(range(1, count)) + [0]
    start.wait()
    for number, piece in zip(numbers, pieces):
        time.sleep(rng.random() * 0.05)  # interleave with the other messages
        status, reason = post(b"--SERIALISE--{conc-%d}[%d]" % (n, number) + piece)
        # lighttpd sends its own reason phrase: the status alone tells.
        if status != 200:
            failures.append("message %d segment %d: %s %s" % (n, number, status, reason))
            return

threads = [threading.Thread(target=relay, args=(n,)) for n in range(COUNT)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
if failures:
    sys.exit("FAIL: " + "; ".join(failures))

# The sink renames each message into place once it is whole.
saved = {}
for _ in range(100):
    names = [f for f in os.listdir(mail) if f.endswith(".eml")]
    if len(names) >= COUNT:
        break
    time.sleep(0.1)
for name in names:
    data = open(os.path.join(mail, name), "rb").read()
    head, _, body = data.partition(b"\r\n\r\n")
    subject = [l for l in head.split(b"\r\n") if l.lower().startswith(b"subject:")]
    saved.setdefault(subject[0] if subject else b"?", []).append(body)
if len(names) != COUNT:
    sys.exit("FAIL: %d messages arrived, want %d" % (len(names), COUNT))
for n, original in originals.items():
    bodies = saved.get(b"Subject: concurrency %d" % n, [])
    want = original.partition(b"\r\n\r\n")[2]
    if len(bodies) != 1:
        sys.exit("FAIL: message %d arrived %d times" % (n, len(bodies)))
    if bodies[0] != want:
        at = next((i for i, (a, b) in enumerate(zip(bodies[0], want)) if a != b),
                  min(len(bodies[0]), len(want)))
        sys.exit("FAIL: message %d changed at byte %d: got %r, want %r" %
                 (n, at, bodies[0][at - 20:at + 40], want[at - 20:at + 40]))
print("ok: %d segmented messages relayed in parallel, bodies intact" % COUNT)
PY
  fail "parallel relays"

left=$(find "$inst/_private/serialised" -type f 2>/dev/null | wc -l)
[ "$left" -eq 0 ] || fail "$left segment files left"
lines=$(cat "$inst/lighttpd-error.log" "$work/lighttpd.stderr" 2>/dev/null | grep -c 'relay: .* status=200' || true)
[ "$lines" -ge 20 ] || fail "want a log line per request, got $lines"
echo "relay concurrency end-to-end: all passed"
