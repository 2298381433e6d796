#!/usr/bin/python3
"""The test CRL server: answers each user's CRL distribution point as the test PKI's
manifest says (a CRL file, 404, a redirect, a stall, or garbage). Loopback only.

  crl_server.py PKI_DIR   (listens on the port of the manifest's crl_base; stops on SIGTERM)
"""
import http.server
import json
import os
import sys
import time
import urllib.parse


def main():
    pki = sys.argv[1]
    with open(os.path.join(pki, "manifest.json")) as f:
        manifest = json.load(f)
    routes = manifest["routes"]
    port = urllib.parse.urlparse(manifest["crl_base"]).port

    class Handler(http.server.BaseHTTPRequestHandler):
        # Headers and body leave in one write: separate small writes meet delayed ACKs.
        wbufsize = 1 << 16

        def do_GET(self):
            route = routes.get(self.path)
            if route is None or route.get("missing"):
                self.send_error(404)
            elif "redirect" in route:
                self.send_response(302)
                self.send_header("Location", route["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif route.get("stall"):
                time.sleep(120)
            elif route.get("garbage"):
                self.reply(b"this is not a certificate revocation list")
            else:
                with open(os.path.join(pki, route["file"]), "rb") as f:
                    self.reply(f.read())

        def reply(self, body):
            self.send_response(200)
            self.send_header("Content-Type", "application/pkix-crl")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print("ready", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
