"""Self-checks of the fault front, before a real download server, with curl and cmp."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from download_server_test import (HERE, PACKAGE_SIZE, PYTHON, curl, listening_addresses,
                                  make_tree, start_download_server, start_peer, stop_peer)

PATH = "/files/package.kvt"


class FaultFront(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="fault-front-test.")
        cls.data = make_tree(os.path.join(cls.folder, "tree"))
        cls.package = os.path.join(cls.folder, "tree", "files", "package.kvt")
        cls.server, cls.server_ready = start_download_server(cls.folder, "127.0.0.2")
        cls.rules_path = os.path.join(cls.folder, "rules.json")
        cls.log_path = os.path.join(cls.folder, "front.jsonl")
        cls.front, cls.ready = start_peer(
            [PYTHON, "-B", os.path.join(HERE, "fault_front.py"), "--upstream",
             "127.0.0.2:%d" % cls.server_ready["port"], "--address", "127.0.0.3",
             "--rules", cls.rules_path, "--log", cls.log_path])
        cls.url = "http://127.0.0.3:%d%s" % (cls.ready["port"], PATH)
        cls.script = 0

    @classmethod
    def tearDownClass(cls):
        stop_peer(cls.front, cls.ready)
        stop_peer(cls.server, cls.server_ready)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def rules(self, *rules):
        # A new file each time, so the front sees a change whatever the clock's resolution.
        type(self).script += 1
        temporary = "%s.%d" % (self.rules_path, self.script)
        with open(temporary, "w") as f:
            json.dump(list(rules), f)
        os.replace(temporary, self.rules_path)

    def logged(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f]

    def test_passes_requests_through(self):
        self.rules()
        status, headers, body, _, _ = curl(self.url, "-r", "0-16383")
        self.assertEqual((status, headers.get("content-range")), (206, "bytes 0-16383/40000"))
        self.assertEqual(body, self.data[:16384])

    def test_drop_after_n_bytes_once_or_always(self):
        for request, second_cut in ((1, False), (None, True)):
            with self.subTest(request=request):
                rule = {"path": PATH, "fault": "drop", "after": 1000}
                if request:
                    rule["request"] = request
                self.rules(rule)
                status, _, body, _, code = curl(self.url, "-r", "0-16383")
                self.assertEqual((status, len(body), code), (206, 1000, 18))  # curl: partial file
                self.assertEqual(body, self.data[:1000])
                _, _, body, _, _ = curl(self.url, "-r", "0-16383")
                self.assertEqual(len(body), 1000 if second_cut else 16384)

    def test_rules_match_on_range(self):
        self.rules({"path": PATH, "range": "16384-*", "fault": "drop", "after": 10})
        _, _, first, _, _ = curl(self.url, "-r", "0-16383")
        _, _, second, _, _ = curl(self.url, "-r", "16384-32767")
        self.assertEqual((len(first), len(second)), (16384, 10))

    def test_shifted_content_range(self):
        self.rules({"path": PATH, "fault": "shift_range"})
        status, headers, body, _, _ = curl(self.url, "-r", "0-16383")
        self.assertEqual((status, headers.get("content-range")),
                         (206, "bytes 16384-32767/40000"))
        self.assertEqual(body, self.data[:16384])

    def test_corrupt_byte_is_found_by_cmp(self):
        self.rules({"path": PATH, "fault": "corrupt", "offset": 20000})
        with tempfile.TemporaryDirectory() as folder:
            got = os.path.join(folder, "got")
            subprocess.run(["curl", "-s", "-o", got, self.url], check=True, timeout=60)
            run = subprocess.run(["cmp", "-l", got, self.package], capture_output=True, text=True)
        differences = run.stdout.split("\n")[:-1]
        self.assertEqual(len(differences), 1)
        self.assertEqual(int(differences[0].split()[0]), 20001)    # cmp counts from 1

    def test_refused_range_gives_the_whole_file(self):
        self.rules({"path": PATH, "fault": "norange"})
        status, headers, body, _, _ = curl(self.url, "-r", "0-16383")
        self.assertEqual((status, headers.get("content-range"), body), (200, None, self.data))

    def test_content_length_longer_than_the_body(self):
        self.rules({"path": PATH, "fault": "long_length", "extra": 100})
        status, headers, body, _, code = curl(self.url, "-r", "0-59")
        self.assertEqual((status, headers.get("content-length"), body, code),
                         (206, "160", self.data[:60], 18))

    def test_garbled_status_line(self):
        self.rules({"path": PATH, "fault": "garble", "status_line": "HTTP/1.1 2x6 Partial"})
        _, _, _, _, code = curl(self.url, "-r", "0-9")
        self.assertNotEqual(code, 0)
        with socket.create_connection(("127.0.0.3", self.ready["port"]), timeout=30) as c:
            c.sendall(b"GET " + PATH.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(c.makefile("rb").readline().startswith(b"HTTP/1.1 2x6 Partial\r\n"))

    def test_chunked_body_cut_short(self):
        self.rules({"path": PATH, "fault": "chunked_cut", "after": 5000, "chunk": 1024})
        status, headers, body, _, code = curl(self.url)
        self.assertEqual((status, headers.get("transfer-encoding")), (200, "chunked"))
        self.assertEqual(body, self.data[:5000])
        self.assertNotEqual(code, 0)    # no last chunk

    def test_stall_after_headers_and_silence(self):
        for fault, status in (("stall", 206), ("silent", 0)):
            with self.subTest(fault=fault):
                self.rules({"path": PATH, "fault": fault})
                got, _, body, _, code = curl(self.url, "-r", "0-9", timeout=2)
                self.assertEqual((got, body, code), (status, b"", 28))

    def test_log_tells_what_each_request_got(self):
        self.rules({"path": PATH, "request": 2, "fault": "drop", "after": 7})
        curl(self.url, "-r", "0-99", "-A", "first")
        curl(self.url, "-r", "0-99", "-A", "second")
        records = {dict(r["headers"]).get("User-Agent"): r
                   for r in self.logged()}
        first, second = records["first"], records["second"]
        self.assertEqual((first["fault"], first["status"], first["sent"]), ("pass", 206, 100))
        self.assertEqual((second["fault"], second["rule"], second["sent"]), ("drop", 0, 7))
        self.assertEqual(second["headers"][0], ["Host", "127.0.0.3:%d" % self.ready["port"]])
        self.assertEqual((second["method"], second["target"]), ("GET", PATH))

    def test_listens_on_loopback_only(self):
        self.assertEqual(listening_addresses([self.ready["pid"]]),
                         ["127.0.0.3:%d" % self.ready["port"]])


if __name__ == "__main__":
    unittest.main()
