#!/usr/bin/python3
"""A TCP front before one download server, for the faults nginx cannot make.

    fault_front.py --upstream 127.0.0.2:PORT [--address 127.0.0.1] [--port N]
                   [--rules FILE] [--rule JSON ...] [--log FILE]

Each request is passed to the upstream server (on a connection of its own) and its answer is
given back, changed by the first rule that matches it. A rule is a JSON object:
    "path"     glob of the request path ("/files/*.kvt"); any path when absent
    "range"    glob of the Range header without "bytes=" ("0-16383", "32768-*"); "none" matches a
               request without Range; any request when absent
    "request"  which requests among those matching path and range, counted from 1 per rule:
               a number or a list of numbers; every one when absent ("once" is "request": 1)
    "fault"    one of
      drop         the headers, then "after" body bytes (default 0), then the connection closes
      stall        the headers, then nothing; the connection stays open
      silent       the request is read and never answered
      shift_range  Content-Range moved on by "block" bytes (default 16384); the body unchanged
      corrupt      the byte at data offset "offset" of the file (default 0) flipped
      norange      the Range header is not passed on: 200 and the whole file
      long_length  Content-Length "extra" bytes (default 100) above the body, then close
      garble       the status line replaced by "status_line" (default "HTPT/1.1 2O6 Partial")
      chunked_cut  the body sent chunked in "chunk" bytes (default 4096), cut after "after"
                   bytes (default half the body) without its last chunk, then close
      pass         answered as the upstream server answered
The rules file, when given, is read again whenever it changes, so a test can script the next
requests while the front runs. Every request is logged as one JSON line (method, target, headers in
the order received, body, the rule and fault it got, the status and bytes it was sent). Once it
listens one JSON line tells "port", "pid" and "log"; SIGTERM stops it.
"""

import argparse
import base64
import fnmatch
import json
import os
import re
import signal
import socket
import socketserver
import sys
import tempfile
import threading

FAULTS = ("drop", "stall", "silent", "shift_range", "corrupt", "norange", "long_length",
          "garble", "chunked_cut", "pass")
MAX_HEADER_BYTES = 65536
UPSTREAM_TIMEOUT = 60


class Rules:
    def __init__(self, inline, path):
        self.inline = [check_rule(rule) for rule in inline]
        self.path = path
        self.stamp = None
        self.from_file = []
        self.counts = {}
        self.lock = threading.Lock()

    def load(self):
        if not self.path:
            return
        try:
            found = os.stat(self.path)
            # The inode too: two scripts written within one clock tick share a time.
            stamp = (found.st_ino, found.st_mtime_ns, found.st_size)
        except FileNotFoundError:
            self.from_file, self.stamp = [], None
            return
        if stamp != self.stamp:
            with open(self.path) as f:
                text = f.read()
            self.from_file = [check_rule(rule) for rule in (json.loads(text) if text.strip() else [])]
            self.stamp = stamp
            self.counts = {}        # a new script counts its requests afresh

    def pick(self, path, range_value):
        """The first rule that takes this request, with its index; every rule whose path and range
        match counts the request."""
        with self.lock:
            self.load()
            chosen = None
            for index, rule in enumerate(self.inline + self.from_file):
                if not matches(rule, path, range_value):
                    continue
                count = self.counts[index] = self.counts.get(index, 0) + 1
                wanted = rule.get("request")
                if isinstance(wanted, int):
                    wanted = [wanted]
                if chosen is None and (wanted is None or count in wanted):
                    chosen = (index, rule)
            return chosen or (None, {"fault": "pass"})


def check_rule(rule):
    if not isinstance(rule, dict) or rule.get("fault") not in FAULTS:
        raise ValueError("a rule needs a fault among %s: %r" % (", ".join(FAULTS), rule))
    return rule


def matches(rule, path, range_value):
    if "path" in rule and not fnmatch.fnmatchcase(path, rule["path"]):
        return False
    if "range" in rule:
        if rule["range"] == "none":
            return range_value is None
        if range_value is None or not fnmatch.fnmatchcase(range_value, rule["range"]):
            return False
    return True


def read_head(connection, buffer):
    """Reads up to the end of a header block; gives (head, rest) or (None, buffer) at EOF."""
    while b"\r\n\r\n" not in buffer:
        if len(buffer) > MAX_HEADER_BYTES:
            raise ValueError("header block too long")
        data = connection.recv(65536)
        if not data:
            return None, buffer
        buffer += data
    head, _, rest = buffer.partition(b"\r\n\r\n")
    return head, rest


def parse_headers(head):
    lines = head.decode("latin-1").split("\r\n")
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    return lines[0], headers


def header(headers, name):
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def without(headers, *names):
    return [[k, v] for k, v in headers if k.lower() not in names]


def render(status_line, headers):
    return (status_line + "\r\n" + "".join("%s: %s\r\n" % (k, v) for k, v in headers)
            + "\r\n").encode("latin-1")


class Front(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, upstream, rules, log_path):
        super().__init__(address, Handler)
        self.upstream = upstream
        self.rules = rules
        self.log_path = log_path
        self.log_lock = threading.Lock()
        self.number = 0

    def log(self, record):
        with self.log_lock:
            self.number += 1
            record = dict(number=self.number, **record)
            with open(self.log_path, "a") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        connection = self.request
        buffer = b""
        try:
            while True:
                head, buffer = read_head(connection, buffer)
                if head is None:
                    return
                length = 0
                request_line, headers = parse_headers(head)
                try:
                    length = int(header(headers, "content-length") or 0)
                except ValueError:
                    pass
                while len(buffer) < length:
                    data = connection.recv(65536)
                    if not data:
                        return
                    buffer += data
                body, buffer = buffer[:length], buffer[length:]
                if not self.answer(connection, request_line, headers, body):
                    return
        except (OSError, ValueError):
            return

    def answer(self, connection, request_line, headers, body):
        """Answers one request; False when the connection is to end."""
        parts = request_line.split(" ")
        method, target = parts[0], parts[1] if len(parts) > 1 else ""
        path = target.split("?", 1)[0]
        range_header = header(headers, "range")
        range_value = re.sub(r"^bytes=", "", range_header) if range_header is not None else None
        index, rule = self.server.rules.pick(path, range_value)
        fault = rule["fault"]
        record = {"method": method, "target": target, "headers": headers,
                  "body": body.decode("utf-8", errors="replace"),
                  "body_base64": base64.b64encode(body).decode(), "rule": index, "fault": fault}
        if fault == "silent":
            self.server.log(dict(record, status=None, sent=0))
            self.wait_for_close(connection)
            return False

        forwarded = without(headers, "connection", "keep-alive", "proxy-connection")
        if fault == "norange":
            forwarded = without(forwarded, "range", "if-range")
        forwarded.append(["Connection", "close"])
        status_line, reply_headers, reply_body = self.fetch(
            render(request_line, forwarded) + body)
        status = int(status_line.split(" ")[1]) if len(status_line.split(" ")) > 1 else 0
        keep = (header(headers, "connection") or "").lower() != "close" \
            and header(reply_headers, "content-length") is not None \
            and request_line.endswith("HTTP/1.1")
        reply_headers = without(reply_headers, "connection")
        reply_headers.append(["Connection", "keep-alive" if keep else "close"])
        end = not keep

        if fault == "shift_range":
            block = int(rule.get("block", 16384))
            value = header(reply_headers, "content-range") or ""
            found = re.match(r"bytes (\d+)-(\d+)/(\S+)", value)
            if found:
                shifted = "bytes %d-%d/%s" % (int(found.group(1)) + block,
                                              int(found.group(2)) + block, found.group(3))
                reply_headers = [[k, shifted if k.lower() == "content-range" else v]
                                 for k, v in reply_headers]
        elif fault == "corrupt":
            start = 0
            found = re.match(r"bytes (\d+)-", header(reply_headers, "content-range") or "")
            if found and status == 206:
                start = int(found.group(1))
            at = int(rule.get("offset", 0)) - start
            if 0 <= at < len(reply_body):
                reply_body = reply_body[:at] + bytes([reply_body[at] ^ 0xFF]) + reply_body[at + 1:]
        elif fault == "garble":
            status_line = rule.get("status_line", "HTPT/1.1 2O6 Partial")
        elif fault == "long_length":
            reply_headers = without(reply_headers, "content-length", "connection")
            reply_headers += [["Content-Length", str(len(reply_body) + int(rule.get("extra", 100)))],
                              ["Connection", "close"]]
            end = True
        elif fault in ("drop", "stall"):
            reply_headers = without(reply_headers, "connection") + [["Connection", "close"]]
            end = True

        if fault == "chunked_cut":
            after = int(rule.get("after", len(reply_body) // 2))
            chunk = max(1, int(rule.get("chunk", 4096)))
            reply_headers = without(reply_headers, "content-length", "connection",
                                    "transfer-encoding")
            reply_headers += [["Transfer-Encoding", "chunked"], ["Connection", "close"]]
            out = bytearray(render(status_line, reply_headers))
            cut = reply_body[:after]
            for at in range(0, len(cut), chunk):
                piece = cut[at:at + chunk]
                out += b"%x\r\n" % len(piece) + piece + b"\r\n"
            out, sent, end = bytes(out), len(cut), True
        elif fault == "drop":
            after = int(rule.get("after", 0))
            out = render(status_line, reply_headers) + reply_body[:after]
            sent = min(after, len(reply_body))
        elif fault == "stall":
            out, sent = render(status_line, reply_headers), 0
        else:
            out, sent = render(status_line, reply_headers) + reply_body, len(reply_body)
        # Logged before it goes out: a client holding its answer finds the line.
        self.server.log(dict(record, status=status, status_line=status_line,
                             reply_headers=reply_headers, sent=sent, closed=end))
        connection.sendall(out)
        if fault == "stall":
            self.wait_for_close(connection)
        if end:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return not end

    def fetch(self, request):
        host, port = self.server.upstream
        with socket.create_connection((host, port), timeout=UPSTREAM_TIMEOUT) as upstream:
            upstream.sendall(request)
            head, rest = read_head(upstream, b"")
            if head is None:
                return "HTTP/1.1 502 No answer upstream", [["Content-Length", "0"]], b""
            status_line, headers = parse_headers(head)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                rest += data
        return status_line, headers, rest

    @staticmethod
    def wait_for_close(connection):
        try:
            while connection.recv(65536):
                pass
        except OSError:
            pass


def parse_upstream(text):
    host, _, port = text.rpartition(":")
    if not host.startswith("127."):
        raise argparse.ArgumentTypeError("the upstream server is on loopback")
    return host, int(port)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--upstream", required=True, type=parse_upstream, metavar="HOST:PORT")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rules", help="a JSON file with a list of rules, read when it changes")
    parser.add_argument("--rule", action="append", default=[], type=json.loads, metavar="JSON")
    parser.add_argument("--log", help="the request log (default: a new file)")
    args = parser.parse_args()
    if not args.address.startswith("127."):
        parser.error("the front listens on loopback only")
    log_path = os.path.abspath(args.log or tempfile.mkstemp(prefix="fault-front.",
                                                            suffix=".jsonl")[1])
    rules = Rules(args.rule, args.rules and os.path.abspath(args.rules))
    rules.load()
    front = Front((args.address, args.port), args.upstream, rules, log_path)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=front.shutdown).start())
    print(json.dumps({"port": front.server_address[1], "pid": os.getpid(), "log": log_path}),
          flush=True)
    front.serve_forever(poll_interval=0.2)
    front.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
