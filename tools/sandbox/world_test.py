#!/usr/bin/python3
"""Checks of the sandbox world, with a probe for the program and a small HTTP peer."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import world  # noqa: E402

PYTHON = "/usr/bin/python3"
AS_ROOT = os.geteuid() == 0
WORLD_USER = world.TEST_UID if AS_ROOT else os.getuid()

PEER = textwrap.dedent("""\
    import http.server, json, os, signal, sys
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"peer says hello"
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
    def stop(number, frame):
        print("stopped by signal %d" % number, flush=True)
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    server = http.server.HTTPServer((sys.argv[1], int(sys.argv[2])), Handler)
    print(json.dumps({"port": server.server_port, "pid": os.getpid()}), flush=True)
    server.serve_forever()
    """)

# What a program inside sees, as one JSON object on standard output.
PROBE = textwrap.dedent("""\
    import errno, grp, json, os, socket, stat, subprocess, sys, urllib.request
    facts = {"uid": os.getuid(), "euid": os.geteuid(), "gid": os.getgid()}
    facts["sudo"] = grp.getgrnam("sudo").gr_gid in os.getgroups() + [os.getegid()]
    facts["resolved"] = socket.gethostbyname(sys.argv[1])
    facts["mirrors"] = [found[4][0] for found in socket.getaddrinfo(
        "mirrors.quillmar.example", 80, socket.AF_INET, socket.SOCK_STREAM)]
    with urllib.request.urlopen("http://%s/" % sys.argv[1], timeout=30) as reply:
        facts["reply"] = [reply.status, reply.read().decode()]
    try:
        socket.create_connection(("192.0.2.1", 80), timeout=10).close()
        facts["outside"] = "connected"
    except OSError as error:
        facts["outside"] = errno.errorcode.get(error.errno, str(error))
    runtime = os.stat(os.environ["XDG_RUNTIME_DIR"])
    facts["runtime"] = [stat.S_IMODE(runtime.st_mode), runtime.st_uid]
    facts["home_owner"] = os.stat(os.environ["HOME"]).st_uid
    with open("/etc/ssl/certs/ca-certificates.crt") as f:
        facts["bundle"] = f.read()
    # A copy of our own (Popen returns once it has been executed), then the processes of ours
    # with that name, as the program counts them.
    own = subprocess.Popen([sys.argv[2], "600"])
    def named():
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/status" % entry) as f:
                    uid = int([l for l in f if l.startswith("Uid:")][0].split()[1])
                path = os.readlink("/proc/%s/exe" % entry)
            except (OSError, IndexError):
                continue
            if uid == os.getuid() and os.path.basename(path) == "Vastmoor Setup.exe":
                found.append(int(entry))
        return found
    facts["copies"] = named()
    facts["own_copy"] = own.pid
    own.kill()
    own.wait()
    print(json.dumps(facts))
    """)


class HostsFileTest(unittest.TestCase):
    def test_a_name_of_several_addresses_has_a_line_per_address_in_order(self):
        lines = world.hosts_text().splitlines()
        self.assertEqual([line for line in lines if line.endswith("\tmirrors.quillmar.example")],
                         ["127.0.0.24\tmirrors.quillmar.example",
                          "127.0.0.25\tmirrors.quillmar.example"])
        # Every address is a name's own, so peers on them can share a port.
        addresses = [line.split("\t")[0] for line in lines if line.startswith("127.0.0.")]
        self.assertEqual(len(addresses), len(set(addresses)))


def world_refused():
    return world.refusal(AS_ROOT)


@unittest.skipIf(world_refused(), "the world cannot run here: %s" % world_refused())
class WorldTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="vastmoor-world-test.")
        os.chmod(self.temp, 0o755)      # the test user of a root run reads the scripts
        self.addCleanup(shutil.rmtree, self.temp, ignore_errors=True)
        self.logs = os.path.join(self.temp, "logs")
        for name, text in (("peer.py", PEER), ("probe.py", PROBE)):
            with open(os.path.join(self.temp, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(self.temp, name), 0o644)

    def peer(self, name="web", host="us.patch.quillmar.example", port=80, command=None):
        return json.dumps({"name": name, "host": host, "port": port, "command": command or [
            PYTHON, os.path.join(self.temp, "peer.py"), "{address}", "{port}"]})

    def run_world(self, program, *options, env=None, user=None):
        # user: started by that ordinary user instead of by us.
        drop = [] if user is None else ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                                        "--clear-groups", "env", "HOME=" + self.temp]
        script = os.path.join(HERE, "world.py")
        if user is not None:
            # The checkout may sit in a folder only we can enter (a 0700 temporary one, say):
            # that user starts a copy, from a folder of its own.
            script = os.path.join(self.temp, "world.py")
            shutil.copy(os.path.join(HERE, "world.py"), script)
            os.chmod(script, 0o755)
        command = drop + [PYTHON, script, "--log-dir", self.logs,
                   "--program-output", os.path.join(self.temp, "output.txt"),
                   "--result", os.path.join(self.temp, "result.json"),
                   "--timeout", "240", *options, "--", *program]
        return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=300, env=env, cwd=None if user is None else self.temp)

    def read(self, name):
        with open(os.path.join(self.temp, name)) as f:
            return f.read()

    def test_a_program_inside_reaches_its_peer_by_name_and_nothing_else(self):
        self.check_probe(None, WORLD_USER)

    @unittest.skipUnless(AS_ROOT, "only root can start the world as another, ordinary user")
    def test_started_by_an_ordinary_user_the_program_runs_as_that_user(self):
        user = world.TEST_UID + 1
        os.chown(self.temp, user, user)
        self.check_probe(user, user)

    def check_probe(self, starter, expected_uid):
        fake = os.path.join(self.temp, "bin", "Vastmoor Setup.exe")
        os.makedirs(os.path.dirname(fake))
        os.chmod(os.path.dirname(fake), 0o755)
        shutil.copy("/bin/sleep", fake)
        os.chmod(fake, 0o755)
        # A copy outside, of the same user as the program inside.
        drop = (["setpriv", "--reuid=%d" % expected_uid, "--regid=%d" % expected_uid,
                 "--clear-groups"] if expected_uid != os.getuid() else [])
        outside = subprocess.Popen(drop + [fake, "600"])
        self.addCleanup(outside.wait)
        self.addCleanup(outside.kill)

        run = self.run_world([PYTHON, os.path.join(self.temp, "probe.py"),
                              "us.patch.quillmar.example", fake], "--peer-json", self.peer(),
                             user=starter)
        self.assertEqual(run.returncode, 0, run.stderr + self.read("output.txt"))
        facts = json.loads(self.read("output.txt"))
        self.assertEqual(facts["resolved"], "127.0.0.2")
        # A name of two addresses gives both, in the order of the hosts file.
        self.assertEqual(facts["mirrors"], ["127.0.0.24", "127.0.0.25"])
        self.assertEqual(facts["reply"], [200, "peer says hello"])
        self.assertEqual(facts["outside"], "ENETUNREACH")
        self.assertEqual((facts["uid"], facts["euid"]), (expected_uid, expected_uid))
        self.assertNotEqual(facts["uid"], 0)
        self.assertTrue(facts["sudo"])
        self.assertEqual(facts["runtime"], [0o700, expected_uid])
        self.assertEqual(facts["home_owner"], expected_uid)
        with open(os.path.join(self.logs, "ca", "sandbox-ca.crt")) as f:
            self.assertIn(f.read().strip(), facts["bundle"])
        # Only the program's own copy: the one outside is not in its world.
        self.assertEqual(facts["copies"], [facts["own_copy"]])

        # The line that tells where everything is, on standard output and in the log folder.
        told = json.loads(run.stdout.strip().splitlines()[0])
        with open(os.path.join(self.logs, "world.json")) as f:
            self.assertEqual(json.loads(f.read()), told)
        self.assertEqual(told["world"]["uid"], expected_uid)
        [peer] = told["peers"]
        self.assertEqual({k: peer[k] for k in ("name", "host", "address", "port")},
                         {"name": "web", "host": "us.patch.quillmar.example",
                          "address": "127.0.0.2", "port": 80})
        self.assertGreater(peer["pid"], 1)
        # Stopped by its pid once the program had ended.
        with open(peer["log"]) as f:
            log = f.read()
        self.assertIn('"GET / HTTP/1.1" 200', log)
        self.assertIn("stopped by signal 15", log)
        self.assertEqual(json.loads(self.read("result.json")), {"exit_code": 0})

    @unittest.skipUnless(AS_ROOT, "only a world started by root runs its program as another user")
    def test_a_program_in_a_folder_only_root_may_enter_runs_all_the_same(self):
        # A checkout in a 0700 temporary folder, say: the way opens inside the world only.
        hidden = os.path.join(self.temp, "hidden")
        os.makedirs(os.path.join(hidden, "checkout"))
        os.chmod(hidden, 0o700)
        os.chmod(os.path.join(hidden, "checkout"), 0o755)
        program = os.path.join(hidden, "checkout", "program.sh")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nid -u\ntouch \"$XDG_DATA_HOME/x\" && echo ours\n")
        os.chmod(program, 0o755)
        run = self.run_world([program], "--data-root", os.path.join(hidden, "data"))
        self.assertEqual(run.returncode, 0, run.stderr + self.read("output.txt"))
        self.assertEqual(self.read("output.txt"), "%d\n%s\n" % (world.TEST_UID, "ours"))
        self.assertEqual(os.stat(hidden).st_mode & 0o777, 0o700)

    def test_a_data_home_on_a_small_tmpfs_fills_up_and_what_it_held_comes_back(self):
        self.check_data_tmpfs(None, WORLD_USER)

    @unittest.skipUnless(AS_ROOT, "only root can start the world as another, ordinary user")
    def test_a_data_home_on_a_tmpfs_in_a_world_of_an_ordinary_user(self):
        # The mount is made as the user namespace's root, which an ordinary user's world is too.
        user = world.TEST_UID + 1
        os.chown(self.temp, user, user)
        self.check_data_tmpfs(user, user)

    def check_data_tmpfs(self, starter, expected_uid):
        data = os.path.join(self.temp, "data-root")
        os.makedirs(os.path.join(data, "data"))
        with open(os.path.join(data, "data", "placed.txt"), "w") as f:
            f.write("placed before the run")
        program = [PYTHON, "-c", textwrap.dedent("""\
            import errno, json, os
            home = os.environ["XDG_DATA_HOME"]
            found = os.statvfs(home)
            facts = {"size": found.f_blocks * found.f_frsize, "owner": os.stat(home).st_uid}
            with open(os.path.join(home, "placed.txt")) as f:
                facts["placed"] = f.read()
            os.unlink(os.path.join(home, "placed.txt"))
            try:
                with open(os.path.join(home, "big"), "wb") as f:
                    f.write(b"x" * (4 << 20))
                facts["big"] = "written"
            except OSError as error:
                facts["big"] = errno.errorcode[error.errno]
            os.unlink(os.path.join(home, "big"))
            os.makedirs(os.path.join(home, "left"))
            with open(os.path.join(home, "left", "kept.txt"), "w") as f:
                f.write("left by the run")
            os.symlink("/etc/hostname", os.path.join(home, "link"))
            print(json.dumps(facts))
            """)]
        if starter is not None:
            for top, dirs, files in os.walk(data):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.chown(name, starter, starter)
        run = self.run_world(program, "--data-root", data, "--data-tmpfs", "1m", user=starter)
        self.assertEqual(run.returncode, 0, run.stderr + self.read("output.txt"))
        facts = json.loads(self.read("output.txt"))
        self.assertEqual(facts, {"size": 1 << 20, "owner": expected_uid,
                                 "placed": "placed before the run", "big": "ENOSPC"})
        home = os.path.join(data, "data")
        self.assertEqual(sorted(os.listdir(home)), ["left", "link"])
        with open(os.path.join(home, "left", "kept.txt")) as f:
            self.assertEqual(f.read(), "left by the run")
        self.assertEqual(os.stat(os.path.join(home, "left", "kept.txt")).st_uid, expected_uid)
        self.assertEqual(os.readlink(os.path.join(home, "link")), "/etc/hostname")

        refused = self.run_world(["/bin/true"], "--data-tmpfs", "1x", user=starter)
        self.assertEqual(refused.returncode, 2)
        self.assertIn("--data-tmpfs", refused.stderr)

    def test_a_peer_of_a_second_user_runs_as_that_user(self):
        peer = json.loads(self.peer())
        peer["user"] = "second"
        told = os.path.join(self.logs, "world.json")
        program = [PYTHON, "-c", "import json, sys; [p] = json.load(open(sys.argv[1]))['peers']; "
                   "print(p['uid'], [l.split()[1] for l in open('/proc/%d/status' % p['pid']) "
                   "if l.startswith('Uid:')][0])", told]
        run = self.run_world(program, "--peer-json", json.dumps(peer))
        if not AS_ROOT:
            self.assertEqual(run.returncode, world.EXIT_SETUP_FAILED)
            self.assertIn("needs a world started by root", run.stderr)
            return
        self.assertEqual(run.returncode, 0, run.stderr + self.read("output.txt"))
        self.assertEqual(self.read("output.txt").split(), [str(world.SECOND_UID)] * 2)

    def test_the_world_ends_as_its_program_does_and_tells_its_own_failures_apart(self):
        marker = os.path.join(self.temp, "ran")
        never = [PYTHON, "-c", "import os; os._exit(4)"]
        cases = [
            ("exit code", [PYTHON, "-c", "import sys; sys.exit(3)"], [], 3, {"exit_code": 3}),
            ("signal", [PYTHON, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"],
             [], 128 + 9, {"signal": 9}),
            ("a plain user is in no administrators' group",
             [PYTHON, "-c", "import grp, os, sys; sys.exit(any(grp.getgrnam(n).gr_gid in "
              "os.getgroups() + [os.getegid()] for n in ('sudo', 'wheel', 'admin')))"],
             ["--plain-user"], 0, {"exit_code": 0}),
            ("a peer that never listens",
             [PYTHON, "-c", "open(%r, 'w').close()" % marker],
             ["--peer-json", self.peer(command=never)], world.EXIT_SETUP_FAILED, None),
            ("an unknown peer", ["/bin/true"], ["--peer", "nonesuch"], world.EXIT_SETUP_FAILED,
             None),
        ]
        for name, program, options, code, result in cases:
            with self.subTest(name):
                if os.path.exists(os.path.join(self.temp, "result.json")):
                    os.unlink(os.path.join(self.temp, "result.json"))
                run = self.run_world(program, *options)
                self.assertEqual(run.returncode, code, run.stderr)
                if result is None:
                    self.assertIn("world: ", run.stderr)
                    self.assertFalse(os.path.exists(os.path.join(self.temp, "result.json")))
                else:
                    self.assertEqual(json.loads(self.read("result.json")), result)
        self.assertFalse(os.path.exists(marker), "the program ran without its peer")

    def test_a_machine_that_refuses_the_namespaces_runs_nothing(self):
        # An unshare that fails as a kernel without user namespaces makes it fail.
        fake_bin = os.path.join(self.temp, "fake-bin")
        os.makedirs(fake_bin)
        with open(os.path.join(fake_bin, "unshare"), "w") as f:
            f.write("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\n"
                    "exit 1\n")
        os.chmod(os.path.join(fake_bin, "unshare"), 0o755)
        marker = os.path.join(self.temp, "ran")
        env = dict(os.environ, PATH=fake_bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        run = self.run_world(["/usr/bin/touch", marker], env=env)
        self.assertEqual(run.returncode, world.EXIT_REFUSED)
        self.assertIn("refuses the namespaces", run.stderr)
        self.assertIn("Operation not permitted", run.stderr)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(run.stdout, "")

    def test_with_follow_the_world_waits_for_the_program_a_restart_left_and_tells_its_end(self):
        # The successor runs on past its starter, as a program that restarted itself does: it
        # waits for the starter's end (its pipe closes), then leaves a mark and exits 5.
        successor = os.path.join(self.temp, "Successor Program")
        marker = os.path.join(self.temp, "data-root", "data", "successor-ran")
        with open(successor, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\necho done >\"$XDG_DATA_HOME/successor-ran\"\n"
                    "exit 5\n")
        os.chmod(successor, 0o755)
        starter = ("import subprocess, sys\n"
                   "subprocess.Popen([%r], stdin=subprocess.PIPE, start_new_session=True)\n"
                   "sys.exit(0)\n" % successor)
        for follow, followed in ((["--follow", "Successor Program"], [5]), ([], None)):
            with self.subTest(follow=follow):
                run = self.run_world([PYTHON, "-c", starter], "--data-root",
                                     os.path.join(self.temp, "data-root"), *follow)
                self.assertEqual(run.returncode, 0, run.stderr)
                result = json.loads(self.read("result.json"))
                self.assertEqual(result["exit_code"], 0)
                if followed is None:
                    self.assertNotIn("followed", result)
                    continue
                self.assertEqual([end.get("exit_code") for end in result["followed"]], followed)
                self.assertGreater(result["followed"][0]["pid"], 1)
                self.assertTrue(os.path.exists(marker), run.stderr)
                os.unlink(marker)

    def test_a_signal_to_the_world_after_the_program_ended_reaches_what_it_restarted_into(self):
        # The successor says it runs through a FIFO, so the signal comes after the starter's end.
        fifo = os.path.join(self.temp, "up")
        os.mkfifo(fifo)
        os.chmod(fifo, 0o666)
        successor = os.path.join(self.temp, "Successor Program")
        with open(successor, "w") as f:
            f.write("#!/usr/bin/python3\nimport signal, sys\nsys.stdin.read()\n"
                    "open(%r, 'w').write('up')\nsignal.pause()\n" % fifo)
        os.chmod(successor, 0o755)
        starter = ("import subprocess\n"
                   "subprocess.Popen([%r], stdin=subprocess.PIPE, start_new_session=True)\n"
                   % successor)
        command = [PYTHON, os.path.join(HERE, "world.py"), "--log-dir", self.logs,
                   "--result", os.path.join(self.temp, "result.json"), "--timeout", "240",
                   "--follow", "Successor Program", "--", PYTHON, "-c", starter]
        world_run = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        self.addCleanup(world_run.kill)
        with open(fifo) as f:
            self.assertEqual(f.read(), "up")
        world_run.terminate()
        _, errors = world_run.communicate(timeout=120)
        self.assertEqual(world_run.returncode, 0, errors)
        result = json.loads(self.read("result.json"))
        self.assertEqual([end.get("signal") for end in result["followed"]], [15])

    def test_the_download_and_patch_peers_serve_the_tree_they_are_given(self):
        tree = os.path.join(self.temp, "tree")
        os.makedirs(os.path.join(tree, "files"))
        with open(os.path.join(tree, "files", "hello.txt"), "w") as f:
            f.write("served from the tree")
        with open(os.path.join(tree, "patch-scenario.json"), "w") as f:
            json.dump({"regions": {"default": {"QVSR": {"manifest_url": "from-the-tree",
                                                        "build": 4321}}}}, f)
        for path in (tree, os.path.join(tree, "files")):
            os.chmod(path, 0o755)
        query = ('<version program="CLNT"><record program="Agnt" component="cdn" version="1" />'
                 '<record program="Agnt" component="Win" version="1" />'
                 '<record program="QVSR" component="Win" version="1" /></version>')
        probe = ("import urllib.request\n"
                 "print(urllib.request.urlopen('http://downloads.quillmar.example/files/"
                 "hello.txt', timeout=60).read().decode())\n"
                 "print(urllib.request.urlopen(urllib.request.Request("
                 "'http://eu.patch.quillmar.example:1119/patch', data=%r.encode()), "
                 "timeout=60).read().decode())\n" % query)
        run = self.run_world([PYTHON, "-c", probe], "--peer", "download", "--peer", "patch",
                             "--tree", tree)
        output = self.read("output.txt")
        self.assertEqual(run.returncode, 0, run.stderr + output)
        lines = output.splitlines()
        self.assertEqual(lines[0], "served from the tree")
        self.assertIn("from-the-tree;x;x;4321", lines[1])


if __name__ == "__main__":
    unittest.main()
