#!/usr/bin/python3
"""Self-checks of the recording error reporter, run directly as the program would start it."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "error_reporter.py")
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no cache folder in the source tree
import error_reporter  # noqa: E402


def clean_environment(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VASTMOOR_REPORTER_")}
    env.update(extra)
    return env


def make_file(path, content=b"", mode=0o644):
    with open(path, "wb") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


class ErrorReporterTest(unittest.TestCase):
    def setUp(self):
        self._folder = tempfile.TemporaryDirectory(prefix="reporter test ")
        self.root = self._folder.name
        self.reporter = error_reporter.install(
            os.path.join(self.root, "Agent folder", "QuillmarError.exe"))

    def tearDown(self):
        self._folder.cleanup()

    def run_reporter(self, arguments, cwd=None, env=None):
        completed = subprocess.run([self.reporter] + arguments, cwd=cwd or self.root,
                                   env=env or clean_environment(), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=60)
        self.assertEqual(completed.returncode, 0, completed.stderr)

    def read_record(self, path=None):
        with open(path or self.reporter + ".record.json", encoding="utf-8") as f:
            text = f.read()
        lines = text.splitlines()
        # One member a line, so a reader without JSON can find one by its line.
        self.assertEqual((lines[0], lines[-1]), ("{", "}"))
        for line in lines[1:-1]:
            self.assertRegex(line, r'^"[a-z_]+": ')
        return json.loads(text)

    def test_installed_as_the_users_program(self):
        st = os.stat(self.reporter)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o755)
        self.assertEqual((st.st_uid, st.st_gid), (os.getuid(), os.getgid()))
        with open(self.reporter, "rb") as installed, open(SCRIPT, "rb") as source:
            self.assertEqual(installed.read(), source.read())

    def test_records_ids_and_folders_beside_itself(self):
        self.run_reporter(["--install", "x"], cwd=os.path.dirname(self.reporter))
        record = self.read_record()
        self.assertEqual(record["argv"], [self.reporter, "--install", "x"])
        self.assertEqual(record["argv_hex"][1], b"--install".hex())
        self.assertEqual([record[k] for k in ("uid", "euid", "gid", "egid")],
                         [os.getuid(), os.geteuid(), os.getgid(), os.getegid()])
        self.assertEqual(record["groups"], sorted(os.getgroups()))
        self.assertEqual(record["cwd"], os.path.dirname(self.reporter))
        self.assertEqual(record["ppid"], os.getpid())
        self.assertFalse(os.path.exists(os.path.join(self.root, "x")))
        leftovers = [n for n in os.listdir(os.path.dirname(self.reporter)) if n.endswith(".tmp")]
        self.assertEqual(leftovers, [])

    def test_file_facts(self):
        os.mkdir(os.path.join(self.root, "sub"))
        make_file(os.path.join(self.root, "sub", "rel.bin"), b"abc", 0o640)
        make_file(os.path.join(self.root, "plain"), b"12", 0o600)
        os.symlink(os.path.join(self.root, "gone"), os.path.join(self.root, "dangling"))
        folder = os.path.join(self.root, "a folder")
        os.mkdir(folder)
        os.chmod(folder, 0o750)
        cases = [
            # argument, expected facts (None: not taken for a file)
            (make_file(os.path.join(self.root, "2026 Crash.txt"), b"hello", 0o644),
             {"exists": True, "type": "file", "mode": "0644", "size": 5}),
            (make_file(os.path.join(self.root, "empty.dmp"), b"", 0o600),
             {"exists": True, "type": "file", "mode": "0600", "size": 0}),
            (folder, {"exists": True, "type": "folder", "mode": "0750"}),
            (os.path.join(self.root, "missing.dmp"), {"exists": False}),
            ("sub/rel.bin", {"exists": True, "type": "file", "mode": "0640", "size": 3,
                             "path": os.path.join(self.root, "sub", "rel.bin")}),
            ("plain", {"exists": True, "type": "file", "mode": "0600", "size": 2}),
            ("dangling", {"exists": False}),
            ("-attachment", None),
            ("", None),
            ("not-here", None),
        ]
        self.run_reporter([c[0] for c in cases])
        files = {f["index"]: f for f in self.read_record()["files"]}
        for index, (argument, expected) in enumerate(cases, start=1):
            with self.subTest(argument=argument):
                if expected is None:
                    self.assertNotIn(index, files)
                    continue
                facts = files[index]
                self.assertEqual(facts["argument"], argument)
                for name, value in expected.items():
                    self.assertEqual(facts[name], value, name)
                if not expected["exists"]:
                    self.assertNotIn("mode", facts)
                self.assertNotIn("copy", facts)

    def test_copy_switch(self):
        report = make_file(os.path.join(self.root, "2026 Crash.txt"), b"report\n")
        dump = make_file(os.path.join(self.root, "2026 Crash.dmp"), b"\x00MDMP")
        records = os.path.join(self.root, "records")
        os.mkdir(records)
        cases = [
            # environment switch, settings file switch, copies expected
            (None, False, False),
            ("1", False, True),
            (None, True, True),
            ("0", True, False),
        ]
        for n, (switch, settings, copies) in enumerate(cases):
            with self.subTest(switch=switch, settings=settings):
                error_reporter.install(self.reporter, copy_files=settings)
                record_path = os.path.join(records, "record-%d.json" % n)
                env = clean_environment(VASTMOOR_REPORTER_RECORD=record_path)
                if switch is not None:
                    env["VASTMOOR_REPORTER_COPY"] = switch
                self.run_reporter([report, "-attachment", dump, self.root], env=env)
                files = {f["index"]: f for f in self.read_record(record_path)["files"]}
                self.assertNotIn("copy", files[4])
                for index, source in ((1, report), (3, dump)):
                    if not copies:
                        self.assertNotIn("copy", files[index])
                        continue
                    copy = files[index]["copy"]
                    self.assertEqual(os.path.dirname(copy), records)
                    with open(copy, "rb") as c, open(source, "rb") as s:
                        self.assertEqual(c.read(), s.read())
                    os.remove(copy)

    def test_settings_file_names_the_record(self):
        record_path = os.path.join(self.root, "elsewhere.json")
        error_reporter.install(self.reporter, record_path=record_path)
        self.run_reporter(["a"])
        self.assertEqual(self.read_record(record_path)["argv"][1:], ["a"])
        error_reporter.install(self.reporter)
        self.assertFalse(os.path.exists(self.reporter + ".settings.json"))

    def test_install_through_the_command_line(self):
        destination = os.path.join(self.root, "program folder", "VsmError.exe")
        completed = subprocess.run([sys.executable, SCRIPT, "--install", destination],
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(completed.returncode, 0, completed.stderr)
        self.assertEqual(completed.stdout.strip(), destination)
        self.assertEqual(stat.S_IMODE(os.stat(destination).st_mode), 0o755)


if __name__ == "__main__":
    unittest.main()
