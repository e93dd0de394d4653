#!/usr/bin/python3
"""Relay benchmark: intake and delivery of compressed posts side by side
with two floors, in one run.

Workloads (message sizes in MB): 1, 10, 50 (change with --sizes).
  pipeline  base64 -d | zlib-flate -uncompress on the Base64 text of the body
  floor     the one-process floor (floor.c): read, Base64-decode, inflate in
            pieces of 4096 bytes, percent-decode
  relay     quorvel.cgi run as a CGI process for "/RelaySecure", delivering
            to a local SMTP sink (sink.c) on 127.0.0.1

Time is the median wall time of --runs runs; memory is the largest peak
resident size (the pipeline: both processes added).

usage: bench/relay/run.py [--build DIR] [--sizes 1,10,50] [--runs 3]
"""
import argparse
import base64
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zlib

here = os.path.dirname(os.path.abspath(__file__))
top = os.path.dirname(os.path.dirname(here))
MB = 1 << 20


def compile_helpers(work):
    for name, libs in (("floor", ["-lz"]), ("sink", [])):
        subprocess.run(["cc", "-O2", "-o", os.path.join(work, name),
                        os.path.join(here, name + ".c")] + libs, check=True)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def cms(content):
    """Enveloped data in DER shape (definite lengths) around `content`."""
    def tlv(tag, value):
        return bytes([tag, 0x84]) + len(value).to_bytes(4, "big") + value
    return tlv(0x30, bytes.fromhex("06092a864886f70d010703") + tlv(0xA0, tlv(0x04, content)))


def message(size):
    """An S/MIME-like message: headers, then Base64 lines of a CMS body
    (random content), as the relay's CMS check wants it."""
    head = (b"From: js@clinic.test\r\nTo: rd@relay.test\r\nSubject: bench\r\n"
            b"Content-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n"
            b"Content-Transfer-Encoding: base64\r\n\r\n")
    raw = base64.b64encode(cms(os.urandom((size - len(head)) * 3 // 4 * 76 // 78 - 20)))
    lines = b"\r\n".join(raw[i:i + 76] for i in range(0, len(raw), 76)) + b"\r\n"
    return head + lines


def measure(commands, stdin_path, work, stdout=subprocess.DEVNULL, env=None):
    """Starts the commands as a pipeline; returns (seconds, peak KiB summed, output).

    Each command runs under /usr/bin/time, so that its peak is its own and
    not that of this (large) Python process, which a forked child inherits.
    """
    start = time.perf_counter()
    procs = []
    reports = []
    with open(stdin_path, "rb") as source:
        prev = source
        for i, cmd in enumerate(commands):
            last = i == len(commands) - 1
            report = os.path.join(work, "time.%d" % i)
            reports.append(report)
            p = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", report] + cmd, stdin=prev,
                                 env=env, stdout=stdout if last else subprocess.PIPE,
                                 stderr=subprocess.DEVNULL)
            if prev is not source:
                prev.close()
            prev = p.stdout
            procs.append(p)
        output = procs[-1].stdout.read() if stdout == subprocess.PIPE else b""
        for p in procs:
            p.wait()
    seconds = time.perf_counter() - start
    peak = sum(int(open(r).read().split()[-1]) for r in reports)
    return seconds, peak, output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(top, "build"))
    parser.add_argument("--sizes", default="1,10,50")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="relay-bench.")
    sink = None
    try:
        compile_helpers(work)
        inst = os.path.join(work, "inst")
        subprocess.run([os.path.join(top, "scripts", "make-install.sh"), args.build, inst], check=True)
        port = free_port()
        with open(os.path.join(inst, "_private", "settings.inf"), "w") as f:
            f.write("myip=127.0.0.1\r\nreceiveport=21025\r\nlocalmailserver=yes:\r\n"
                    "MAILSERVER=127.0.0.1:%d\r\nmaxrequestbytes=%d\r\n" % (port, 128 * MB))
        sink = subprocess.Popen([os.path.join(work, "sink"), str(port)])
        time.sleep(0.3)

        print("| message | body | pipeline s | floor s | relay s | relay/floor | floor peak MB "
              "| relay peak MB | relay peak / message |")
        print("|---|---|---|---|---|---|---|---|---|")
        for size_mb in (int(s) for s in args.sizes.split(",")):
            msg = message(size_mb * MB)
            body = b"--ZLIB--[%d]" % len(msg) + base64.b64encode(zlib.compress(msg, 6))
            body_path = os.path.join(work, "body")
            b64_path = os.path.join(work, "b64")
            with open(body_path, "wb") as f:
                f.write(body)
            with open(b64_path, "wb") as f:
                f.write(body[body.index(b"]") + 1:])
            length = len(msg)
            del msg, body
            env = {"GATEWAY_INTERFACE": "CGI/1.1", "REQUEST_METHOD": "POST",
                   "PATH_INFO": "/RelaySecure", "SCRIPT_NAME": "/quorvel.cgi",
                   "REMOTE_ADDR": "127.0.0.1", "CONTENT_LENGTH": str(os.path.getsize(body_path)),
                   "PATH": "/usr/bin:/bin"}
            results = {"pipeline": [], "floor": [], "relay": []}
            for _ in range(args.runs):
                results["pipeline"].append(measure([["base64", "-d"], ["zlib-flate", "-uncompress"]], b64_path, work))
                results["floor"].append(measure([[os.path.join(work, "floor")]], body_path, work))
                t, peak, out = measure([[os.path.join(inst, "quorvel.cgi")]], body_path, work,
                                       stdout=subprocess.PIPE, env=env)
                if not out.startswith(b"Status: 200 OK. Relayed"):
                    sys.exit("relay failed: %r" % out[:200])
                results["relay"].append((t, peak, out))
            t = {k: statistics.median(r[0] for r in v) for k, v in results.items()}
            m = {k: max(r[1] for r in v) / 1024 for k, v in results.items()}
            print("| %d MB | %.1f MB | %.3f | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f |" % (
                size_mb, os.path.getsize(body_path) / MB, t["pipeline"], t["floor"], t["relay"],
                t["relay"] / t["floor"], m["floor"], m["relay"], m["relay"] / (length / MB)))
            sys.stdout.flush()
    finally:
        if sink:
            sink.kill()
            sink.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
