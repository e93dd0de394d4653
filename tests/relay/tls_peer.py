"""A loopback SMTP server that offers STARTTLS, for the relay's TLS tests.

usage: tls_peer.py MODE CERT KEY LOG
MODE: "tls" (STARTTLS works), "broken" (STARTTLS gets 220; the client's
TLS hello gets bytes that are no TLS, and the connection closes), "none"
(STARTTLS is not offered).
Prints the port it listens on (127.0.0.1), then serves until it is
killed. Appends to LOG one line per connection ("connect") and per
message ("message plain" or "message TLSv1.3").
"""
import socket
import socketserver
import ssl
import sys
import threading

MODE, CERT, KEY, LOG = sys.argv[1:5]
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
log_lock = threading.Lock()


def log(line):
    with log_lock, open(LOG, "a") as out:
        out.write(line + "\n")


class Session(socketserver.StreamRequestHandler):
    timeout = 10

    def send(self, line):
        self.wfile.write(line.encode() + b"\r\n")
        self.wfile.flush()

    def handle(self):
        log("connect")
        protection = "plain"
        self.send("220 mx.tls.test ESMTP")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            verb = line.decode(errors="replace").strip().split(" ")[0].upper()
            if verb == "EHLO":
                offers = ["250-mx.tls.test", "250-8BITMIME"]
                if MODE != "none" and protection == "plain":
                    offers.append("250-STARTTLS")
                self.send("\r\n".join(offers + ["250 SIZE 1000000"]))
            elif verb == "STARTTLS" and MODE != "none":
                self.send("220 2.0.0 go ahead")
                if MODE == "broken":
                    # After the client's hello, so that the answer cannot
                    # arrive together with the 220.
                    self.connection.recv(4096)
                    self.wfile.write(b"this is no TLS record\r\n" * 4)
                    self.wfile.flush()
                    return
                try:
                    tls = context.wrap_socket(self.connection, server_side=True)
                except (ssl.SSLError, OSError):
                    return  # the client refused the certificate
                protection = tls.version()
                self.rfile = tls.makefile("rb")
                self.wfile = tls.makefile("wb")
            elif verb == "DATA":
                self.send("354 go ahead")
                while self.rfile.readline() not in (b".\r\n", b""):
                    pass
                log("message " + protection)
                self.send("250 2.0.0 queued")
            elif verb == "QUIT":
                self.send("221 bye")
                return
            else:
                self.send("250 ok")


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Session)
print(server.server_address[1], flush=True)
server.serve_forever()
