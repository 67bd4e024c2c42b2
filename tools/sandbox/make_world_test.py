#!/usr/bin/python3
"""Self-checks of make_world.py: the stored layouts checked piece by piece with md5sum."""

import json
import os
import random
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "make_world.py")


def md5sum(paths):
    out = subprocess.run(["md5sum", "--"] + paths, capture_output=True, text=True, check=True,
                         timeout=60).stdout
    return [line.split()[0] for line in out.splitlines()]


def manifest_items(text):
    items = []
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key in ("version", "server", "serverpath", "transport", "file"):
            items.append((key, value, {}))
        else:
            items[-1][2].setdefault(key, []).append(value)
    return items


class MakeWorldTest(unittest.TestCase):
    SETUP_SIZE = 200000
    AGENT_SIZE = 40000

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="make world test ")
        self.root = self._folder.name
        self.addCleanup(self._folder.cleanup)
        self.packages = os.path.join(self.root, "packages")
        os.mkdir(self.packages)
        generator = random.Random(17)
        self.data = {}
        sizes = (("setup-2300.kvt", self.SETUP_SIZE), ("agent-1300.kvt", self.AGENT_SIZE))
        for name, size in sizes:
            self.data[name] = bytes(generator.getrandbits(8) for _ in range(size))
            with open(os.path.join(self.packages, name), "wb") as f:
                f.write(self.data[name])

    def make(self, *options):
        tree = os.path.join(self.root, "tree")
        out = subprocess.run(
            [sys.executable, "-B", SCRIPT, "--packages", self.packages, "--out", tree,
             "--download-host", "127.0.0.2", "--download-port", "8080"] + list(options),
            capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def check_pieces(self, tree, name, md5size, splitsize):
        """Reads the stored parts back through md5sum; returns the data they hold."""
        parts = sorted((p for p in os.listdir(os.path.join(tree, "files"))
                        if p == name or p.startswith(name + ".")),
                       key=lambda p: int(p.rpartition(".")[2]) if splitsize else 0)
        stored = b""
        for number, part in enumerate(parts):
            with open(os.path.join(tree, "files", part), "rb") as f:
                content = f.read()
            if splitsize:
                self.assertEqual(part, "%s.%d" % (name, number))
                if number < len(parts) - 1:
                    self.assertEqual(len(content), splitsize + splitsize // md5size * 32)
            stored += content
        pieces, digests, data = [], [], b""
        folder = tempfile.mkdtemp(dir=self.root)
        for number, start in enumerate(range(0, len(stored), md5size + 32)):
            block = stored[start:start + md5size + 32]
            path = os.path.join(folder, "%d" % number)
            with open(path, "wb") as f:
                f.write(block[:-32])
            data += block[:-32]
            pieces.append(path)
            digests.append(block[-32:].decode("ascii"))
        self.assertEqual(md5sum(pieces), digests)
        return data

    def test_stored_layouts(self):
        cases = [
            # md5size, splitsize
            (16384, 0),
            (16384, 65536),
            (16384, 1048576),  # one part, shorter than splitsize
            (10000, 20000),
        ]
        for md5size, splitsize in cases:
            with self.subTest(md5size=md5size, splitsize=splitsize):
                made = self.make("--md5size", str(md5size), "--splitsize", str(splitsize))
                tree = made["tree"]
                for name, data in self.data.items():
                    self.assertEqual(self.check_pieces(tree, name, md5size, splitsize), data)
                    if splitsize:
                        stored = len(data) + -(-len(data) // md5size) * 32
                        part = splitsize + splitsize // md5size * 32
                        self.assertEqual(sum(1 for f in made["files"]
                                             if f.startswith("files/" + name + ".")),
                                         -(-stored // part))

    def test_plain_files_and_manifests(self):
        made = self.make("--setup-build", "2300")
        tree = made["tree"]
        for name, data in self.data.items():
            with open(os.path.join(tree, "files", name), "rb") as f:
                self.assertEqual(f.read(), data)
        base = "http://127.0.0.2:8080/"
        self.assertEqual(made["manifests"], {"setup": base + "manifests/setup.mfil",
                                             "agent": base + "manifests/agent.mfil"})
        with open(os.path.join(tree, "manifests", "setup.mfil"), encoding="ascii") as f:
            items = manifest_items(f.read())
        self.assertEqual(items[0][:2], ("version", "2"))
        kinds = {(kind, name): keys for kind, name, keys in items[1:]}
        server = kinds[("server", "download")]
        self.assertEqual(server["location"], [base])
        path = kinds[("serverpath", "packages")]["path"][0]
        setup = kinds[("file", "Setup/vsm_enus/SetupWin.kvt")]
        self.assertEqual(setup, {"name": ["setup-2300.kvt"], "size": [str(self.SETUP_SIZE)],
                                 "fileversion": ["2300"], "path": ["packages"],
                                 "validserver": ["download"]})
        self.assertTrue(os.path.isfile(os.path.join(tree, path, setup["name"][0])))
        with open(os.path.join(tree, "manifests", "agent.mfil"), encoding="ascii") as f:
            files = {n: keys for kind, n, keys in manifest_items(f.read()) if kind == "file"}
        self.assertEqual(files["SetupWin.kvt"]["name"], ["agent-1300.kvt"])
        with open(made["scenario"], encoding="utf-8") as f:
            scenario = json.load(f)
        self.assertEqual(scenario["regions"]["default"]["QVSR"],
                         {"manifest_url": made["manifests"]["setup"], "build": 2300})
        self.assertEqual(scenario["regions"]["default"]["Agnt"]["build"], 1300)

    def test_without_a_setup_package_no_self_update_is_offered(self):
        os.unlink(os.path.join(self.packages, "setup-2300.kvt"))
        made = self.make()
        self.assertEqual(made["manifests"]["setup"], "")
        self.assertEqual(sorted(os.listdir(os.path.join(made["tree"], "manifests"))),
                         ["agent.mfil"])
        with open(made["scenario"], encoding="utf-8") as f:
            scenario = json.load(f)
        self.assertEqual(scenario["regions"]["default"]["QVSR"],
                         {"manifest_url": "", "build": 2254})
        # A self-update needs its package.
        refused = subprocess.run(
            [sys.executable, "-B", SCRIPT, "--packages", self.packages, "--out",
             os.path.join(self.root, "refused"), "--setup-build", "2300"],
            capture_output=True, text=True, timeout=120)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("--setup", refused.stderr)

    def test_md5_names_and_transport_item(self):
        made = self.make("--md5-names", "--md5size", "16384")
        folder = os.path.join(made["tree"], "manifests")
        names = sorted(os.listdir(folder))
        self.assertEqual([n.rpartition("-")[0] for n in names], ["agent", "setup"])
        self.assertEqual(md5sum([os.path.join(folder, n) for n in names]),
                         [n.rpartition("-")[2] for n in names])
        with open(os.path.join(folder, names[1]), encoding="ascii") as f:
            items = manifest_items(f.read())
        transports = {name: keys for kind, name, keys in items if kind == "transport"}
        setup = [keys for kind, name, keys in items if kind == "file"][0]
        self.assertEqual(transports[setup["transportitem"][0]],
                         {"md5size": ["16384"], "splitsize": ["0"]})

    def test_patch_service_answers_the_scenario(self):
        made = self.make("--setup-build", "2300", "--product", "QVSB")
        service = subprocess.Popen([sys.executable, "-B", os.path.join(HERE, "patch_service.py"),
                                    "--scenario", made["scenario"], "--log", os.devnull],
                                   stdout=subprocess.PIPE, text=True)
        try:
            port = json.loads(service.stdout.readline())["port"]
            query = ('<version program="CLNT"><record program="Agnt" component="cdn" version="1" />'
                     '<record program="Agnt" component="Win" version="1" />'
                     '<record program="QVSB" component="Win" version="1" /></version>')
            reply = subprocess.run(["curl", "-sS", "--data-binary", query,
                                    "http://127.0.0.1:%d/patch" % port], capture_output=True,
                                   text=True, check=True, timeout=60).stdout
        finally:
            service.terminate()
            service.wait(timeout=60)
            service.stdout.close()
        self.assertIn('<record program="QVSB" component="Win">%s;x;x;2300</record>'
                      % made["manifests"]["setup"], reply)
        self.assertIn(';1300;%s</record>' % made["manifests"]["agent"], reply)


if __name__ == "__main__":
    unittest.main()
