#!/usr/bin/python3
"""A small RFC 3161 time-stamp authority for tests: `openssl ts -reply` behind HTTP, with the
test PKI's time-stamping certificate, whose tokens carry its chain (tsa/chain.pem) as a public
authority's do. Loopback only; prints "ready PORT" once it listens.

  tsa_server.py PKI_DIR STATE_DIR

What a POST gets depends on its path:
  /tsa        a time-stamp reply from openssl for the query
  /alone      the same, with only the authority's own certificate in the token
  /untrusted  a reply from the authority under a root that nobody trusts (tsa/untrusted), with
              its chain
  /silent     no answer while the client waits, until STATE_DIR/release exists (then 500);
              STATE_DIR/silent-held exists while a client waits for it
  /garbage    200 with a body that is no reply
  /replay     one reply made at start for another query, whatever was asked (its imprint and
              nonce are that query's)
  /other-nonce  a reply for the query's own imprint under a nonce of its own
  /tampered   a reply for the query whose signature (its last byte) is changed
  /rejected   a reply whose status is "rejection", without a token
  /error      500
"""
import http.server
import os
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

# TimeStampResp { PKIStatusInfo { status rejection(2), statusString { "refused by the test" } } }
REJECTED = bytes.fromhex("301c301a02010230150c1372656675736564206279207468652074657374")


def config(pki, state):
    """One section per authority the paths answer as: test_tsa, alone_tsa, untrusted_tsa."""

    def settings(signer, serial):
        return f"""serial = {state}/{serial}
crypto_device = builtin
signer_cert = {signer}/tsa.cert.pem
signer_key = {signer}/tsa.key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.59001.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_alg = sha256
"""

    trusted, untrusted = f"{pki}/tsa", f"{pki}/tsa/untrusted"
    text = f"""
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
certs = {trusted}/chain.pem
{settings(trusted, "serial")}
[ alone_tsa ]
{settings(trusted, "serial")}
[ untrusted_tsa ]
certs = {untrusted}/chain.pem
{settings(untrusted, "serial-untrusted")}
"""
    path = os.path.join(state, "ts.cnf")
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    pki, state = sys.argv[1], sys.argv[2]
    os.makedirs(state, exist_ok=True)
    pki, state = os.path.abspath(pki), os.path.abspath(state)
    cnf = config(pki, state)
    lock = threading.Lock()

    def openssl(*args):
        subprocess.run(["openssl", "ts", *args], check=True, capture_output=True)

    def reply(query, section="test_tsa"):
        with lock, tempfile.TemporaryDirectory(dir=state) as work:
            q, r = os.path.join(work, "query.tsq"), os.path.join(work, "reply.tsr")
            with open(q, "wb") as f:
                f.write(query)
            openssl("-reply", "-config", cnf, "-section", section, "-queryfile", q, "-out", r)
            with open(r, "rb") as f:
                return f.read()

    def other_nonce(query):
        # The SHA-256 imprint's OCTET STRING, the first of its kind in a request for one.
        at = query.find(b"\x04\x20") + 2
        with lock, tempfile.TemporaryDirectory(dir=state) as work:
            q = os.path.join(work, "other.tsq")
            openssl("-query", "-digest", query[at:at + 32].hex(), "-sha256", "-cert", "-out", q)
            with open(q, "rb") as f:
                asked = f.read()
        return reply(asked)

    with tempfile.TemporaryDirectory(dir=state) as work:
        data, q = os.path.join(work, "other.txt"), os.path.join(work, "other.tsq")
        with open(data, "w") as f:
            f.write("another document\n")
        openssl("-query", "-data", data, "-sha256", "-cert", "-out", q)
        with open(q, "rb") as f:
            replayed = reply(f.read())

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path == "/tsa":
                self.answer(200, reply(query))
            elif self.path == "/alone":
                self.answer(200, reply(query, "alone_tsa"))
            elif self.path == "/untrusted":
                self.answer(200, reply(query, "untrusted_tsa"))
            elif self.path == "/silent":
                self.hold()
            elif self.path == "/garbage":
                self.answer(200, b"this is not a time-stamp reply")
            elif self.path == "/tampered":
                made = reply(query)
                self.answer(200, made[:-1] + bytes([made[-1] ^ 1]))
            elif self.path == "/replay":
                self.answer(200, replayed)
            elif self.path == "/other-nonce":
                self.answer(200, other_nonce(query))
            elif self.path == "/rejected":
                self.answer(200, REJECTED)
            else:
                self.answer(500, b"")

        def hold(self):
            held, release = os.path.join(state, "silent-held"), os.path.join(state, "release")
            open(held, "w").close()
            try:
                while not os.path.exists(release):
                    # A client that gave up has closed its end: the socket reads as ended.
                    if select.select([self.connection], [], [], 0.05)[0]:
                        try:
                            if not self.connection.recv(1, socket.MSG_PEEK):
                                return
                        except OSError:
                            return
                    time.sleep(0.05)
                self.answer(500, b"")
            finally:
                os.remove(held)

        def answer(self, status, body):
            self.send_response(status)
            self.send_header("Content-Type", "application/timestamp-reply")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
