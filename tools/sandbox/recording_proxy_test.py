"""Self-checks of the recording proxy, with curl as the client."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from download_server_test import HERE, PYTHON, curl, start_peer, stop_peer

PROXY = os.path.join(HERE, "recording_proxy.py")


def logged(ready):
    with open(ready["log"]) as f:
        return [json.loads(line) for line in f]


class RecordingProxy(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="recording-proxy-test.")
        self.log = os.path.join(self.folder, "log.jsonl")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def test_answers_for_any_host_and_records_the_request(self):
        process, ready = start_peer([PYTHON, PROXY, "--log", self.log])
        try:
            proxy = "http://127.0.0.1:%d" % ready["port"]
            # The name is never looked up: the proxy answers it itself.
            status, _, body, _, _ = curl("http://downloads.quillmar.example/a?b=1", "-x", proxy,
                                         "-H", "X-Test: 1", "-A", "probe")
            self.assertEqual((status, body), (200, b"proxied http://downloads.quillmar.example/a?b=1"))
            status, _, _, _, _ = curl("http://downloads.quillmar.example/p", "-x", proxy,
                                      "--data-binary", "body text")
            self.assertEqual(status, 200)
        finally:
            stop_peer(process, ready)
        first, second = logged(ready)
        self.assertEqual((first["method"], first["target"]),
                         ("GET", "http://downloads.quillmar.example/a?b=1"))
        self.assertIn(["X-Test", "1"], first["headers"])
        self.assertEqual([k for k, _ in first["headers"]][:2], ["Host", "User-Agent"])
        self.assertEqual((second["method"], second["body"]), ("POST", "body text"))

    def test_redirects_over_https(self):
        key, certificate = os.path.join(self.folder, "key"), os.path.join(self.folder, "crt")
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key,
             "-out", certificate], check=True, capture_output=True)
        process, ready = start_peer(
            [PYTHON, PROXY, "--log", self.log, "--redirect", "http://127.0.0.1:9/elsewhere",
             "--tls-cert", certificate, "--tls-key", key])
        try:
            status, headers, _, _, code = curl("https://127.0.0.1:%d/x" % ready["port"],
                                               "--cacert", certificate)
            self.assertEqual((code, status, headers.get("location")),
                             (0, 302, "http://127.0.0.1:9/elsewhere"))
        finally:
            stop_peer(process, ready)
        self.assertEqual([r["target"] for r in logged(ready)], ["/x"])


if __name__ == "__main__":
    unittest.main()
