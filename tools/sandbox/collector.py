#!/usr/bin/python3
"""The sandbox's telemetry and beacon collector.

One HTTP listener for both services: telemetry posts to /submit/VEMO_APP (protobuf bodies,
decoded with protoc) and beacon gets of /__utm.gif (answered with a 1x1 GIF). Every request is
recorded as one JSON line, exactly as it arrived, so tests can check what the program sent.
It also answers absolute-form request lines itself, as a forward proxy that never forwards.

Per-path behaviours (status, delay, silent, close) come from --behaviour or POST /_control
(a behaviour object or a list of them; {"path", "reset": true} removes one); the control
requests themselves are not recorded.
The HTTP layer is written on the socket on purpose: header order and case, the request line as
sent and byte counts are what is checked, and a library server would normalise them.
"""

import argparse
import base64
import ipaddress
import json
import os
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from urllib.parse import parse_qsl, urlsplit

TELEMETRY_PATH = "/submit/VEMO_APP"
BEACON_PATH = "/__utm.gif"
CONTROL_PATH = "/_control"
TYPE_HEADER = "irrh-x-proto-message-type"

# The telemetry message types and the schema file each one lives in; nothing else reaches protoc.
MESSAGE_SCHEMAS = {
    "VEMO.BI.BootstrapperError": "bootstrappererror.proto",
    "VEMO.BI.BootstrapperBenchmark": "bootstrapperbenchmark.proto",
    "VEMO.BI.BootstrapperSession": "bootstrappersession.proto",
    "VEMO.BI.BootstrapperInstallReport": "installreport.proto",
    "VEMO.BI.BootstrapperSelfPatch": "selfPatch.proto",
}

MAX_BODY = 1024 * 1024
MAX_HEADER_BLOCK = 64 * 1024
# A client that stops sending mid-request must not hold a thread for ever.
READ_TIMEOUT = 60.0
PROTOC_TIMEOUT = 60.0

# The smallest transparent 1x1 GIF.
GIF = base64.b64decode(b"R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7")

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 302: "Found",
           303: "See Other", 307: "Temporary Redirect", 400: "Bad Request", 403: "Forbidden",
           404: "Not Found", 405: "Method Not Allowed", 413: "Content Too Large",
           431: "Request Header Fields Too Large", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}

MODES = (None, "answer", "silent", "close")


class BadBehaviour(ValueError):
    pass


def check_behaviour(rule):
    """A behaviour from the command line or /_control, checked; returns (path, behaviour)."""
    if not isinstance(rule, dict):
        raise BadBehaviour("a behaviour is a JSON object")
    unknown = set(rule) - {"path", "status", "location", "delay", "mode", "reset"}
    if unknown:
        raise BadBehaviour("unknown keys: %s" % ", ".join(sorted(unknown)))
    path = rule.get("path")
    if not isinstance(path, str) or not path.startswith("/"):
        raise BadBehaviour("\"path\" is a path starting with /")
    if rule.get("reset"):
        return path, None
    status = rule.get("status")
    if status is not None and (not isinstance(status, int) or isinstance(status, bool)
                               or not 200 <= status <= 599):
        raise BadBehaviour("\"status\" is a number from 200 to 599")
    location = rule.get("location")
    if status is not None and 300 <= status <= 399 and not isinstance(location, str):
        raise BadBehaviour("a redirect needs a \"location\"")
    delay = rule.get("delay", 0)
    if not isinstance(delay, (int, float)) or isinstance(delay, bool) or delay < 0:
        raise BadBehaviour("\"delay\" is a number of seconds, 0 or more")
    mode = rule.get("mode")
    if mode not in MODES:
        raise BadBehaviour("\"mode\" is \"answer\", \"silent\" or \"close\"")
    return path, {"status": status, "location": location, "delay": float(delay),
                  "mode": mode or "answer"}


class Collector:
    def __init__(self, record, proto_dir, behaviours):
        self.record_file = record
        self.record_lock = threading.Lock()
        self.proto_dir = proto_dir
        self.behaviours = dict(behaviours)
        self.behaviour_lock = threading.Lock()
        self.stopping = threading.Event()
        self.counter = 0

    def behaviour(self, path):
        with self.behaviour_lock:
            return dict(self.behaviours.get(path) or {"status": None, "location": None,
                                                       "delay": 0.0, "mode": "answer"})

    def record(self, entry):
        with self.record_lock:
            self.counter += 1
            entry = dict(entry, number=self.counter)
            self.record_file.write(json.dumps(entry) + "\n")
            self.record_file.flush()

    def control(self, body):
        try:
            rules = json.loads(body.decode("utf-8"))
            rules = rules if isinstance(rules, list) else [rules]
            checked = [check_behaviour(rule) for rule in rules]
        except (ValueError, UnicodeDecodeError) as error:
            return 400, {"error": str(error)}
        with self.behaviour_lock:
            for path, behaviour in checked:
                if behaviour is None:
                    self.behaviours.pop(path, None)
                else:
                    self.behaviours[path] = behaviour
            return 200, {"behaviours": self.behaviours}

    def decode(self, message_type, body):
        """What protoc makes of a telemetry body: the typed text and the raw one."""
        result = {}
        with tempfile.NamedTemporaryFile(prefix="collector-body.") as f:
            f.write(body)
            f.flush()
            if message_type is None:
                result["decoded"] = {"error": "no %s header" % TYPE_HEADER}
            elif message_type not in MESSAGE_SCHEMAS:
                result["decoded"] = {"error": "unknown message type", "unknown": True}
            elif not self.proto_dir:
                result["decoded"] = {"error": "no proto folder given"}
            else:
                result["decoded"] = run_protoc(
                    ["--decode=" + message_type, "-I", self.proto_dir,
                     os.path.join(self.proto_dir, MESSAGE_SCHEMAS[message_type])], f.name)
            result["decoded_raw"] = run_protoc(["--decode_raw"], f.name)
        return result


def run_protoc(arguments, body_path):
    try:
        with open(body_path, "rb") as body:
            run = subprocess.run(["protoc"] + arguments, stdin=body, capture_output=True,
                                 timeout=PROTOC_TIMEOUT)
    except (OSError, subprocess.TimeoutExpired) as error:
        return {"error": "protoc did not run: %s" % error}
    if run.returncode != 0:
        return {"error": run.stderr.decode("utf-8", "replace").strip()
                or "protoc exit code %d" % run.returncode}
    return {"text": run.stdout.decode("utf-8", "replace")}


class Refused(Exception):
    """A request answered with an error status and then the connection closed."""

    def __init__(self, status, why):
        super().__init__(why)
        self.status = status
        self.why = why


class Connection:
    def __init__(self, sock, collector, client):
        self.sock = sock
        self.collector = collector
        self.client = client
        self.buffer = b""

    def fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError
        self.buffer += chunk

    def read_head(self):
        """The bytes up to the blank line, or None when the client closed between requests."""
        while True:
            # The first blank line ends the block, whether its lines end in CRLF or in LF.
            ends = [(at, len(ending)) for ending in (b"\r\n\r\n", b"\n\n")
                    for at in [self.buffer.find(ending)] if at >= 0]
            if ends:
                at, length = min(ends)
                if at + length <= MAX_HEADER_BLOCK:
                    head, self.buffer = self.buffer[:at], self.buffer[at + length:]
                    return head
                raise Refused(431, "header block over %d bytes" % MAX_HEADER_BLOCK)
            if len(self.buffer) > MAX_HEADER_BLOCK:
                raise Refused(431, "header block over %d bytes" % MAX_HEADER_BLOCK)
            try:
                self.fill()
            except EOFError:
                if self.buffer.strip():
                    raise Refused(400, "connection closed inside the header block")
                return None

    def read_exact(self, size):
        while len(self.buffer) < size:
            self.fill()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def read_line(self):
        while b"\n" not in self.buffer:
            if len(self.buffer) > MAX_HEADER_BLOCK:
                raise Refused(400, "chunk line too long")
            self.fill()
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line.rstrip(b"\r")

    def read_chunked(self, entry):
        body = b""
        while True:
            line = self.read_line()
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                raise Refused(400, "bad chunk size line %r" % line.decode("latin-1"))
            if size == 0:
                while self.read_line():
                    pass
                return body
            if len(body) + size > MAX_BODY:
                entry["body_bytes"] = len(body) + size
                raise Refused(413, "chunked body over %d bytes" % MAX_BODY)
            body += self.read_exact(size)
            self.read_line()

    def send(self, status, headers=(), body=b""):
        lines = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status"))]
        lines += ["%s: %s" % pair for pair in headers]
        if status != 204:
            lines.append("Content-Length: %d" % len(body))
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)

    def drain(self):
        # Closing with unread input resets the connection, and the client may lose the answer.
        self.sock.shutdown(socket.SHUT_WR)
        self.sock.settimeout(2.0)
        left = 2 * MAX_BODY
        while left > 0:
            chunk = self.sock.recv(65536)
            if not chunk:
                return
            left -= len(chunk)

    def serve(self):
        while not self.collector.stopping.is_set():
            entry = {"time": time.time(), "client": "%s:%d" % self.client}
            try:
                if not self.one_request(entry):
                    return
            except Refused as refused:
                entry["refused"] = refused.why
                entry["answered"] = {"status": refused.status, "mode": "close"}
                self.collector.record(entry)
                self.send(refused.status, [("Connection", "close")],
                          (refused.why + "\n").encode("utf-8"))
                self.drain()
                return
            except EOFError:
                entry["refused"] = "connection closed inside the request"
                entry["answered"] = {"mode": "none"}
                self.collector.record(entry)
                return

    def one_request(self, entry):
        """Handles one request; False when the connection is to end."""
        head = self.read_head()
        if head is None:
            return False
        lines = head.decode("latin-1").split("\n")
        lines = [line[:-1] if line.endswith("\r") else line for line in lines]
        entry["request_line"] = lines[0]
        entry["header_lines"] = lines[1:]
        parts = lines[0].split(" ")
        if len(parts) != 3 or not parts[2].startswith("HTTP/"):
            raise Refused(400, "bad request line")
        method, target, version = parts
        entry.update(method=method, target=target, version=version)
        headers = []
        for line in lines[1:]:
            name, colon, value = line.partition(":")
            if not colon or not name or name != name.strip():
                raise Refused(400, "bad header line %r" % line)
            headers.append([name, value.strip()])
        entry["headers"] = headers

        if target.startswith(("http://", "https://")):
            entry["form"] = "absolute"
            split = urlsplit(target)
            path = split.path or "/"
            query = split.query
        elif target.startswith("/"):
            entry["form"] = "origin"
            path, _, query = target.partition("?")
        else:
            raise Refused(400, "request target neither origin nor absolute form")
        entry["path"] = path

        def header(name):
            found = [value for key, value in headers if key.lower() == name]
            return found[0] if found else None

        declared = header("content-length")
        chunked = "chunked" in (header("transfer-encoding") or "").lower()
        entry["content_length"] = declared
        if chunked:
            body = self.read_chunked(entry)
        elif declared is not None:
            try:
                size = int(declared)
                if size < 0 or not declared.isdigit():
                    raise ValueError
            except ValueError:
                raise Refused(400, "bad Content-Length %r" % declared)
            if size > MAX_BODY:
                entry["body_bytes"] = 0
                raise Refused(413, "body over %d bytes" % MAX_BODY)
            try:
                body = self.read_exact(size)
            except EOFError:
                body, self.buffer = self.buffer, b""
                entry["body_bytes"] = len(body)
                entry["content_length_matches"] = False
                entry["body_base64"] = base64.b64encode(body).decode("ascii")
                raise
        else:
            body = b""
        entry["body_bytes"] = len(body)
        entry["content_length_matches"] = declared is None or str(len(body)) == declared
        entry["body_base64"] = base64.b64encode(body).decode("ascii")

        if path == CONTROL_PATH and method == "POST":
            status, reply = self.collector.control(body)
            self.send(status, [("Content-Type", "application/json")],
                      json.dumps(reply).encode("utf-8"))
            return True

        answer_headers = []
        answer_body = b""
        if path == TELEMETRY_PATH and method == "POST":
            entry["kind"] = "telemetry"
            entry["message_type"] = header(TYPE_HEADER)
            entry.update(self.collector.decode(entry["message_type"], body))
            status = 200
        elif path == BEACON_PATH and method == "GET":
            entry["kind"] = "beacon"
            entry["query_string"] = query
            entry["pairs"] = [list(pair) for pair in parse_qsl(query, keep_blank_values=True)]
            status = 200
            answer_headers.append(("Content-Type", "image/gif"))
            answer_body = GIF
        else:
            entry["kind"] = "other"
            status = 404
            answer_body = b"not collected here\n"

        behaviour = self.collector.behaviour(path)
        if behaviour["status"] is not None:
            status = behaviour["status"]
        if status == 204 or status >= 300:
            answer_headers, answer_body = [], b""
        if 300 <= status <= 399:
            answer_headers.append(("Location", behaviour["location"]))
        entry["answered"] = {"status": status, "delay": behaviour["delay"],
                             "mode": behaviour["mode"]}
        self.collector.record(entry)

        if behaviour["delay"]:
            if self.collector.stopping.wait(behaviour["delay"]):
                return False
        if behaviour["mode"] == "silent":
            # Holds the socket open, unanswered, until the collector ends.
            self.collector.stopping.wait()
            return False
        if behaviour["mode"] == "close":
            return False
        self.send(status, answer_headers, answer_body)
        return (header("connection") or "").lower() != "close" and version != "HTTP/1.0"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.settimeout(READ_TIMEOUT)
        connection = Connection(self.request, self.server.collector, self.client_address)
        try:
            connection.serve()
        except (OSError, socket.timeout):
            pass
        except Exception:
            # Bad input must never end the collector; the trace goes to its log.
            traceback.print_exc(file=sys.stderr)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    block_on_close = False


def write_atomic(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    with tempfile.NamedTemporaryFile("w", dir=folder, delete=False, prefix=".port.") as f:
        f.write(text)
    os.replace(f.name, path)


def main():
    parser = argparse.ArgumentParser(description="The sandbox's telemetry and beacon collector.")
    parser.add_argument("--address", default="127.0.0.1", help="a loopback address")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file", help="written with the port once listening")
    parser.add_argument("--record", help="JSON lines, one per request (default: stdout)")
    parser.add_argument("--proto-dir", help="the folder of the telemetry schemas")
    parser.add_argument("--behaviour", action="append", default=[], metavar="JSON",
                        help='{"path", "status", "location", "delay", "mode"}; repeatable')
    args = parser.parse_args()

    try:
        if not ipaddress.ip_address(args.address).is_loopback:
            parser.error("%s is not a loopback address" % args.address)
    except ValueError:
        parser.error("%r is not an IP address" % args.address)
    behaviours = {}
    for text in args.behaviour:
        try:
            path, behaviour = check_behaviour(json.loads(text))
        except ValueError as error:
            parser.error("--behaviour %s: %s" % (text, error))
        if behaviour is not None:
            behaviours[path] = behaviour

    record = open(args.record, "a", encoding="utf-8") if args.record else sys.stdout
    collector = Collector(record, args.proto_dir and os.path.abspath(args.proto_dir),
                          behaviours)
    server = Server((args.address, args.port), Handler)
    server.collector = collector
    port = server.server_address[1]

    def stop(signum, frame):
        collector.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.port_file:
        write_atomic(args.port_file, "%d\n" % port)
    with collector.record_lock:
        print(json.dumps({"port": port, "pid": os.getpid(), "record": args.record}),
              flush=True)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
