#!/usr/bin/python3
"""The sandbox's patch service: answers the version query, POST /patch, from a scenario.

  patch_service.py [--address A ...] [--port N] [--scenario FILE] [--log FILE]

It listens on every --address given (default 127.0.0.1), all on one port (0: a free one), prints
one JSON line {"port", "pid", "addresses", "log"} once it listens, and logs every request as one
JSON line (to --log, else standard output): method, target, headers in the order received,
body, region, attempt, and what it answered. SIGTERM ends it.

The scenario (JSON; the file is read again whenever it changes, POST /_control replaces it):
  {"regions": {"default": {"QVSR": {"manifest_url": U, "build": 2254},
                           "Agnt": {"manifest_url": U, "build": 1300, "cdn": "any text"}},
               "eu": {...}},
   "faults": [{"attempts": [1, 2], "status": 500}, ...]}
A region is the first label of Host when it is a region code present in "regions", else
"default". A program code not in the region's table gets no record. A record may give "text"
instead, sent as it stands. Attempts count the POST /patch requests since the start or the
last scenario change, from 1; a fault without "attempts" applies to every attempt. Fault
members: "status" (answered with that status), "delay" (seconds before answering), "close"
(hang up without an answer), "not_xml", "duplicate" (each record again after itself, with
"text" or a text of its own), "reversed" (component before program), "split" (a line feed
inserted at "at", default the middle of each text), "entity" (the last "/" of each URL as
"&#x2F;"), "oversize" (the reply padded to "size" bytes, default 1 MiB + 1).
"""

import argparse
import json
import os
import re
import signal
import sys
import threading
import time
import xml.parsers.expat
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

REGIONS = ("us", "eu", "kr", "cn", "sg")
QUERY_PROGRAM = "CLNT"
MiB = 1024 * 1024
MAX_BODY = 64 * 1024


def canonical_query(product):
    return ('<version program="%s">' % QUERY_PROGRAM
            + '<record program="Agnt" component="cdn" version="1" />'
            + '<record program="Agnt" component="Win" version="1" />'
            + '<record program="%s" component="Win" version="1" />' % product
            + "</version>")


def parse_query(body):
    """The product code of an exact version query, else None. The query is read with expat and
    written back the one way the client writes it; anything else (a declaration, a line break,
    another attribute order) differs."""
    elements = []
    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True
    parser.StartElementHandler = lambda name, attributes: elements.append((name, attributes))
    try:
        parser.Parse(body, True)
    except xml.parsers.expat.ExpatError:
        return None
    if len(elements) != 4 or elements[0] != ("version", ["program", QUERY_PROGRAM]):
        return None
    records = elements[1:]
    if any(name != "record" or len(attributes) != 6 or attributes[0::2] !=
           ["program", "component", "version"] for name, attributes in records):
        return None
    product = records[2][1][1]
    if not re.fullmatch(r"[A-Za-z0-9]{1,4}", product):
        return None
    if body != canonical_query(product).encode("ascii"):
        return None
    return product


def region_of(host, scenario):
    label = (host or "").split(".", 1)[0].split(":", 1)[0].lower()
    regions = scenario.get("regions") or {}
    return label if label in REGIONS and label in regions else "default"


def record_texts(table, product):
    """(program, component, text) of each record the region answers, in the query's order."""
    out = []
    agent = table.get("Agnt")
    if isinstance(agent, dict):
        out.append(("Agnt", "cdn", str(agent.get("cdn", ""))))
        out.append(("Agnt", "Win", agent["text"] if "text" in agent else
                    "x;x;x;x;%s;%s" % (agent.get("build", 0), agent.get("manifest_url", ""))))
    setup = table.get(product)
    if isinstance(setup, dict):
        out.append((product, "Win", setup["text"] if "text" in setup else
                    "%s;x;x;%s" % (setup.get("manifest_url", ""), setup.get("build", 0))))
    return out


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def reply_body(records, fault):
    parts = ['<version program="%s">' % QUERY_PROGRAM]
    for program, component, text in records:
        copies = [text]
        if fault.get("duplicate"):
            copies.append(fault.get("text", "duplicate;x;x;1;1;duplicate"))
        for value in copies:
            value = escape(value)
            if fault.get("entity"):
                value = re.sub(r"/(?=[^/;]*(;|$))", "&#x2F;", value)
            if fault.get("split"):
                at = int(fault.get("at", len(value) // 2))
                value = value[:at] + "\n" + value[at:]
            if fault.get("reversed"):
                opening = '<record component="%s" program="%s">' % (component, program)
            else:
                opening = '<record program="%s" component="%s">' % (program, component)
            parts.append(opening + value + "</record>")
    parts.append("</version>")
    body = "".join(parts).encode("utf-8")
    if fault.get("oversize"):
        size = int(fault.get("size", MiB + 1))
        filler = b"<pad>" + b"x" * max(0, size - len(body) - 11) + b"</pad>"
        body = body[:-len(b"</version>")] + filler + b"</version>"
    return body


class Service:
    def __init__(self, scenario_path, log_path):
        self.scenario_path = scenario_path
        self.scenario = {}
        self.stamp = None
        self.attempts = 0
        self.lock = threading.Lock()
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", buffering=1) if log_path else sys.stdout
        self.log_path = log_path
        self.reload()

    def reload(self):
        if not self.scenario_path:
            return
        try:
            info = os.stat(self.scenario_path)
        except FileNotFoundError:
            return
        stamp = (info.st_mtime_ns, info.st_size, info.st_ino)
        if stamp == self.stamp:
            return
        try:
            with open(self.scenario_path, encoding="utf-8") as f:
                scenario = json.load(f)
        except (OSError, ValueError) as error:
            self.log({"event": "scenario_error", "error": str(error)})
            return
        self.stamp = stamp
        self.swap(scenario, "file")

    def swap(self, scenario, source):
        self.scenario = scenario if isinstance(scenario, dict) else {}
        self.attempts = 0
        self.log({"event": "scenario", "source": source})

    def next_attempt(self):
        with self.lock:
            self.reload()
            self.attempts += 1
            return self.attempts, self.scenario

    def log(self, record):
        with self.log_lock:
            self.log_file.write(json.dumps(record, ensure_ascii=False) + "\n")
            self.log_file.flush()


def fault_for(scenario, attempt):
    for fault in scenario.get("faults") or []:
        attempts = fault.get("attempts")
        if attempts is None or attempt in attempts:
            return fault
    return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PatchService/1"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    # Called before the answer is sent, so a client holding its answer finds the line.
    def record(self, body, answer, **extra):
        self.server.service.log(dict({
            "method": self.command, "target": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace"), "answer": answer}, **extra))

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            length = -1
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length)

    def send(self, status, body, content_type="text/xml"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def answered(self, status, body):
        text = body[:400].decode("utf-8", "replace")
        return {"status": status, "length": len(body), "body": text}

    def do_GET(self):
        body = b"only POST /patch here\n"
        self.record(b"", self.answered(404, body))
        self.send(404, body, "text/plain")

    def do_POST(self):
        service = self.server.service
        body = self.read_body()
        if body is None:
            self.close_connection = True
            self.record(b"", {"status": 413})
            self.send(413, b"", "text/plain")
            return
        if self.path == "/_control":
            try:
                told = json.loads(body)
                if isinstance(told, dict) and set(told) == {"file"}:
                    with open(told["file"], encoding="utf-8") as f:
                        told = json.load(f)
            except (OSError, ValueError) as error:
                reply = json.dumps({"error": str(error)}).encode()
                self.record(body, self.answered(400, reply))
                self.send(400, reply, "application/json")
                return
            with service.lock:
                service.swap(told, "control")
            reply = b'{"ok": true}'
            self.record(body, self.answered(200, reply))
            self.send(200, reply, "application/json")
            return
        if self.path != "/patch":
            reply = b"no such path\n"
            self.record(body, self.answered(404, reply))
            self.send(404, reply, "text/plain")
            return
        attempt, scenario = service.next_attempt()
        region = region_of(self.headers.get("Host"), scenario)
        product = parse_query(body)
        facts = {"region": region, "attempt": attempt}
        if product is None:
            reply = b"not the version query\n"
            self.record(body, self.answered(400, reply), **facts)
            self.send(400, reply, "text/plain")
            return
        fault = fault_for(scenario, attempt)
        if fault.get("delay"):
            time.sleep(float(fault["delay"]))
        if fault.get("close"):
            self.close_connection = True
            self.record(body, {"close": True}, **facts)
            return
        if fault.get("status"):
            status = int(fault["status"])
            reply = ("<error>%d</error>" % status).encode()
        elif fault.get("not_xml"):
            status, reply = 200, b"this is not XML < & >\n"
        else:
            table = (scenario.get("regions") or {}).get(region) or {}
            status, reply = 200, reply_body(record_texts(table, product), fault)
        self.record(body, self.answered(status, reply), **facts)
        self.send(status, reply)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def listen(addresses, port, service):
    for _ in range(50):
        servers = []
        try:
            for address in addresses:
                server = Server((address, port or (servers and servers[0].server_port) or 0),
                                Handler)
                server.service = service
                servers.append(server)
            return servers
        except OSError:
            for server in servers:
                server.server_close()
            if port:
                raise
    raise OSError("no free port on all of %s" % ", ".join(addresses))


def main(argv):
    parser = argparse.ArgumentParser(description="The sandbox's patch service.")
    parser.add_argument("--address", action="append", default=[],
                        help="a loopback address to listen on (repeatable; default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--scenario", help="the scenario file (read again when it changes)")
    parser.add_argument("--log", help="the request log (default: standard output)")
    args = parser.parse_args(argv)
    addresses = args.address or ["127.0.0.1"]
    for address in addresses:
        if not address.startswith("127."):
            parser.error("only loopback addresses: %s" % address)
    service = Service(args.scenario, args.log)
    servers = listen(addresses, args.port, service)
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    stopped = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stopped.set())
    signal.signal(signal.SIGINT, lambda *_: stopped.set())
    ready = {"port": servers[0].server_port, "pid": os.getpid(), "addresses": addresses,
             "log": args.log or "-"}
    print(json.dumps(ready), flush=True)
    service.log(dict(ready, event="ready"))
    while not stopped.wait(1):
        pass
    service.log({"event": "exit"})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
