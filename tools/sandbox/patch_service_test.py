#!/usr/bin/python3
"""Self-checks of the patch service, with curl and Python's HTTP client as its clients."""

import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import xml.parsers.expat

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "patch_service.py")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no cache folder in the source tree
import world  # noqa: E402

QUERY = ('<version program="CLNT"><record program="Agnt" component="cdn" version="1" />'
         '<record program="Agnt" component="Win" version="1" />'
         '<record program="QVSR" component="Win" version="1" /></version>')

SETUP_URL = "http://downloads.quillmar.example/setup/setup.mfil"
AGENT_URL = "http://downloads.quillmar.example/agent/agent.mfil"
SCENARIO = {"regions": {
    "default": {"QVSR": {"manifest_url": SETUP_URL, "build": 2254},
                "Agnt": {"manifest_url": AGENT_URL, "build": 1300, "cdn": "cdn text"}},
    "eu": {"QVSR": {"manifest_url": "http://eu/setup.mfil", "build": 2300}}}}


def records(body):
    """[(attributes in order, [character data pieces])] of each record, as expat gives them."""
    found = []
    parser = xml.parsers.expat.ParserCreate()
    parser.ordered_attributes = True

    def start(name, attributes):
        if name == "record":
            found.append((attributes, []))

    def data(text):
        if found:
            found[-1][1].append(text)
    parser.StartElementHandler = start
    parser.CharacterDataHandler = data
    parser.Parse(body, True)
    return found


class PatchServiceTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="patch service test ")
        self.root = self._folder.name
        self.scenario_path = os.path.join(self.root, "scenario.json")
        self.log_path = os.path.join(self.root, "requests.jsonl")
        self.write_scenario(SCENARIO)
        self.service = subprocess.Popen(
            [sys.executable, "-B", SCRIPT, "--scenario", self.scenario_path,
             "--log", self.log_path], stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        ready = json.loads(self.service.stdout.readline())
        self.assertEqual(ready["pid"], self.service.pid)
        self.port = ready["port"]

    def stop(self):
        self.service.terminate()
        self.service.wait(timeout=60)
        self.service.stdout.close()
        self._folder.cleanup()

    def write_scenario(self, scenario):
        with open(self.scenario_path + ".new", "w") as f:
            json.dump(scenario, f)
        os.replace(self.scenario_path + ".new", self.scenario_path)

    def post(self, body=QUERY, host=None, path="/patch", timeout=60):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Content-Type": "text/html"}
        if host:
            headers["Host"] = host
        try:
            connection.request("POST", path, body=body.encode(), headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def control(self, scenario):
        status, _ = self.post(json.dumps(scenario), path="/_control")
        self.assertEqual(status, 200)

    def log_lines(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_curl_query_answered_and_logged(self):
        out = subprocess.run(
            ["curl", "-sS", "-H", "Content-Type: text/html",
             "-H", "User-Agent: Quillmar Web Client",
             "--data-binary", QUERY, "-w", "\n%{http_code}",
             "http://127.0.0.1:%d/patch" % self.port],
            capture_output=True, text=True, timeout=60, check=True).stdout
        body, _, code = out.rpartition("\n")
        self.assertEqual(code, "200")
        self.assertEqual([(a, "".join(t)) for a, t in records(body.encode())], [
            (["program", "Agnt", "component", "cdn"], "cdn text"),
            (["program", "Agnt", "component", "Win"], "x;x;x;x;1300;" + AGENT_URL),
            (["program", "QVSR", "component", "Win"], SETUP_URL + ";x;x;2254")])
        request = [r for r in self.log_lines() if r.get("target") == "/patch"][-1]
        self.assertEqual(request["method"], "POST")
        self.assertEqual(request["body"], QUERY)
        self.assertEqual([h[0] for h in request["headers"]],
                         ["Host", "Accept", "Content-Type", "User-Agent", "Content-Length"])
        self.assertEqual((request["answer"]["status"], request["region"], request["attempt"]),
                         (200, "default", 1))

    def test_changed_query_refused(self):
        changed = [
            QUERY + "\n",
            '<?xml version="1.0"?>' + QUERY,
            QUERY.replace('version="1" />', 'version="1"/>', 1),
            QUERY.replace('program="Agnt" component="cdn"', 'component="cdn" program="Agnt"'),
            QUERY.replace('version="1"', 'version="2"', 1),
            QUERY.replace("CLNT", "CLNX"),
            QUERY.replace("cdn", "Win"),
            QUERY.replace("</version>", "<record program=\"QVSB\" component=\"Win\" "
                          "version=\"1\" /></version>"),
            "<version program=\"CLNT\">",
            "",
        ]
        for body in changed:
            with self.subTest(body=body):
                self.assertEqual(self.post(body)[0], 400)

    def test_region_and_program_codes(self):
        cases = [
            # host, product code, the records' (program, component, text)
            ("eu.patch.quillmar.example:1119", "QVSR",
             [("QVSR", "Win", "http://eu/setup.mfil;x;x;2300")]),
            ("us.patch.quillmar.example", "QVSR", None),  # no "us" table: the default one
            ("127.0.0.1", "QVSR", None),
            ("eu.patch.quillmar.example", "QVSB", []),
            ("127.0.0.1", "QVSB", [("Agnt", "cdn", "cdn text"),
                                   ("Agnt", "Win", "x;x;x;x;1300;" + AGENT_URL)]),
        ]
        default = [("Agnt", "cdn", "cdn text"), ("Agnt", "Win", "x;x;x;x;1300;" + AGENT_URL),
                   ("QVSR", "Win", SETUP_URL + ";x;x;2254")]
        for host, product, expected in cases:
            with self.subTest(host=host, product=product):
                status, body = self.post(QUERY.replace("QVSR", product), host=host)
                self.assertEqual(status, 200)
                got = [(a[1], a[3], "".join(t)) for a, t in records(body)]
                self.assertEqual(got, default if expected is None else expected)

    def test_faults_per_attempt(self):
        self.control({"regions": SCENARIO["regions"], "faults": [
            {"attempts": [1], "status": 404},
            {"attempts": [2], "status": 500},
            {"attempts": [3], "not_xml": True},
            {"attempts": [4], "duplicate": True, "text": "second"},
            {"attempts": [5], "reversed": True},
            {"attempts": [6], "split": True, "at": 4},
            {"attempts": [7], "entity": True},
            {"attempts": [8], "oversize": True},
        ]})
        status, body = self.post()
        self.assertEqual(status, 404)
        self.assertEqual(self.post()[0], 500)
        status, body = self.post()
        self.assertEqual(status, 200)
        with self.assertRaises(xml.parsers.expat.ExpatError):
            records(body)
        status, body = self.post()
        self.assertEqual([(a[3], "".join(t)) for a, t in records(body)],
                         [("cdn", "cdn text"), ("cdn", "second"),
                          ("Win", "x;x;x;x;1300;" + AGENT_URL), ("Win", "second"),
                          ("Win", SETUP_URL + ";x;x;2254"), ("Win", "second")])
        status, body = self.post()
        self.assertEqual([a[0] for a, _ in records(body)], ["component"] * 3)
        status, body = self.post()
        setup = records(body)[2][1]
        self.assertEqual("".join(setup), "http\n" + SETUP_URL[4:] + ";x;x;2254")
        self.assertIn(b"&#x2F;setup.mfil;", self.post()[1])
        status, body = self.post()
        self.assertGreater(len(body), 1024 * 1024)
        self.assertEqual(len(records(body)), 3)
        # Past the scripted attempts: the plain answer again.
        self.assertEqual(len(records(self.post()[1])), 3)
        attempts = [r["attempt"] for r in self.log_lines() if r.get("target") == "/patch"]
        self.assertEqual(attempts, list(range(1, 10)))

    def test_delay_and_close(self):
        self.control({"regions": SCENARIO["regions"],
                      "faults": [{"attempts": [1], "delay": 1.5}, {"attempts": [2], "close": True},
                                 {"attempts": [3], "delay": 30}]})
        started = time.monotonic()
        self.assertEqual(self.post()[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.post()
        with self.assertRaises(TimeoutError):
            self.post(timeout=1)

    def test_scenario_file_read_again(self):
        self.assertEqual(self.post()[0], 200)
        self.write_scenario({"regions": {"default": {}}, "faults": [{"status": 403}]})
        self.assertEqual(self.post()[0], 403)
        self.assertEqual([r["attempt"] for r in self.log_lines() if r.get("target") == "/patch"],
                         [1, 1])

    def test_every_address_on_one_port_loopback_only(self):
        addresses = ["127.0.0.2", "127.0.0.3"]
        service = subprocess.Popen(
            [sys.executable, "-B", SCRIPT, "--scenario", self.scenario_path, "--log",
             self.log_path] + [part for a in addresses for part in ("--address", a)],
            stdout=subprocess.PIPE, text=True)
        try:
            port = json.loads(service.stdout.readline())["port"]
            listening = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True,
                                       timeout=60).stdout
            mine = sorted(line.split()[3] for line in listening.splitlines()
                          if "pid=%d," % service.pid in line)
            self.assertEqual(mine, ["%s:%d" % (a, port) for a in addresses])
            for address in addresses:
                connection = http.client.HTTPConnection(address, port, timeout=60)
                connection.request("POST", "/patch", body=QUERY.encode(),
                                   headers={"Host": "eu.patch.quillmar.example:1119"})
                self.assertEqual(len(records(connection.getresponse().read())), 1)
                connection.close()
        finally:
            service.terminate()
            service.wait(timeout=60)
            service.stdout.close()

WORLD_REFUSED = world.refusal(os.geteuid() == 0)


@unittest.skipIf(WORLD_REFUSED, "the world cannot run here: %s" % WORLD_REFUSED)
class PatchPeerInTheWorldTest(unittest.TestCase):
    def test_every_region_host_answers_on_the_programs_port(self):
        temp = tempfile.mkdtemp(prefix="vastmoor-patch-world.")
        self.addCleanup(shutil.rmtree, temp, ignore_errors=True)
        os.chmod(temp, 0o755)
        logs = os.path.join(temp, "logs")
        os.mkdir(logs)
        os.chmod(logs, 0o755)
        with open(os.path.join(logs, "patch-scenario.json"), "w") as f:
            json.dump(SCENARIO, f)
        os.chmod(os.path.join(logs, "patch-scenario.json"), 0o644)
        program = ["/bin/sh", "-c", " ".join(
            "curl -sS --data-binary '%s' http://%s.patch.quillmar.example:1119/patch; echo;"
            % (QUERY, region) for region in ("us", "eu"))]
        output = os.path.join(temp, "output.txt")
        run = subprocess.run(
            ["/usr/bin/python3", "-B", os.path.join(HERE, "world.py"), "--peer", "patch",
             "--log-dir", logs, "--program-output", output, "--timeout", "240", "--",
             *program], capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        peers = json.loads(run.stdout.splitlines()[0])["peers"]
        self.assertEqual([(p["name"], p["port"]) for p in peers], [("patch", 1119)])
        with open(output) as f:
            us, eu = f.read().splitlines()[:2]
        self.assertEqual(len(records(us.encode())), 3)
        self.assertEqual(["".join(t) for _, t in records(eu.encode())],
                         ["http://eu/setup.mfil;x;x;2300"])


if __name__ == "__main__":
    unittest.main()
