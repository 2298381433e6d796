#!/usr/bin/python3
"""The test CRL server: answers each user's CRL distribution point and OCSP responder as the
test PKI's manifest says, and keeps a log of what it was asked. Loopback only.

  crl_server.py PKI_DIR [--port N] [--delay SECONDS]

--port: where to listen; 0 takes a free port (default: the port of the manifest's crl_base).
Prints "ready PORT" once it listens. --delay: every answer waits that long first, as a server
far away would. Stops on SIGTERM.

A route (in the manifest, or set at run time) is one of:
  {"file": PATH}          the CRL file (PATH under PKI_DIR, or absolute), answered
                          conditionally: ETag and Last-Modified with a 200, 304 when
                          If-None-Match names the ETag or, without it, If-Modified-Since is not
                          older than the file. "validators": "etag" or "last-modified" sends only
                          that one, "none" neither. "unannounced": true sends it with no length,
                          ending the connection after it.
  {"missing": true}       404
  {"redirect": PATH}      302 to PATH
  {"stall": true}         no answer for two minutes
  {"garbage": true}       200 with a body that is no CRL (to a POST, typed as an OCSP response)
  {"endless": true}       200 with a body that never ends and announces no length
  {"declared": N}         200 announcing a body of N bytes, then zeros until the client leaves
  {"ocsp": {...}}         an OCSP responder: a POST of a DER request gets 200 with the DER
                          response (ocsp_responder.py makes it); one that does not parse gets
                          malformedRequest. Its fields:
                            "ca": the authority answered for (ca/CA.cert.pem, ocsp/CA.index.txt)
                            "responder": who signs: "issuer" (the authority itself, the default),
                              "delegated", "nopurpose" or "foreign" (ocsp/CA-{that}.cert.pem)
                            "expired": true: thisUpdate and nextUpdate both in the past
                            "nonce": "mismatch" (a nonce other than the request's) or "none"
                          Otherwise `openssl ocsp` answers, fresh for an hour, echoing the nonce.
The behaviours (missing, redirect, stall, garbage, ...) answer a POST as they do a GET; a POST
to a file route gets the file.

Tests steer it through two paths of its own:
  PUT /_route/PATH   the body (a route as JSON) becomes what PATH answers
  GET /_log          what it was asked so far, oldest first, as JSON: a list of
                     {"method", "path", "if_none_match", "if_modified_since", "status"}
"""
import argparse
import email.utils
import hashlib
import http.server
import json
import os
import threading
import time
import sys
import urllib.parse

sys.dont_write_bytecode = True  # importing the helper below leaves no cache in the source tree
import ocsp_responder  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pki")
    parser.add_argument("--port", type=int)
    parser.add_argument("--delay", type=float, default=0.0)
    args = parser.parse_args()
    with open(os.path.join(args.pki, "manifest.json")) as f:
        manifest = json.load(f)
    routes = dict(manifest["routes"])
    port = args.port if args.port is not None else urllib.parse.urlparse(manifest["crl_base"]).port
    log = []
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        # Keep-alive, so that a client's reused connection is reused here too.
        protocol_version = "HTTP/1.1"
        # Headers and body leave in one write: separate small writes meet delayed ACKs.
        wbufsize = 1 << 16

        def do_PUT(self):
            if not self.path.startswith("/_route/"):
                return self.answer(404, b"")
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with lock:
                routes[self.path[len("/_route"):]] = json.loads(body)
            self.answer(204, b"")

        def do_GET(self):
            if self.path == "/_log":
                with lock:
                    text = json.dumps(log).encode()
                return self.answer(200, text, {"Content-Type": "application/json"})
            self.respond(None)

        def do_POST(self):
            # Read whole before anything else, so that a kept-alive connection stays in step.
            self.respond(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

        def respond(self, body):
            if args.delay:
                time.sleep(args.delay)
            with lock:
                route = routes.get(self.path)
            status = self.serve(route or {"missing": True}, body)
            with lock:
                log.append({
                    "method": self.command,
                    "path": self.path,
                    "if_none_match": self.headers.get("If-None-Match"),
                    "if_modified_since": self.headers.get("If-Modified-Since"),
                    "status": status,
                })

        def serve(self, route, body):
            if route.get("missing"):
                return self.answer(404, b"404 page not found\n")
            if "redirect" in route:
                return self.answer(302, b"", {"Location": route["redirect"]})
            if route.get("stall"):
                time.sleep(120)
                return 0
            if route.get("garbage"):
                # A POST is an OCSP client's, which may look no further than the type.
                kind = {"Content-Type": "application/ocsp-response"} if self.command == "POST" else None
                return self.answer(200, b"this is not a certificate revocation list", kind)
            if route.get("endless") or "declared" in route:
                self.send_response(200)
                self.send_header("Content-Type", "application/pkix-crl")
                if "declared" in route:
                    self.send_header("Content-Length", str(route["declared"]))
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True
                chunk = b"\0" * 65536
                try:
                    while True:
                        self.wfile.write(chunk)
                except OSError:
                    pass
                return 200
            if "ocsp" in route:
                response = ocsp_responder.answer(args.pki, route["ocsp"], body or b"")
                return self.answer(200, response, {"Content-Type": "application/ocsp-response"})
            return self.serve_file(route)

        def serve_file(self, route):
            path = os.path.join(args.pki, route["file"])
            with open(path, "rb") as f:
                body = f.read()
            modified = int(os.stat(path).st_mtime)
            etag = '"' + hashlib.sha256(body).hexdigest()[:16] + '"'
            which = route.get("validators", "both")
            headers = {"Content-Type": "application/pkix-crl"}
            if which in ("both", "etag"):
                headers["ETag"] = etag
            if which in ("both", "last-modified"):
                headers["Last-Modified"] = email.utils.formatdate(modified, usegmt=True)
            match = self.headers.get("If-None-Match")
            since = self.headers.get("If-Modified-Since")
            if match is not None:
                fresh = "ETag" in headers and etag in [m.strip() for m in match.split(",")]
            elif since is not None and "Last-Modified" in headers:
                try:
                    fresh = modified <= email.utils.parsedate_to_datetime(since).timestamp()
                except (TypeError, ValueError):
                    fresh = False
            else:
                fresh = False
            if fresh:
                return self.answer(304, None, headers)
            if route.get("unannounced"):
                headers["Connection"] = "close"
                self.close_connection = True
                return self.answer(200, body, headers, announce=False)
            return self.answer(200, body, headers)

        def answer(self, status, body, headers=None, announce=True):
            self.send_response(status)
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            if body is not None and announce:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if body:
                self.wfile.write(body)
            return status

        # A client that stops reading (an endless body, a stall it gave up on) is no error here.
        def handle(self):
            try:
                super().handle()
            except OSError:
                self.close_connection = True

        def finish(self):
            try:
                super().finish()
            except OSError:
                pass

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print("ready", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
