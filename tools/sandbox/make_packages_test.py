#!/usr/bin/python3
"""Self-checks of make_packages.py, read back with the packer's list and verify. Needs
VASTMOOR_KVTPACK and VASTMOOR_AGENT_STUB (CTest sets both)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "make_packages.py")
KVTPACK = os.environ.get("VASTMOOR_KVTPACK", "")
STUB = os.environ.get("VASTMOOR_AGENT_STUB", "")


def run(command):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=300)


@unittest.skipUnless(os.path.isfile(KVTPACK) and os.path.isfile(STUB),
                     "VASTMOOR_KVTPACK and VASTMOOR_AGENT_STUB name no files")
class MakePackagesTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="make packages test ")
        self.addCleanup(folder.cleanup)
        self.root = folder.name
        self.keys = {}
        for name in ("release", "foreign"):
            private = os.path.join(self.root, name + ".pem")
            public = os.path.join(self.root, name + ".pub.pem")
            for command in (["openssl", "genpkey", "-algorithm", "ed25519", "-out", private],
                            ["openssl", "pkey", "-in", private, "-pubout", "-out", public]):
                made = run(command)
                self.assertEqual(made.returncode, 0, made.stderr)
            self.keys[name] = (private, public)
        self.program = os.path.join(self.root, "next build")
        with open(self.program, "wb") as f:
            f.write(b"\x7fELF the next build" * 1000)

    def make(self, *options, out="packages"):
        made = run([sys.executable, "-B", SCRIPT, "--kvtpack", KVTPACK, "--agent-stub", STUB,
                    "--out", os.path.join(self.root, out)] + list(options))
        return made, (json.loads(made.stdout) if made.returncode == 0 else None)

    def listing(self, archive):
        listed = run([KVTPACK, "list", archive])
        self.assertEqual(listed.returncode, 0, listed.stderr)
        return {line.split("\t")[4]: line.split("\t")[3] for line in listed.stdout.splitlines()}

    def md5(self, path):
        return run(["md5sum", path]).stdout.split()[0]

    def test_the_packages_hold_the_agent_folder_and_the_setup_program_with_their_digests(self):
        extra = os.path.join(self.root, "padding")
        with open(extra, "wb") as f:
            f.write(b"\0" * 5000)
        made, told = self.make("--key", self.keys["release"][0], "--agent-build", "1345",
                               "--setup-program", self.program, "--setup-build", "2301",
                               "--agent-file", "Padding/zeros.bin=" + extra)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(os.path.basename(told["agent"]), "agent-1345.kvt")
        self.assertEqual(os.path.basename(told["setup"]), "setup-2301.kvt")
        self.assertTrue(told["signed"])
        stub, script = self.md5(STUB), self.md5(os.path.join(HERE, "agent", "stand_in_agent.py"))
        self.assertEqual(self.listing(told["agent"]), {
            "Agent.exe": stub, "stand_in_agent.py": script,
            "Agent.1345\\Agent.exe": stub, "Agent.1345\\stand_in_agent.py": script,
            "Padding\\zeros.bin": self.md5(extra)})
        self.assertEqual(self.listing(told["setup"]),
                         {"Vastmoor Setup.exe": self.md5(self.program)})
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "packages"))),
                         ["agent-1345.kvt", "setup-2301.kvt"])

    def test_a_package_verifies_with_its_key_only_and_without_a_key_is_unsigned(self):
        cases = [
            # (sign with, verify with, verifies)
            ("release", ["--key", "release"], True),
            ("release", ["--key", "foreign"], False),
            (None, ["--key", "release"], False),
            (None, ["--unsigned"], True),
        ]
        for number, (signer, verify, good) in enumerate(cases):
            with self.subTest(signer=signer, verify=verify):
                options = ["--key", self.keys[signer][0]] if signer else []
                made, told = self.make(*options, out="out-%d" % number)
                self.assertEqual(made.returncode, 0, made.stderr)
                self.assertEqual(told["signed"], bool(signer))
                self.assertNotIn("setup", told)
                if verify[0] == "--key":
                    verify = ["--key", self.keys[verify[1]][1]]
                checked = run([KVTPACK, "verify", told["agent"]] + verify)
                self.assertEqual(checked.returncode == 0, good, checked.stdout + checked.stderr)

    def test_refused_names_and_missing_inputs_write_nothing(self):
        cases = [
            ["--agent-file", "../outside=" + self.program],
            ["--agent-file", "/absolute=" + self.program],
            ["--agent-file", "a//b=" + self.program],
            ["--agent-file", "no-source"],
            ["--setup-program", os.path.join(self.root, "missing")],
            ["--key", os.path.join(self.root, "missing.pem")],
        ]
        for options in cases:
            with self.subTest(options=options):
                made, _ = self.make(*options, out="refused")
                self.assertEqual(made.returncode, 2, made.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, "refused")))


if __name__ == "__main__":
    unittest.main()
