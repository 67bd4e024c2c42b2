#!/usr/bin/python3
"""Self-checks of collector.py, with curl, protoc and raw sockets as the clients."""

import base64
import json
import os
import signal
import socket
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTOR = os.path.join(HERE, "collector.py")
SCHEMAS = os.path.join(HERE, "testdata", "collector")
TYPE = "VEMO.BI.BootstrapperBenchmark"
# Generous: the machine may be busy with other builds.
WAIT = 60.0

sys.path.insert(0, HERE)
import world  # noqa: E402


def wait_for(check, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


class CollectorRun:
    def __init__(self, folder, *extra):
        self.record_path = os.path.join(folder, "record.jsonl")
        port_file = os.path.join(folder, "port")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", "-B", COLLECTOR, "--port-file", port_file,
             "--record", self.record_path, "--proto-dir", SCHEMAS] + list(extra),
            stdout=subprocess.PIPE, text=True)
        ready = json.loads(self.process.stdout.readline())
        def port():
            if os.path.exists(port_file):
                with open(port_file) as f:
                    return f.read().strip()
            return None
        self.port = int(wait_for(port, "the port file"))
        assert ready["port"] == self.port and ready["pid"] == self.process.pid

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def records(self, count):
        def enough():
            if not os.path.exists(self.record_path):
                return None
            with open(self.record_path, encoding="utf-8") as f:
                lines = [line for line in f if line.endswith("\n")]
            return lines if len(lines) >= count else None
        return [json.loads(line) for line in wait_for(enough, "%d records" % count)]

    def last(self, count):
        return self.records(count)[count - 1]

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(WAIT)
        self.process.stdout.close()
        return code


def curl(*arguments, timeout=WAIT):
    run = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\n%{json}"] + list(arguments),
                         capture_output=True, timeout=timeout)
    body, _, info = run.stdout.rpartition(b"\n")
    return run.returncode, body, json.loads(info) if info.startswith(b"{") else {}


def encode(text, message_type=TYPE):
    return subprocess.run(["protoc", "--encode=" + message_type, "-I", SCHEMAS,
                           os.path.join(SCHEMAS, "bootstrapperbenchmark.proto")],
                          input=text.encode("utf-8"), capture_output=True, check=True).stdout


def raw_exchange(port, data, half_close=True):
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        answer = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return answer
            answer += chunk


class CollectorTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="collector-test.")
        self.collector = CollectorRun(self.folder.name)
        self.count = 0

    def tearDown(self):
        self.assertEqual(self.collector.stop(), 0)
        self.folder.cleanup()

    def next_record(self):
        self.count += 1
        return self.collector.last(self.count)

    def post(self, body, message_type=TYPE, *extra):
        path = os.path.join(self.folder.name, "body.bin")
        with open(path, "wb") as f:
            f.write(body)
        return curl("-H", "irrh-x-proto-message-type: " + message_type,
                    "-H", "ir-exchange: BIAPI", "-H", "Content-Type: text/plain",
                    "--data-binary", "@" + path, *extra,
                    self.collector.url("/submit/VEMO_APP"))

    def control(self, *rules):
        code, body, info = curl("--data-binary", json.dumps(list(rules)),
                                self.collector.url("/_control"))
        self.assertEqual((code, info["http_code"]), (0, 200), body)

    def test_golden_body_decodes_to_its_text_and_curl_header_order_is_kept(self):
        with open(os.path.join(SCHEMAS, "golden.txt"), encoding="utf-8") as f:
            golden = f.read()
        body = encode(golden)
        trace = os.path.join(self.folder.name, "trace")
        code, _, info = self.post(body, TYPE, "--trace-ascii", trace)
        self.assertEqual((code, info["http_code"]), (0, 200))
        record = self.next_record()
        self.assertEqual(record["decoded"], {"text": golden})
        self.assertEqual(record["decoded_raw"]["text"].splitlines()[0], "1: 12345")
        self.assertEqual(base64.b64decode(record["body_base64"]), body)
        self.assertEqual((record["content_length"], record["body_bytes"],
                          record["content_length_matches"]), (str(len(body)), len(body), True))
        self.assertEqual(record["request_line"], "POST /submit/VEMO_APP HTTP/1.1")
        self.assertEqual(record["form"], "origin")
        # What curl says it sent, from its own trace: the block after "=> Send header".
        with open(trace, encoding="latin-1") as f:
            text = f.read()
        block = text.split("=> Send header", 1)[1].splitlines()[1:]
        sent = []
        for line in block:
            if line.startswith(("=>", "<=", "==")):
                break
            sent.append(line.split(": ", 1)[1] if ": " in line else "")
        sent = [line for line in sent if line][1:]
        self.assertGreaterEqual(len(sent), 6)
        self.assertEqual(record["header_lines"], sent)
        names = [name for name, _ in record["headers"]]
        self.assertLess(names.index("irrh-x-proto-message-type"), names.index("ir-exchange"))

    def test_bodies_that_do_not_decode_and_unknown_types(self):
        cases = [
            # (type header, body, what "decoded" holds)
            (TYPE, b"\xff\xff\xff", "Failed to parse"),
            ("VEMO.BI.BootstrapperError", encode("session: 1\n"), "bootstrappererror.proto"),
            ("VEMO.BI.Unknown; touch /tmp/x", encode("session: 1\n"), "unknown message type"),
        ]
        for message_type, body, expected in cases:
            with self.subTest(message_type=message_type):
                code, _, info = self.post(body, message_type)
                self.assertEqual((code, info["http_code"]), (0, 200))
                record = self.next_record()
                self.assertEqual(record["message_type"], message_type)
                self.assertIn(expected, record["decoded"]["error"])
                self.assertIn("decoded_raw", record)
        self.assertEqual(self.collector.last(3)["decoded_raw"], {"text": "1: 1\n"})

    def test_beacon_pairs_in_order_with_blanks_and_a_gif(self):
        query = "utmwv=5.3.9&utmt=&utmp=%2FAPP%2Fx%2F&utme=8(3!a)9(3!b)&utmt=&utmn=1"
        code, body, info = curl(self.collector.url("/__utm.gif?" + query))
        self.assertEqual((code, info["http_code"], info["content_type"]), (0, 200, "image/gif"))
        self.assertTrue(body.startswith(b"GIF8"))
        self.assertEqual(struct.unpack("<HH", body[6:10]), (1, 1))
        record = self.next_record()
        self.assertEqual(record["query_string"], query)
        self.assertEqual(record["pairs"], [["utmwv", "5.3.9"], ["utmt", ""],
                                           ["utmp", "/APP/x/"], ["utme", "8(3!a)9(3!b)"],
                                           ["utmt", ""], ["utmn", "1"]])

    def test_behaviours_set_by_control(self):
        cases = [
            # (behaviour, curl exit code, status seen)
            ({"status": 204}, 0, 204),
            ({"status": 500}, 0, 500),
            ({"status": 302, "location": "http://127.0.0.1:9/elsewhere"}, 0, 302),
            ({"mode": "close"}, 52, 0),
            ({"status": 200}, 0, 200),
        ]
        for behaviour, exit_code, status in cases:
            with self.subTest(behaviour=behaviour):
                self.control(dict(behaviour, path="/__utm.gif"))
                code, _, info = curl("-L", "--max-redirs", "0",
                                     self.collector.url("/__utm.gif?a=1"))
                # A redirect not followed: curl gives up at once with -L and no redirects left.
                if status == 302:
                    self.assertEqual(code, 47)
                    code = 0
                self.assertEqual((code, info.get("http_code")), (exit_code, status))
                self.assertEqual(self.next_record()["answered"]["status"],
                                 behaviour.get("status", 200))
        self.control({"path": "/__utm.gif", "status": 302, "location": "/there"})
        _, headers, _ = curl("-D", "-", self.collector.url("/__utm.gif"))
        self.assertIn(b"\r\nLocation: /there\r\n", headers)

    def test_delay_and_silent(self):
        self.control({"path": "/submit/VEMO_APP", "delay": 1.5})
        start = time.monotonic()
        code, _, info = self.post(encode("session: 2\n"))
        self.assertGreaterEqual(time.monotonic() - start, 1.5)
        self.assertEqual((code, info["http_code"]), (0, 200))
        self.assertEqual(self.next_record()["answered"]["delay"], 1.5)

        self.control({"path": "/submit/VEMO_APP", "mode": "silent"})
        with socket.create_connection(("127.0.0.1", self.collector.port), timeout=WAIT) as s:
            s.sendall(b"POST /submit/VEMO_APP HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                      b"\r\nab")
            record = self.next_record()
            self.assertEqual((record["answered"]["mode"], record["body_bytes"]), ("silent", 2))
            s.settimeout(1.0)
            # Neither an answer nor a close: the read times out.
            with self.assertRaises(socket.timeout):
                s.recv(1)
        self.control({"path": "/submit/VEMO_APP", "reset": True})
        code, _, info = self.post(encode("session: 3\n"))
        self.assertEqual((code, info["http_code"]), (0, 200))

    def test_absolute_form_is_answered_as_a_proxy(self):
        code, _, info = curl("-x", "http://127.0.0.1:%d" % self.collector.port,
                             "http://beacon.quillmar.example/__utm.gif?a=&b=2")
        self.assertEqual((code, info["http_code"]), (0, 200))
        record = self.next_record()
        self.assertEqual(record["request_line"],
                         "GET http://beacon.quillmar.example/__utm.gif?a=&b=2 HTTP/1.1")
        self.assertEqual((record["form"], record["kind"], record["pairs"]),
                         ("absolute", "beacon", [["a", ""], ["b", "2"]]))

    def test_limits_and_bad_input(self):
        port = self.collector.port
        big = b"x" * (1024 * 1024 + 1)
        code, _, info = self.post(big)
        self.assertEqual(info.get("http_code"), 413)
        self.assertEqual(self.next_record()["answered"]["status"], 413)
        # Sent whole, without waiting for a continue: the answer still arrives.
        answer = raw_exchange(port, b"POST /submit/VEMO_APP HTTP/1.1\r\nContent-Length: %d\r\n"
                                    b"\r\n%s" % (len(big), big))
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer[:40])
        self.assertEqual(self.next_record()["answered"]["status"], 413)

        headers = b"".join(b"X-Filler-%d: %s\r\n" % (i, b"y" * 100) for i in range(700))
        answer = raw_exchange(port, b"GET /__utm.gif HTTP/1.1\r\n" + headers + b"\r\n", False)
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:40])
        self.assertEqual(self.next_record()["answered"]["status"], 431)

        answer = raw_exchange(port, b"POST /submit/VEMO_APP HTTP/1.1\r\nContent-Length: 10\r\n"
                                    b"\r\nabcd")
        self.assertEqual(answer, b"")
        record = self.next_record()
        self.assertEqual((record["content_length"], record["body_bytes"],
                          record["content_length_matches"]), ("10", 4, False))

        # Lines ended by LF alone: the first blank line ends the head, not one in the body.
        answer = raw_exchange(port, b"POST /submit/VEMO_APP HTTP/1.1\nContent-Length: 6\n\n"
                                    b"\r\n\r\nab")
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "), answer[:40])
        record = self.next_record()
        self.assertEqual((record["body_bytes"], record["message_type"]), (6, None))

        for garbage in (b"\x00\xff\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/1.1\r\nnocolon\r\n\r\n",
                        b"POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
                        b"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"):
            with self.subTest(garbage=garbage):
                self.assertTrue(raw_exchange(port, garbage).startswith(b"HTTP/1.1 400 "))
                self.assertIn("refused", self.next_record())
        code, _, info = curl(self.collector.url("/__utm.gif"))
        self.assertEqual((code, info["http_code"]), (0, 200))


class CommandLineTest(unittest.TestCase):
    def test_behaviour_from_the_command_line_and_loopback_only(self):
        with tempfile.TemporaryDirectory(prefix="collector-test.") as folder:
            run = CollectorRun(folder, "--behaviour",
                               json.dumps({"path": "/submit/VEMO_APP", "status": 500}))
            try:
                code, _, info = curl("-d", "x", run.url("/submit/VEMO_APP"))
                self.assertEqual((code, info["http_code"]), (0, 500))
            finally:
                self.assertEqual(run.stop(), 0)
        refused = subprocess.run(["/usr/bin/python3", COLLECTOR, "--address", "0.0.0.0"],
                                 capture_output=True, timeout=WAIT)
        self.assertNotEqual(refused.returncode, 0)


def world_refused():
    return world.refusal(os.geteuid() == 0)


@unittest.skipIf(world_refused(), "the world cannot run here: %s" % world_refused())
class WorldPeersTest(unittest.TestCase):
    def test_the_world_starts_both_on_the_program_hosts_and_ports(self):
        logs = tempfile.mkdtemp(prefix="collector-world.")
        self.addCleanup(shutil.rmtree, logs, ignore_errors=True)
        inside = ("curl -sS -o /dev/null -w '%{http_code}\\n' -d x "
                  "-H 'irrh-x-proto-message-type: VEMO.BI.BootstrapperError' "
                  "http://telemetry.quillmar.example:3724/submit/VEMO_APP; "
                  "curl -sS -o /dev/null -w '%{http_code}\\n' "
                  "'http://beacon.quillmar.example/__utm.gif?utmwv=5.3.9&utmt='")
        run = subprocess.run(["/usr/bin/python3", "-B", os.path.join(HERE, "world.py"),
                              "--peer", "telemetry", "--peer", "beacon", "--log-dir", logs,
                              "--", "/bin/sh", "-c", inside],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        answers = [text for text in run.stdout.splitlines() if not text.startswith("{")]
        self.assertEqual(answers, ["200", "200"], run.stdout)
        for name, host, line in (
                ("telemetry", "telemetry.quillmar.example:3724",
                 "POST /submit/VEMO_APP HTTP/1.1"),
                ("beacon", "beacon.quillmar.example",
                 "GET /__utm.gif?utmwv=5.3.9&utmt= HTTP/1.1")):
            with open(os.path.join(logs, name + ".log"), encoding="utf-8") as f:
                records = [json.loads(text) for text in f if text.startswith("{")]
            self.assertEqual(records[1]["request_line"], line)
            self.assertEqual(records[1]["headers"][0], ["Host", host])
        self.assertEqual(records[1]["pairs"], [["utmwv", "5.3.9"], ["utmt", ""]])


if __name__ == "__main__":
    unittest.main(verbosity=2)
