"""Self-checks of the sandbox agent, through curl and a small pipe client, before any client
of it exists. Run from this folder with VASTMOOR_AGENT_STUB naming the built Agent.exe."""

import hashlib
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest

import install_agent

STUB = os.environ.get("VASTMOOR_AGENT_STUB", "")
WAIT_S = 120          # generous: the machine may be busy with other builds


def wait_for(what, check, timeout=WAIT_S):
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.02)


def pipe_request(method, path, headers=(), body=b""):
    lines = "".join("%s:%s\n" % h for h in headers).encode()
    return method.encode() + b"\0" + path.encode() + b"\0" + lines + b"\0" + body + b"\0"


class PipeClient:
    """One connection to a pipe socket; each exchange is one frame each way."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT_S)
        self.sock.connect(path)

    def exchange(self, payload):
        self.sock.sendall(struct.pack("<I", len(payload)) + payload)
        length = struct.unpack("<I", self.receive(4))[0]
        frame = self.receive(length)
        return struct.unpack("<I", frame[:4])[0], frame[4:]

    def receive(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise ConnectionError("the agent closed the pipe")
            data += chunk
        return data

    def close(self):
        self.sock.close()


class AgentRun:
    """One installed and started agent in a private data root and runtime folder."""

    def __init__(self, test, scenario=None, args=("--locale=enUS",), start=True):
        self.root = tempfile.mkdtemp(prefix="agent-selfcheck-")
        test.addCleanup(shutil.rmtree, self.root, True)
        test.addCleanup(self.stop)
        self.data = os.path.join(self.root, "data")
        self.runtime = os.path.join(self.root, "run")
        os.makedirs(self.runtime, mode=0o700)
        os.makedirs(os.path.join(self.root, "home"))
        scenario_file = os.path.join(self.root, "scenario.json")
        with open(scenario_file, "w", encoding="utf-8") as f:
            json.dump(scenario or {}, f)
        self.folder = install_agent.install(self.data, 1300, scenario_file, STUB)
        self.exe = os.path.join(self.folder, "Agent.exe")
        self.env = dict(os.environ, XDG_DATA_HOME=self.data, XDG_RUNTIME_DIR=self.runtime,
                        HOME=os.path.join(self.root, "home"))
        for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"):
            self.env.pop(name, None)
        self.args = list(args)
        self.process = None
        if start:
            self.start()

    def path(self, name):
        return os.path.join(self.folder, name)

    def start(self, wait=True):
        if self.process is not None:
            self.stop()
        self.output = open(os.path.join(self.root, "agent.out"), "ab")
        self.process = subprocess.Popen([self.exe] + self.args, env=self.env,
                                        stdout=self.output, stderr=subprocess.STDOUT)
        if wait:
            self.ready = json.loads(wait_for("the ready file", lambda: self.read("agent-sandbox.ready")))
            self.port = self.ready["port"]
            self.token = self.ready["token"]

    def read(self, name):
        try:
            with open(self.path(name), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def write_scenario(self, scenario):
        with open(self.path("agent-sandbox.json") + ".new", "w", encoding="utf-8") as f:
            json.dump(scenario, f)
        os.replace(self.path("agent-sandbox.json") + ".new", self.path("agent-sandbox.json"))

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(WAIT_S)
        self.output.close()
        self.process = None

    def log(self, event=None):
        text = self.read("agent-requests.jsonl") or ""
        records = [json.loads(line) for line in text.splitlines() if line]
        return [r for r in records if event is None or r["event"] == event]

    def curl(self, method, path, body=None, token=True, headers=(), extra=()):
        """(curl's exit code, HTTP status, body text)."""
        out = os.path.join(self.root, "curl.out")
        command = ["curl", "-sS", "--noproxy", "*", "--max-time", str(WAIT_S), "-X", method,
                   "-o", out, "-w", "%{http_code}", *extra]
        if token is True:
            command += ["-H", "Authorization: " + self.token]
        elif token is not None:
            command += ["-H", "Authorization: " + token]
        command += ["-H", "pid: 77"]
        for h in headers:
            command += ["-H", h]
        if body is not None:
            command += ["-H", "Content-Type: text/plain", "--data-binary", "@-"]
        command.append("http://127.0.0.1:%d%s" % (self.port, path))
        done = subprocess.run(command, input=(body or "").encode(), capture_output=True,
                              env=self.env, timeout=WAIT_S * 2)
        text = ""
        if os.path.exists(out):
            with open(out, encoding="utf-8", errors="replace") as f:
                text = f.read()
            os.unlink(out)
        status = int(done.stdout or b"0")
        return done.returncode, status, text

    def call(self, method, path, body=None, **kwargs):
        """A request that must get an answer: (status, parsed body or None)."""
        code, status, text = self.curl(method, path, body, **kwargs)
        if code != 0:
            raise AssertionError("curl %s %s failed with %d" % (method, path, code))
        return status, json.loads(text) if text else None

    def pipe_name(self, with_port=True):
        base = "\\\\.\\pipe" + self.exe
        return base + (".%d" % self.port if with_port else "") + ".pipe"

    def socket_path(self, with_port=True):
        digest = hashlib.md5(self.pipe_name(with_port).encode("utf-8")).hexdigest().upper()
        return os.path.join(self.runtime, "vastmoor", "pipe-%s.sock" % digest)

    def pipe(self, with_port=True):
        return PipeClient(self.socket_path(with_port))


@unittest.skipUnless(os.path.isfile(STUB), "VASTMOOR_AGENT_STUB must name the built Agent.exe")
class StartUp(unittest.TestCase):
    def test_files_names_and_status(self):
        run = AgentRun(self, args=["--locale=enUS\n--session=abc123"])
        self.assertEqual(run.read("Agent.dat"), str(run.port))
        self.assertRegex(run.token, "^[0-9a-f]{32}$")
        self.assertEqual(run.ready["pid"], run.process.pid)
        self.assertEqual(sorted(run.ready["sockets"]),
                         sorted([run.socket_path(True), run.socket_path(False)]))
        folder = os.stat(os.path.join(run.runtime, "vastmoor"))
        self.assertEqual(folder.st_mode & 0o777, 0o700)
        # Process scans must see the stub under the agent's name.
        self.assertEqual(os.path.basename(os.readlink("/proc/%d/exe" % run.process.pid)),
                         "Agent.exe")
        with open("/proc/%d/comm" % run.process.pid) as f:
            self.assertEqual(f.read().strip(), "Agent.exe")
        self.assertTrue(os.access(run.path("Agent.1300/Agent.exe"), os.X_OK))

        code, status, text = run.curl("GET", "/agent", token=None, headers=["PID: 12"])
        self.assertEqual((code, status), (0, 200))
        self.assertIn('"version": "', text)     # the client's scanner skips ": " after a key
        document = json.loads(text)
        self.assertEqual(document["pid"], run.process.pid)
        self.assertEqual(document["authorization"], run.token)
        self.assertEqual(document["session"], "abc123")
        self.assertEqual(document["user_id"], "S-1-22-1-%d" % os.getuid())

        start = run.log("start")[0]
        self.assertEqual(start["argv"], ["--locale=enUS\n--session=abc123"])
        self.assertEqual(run.log("ready")[0]["port"], run.port)
        self.assertEqual(run.ready["requests_log"], run.path("agent-requests.jsonl"))
        request = run.log("request")[0]
        self.assertEqual((request["transport"], request["method"], request["path"]),
                         ("http", "GET", "/agent"))
        self.assertIn(["PID", "12"], request["headers"])

    def test_token_rules(self):
        run = AgentRun(self)
        cases = [  # (authorization header or None, status)
            (None, 401), ("0" * 32, 401), ("1" * 32, 401), (run.token.upper(), 401),
            (run.token, 200)]
        for token, want in cases:
            with self.subTest(token=token):
                self.assertEqual(run.call("GET", "/game", token=token)[0], want)
                headers = [("Authorization", token)] if token else []
                pipe = run.pipe()
                self.assertEqual(pipe.exchange(pipe_request("GET", "/game", headers))[0], want)
                pipe.close()
        # Header names in any case.
        pipe = run.pipe()
        self.assertEqual(pipe.exchange(pipe_request("GET", "/game",
                                                    [("authorization", run.token)]))[0], 200)
        pipe.close()
        # The update poll carries the token and gets the progress record too.
        status, document = run.call("GET", "/agent")
        self.assertEqual((status, document["state"], document["error"]), (200, 1004, 0))

    def test_sigterm_is_forwarded_and_the_child_dies_with_the_stub(self):
        run = AgentRun(self)
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.process.wait(WAIT_S), 0)
        self.assertEqual(run.log("exit")[-1]["reason"], "SIGTERM")
        self.assertIsNone(run.read("agent-sandbox.ready"))

        run.start()
        child = run.ready["agent_pid"]
        run.process.kill()
        run.process.wait(WAIT_S)
        wait_for("the agent to follow its stub",
                 lambda: any(r["reason"] == "SIGTERM" for r in run.log("exit")[1:]))
        wait_for("the agent process to go", lambda: _gone(child))

    def test_the_stub_ends_with_the_agents_status(self):
        run = AgentRun(self, args=["--run-as-uid=abc"], start=False)
        run.start(wait=False)
        self.assertEqual(run.process.wait(WAIT_S), 2)     # the agent's usage error

    def test_idle_exit_and_exit_after(self):
        run = AgentRun(self, {"idle_exit_s": 0.5})
        self.assertEqual(run.process.wait(WAIT_S), 0)
        self.assertEqual(run.log("exit")[-1]["reason"], "idle")

        run = AgentRun(self, {"exit_after": 2})
        self.assertEqual(run.call("GET", "/agent", token=None)[0], 200)
        self.assertEqual(run.call("GET", "/game")[0], 200)   # answered, then the agent goes
        self.assertEqual(run.process.wait(WAIT_S), 0)
        self.assertEqual(run.log("exit")[-1]["reason"], "exit_after")

    def test_state_survives_a_restart(self):
        run = AgentRun(self, {"install_status": 200, "install_steps": [1004]})
        self.assertEqual(run.call("GET", "/game/velmora")[0], 404)
        self.assertEqual(run.call("POST", "/install", '{"uid": "velmora"}')[0], 200)
        self.assertEqual(run.call("GET", "/install/velmora")[1]["state"], 1004)
        run.stop()
        run.start()
        status, game = run.call("GET", "/game/velmora")
        self.assertEqual((status, game["playable"]), (200, True))

    def test_preset_game(self):
        run = AgentRun(self, {"games": {"velmora": {"known": True, "install_dir": "/g/V"}},
                              "update_method": "client update"})
        status, game = run.call("GET", "/game/velmora")
        self.assertEqual((status, game["install_dir"], game["update_method"]),
                         (200, "/g/V", "client update"))


@unittest.skipUnless(os.path.isfile(STUB), "VASTMOOR_AGENT_STUB must name the built Agent.exe")
class Endpoints(unittest.TestCase):
    def test_form_cycle_in_both_modes(self):
        partial = {"game_dir": "/games/Velmora", "language": ["enUS"]}
        full = dict(partial, eula=True, shortcut="all", tome_torrent="")
        final = dict(full, finalized=True)
        cases = [  # (mode, answers in order, status of each)
            ("auto", [partial, full], [201, 200]),
            ("strict", [partial, full, final], [201, 201, 200]),
        ]
        for mode, answers, statuses in cases:
            with self.subTest(mode=mode):
                run = AgentRun(self, {"form_mode": mode, "install_root": "/games"})
                self.assertIn("velmora", run.call("GET", "/game")[1])
                self.assertEqual(run.call("GET", "/game/velmora")[0], 404)
                status, reply = run.call("POST", "/install", json.dumps(
                    {"uid": "velmora", "instructions_patch_url": "http://p.example/patch",
                     "instructions_product": "Vlx",
                     "instructions_dataset": ["torrent", "win", "velmora", "enUS"]}))
                self.assertEqual((status, reply["response_uri"]), (201, "/install/velmora"))
                form = reply["form"]
                self.assertEqual(form["game_dir"]["default"], "/games/")
                self.assertEqual(form["language"]["default"], ["enUS"])
                self.assertIs(form["finalized"], False)
                self.assertEqual(set(form), {"game_dir", "language", "eula", "tome_path",
                                             "authentication_key", "finalized"})
                self.assertEqual(run.call("GET", "/install/velmora")[0], 201)
                for answer, want in zip(answers, statuses):
                    status, reply = run.call("POST", "/install/velmora", json.dumps(answer))
                    self.assertEqual(status, want)
                    if want == 201:
                        self.assertEqual(reply["form"]["game_dir"]["game_dir"],
                                         "/games/Velmora")
                        self.assertEqual(reply["form"]["language"]["language"], ["enUS"])
                    else:
                        self.assertEqual(reply, {})
                states = [run.call("GET", "/install/velmora")[1]["state"] for _ in range(4)]
                self.assertEqual(states, [1001, 1002, 1003, 1004])
                status, game = run.call("GET", "/game/velmora")
                self.assertEqual((status, game["install_dir"], game["playable"]),
                                 (200, "/games/Velmora", True))

    def test_refused_folder(self):
        run = AgentRun(self, {"refused_game_dirs": {"/ro": 7}})
        run.call("POST", "/install", '{"uid": "velmora"}')
        status, reply = run.call("POST", "/install/velmora",
                                 '{"game_dir": "/ro", "eula": true, "language": ["enUS"]}')
        self.assertEqual((status, reply["form"]["game_dir"]["error"]), (201, 7))

    def test_progress_sequence_is_one_step_per_poll(self):
        steps = [{"state": 1001, "progress": 0.25}, 1002,
                 {"state": 1003, "error": 805}, 1004]
        run = AgentRun(self, {"install_status": 200, "install_steps": steps,
                              "current_version": "2.0.0.7"})
        self.assertEqual(run.call("POST", "/install", '{"uid": "velmora"}'),
                         (200, {"response_uri": "/install/velmora"}))
        polls = [run.call("GET", "/install/velmora")[1] for _ in range(5)]
        self.assertEqual([p["state"] for p in polls], [1001, 1002, 1003, 1004, 1004])
        self.assertEqual((polls[0]["progress"], polls[2]["error"]), (0.25, 805))
        self.assertEqual(set(polls[1]), {"state", "progress", "playable_progress",
                                         "download_rate", "download_remaining", "error"})
        self.assertEqual(polls[3], {"state": 1004, "current_version": "2.0.0.7"})

    def test_version_steps(self):
        run = AgentRun(self, {"version_steps": [{"state": 1003, "progress": 0.5}, 1004],
                              "current_version": "3.1.0.2"})
        run.call("POST", "/version", '{"uid":"vsm"}')
        polls = [run.call("GET", "/version/vsm")[1] for _ in range(3)]
        self.assertEqual([p["state"] for p in polls], [1003, 1004, 1004])
        self.assertNotIn("current_version", polls[0])
        self.assertEqual((polls[1]["current_version"], polls[1]["playable"]), ("3.1.0.2", False))

    def test_time_driven_steps_and_the_agent_update(self):
        # With step_ms the polls no longer advance the steps; an hour-long step holds the first.
        run = AgentRun(self, {"install_status": 200, "step_ms": 3600000,
                              "agent_steps": [{"state": 1003, "progress": 0.5}, 1004]})
        run.call("POST", "/install", '{"uid": "velmora"}')
        states = [run.call("GET", "/install/velmora")[1]["state"] for _ in range(3)]
        self.assertEqual(states, [1001, 1001, 1001])
        run.write_scenario({"agent_steps": [{"state": 1003, "progress": 0.5}, 1004]})
        polls = [run.call("GET", "/agent")[1] for _ in range(3)]
        self.assertEqual([(p["state"], p["progress"]) for p in polls],
                         [(1003, 0.5), (1004, 1.0), (1004, 1.0)])
        self.assertEqual(polls[0]["authorization"], run.token)

    def test_operation_table(self):
        run = AgentRun(self, {"gamesession_polls": 1, "register_polls": 1})
        V = "velmora"
        rows = [  # (method, path, body, status, reply or a check of it)
            ("POST", "/agent", '{"opt_in_feedback": true}', 200, {}),
            ("POST", "/register", '{"instructions_patch_url": "u", "instructions_product": "Vlx"}',
             200, {"response_uri": "/register/1"}),
            ("GET", "/register/1", None, 200, {"status": 1008}),
            ("GET", "/register/1", None, 200, {"status": 1009, "result_uri": "/game/velmora"}),
            ("GET", "/game/velmora", None, 404, None),
            ("POST", "/register", '{"install_dir": "/g/Velmora", "uid": "velmora"}', 200,
             {"response_uri": "/register/2"}),
            ("GET", "/register/2", None, 200, {"status": 1008}),
            ("GET", "/register/2", None, 200, {"status": 1009, "result_uri": "/game/velmora"}),
            ("GET", "/game/velmora", None, 200, lambda r: r["install_dir"] == "/g/Velmora"),
            ("POST", "/update", '{"uid":"velmora"}', 200, {"response_uri": "/update/" + V}),
            ("GET", "/game/velmora", None, 200,
             lambda r: r["operations"] == [{"update": "/update/velmora"}]),
            ("GET", "/update/velmora", None, 200, lambda r: r["state"] == 1003),
            ("GET", "/update/velmora", None, 200, lambda r: r["state"] == 1004),
            ("POST", "/version", '{"uid":"velmora"}', 200, {"response_uri": "/version/" + V}),
            ("GET", "/version/velmora", None, 200,
             lambda r: r["state"] == 1004 and r["playable"] is True and
             r["needs_rebase"] is False and "local_version" in r and "current_version" in r),
            ("POST", "/gamesession", '{"uid": "velmora", "launch_arguments": ["--a", "--b=1"]}',
             200, {"response_uri": "/gamesession/" + V}),
            ("GET", "/gamesession/velmora", None, 200,
             lambda r: r["s1"]["launch_arguments"] == "--a --b=1" and r["s1"]["pid"] > 0),
            ("GET", "/gamesession/velmora", None, 200, {}),
            ("POST", "/backfill", '{"uid":"velmora","background_download": false}', 200,
             {"response_uri": "/backfill/" + V}),
            ("POST", "/backfill/velmora", '{"paused": false}', 200, {}),
            ("GET", "/backfill/velmora", None, 200, lambda r: r["state"] == 1003),
            ("GET", "/backfill/velmora", None, 200, lambda r: r["state"] == 1100),
            ("POST", "/createshortcut", '{"uid" : "velmora","title" : "Velmora"}', 200, {}),
            ("DELETE", "/install/velmora", None, 200, {}),
            ("POST", "/update", '{"uid":"velmora"}', 200, {"response_uri": "/update/" + V}),
            ("DELETE", "/update/velmora", None, 200, {}),
            ("GET", "/update/velmora", None, 404, None),
            ("DELETE", "/game/velmora", None, 200, {"response_uri": "/uninstall/" + V}),
            ("GET", "/uninstall/velmora", None, 200, {"uninstall_complete": True}),
            ("GET", "/game/velmora", None, 404, None),
            ("DELETE", "/game/velmora", None, 404, None),
            ("GET", "/nothing", None, 404, None),
            ("GET", "/install", None, 405, None),
            ("PUT", "/game/velmora", None, 405, None),
            ("DELETE", "/agent", None, 200, {}),
            ("GET", "/agent", None, 200, lambda r: r["state"] == 1004),
        ]
        for index, (method, path, body, want, check) in enumerate(rows):
            with self.subTest(row=index, method=method, path=path):
                status, reply = run.call(method, path, body)
                self.assertEqual(status, want)
                if callable(check):
                    self.assertTrue(check(reply), reply)
                elif check is not None:
                    self.assertEqual(reply, check)
        launch = [r for r in run.log("request") if r["path"] == "/gamesession"][0]
        self.assertEqual(launch["json"]["launch_arguments"], ["--a", "--b=1"])
        self.assertIsNone(run.process.poll())    # DELETE /agent leaves it running

    def test_expect_continue_and_logged_body(self):
        run = AgentRun(self)
        body = json.dumps({"uid": "velmora", "title": "x" * 2000})
        code, status, _ = run.curl("POST", "/createshortcut", body,
                                   headers=["Expect: 100-continue"])
        self.assertEqual((code, status), (0, 200))
        record = run.log("request")[-1]
        self.assertEqual((record["body"], record["json"]["uid"]), (body, "velmora"))
        code, status, _ = run.curl("POST", "/createshortcut", "{not json")
        self.assertIn("json_error", run.log("request")[-1])


@unittest.skipUnless(os.path.isfile(STUB), "VASTMOOR_AGENT_STUB must name the built Agent.exe")
class Pipes(unittest.TestCase):
    def test_framing_on_both_sockets(self):
        run = AgentRun(self)
        auth = [("Authorization", run.token), ("pid", "77")]
        for with_port in (True, False):
            with self.subTest(with_port=with_port):
                pipe = run.pipe(with_port)
                # Several frames on one connection, with and without a body.
                status, body = pipe.exchange(pipe_request("GET", "/game", auth))
                self.assertEqual((status, json.loads(body)["velmora"]["link"]),
                                 (200, "/game/velmora"))
                status, body = pipe.exchange(pipe_request(
                    "POST", "/agent", auth, b'{"opt_in_feedback":true}'))
                self.assertEqual((status, body), (200, b"{}"))
                pipe.close()
        record = run.log("request")[-1]
        self.assertEqual((record["transport"], record["headers"], record["json"]),
                         ("pipe", [["Authorization", run.token], ["pid", "77"]],
                          {"opt_in_feedback": True}))

    def test_malformed_frames_get_400(self):
        run = AgentRun(self)
        frames = [b"", b"GET", b"GET\0/game\0", b"GET\0/game\0\0",   # ends missing
                  b"GET\0/game\0Authorization\n\0\0",                # header without ':'
                  b"GET\0/game\0pid:1\0\0",                          # line without LF
                  b"get\0/game\0\0\0", b"GET\0game\0\0\0", b"\0/game\0\0\0"]
        for frame in frames:
            with self.subTest(frame=frame):
                pipe = run.pipe()
                self.assertEqual(pipe.exchange(frame), (400, b""))
                # The connection stays usable.
                self.assertEqual(pipe.exchange(pipe_request("GET", "/agent"))[0], 200)
                pipe.close()

    def test_trailing_nul_and_pipes_off(self):
        run = AgentRun(self, {"trailing_nul": True, "pipes": "noport"})
        self.assertFalse(os.path.exists(run.socket_path(True)))
        pipe = run.pipe(False)
        self.assertEqual(pipe.exchange(pipe_request("POST", "/createshortcut",
                                                    [("Authorization", run.token)], b"{}")),
                         (200, b"{}\0"))
        pipe.close()
        run = AgentRun(self, {"pipes": "none"})
        self.assertEqual(run.ready["sockets"], [])

    def test_a_shared_socket_folder_is_refused(self):
        run = AgentRun(self, start=False)
        os.makedirs(os.path.join(run.runtime, "vastmoor"), mode=0o755)
        os.chmod(os.path.join(run.runtime, "vastmoor"), 0o755)
        run.start()
        self.assertEqual(run.ready["sockets"], [])
        self.assertEqual(len(run.log("pipes_refused")), 1)


@unittest.skipUnless(os.path.isfile(STUB), "VASTMOOR_AGENT_STUB must name the built Agent.exe")
class Faults(unittest.TestCase):
    def test_reply_faults(self):
        cases = [  # (fault rule, request path, check of (curl code, status, text))
            ({"path": "/game", "status": [401, 400, 500]}, "/game",
             [(0, 401, ""), (0, 400, ""), (0, 500, ""), (0, 200, None)]),
            ({"path": "/game", "error": 2600, "error_message": "  padded  ",
              "error_details": {"file": "x"}}, "/game",
             [(0, 200, '{"error": 2600, "error_details": {"file": "x"}, '
                       '"error_message": "  padded  "}')]),
            ({"path": "/game", "raw": "{\"velmora\": "}, "/game", [(0, 200, '{"velmora": ')]),
            ({"path": "/game", "raw": ""}, "/game", [(0, 200, "")]),
            ({"path": "/game", "body": [1, 2]}, "/game", [(0, 200, "[1, 2]")]),
            ({"path": "/game", "hangup": True}, "/game", [(52, 0, "")]),
            ({"path": "/game", "truncate": 5}, "/game", [(18, 200, '{"vel')]),
            ({"path": "/game", "delay_ms": 50, "count": 1}, "/game", [(0, 200, None)]),
            ({"path": "/game*", "after": 1, "count": 1, "status": 404}, "/game",
             [(0, 200, None), (0, 404, ""), (0, 200, None)]),
            ({"method": "POST", "path": "/game", "status": 500}, "/game", [(0, 200, None)]),
            ({"path": "/game", "transport": "pipe", "status": 500}, "/game", [(0, 200, None)]),
        ]
        run = AgentRun(self)
        for rule, path, expected in cases:
            with self.subTest(rule=rule):
                run.write_scenario({"faults": [rule]})
                for want in expected:
                    got = run.curl("GET", path)
                    if want[2] is None:
                        got = got[:2] + (None,)
                    self.assertEqual(got, want)
        self.assertEqual([r["delay_ms"] for r in run.log("request") if "delay_ms" in r], [50])

    def test_pipe_faults(self):
        cases = [  # (fault rule, what the pipe client meets)
            ({"status": 500}, (500, b"")),
            ({"raw": "not json"}, (200, b"not json")),
            ({"hangup": True}, ConnectionError),
            ({"truncate": 2}, ConnectionError),
            ({"transport": "http", "status": 500}, (200, b"{}")),
        ]
        run = AgentRun(self)
        request = pipe_request("POST", "/createshortcut", [("Authorization", run.token)], b"{}")
        for rule, want in cases:
            with self.subTest(rule=rule):
                run.write_scenario({"faults": [dict(rule, path="/createshortcut")]})
                pipe = run.pipe()
                if want is ConnectionError:
                    self.assertRaises(ConnectionError, pipe.exchange, request)
                else:
                    self.assertEqual(pipe.exchange(request), want)
                pipe.close()

    def test_hang_accepts_and_never_answers(self):
        run = AgentRun(self, {"faults": [{"path": "/game", "hang": True}]})
        code, _, _ = run.curl("GET", "/game", extra=["--max-time", "2"])
        self.assertEqual(code, 28)
        self.assertEqual(run.call("GET", "/agent", token=None)[0], 200)

    def test_progress_error_merged_into_a_poll(self):
        run = AgentRun(self, {"install_status": 200, "faults": [
            {"method": "GET", "path": "/install/velmora", "after": 1, "count": 1,
             "merge": {"error": 805}}]})
        run.call("POST", "/install", '{"uid": "velmora"}')
        errors = [run.call("GET", "/install/velmora")[1]["error"] for _ in range(3)]
        self.assertEqual(errors, [0, 805, 0])

    def test_status_layouts_and_members(self):
        cases = [  # (scenario, check of the status text)
            ({"status_format": "compact"}, lambda t: '"version":"' in t),
            ({"status_format": "text"}, lambda t: t.startswith('"version" : "')),
            ({"status_format": "writer"}, lambda t: t.startswith('{\n\t"version" : "')),
            ({"user_id": "S-1-22-1-99999"}, lambda t: json.loads(t)["user_id"] == "S-1-22-1-99999"),
            ({"faults": [{"path": "/agent", "drop": ["pid"]}]}, lambda t: "pid" not in json.loads(t)),
            ({"faults": [{"path": "/agent", "merge": {"version": "v" * 40}}]},
             lambda t: len(json.loads(t)["version"]) == 40),
        ]
        run = AgentRun(self)
        for scenario, check in cases:
            with self.subTest(scenario=scenario):
                run.write_scenario(scenario)
                code, status, text = run.curl("GET", "/agent", token=None)
                self.assertEqual((code, status), (0, 200))
                self.assertTrue(check(text), text)

    def test_http_only_for_the_status(self):
        run = AgentRun(self, {"http": "status_only"})
        self.assertEqual(run.curl("GET", "/agent", token=None)[:2], (0, 200))
        self.assertEqual(run.curl("GET", "/game")[0], 52)
        pipe = run.pipe()
        self.assertEqual(pipe.exchange(pipe_request("GET", "/game",
                                                    [("Authorization", run.token)]))[0], 200)
        pipe.close()

    def test_new_token_after_n_requests(self):
        run = AgentRun(self, {"new_token_after": 2})
        self.assertEqual(run.call("GET", "/game")[0], 200)
        self.assertEqual(run.call("GET", "/game")[0], 200)
        self.assertEqual(run.call("GET", "/game")[0], 401)
        fresh = run.call("GET", "/agent", token=None)[1]["authorization"]
        self.assertNotEqual(fresh, run.token)
        self.assertEqual(run.call("GET", "/game", token=fresh)[0], 200)

    def test_agent_dat_text(self):
        for text in ("70000", "abc", ""):
            with self.subTest(text=text):
                run = AgentRun(self, {"agent_dat": text})
                self.assertEqual(run.read("Agent.dat"), text)

    def test_late_listen_refuses_the_port_until_then(self):
        run = AgentRun(self, {"listen_delay_s": 3600}, start=False)
        run.start(wait=False)
        port = int(wait_for("Agent.dat", lambda: run.read("Agent.dat")))
        self.assertIsNone(run.read("agent-sandbox.ready"))
        run.port = port
        self.assertEqual(run.curl("GET", "/agent", token=None)[0], 7)   # refused
        self.assertFalse(os.path.exists(run.socket_path(True)) and
                         _connects(run.socket_path(True)))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to start the agent as another user")
    def test_run_as_another_uid(self):
        run = AgentRun(self, start=False)
        os.chmod(run.root, 0o755)
        for top, folders, files in os.walk(run.root):
            for name in folders + files:
                os.chown(os.path.join(top, name), 65534, 65534)
        os.chown(run.root, 65534, 65534)
        run.args.append("--run-as-uid=65534")
        run.start()
        with open("/proc/%d/status" % run.ready["agent_pid"]) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
        self.assertEqual(set(uids), {"65534"})
        for path in run.ready["sockets"]:
            self.assertEqual(os.stat(path).st_uid, 65534)
        self.assertEqual(run.call("GET", "/agent", token=None)[1]["user_id"], "S-1-22-1-65534")


def _gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(") ", 1)[1][0] == "Z"    # a zombie of our own
    except FileNotFoundError:
        return True


def _connects(path):
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        sock.connect(path)
        return True
    except OSError:
        return False
    finally:
        sock.close()


if __name__ == "__main__":
    unittest.main()
