#!/usr/bin/python3
"""A forward proxy that records what reaches it and answers everything itself.

    recording_proxy.py [--address 127.0.0.1] [--port N] [--log FILE]
                       [--redirect URL] [--tls-cert FILE --tls-key FILE]

Nothing is passed on: every request, whatever host its target names, is answered 200 with the
body "proxied <target>", so the target's name never has to resolve. With --redirect it answers
302 to URL instead (an origin that sends its clients elsewhere, over https with --tls-cert and
--tls-key). Every request is logged as one JSON line (method, target, headers in the order
received). Once it listens one JSON line tells "port", "pid" and "log"; SIGTERM stops it.
"""

import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import tempfile
import threading


class Proxy(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, log_path, redirect):
        super().__init__(address, Handler)
        self.log_path = log_path
        self.redirect = redirect
        self.log_lock = threading.Lock()

    def log(self, record):
        with self.log_lock:
            with open(self.log_path, "a") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        self.server.log({"method": self.command, "target": self.path,
                         "headers": [[k, v] for k, v in self.headers.items()],
                         "body": body.decode("utf-8", errors="replace")})
        reply = ("proxied %s" % self.path).encode()
        self.send_response(302 if self.server.redirect else 200)
        if self.server.redirect:
            self.send_header("Location", self.server.redirect)
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = answer

    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log", help="the request log (default: a new file)")
    parser.add_argument("--redirect", metavar="URL", help="answer 302 to this URL instead")
    parser.add_argument("--tls-cert", help="speak https with this certificate")
    parser.add_argument("--tls-key", help="the certificate's key")
    args = parser.parse_args()
    if not args.address.startswith("127."):
        parser.error("the proxy listens on loopback only")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    log_path = os.path.abspath(args.log or tempfile.mkstemp(prefix="recording-proxy.",
                                                            suffix=".jsonl")[1])
    proxy = Proxy((args.address, args.port), log_path, args.redirect)
    if args.tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        proxy.socket = context.wrap_socket(proxy.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=proxy.shutdown).start())
    print(json.dumps({"port": proxy.server_address[1], "pid": os.getpid(), "log": log_path}),
          flush=True)
    proxy.serve_forever(poll_interval=0.2)
    proxy.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
