"""Self-checks of the download servers, with curl as the client."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
READY_TIMEOUT = 120
PACKAGE_SIZE = 40000


def start_peer(argv, timeout=READY_TIMEOUT):
    """Starts a peer of the sandbox's form; gives (process, ready line as a dict)."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    got = []
    reader = threading.Thread(target=lambda: got.append(process.stdout.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if not got or not got[0].strip():
        process.kill()
        process.wait()
        raise AssertionError("%s gave no ready line" % argv[1])
    return process, json.loads(got[0])


def stop_peer(process, ready):
    os.kill(ready["pid"], signal.SIGTERM)
    process.wait(60)
    process.stdout.close()


def curl(url, *options, timeout=60):
    """Runs curl; gives (status, headers as a dict of lower-case names, body, seconds to the first
    byte)."""
    with tempfile.TemporaryDirectory() as folder:
        body_path = os.path.join(folder, "body")
        head_path = os.path.join(folder, "head")
        run = subprocess.run(
            ["curl", "-s", "-o", body_path, "-D", head_path, "-w", "%{time_starttransfer}",
             "--max-time", str(timeout)] + list(options) + [url],
            capture_output=True, text=True)
        with open(body_path, "rb") if os.path.exists(body_path) else open(os.devnull, "rb") as f:
            body = f.read()
        headers, status = {}, 0
        if os.path.exists(head_path):
            with open(head_path, "rb") as f:
                lines = f.read().decode("latin-1").split("\r\n")
            if lines and lines[0].startswith("HTTP/"):
                status = int(lines[0].split()[1])
            for line in lines[1:]:
                if ":" in line:
                    name, _, value = line.partition(":")
                    headers[name.strip().lower()] = value.strip()
        first = float(run.stdout or 0)
        return status, headers, body, first, run.returncode


def listening_addresses(pids):
    """The local addresses of the listening TCP sockets of the given processes."""
    out = subprocess.run(["ss", "-ltnpH"], capture_output=True, text=True, check=True).stdout
    found = []
    for line in out.splitlines():
        owners = {int(p) for p in re.findall(r"pid=(\d+)", line)}
        if owners & set(pids):
            found.append(line.split()[3])
    return found


def make_tree(folder):
    data = os.urandom(PACKAGE_SIZE)
    os.makedirs(os.path.join(folder, "files"), exist_ok=True)
    with open(os.path.join(folder, "files", "package.kvt"), "wb") as f:
        f.write(data)
    return data


def start_download_server(folder, *servers, extra=()):
    argv = [PYTHON, "-B", os.path.join(HERE, "download_server.py"), "--root",
            os.path.join(folder, "tree"), "--prefix", os.path.join(folder, "prefix")]
    for server in servers:
        argv += ["--server", server]
    return start_peer(argv + list(extra))


class DownloadServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="download-server-test.")
        cls.data = make_tree(os.path.join(cls.folder, "tree"))
        cls.process, cls.ready = start_download_server(
            cls.folder, "127.0.0.2=files", "127.0.0.3=slow", "127.0.0.4=norange")
        cls.port = cls.ready["port"]

    @classmethod
    def tearDownClass(cls):
        stop_peer(cls.process, cls.ready)
        shutil.rmtree(cls.folder, ignore_errors=True)

    def url(self, address, path="/files/package.kvt"):
        return "http://%s:%d%s" % (address, self.port, path)

    def test_ranges(self):
        cases = [
            # address, path, range, status, first byte, length, Content-Range
            ("127.0.0.2", "/files/package.kvt", "0-16383", 206, 0, 16384,
             "bytes 0-16383/40000"),
            ("127.0.0.2", "/files/package.kvt", "32768-40000", 206, 32768, 7232,
             "bytes 32768-39999/40000"),
            ("127.0.0.2", "/files/package.kvt", "40000-40100", 416, None, None, "bytes */40000"),
            ("127.0.0.4", "/files/package.kvt", "0-16383", 200, 0, PACKAGE_SIZE, None),
            ("127.0.0.2", "/_/norange/files/package.kvt", "5-9", 200, 0, PACKAGE_SIZE, None),
            ("127.0.0.2", "/_/files/files/package.kvt", "5-9", 206, 5, 5, "bytes 5-9/40000"),
        ]
        for address, path, ask, status, start, length, content_range in cases:
            with self.subTest(address=address, path=path, range=ask):
                got, headers, body, _, _ = curl(self.url(address, path), "-r", ask)
                self.assertEqual(got, status)
                self.assertEqual(headers.get("content-range"), content_range)
                if length is not None:
                    self.assertEqual(body, self.data[start:start + length])

    def test_slow_server_answers_the_range_after_its_pause(self):
        for address, path in (("127.0.0.3", "/files/package.kvt"),
                              ("127.0.0.2", "/_/slow/files/package.kvt")):
            with self.subTest(address=address, path=path):
                status, headers, body, first, _ = curl(self.url(address, path), "-r", "100-199")
                self.assertEqual(status, 206)
                self.assertEqual(body, self.data[100:200])
                self.assertGreaterEqual(first, 1.5)

    def test_statuses(self):
        for status in (304, 400, 403, 404, 500):
            with self.subTest(status=status):
                got, _, _, _, _ = curl(self.url("127.0.0.2", "/_/status/%d/x" % status))
                self.assertEqual(got, status)

    def test_silent_server_says_nothing(self):
        status, _, body, _, code = curl(self.url("127.0.0.2", "/_/silent/x"), timeout=2)
        self.assertEqual((status, body, code), (0, b"", 28))    # curl's time-out

    def test_post_is_echoed(self):
        sent = b'<?xml version="1.0"?><version program="CLNT"/>'
        status, _, body, _, _ = curl(self.url("127.0.0.2", "/_/echo/"), "--data-binary",
                                     sent.decode())
        self.assertEqual((status, body), (200, sent))

    def test_access_log_shows_what_was_asked(self):
        curl(self.url("127.0.0.2"), "-r", "0-9", "-A", "probe/1", "-b", "k=v",
             "-H", "Host: downloads.quillmar.example",
             "-H", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT")
        with open(self.ready["access_log"]) as f:
            lines = [line for line in f if "probe/1" in line]
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r'^GET /files/package.kvt "bytes=0-9" '
                         r'"downloads.quillmar.example" "probe/1" "k=v" '
                         r'"Sat, 01 Jan 2000 00:00:00 GMT" 206 10 \d+\n$')

    def test_listens_on_loopback_only(self):
        found = listening_addresses([self.ready["nginx_pid"]])
        self.assertEqual(sorted(found), sorted("127.0.0.%d:%d" % (n, self.port)
                                               for n in (2, 3, 4)))


class DownloadServerAlone(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="download-server-test.")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.data = make_tree(os.path.join(self.folder, "tree"))

    def test_stop_by_pid_ends_nginx(self):
        process, ready = start_download_server(self.folder, "127.0.0.5")
        stop_peer(process, ready)
        self.assertEqual(process.returncode, 0)
        with self.assertRaises(OSError):
            os.kill(ready["nginx_pid"], 0)
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.5", ready["port"]), timeout=5).close()

    def test_a_port_asked_and_taken_is_refused_with_a_reason(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.6", 0))
            holder.listen()
            run = subprocess.run(
                [PYTHON, "-B", os.path.join(HERE, "download_server.py"), "--root",
                 os.path.join(self.folder, "tree"), "--prefix", os.path.join(self.folder, "p"),
                 "--server", "127.0.0.6", "--port", str(holder.getsockname()[1])],
                capture_output=True, text=True, timeout=READY_TIMEOUT)
        self.assertNotEqual(run.returncode, 0)
        self.assertEqual(run.stdout, "")
        self.assertIn("error.log", run.stderr)

    def test_slow_seconds_sets_the_pause_of_the_slow_servers(self):
        pause = 3.0     # above the default 1.5 s, so that an option left unread shows
        process, ready = start_download_server(self.folder, "127.0.0.8=slow",
                                               extra=["--slow-seconds", str(pause)])
        try:
            for path in ("/files/package.kvt", "/_/slow/files/package.kvt"):
                with self.subTest(path=path):
                    status, _, body, first, _ = curl(
                        "http://127.0.0.8:%d%s" % (ready["port"], path), "-r", "0-99")
                    self.assertEqual((status, body), (206, self.data[:100]))
                    self.assertGreaterEqual(first, pause)
        finally:
            stop_peer(process, ready)

    def test_tls_with_its_test_ca(self):
        process, ready = start_download_server(self.folder, "127.0.0.7", extra=["--tls"])
        try:
            url = "https://downloads.quillmar.example:%d/files/package.kvt" % ready["port"]
            status, headers, body, _, _ = curl(
                url, "--cacert", ready["ca"], "--resolve",
                "downloads.quillmar.example:%d:127.0.0.7" % ready["port"], "-r", "0-16383")
            self.assertEqual((status, headers.get("content-range")), (206, "bytes 0-16383/40000"))
            self.assertEqual(body, self.data[:16384])
            status, _, _, _, code = curl(url, "--resolve", "downloads.quillmar.example:%d:127.0.0.7"
                                         % ready["port"])
            self.assertEqual(code, 60)  # an unknown CA is refused
        finally:
            stop_peer(process, ready)

    def test_tls_names_leave_the_addresses_out_of_the_certificate(self):
        process, ready = start_download_server(
            self.folder, "127.0.0.7", extra=["--tls", "--tls-names", "other.quillmar.example"])
        try:
            port = ready["port"]
            _, _, _, _, code = curl("https://127.0.0.7:%d/files/package.kvt" % port,
                                    "--cacert", ready["ca"])
            self.assertEqual(code, 60)  # the address is not a name of the certificate
            status, _, body, _, _ = curl(
                "https://other.quillmar.example:%d/files/package.kvt" % port, "--cacert",
                ready["ca"], "--resolve", "other.quillmar.example:%d:127.0.0.7" % port)
            self.assertEqual((status, body), (200, self.data))
        finally:
            stop_peer(process, ready)


class DownloadPeerInTheWorld(unittest.TestCase):
    def test_world_serves_its_log_folder_on_the_download_host(self):
        with tempfile.TemporaryDirectory() as log_dir:
            data = make_tree(log_dir)
            for path, _, names in os.walk(log_dir):
                os.chmod(path, 0o755)
                for name in names:
                    os.chmod(os.path.join(path, name), 0o644)
            run = subprocess.run(
                [PYTHON, "-B", os.path.join(HERE, "world.py"), "--log-dir", log_dir,
                 "--peer", "download", "--", "curl", "-s", "-r", "32768-40000",
                 "http://downloads.quillmar.example/files/package.kvt"],
                capture_output=True, timeout=300)
            if run.returncode == 77:
                self.skipTest("no user namespaces here")
            self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace"))
            self.assertEqual(run.stdout.split(b"\n", 1)[1], data[32768:])
            with open(os.path.join(log_dir, "download.log")) as f:
                self.assertIn('GET /files/package.kvt "bytes=32768-40000" '
                              '"downloads.quillmar.example" ', f.read())


if __name__ == "__main__":
    unittest.main()
