#!/usr/bin/python3
"""A small RFC 3161 time-stamp authority for tests: `openssl ts -reply` behind HTTP, with the
test PKI's time-stamping certificate. Loopback only; prints "ready PORT" once it listens.

  tsa_server.py PKI_DIR STATE_DIR

What a POST gets depends on its path:
  /tsa        a time-stamp reply from openssl for the query
  /garbage    200 with a body that is no reply
  /replay     the first reply /tsa ever made, whatever was asked (its nonce and imprint are
              another query's)
  /rejected   a reply whose status is "rejection", without a token
  /error      500
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading

# TimeStampResp { PKIStatusInfo { status rejection(2), statusString { "refused by the test" } } }
REJECTED = bytes.fromhex("301c301a02010230150c1372656675736564206279207468652074657374")


def config(pki, state):
    text = f"""
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
serial = {state}/serial
crypto_device = builtin
signer_cert = {pki}/tsa/tsa.cert.pem
signer_key = {pki}/tsa/tsa.key.pem
signer_digest = sha256
default_policy = 1.3.6.1.4.1.59001.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_alg = sha256
"""
    path = os.path.join(state, "ts.cnf")
    with open(path, "w") as f:
        f.write(text)
    return path


def main():
    pki, state = sys.argv[1], sys.argv[2]
    os.makedirs(state, exist_ok=True)
    cnf = config(os.path.abspath(pki), os.path.abspath(state))
    lock = threading.Lock()
    first = []

    def reply(query):
        with lock, tempfile.TemporaryDirectory(dir=state) as work:
            q, r = os.path.join(work, "query.tsq"), os.path.join(work, "reply.tsr")
            with open(q, "wb") as f:
                f.write(query)
            subprocess.run(["openssl", "ts", "-reply", "-config", cnf, "-queryfile", q, "-out", r],
                           check=True, capture_output=True)
            with open(r, "rb") as f:
                made = f.read()
            if not first:
                first.append(made)
            return made

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            if self.path == "/tsa":
                self.answer(200, reply(query))
            elif self.path == "/garbage":
                self.answer(200, b"this is not a time-stamp reply")
            elif self.path == "/replay":
                if not first:
                    reply(query)
                self.answer(200, first[0])
            elif self.path == "/rejected":
                self.answer(200, REJECTED)
            else:
                self.answer(500, b"")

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
