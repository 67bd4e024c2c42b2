#!/usr/bin/python3
"""The sandbox's update agent: answers the setup program's agent client over HTTP on
127.0.0.1 and over the two local sockets that stand in for its named pipes.

Started through Agent.exe (AgentStub.cpp), which passes --stub-pid. Everything it keeps lives
beside Agent.exe: Agent.dat (the port), agent-sandbox.json (the scenario, re-read when it
changes), agent-sandbox.ready, agent-state.json and agent-requests.jsonl.

Python 3 standard library only, so that its JSON reader is independent of the client's.
"""

import argparse
import fnmatch
import hashlib
import http.server
import json
import os
import secrets
import signal
import socket
import stat
import struct
import sys
import threading
import time

PLACEHOLDER_TOKEN = "1" * 32
MAX_FRAME = 16 * 1024 * 1024
STATE_DONE = 1004

# Working steps of an install when the scenario gives none; the last one is the finished game.
DEFAULT_INSTALL_STEPS = [
    {"state": 1001, "progress": 0.1, "playable_progress": 0.2},
    {"state": 1002, "progress": 0.5, "playable_progress": 1.0},
    {"state": 1003, "progress": 0.9, "playable_progress": 1.0},
    {"state": 1004, "progress": 1.0, "playable_progress": 1.0},
]
DEFAULT_UPDATE_STEPS = [{"state": 1003, "progress": 0.5}, {"state": 1004, "progress": 1.0}]
DEFAULT_BACKFILL_STEPS = [{"state": 1003, "progress": 0.5}, {"state": 1100, "progress": 1.0}]
DEFAULT_AGENT_STEPS = [1004]
DEFAULT_VERSION_STEPS = [1004]


def dumps(value, compact=False):
    """JSON as the client's reader takes it: UTF-8 text, no \\u escapes, no control
    characters."""
    return json.dumps(_printable(value), ensure_ascii=False,
                      separators=(",", ":") if compact else (", ", ": "))


def _printable(value):
    if isinstance(value, str):
        return "".join(c if c >= " " and c != "\x7f" else " " for c in value)
    if isinstance(value, dict):
        return {_printable(k): _printable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_printable(v) for v in value]
    return value


def write_atomic(path, data):
    temp = "%s.%d.tmp" % (path, os.getpid())
    with open(temp, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def pipe_socket_path(folder, pipe_name):
    """Where base puts the socket for a pipe name: plain names keep their text, others are
    "pipe-" and the upper-case MD5 of the whole UTF-8 name."""
    rest = pipe_name
    for prefix in ("\\\\.\\pipe\\", "//./pipe/"):
        if rest[:len(prefix)].lower() == prefix:
            rest = rest[len(prefix):]
            break
    plain = (0 < len(rest) <= 64 and rest not in (".", "..") and
             all(c.isascii() and (c.isalnum() or c in "._-") for c in rest))
    if not plain:
        rest = "pipe-" + hashlib.md5(pipe_name.encode("utf-8")).hexdigest().upper()
    return os.path.join(folder, rest + ".sock")


def private_socket_folder():
    """Base's private socket folder, made 0700 when missing; None when it is not ours alone."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/"):
        folder = os.path.join(runtime, "vastmoor")
    else:
        folder = "/tmp/vastmoor-%d" % os.geteuid()
    try:
        os.mkdir(folder, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    st = os.lstat(folder)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.geteuid() or st.st_mode & 0o077:
        return None
    return folder


class Reply:
    """What a request gets: a status and body bytes, or one of the transport faults."""

    def __init__(self, status, body=b"", action=None, truncate=0):
        self.status = status
        self.body = body if isinstance(body, bytes) else dumps(body).encode("utf-8")
        self.action = action          # None, "hang", "hangup" or "truncate"
        self.truncate = truncate
        self.delay_ms = 0
        self.leave = False


class Agent:
    def __init__(self, options, argv):
        self.options = options
        self.argv = argv
        self.folder = os.path.dirname(os.path.abspath(__file__))
        self.scenario_path = options.scenario or os.path.join(self.folder, "agent-sandbox.json")
        self.log_path = os.path.join(self.folder, "agent-requests.jsonl")
        self.state_path = os.path.join(self.folder, "agent-state.json")
        self.ready_path = os.path.join(self.folder, "agent-sandbox.ready")
        self.dat_path = os.path.join(self.folder, "Agent.dat")
        self.lock = threading.RLock()
        self.log_lock = threading.Lock()
        self.seq = 0
        self.requests = 0
        self.token = secrets.token_hex(16)
        self.last_request = time.monotonic()
        self.stopping = threading.Event()
        self.scenario = {}
        self.scenario_stamp = None
        self.fault_hits = {}
        self.port = 0
        self.socket_paths = []
        self.pipe_listeners = []
        self.http = None
        self.stub_pid = options.stub_pid or os.getpid()
        self.load_scenario()
        self.state = self.load_state()

    # --- scenario and state -------------------------------------------------------------

    def load_scenario(self):
        """Re-reads the scenario when its file changed; fault counts start over with it."""
        try:
            st = os.stat(self.scenario_path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except FileNotFoundError:
            stamp = None
        if stamp == self.scenario_stamp:
            return
        self.scenario_stamp = stamp
        scenario = {}
        if stamp is not None:
            try:
                with open(self.scenario_path, encoding="utf-8") as f:
                    scenario = json.load(f)
                if not isinstance(scenario, dict):
                    raise ValueError("the scenario is not an object")
            except (OSError, ValueError) as error:
                self.log({"event": "scenario_error", "error": str(error)})
                scenario = {}
        self.scenario = scenario
        self.fault_hits = {}

    def setting(self, name, default=None):
        return self.scenario.get(name, default)

    def load_state(self):
        try:
            with open(self.state_path, encoding="utf-8") as f:
                state = json.load(f)
            if isinstance(state, dict):
                state.setdefault("games", {})
                state.setdefault("ops", {})
                state.setdefault("next_register", 1)
                state["ops"].pop("/agent", None)   # each run updates itself afresh
                return state
        except (OSError, ValueError):
            pass
        state = {"games": {}, "ops": {}, "next_register": 1}
        for uid, preset in (self.setting("games") or {}).items():
            game = self.new_game()
            game.update(preset)
            state["games"][uid] = game
        return state

    def save_state(self):
        write_atomic(self.state_path, json.dumps(self.state, ensure_ascii=False, indent=1))

    def new_game(self):
        return {"known": False, "playable": False, "download_complete": False,
                "patch_application_complete": False, "install_dir": "",
                "local_version": "0.0.0.0",
                "current_version": self.setting("current_version", "1.0.0.1"),
                "installed_locales": [], "last_played": 0}

    def game(self, uid):
        games = self.state["games"]
        if uid not in games:
            games[uid] = self.new_game()
        return games[uid]

    def mark_installed(self, uid, install_dir=None):
        game = self.game(uid)
        game["known"] = True
        game["playable"] = True
        game["download_complete"] = True
        game["patch_application_complete"] = True
        if install_dir is not None:
            game["install_dir"] = install_dir
        game["current_version"] = self.setting("current_version", game["current_version"])
        game["local_version"] = game["current_version"]
        if not game["installed_locales"]:
            game["installed_locales"] = ["enUS"]

    # --- log -----------------------------------------------------------------------------

    def log(self, record):
        with self.log_lock:
            record = dict(record, time=time.time())
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(record, ensure_ascii=False) + "\n")

    # --- start-up ------------------------------------------------------------------------

    def agent_path(self):
        if self.options.agent_path:
            return self.options.agent_path
        return common_app_data() + "/Velmora/Agent/Agent.exe"

    def pipe_names(self):
        path = self.agent_path()
        return ["\\\\.\\pipe" + path + "." + str(self.port) + ".pipe",
                "\\\\.\\pipe" + path + ".pipe"]

    def start(self):
        for stale in (self.ready_path,):
            try:
                os.unlink(stale)
            except FileNotFoundError:
                pass
        self.log({"event": "start", "argv": self.argv, "pid": os.getpid(),
                  "stub_pid": self.stub_pid, "uid": os.getuid()})

        agent = self

        class Handler(HttpHandler):
            pass
        Handler.agent = agent
        self.http = http.server.ThreadingHTTPServer(
            ("127.0.0.1", int(self.setting("port", 0))), Handler, bind_and_activate=False)
        self.http.daemon_threads = True
        self.http.server_bind()
        self.port = self.http.server_address[1]

        dat = self.setting("agent_dat")
        write_atomic(self.dat_path, str(self.port) if dat is None else str(dat))

        pipes = self.setting("pipes", "both")
        folder = private_socket_folder() if pipes != "none" else None
        if pipes != "none" and folder is None:
            self.log({"event": "pipes_refused", "reason": "socket folder not private"})
        names = self.pipe_names()
        wanted = {"both": names, "port": names[:1], "noport": names[1:]}.get(pipes, [])
        for name in wanted if folder else []:
            path = pipe_socket_path(folder, name)
            listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            listener.bind(path)
            self.pipe_listeners.append((name, path, listener))
            self.socket_paths.append(path)

        # A late start holds back only listen(), so until then both the port and the sockets
        # refuse connections while Agent.dat already names the port.
        delay = float(self.setting("listen_delay_s", 0))
        if delay > 0:
            self.stopping.wait(delay)
        self.http.server_activate()
        for _, _, listener in self.pipe_listeners:
            listener.listen(16)
        threading.Thread(target=self.http.serve_forever, name="http", daemon=True).start()
        for name, path, listener in self.pipe_listeners:
            threading.Thread(target=self.serve_pipe, args=(listener,), name="pipe",
                             daemon=True).start()

        ready = {"pid": self.stub_pid, "agent_pid": os.getpid(), "port": self.port,
                 "token": self.token, "pipe_names": [n for n, _, _ in self.pipe_listeners],
                 "sockets": self.socket_paths, "requests_log": self.log_path}
        write_atomic(self.ready_path, json.dumps(ready, ensure_ascii=False))
        self.log(dict(ready, event="ready"))
        print(json.dumps(ready, ensure_ascii=False), flush=True)
        self.last_request = time.monotonic()

    def run(self):
        self.start()
        while not self.stopping.is_set():
            with self.lock:
                idle = float(self.setting("idle_exit_s", 300))
                left = self.last_request + idle - time.monotonic()
            if left <= 0:
                self.exit("idle")
            self.stopping.wait(min(left, 1.0))

    def exit(self, reason, code=0):
        self.log({"event": "exit", "reason": reason, "requests": self.requests})
        for path in self.socket_paths:
            try:
                os.unlink(path)
            except OSError:
                pass
        try:
            os.unlink(self.ready_path)
        except OSError:
            pass
        self.stopping.set()
        sys.stdout.flush()
        os._exit(code)

    # --- pipe transport ------------------------------------------------------------------

    def serve_pipe(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.pipe_connection, args=(conn,), name="pipe-conn",
                             daemon=True).start()

    def pipe_connection(self, conn):
        with conn:
            while True:
                header = receive_exact(conn, 4)
                if header is None:
                    return
                length = struct.unpack("<I", header)[0]
                if length > MAX_FRAME:
                    self.send_pipe_reply(conn, Reply(400, b""))
                    return
                payload = receive_exact(conn, length)
                if payload is None:
                    return
                parsed = parse_pipe_request(payload)
                if parsed is None:
                    reply = self.handle("pipe", None, None, [], payload, malformed=True)
                else:
                    method, path, headers, body = parsed
                    reply = self.handle("pipe", method, path, headers, body)
                sent = self.send_pipe_reply(conn, reply)
                if reply.leave:
                    self.exit("exit_after")
                if not sent:
                    return

    def send_pipe_reply(self, conn, reply):
        if reply.action == "hang":
            self.stopping.wait()
            return False
        if reply.action == "hangup":
            return False
        body = reply.body
        if self.setting("trailing_nul", False):
            body += b"\0"
        message = struct.pack("<I", reply.status & 0xFFFFFFFF) + body
        try:
            if reply.action == "truncate":
                # Always at least one byte short, whatever the body.
                cut = max(0, min(4 + reply.truncate, len(message) - 1))
                conn.sendall(struct.pack("<I", len(message)) + message[:cut])
                return False
            conn.sendall(struct.pack("<I", len(message)) + message)
        except OSError:
            return False
        return True

    # --- the one handler ------------------------------------------------------------------

    def handle(self, transport, method, path, headers, body, malformed=False):
        with self.lock:
            self.load_scenario()
            self.last_request = time.monotonic()
            self.seq += 1
            self.requests += 1
            record = {"event": "request", "seq": self.seq, "transport": transport,
                      "method": method, "path": path,
                      "headers": [[n, v] for n, v in headers],
                      "body": body.decode("utf-8", "replace")}
            parsed = None
            if body:
                try:
                    parsed = json.loads(body.decode("utf-8"))
                    record["json"] = parsed
                except (UnicodeDecodeError, ValueError) as error:
                    record["json_error"] = str(error)
            if malformed:
                reply = Reply(400, b"")
                record["malformed"] = True
            else:
                reply = self.fault(transport, method, path)
                if reply is None or reply.action is None and reply.status is None:
                    base = self.route(transport, method, path, headers, parsed)
                    reply = self.merge_fault(reply, base)
            record["status"] = reply.status
            record["reply"] = reply.body.decode("utf-8", "replace")
            if reply.action:
                record["action"] = reply.action
            delay = reply.delay_ms
            if delay:
                record["delay_ms"] = delay
            self.log(record)
            token_after = self.setting("new_token_after")
            if token_after and self.requests == int(token_after):
                self.token = secrets.token_hex(16)
                self.log({"event": "new_token", "token": self.token})
            exit_after = self.setting("exit_after")
            leave = bool(exit_after) and self.requests >= int(exit_after)
        if delay:
            self.stopping.wait(delay / 1000.0)
        # The transport exits once the reply is out.
        reply.leave = leave
        return reply

    # --- fault switches -------------------------------------------------------------------

    def fault(self, transport, method, path):
        """The first scenario fault that matches, as a partial reply (None when none)."""
        for index, rule in enumerate(self.setting("faults") or []):
            if not isinstance(rule, dict):
                continue
            if rule.get("method", "*") not in ("*", method):
                continue
            if not fnmatch.fnmatchcase(path, rule.get("path", "*")):
                continue
            if rule.get("transport", "*") not in ("*", transport):
                continue
            hits = self.fault_hits.get(index, 0)
            self.fault_hits[index] = hits + 1
            skip = int(rule.get("after", 0))
            if hits < skip:
                continue
            n = hits - skip
            statuses = rule.get("status")
            if isinstance(statuses, list):
                count = int(rule.get("count", len(statuses)))
            else:
                count = int(rule.get("count", 0))
            if count > 0 and n >= count:
                continue
            return self.fault_reply(rule, n)
        return None

    def fault_reply(self, rule, n):
        reply = Reply(None, b"")
        reply.delay_ms = int(rule.get("delay_ms", 0))
        reply.rule = rule
        status = rule.get("status")
        if isinstance(status, list):
            status = status[min(n, len(status) - 1)] if status else None
        if rule.get("hang"):
            reply.action, reply.status = "hang", 0
        elif rule.get("hangup"):
            reply.action, reply.status = "hangup", 0
        elif "error" in rule:
            body = {"error": rule["error"]}
            for member in ("error_details", "error_message"):
                if member in rule:
                    body[member] = rule[member]
            reply.status, reply.body = status or 200, dumps(body).encode("utf-8")
        elif "raw" in rule:
            reply.status, reply.body = status or 200, rule["raw"].encode("utf-8")
        elif "body" in rule:
            reply.status, reply.body = status or 200, dumps(rule["body"]).encode("utf-8")
        elif status is not None:
            reply.status, reply.body = status, b""
        return reply

    def merge_fault(self, fault, base):
        """Applies the parts of a fault that change a normal reply: delay, truncation,
        merged or dropped members, another layout."""
        if fault is None:
            return base
        rule = fault.rule
        base.delay_ms = fault.delay_ms
        if "merge" in rule or "drop" in rule or "format" in rule:
            try:
                value = json.loads(base.body.decode("utf-8")) if base.body else {}
            except ValueError:
                value = None
            if isinstance(value, dict):
                value.update(rule.get("merge") or {})
                for member in rule.get("drop") or []:
                    value.pop(member, None)
                base.body = format_body(value, rule.get("format", "spaced"))
        if "truncate" in rule:
            base.action, base.truncate = "truncate", int(rule["truncate"])
        return base

    # --- endpoints ------------------------------------------------------------------------

    def authorized(self, headers):
        value = header(headers, "authorization")
        return value is not None and value != PLACEHOLDER_TOKEN and value == self.token

    def status_document(self):
        return {"version": self.setting("version", "1.0.0.1300"),
                "pid": self.stub_pid,
                "authorization": self.token,
                "session": self.options.session if self.options.session is not None
                else self.setting("session", ""),
                "user_id": self.setting("user_id", "S-1-22-1-%d" % os.getuid())}

    def route(self, transport, method, path, headers, body):
        if method == "GET" and path == "/agent" and header(headers, "authorization") is None:
            return Reply(200, format_body(self.status_document(),
                                          self.setting("status_format", "spaced")))
        if transport == "http" and self.setting("http", True) == "status_only":
            return Reply(0, b"", action="hangup")
        if not self.authorized(headers):
            return Reply(401, b"")
        body = body if isinstance(body, dict) else {}
        parts = path.split("?", 1)[0].strip("/").split("/")
        kind, rest = parts[0], "/".join(parts[1:])
        allowed, answer = self.endpoint(kind, rest, method)
        if answer is None:
            return Reply(404, b"")
        if method not in allowed:
            return Reply(405, b"")
        reply = answer(method, rest, body)
        if reply is not None and not isinstance(reply, Reply):
            reply = Reply(200, reply)
        if reply is not None and reply.status in (200, 201):
            self.save_state()
        return reply

    def endpoint(self, kind, rest, method):
        if kind == "agent" and not rest:
            return ("GET", "POST", "DELETE"), self.on_agent
        if kind == "game":
            if not rest:
                return ("GET",), lambda m, r, b: self.games_list()
            if "/" not in rest:
                return ("GET", "DELETE"), self.on_game
        if not rest and kind in ("register", "install", "update", "version", "gamesession",
                                 "backfill", "createshortcut"):
            return ("POST",), getattr(self, "start_" + kind)
        if rest and kind in ("register", "install", "update", "version", "gamesession",
                             "backfill", "uninstall"):
            path = "/%s/%s" % (kind, rest)
            op = self.state["ops"].get(path)
            if op is None:
                # Removing what is not there is no fault (the client's delinstallres does that).
                if method == "DELETE":
                    return ("DELETE",), lambda m, r, b: {}
                return ("GET", "POST", "DELETE"), None
            allowed = ("GET", "POST", "DELETE") if kind in ("install", "backfill") \
                else ("GET", "DELETE")
            return allowed, lambda m, r, b: self.on_operation(path, op, m, b)
        return (), None

    def on_agent(self, method, rest, body):
        if method == "POST":
            return {}
        if method == "DELETE":
            return {}   # the client leaves; the agent stays
        document = self.status_document()
        op = self.state["ops"].setdefault("/agent", {"kind": "agent", "uid": "agent",
                                                     "polls": 0, "started": time.time()})
        document.update(self.progress_step(op, self.setting("agent_steps",
                                                            DEFAULT_AGENT_STEPS)))
        return Reply(200, format_body(document, self.setting("status_format", "spaced")))

    def games_list(self):
        listed = {"velmora": {"link": "/game/velmora"}}
        for uid in self.state["games"]:
            listed.setdefault(uid, {"link": "/game/" + uid})
        listed.update(self.setting("games_list_extra") or {})
        return listed

    def game_document(self, uid):
        game = self.game(uid)
        document = {name: game[name] for name in (
            "playable", "download_complete", "patch_application_complete", "install_dir",
            "local_version", "current_version", "installed_locales", "last_played")}
        operations = [{op["kind"]: path} for path, op in self.state["ops"].items()
                      if op.get("uid") == uid and op.get("running") and
                      op["kind"] not in ("register", "agent")]
        if operations:
            document["operations"] = operations
        if self.setting("update_method") is not None:
            document["update_method"] = self.setting("update_method")
        return document

    def on_game(self, method, uid, body):
        known = self.state["games"].get(uid, {}).get("known", False)
        if not known:
            return Reply(404, b"")
        if method == "GET":
            return self.game_document(uid)
        path = "/uninstall/" + uid
        self.state["ops"][path] = {"kind": "uninstall", "uid": uid, "polls": 0,
                                   "running": True, "started": time.time()}
        return {"response_uri": path}

    def new_op(self, kind, uid, **extra):
        path = "/%s/%s" % (kind, uid)
        op = {"kind": kind, "uid": uid, "polls": 0, "running": True, "started": time.time()}
        op.update(extra)
        self.state["ops"][path] = op
        return path, op

    def start_register(self, method, rest, body):
        polls = int(self.setting("register_polls", 0))
        uid = body.get("uid") if isinstance(body.get("uid"), str) else None
        install_dir = body.get("install_dir") if isinstance(body.get("install_dir"), str) else None
        if polls <= 0:
            if uid and install_dir:
                self.mark_installed(uid, install_dir)
            return {}
        n = self.state["next_register"]
        self.state["next_register"] = n + 1
        path = "/register/%d" % n
        self.state["ops"][path] = {"kind": "register", "uid": uid or "", "polls": 0,
                                   "install_dir": install_dir, "running": True,
                                   "started": time.time()}
        return {"response_uri": path}

    def start_install(self, method, rest, body):
        uid = body.get("uid") if isinstance(body.get("uid"), str) else "velmora"
        with_form = int(self.setting("install_status", 201)) == 201
        path, op = self.new_op("install", uid, form_open=with_form, form=self.form())
        if with_form:
            return Reply(201, {"response_uri": path, "form": op["form"]})
        return {"response_uri": path}

    def start_update(self, method, rest, body):
        path, _ = self.new_op("update", body.get("uid", "velmora"))
        return {"response_uri": path}

    def start_version(self, method, rest, body):
        path, _ = self.new_op("version", body.get("uid", "velmora"))
        return {"response_uri": path}

    def start_gamesession(self, method, rest, body):
        arguments = body.get("launch_arguments", [])
        path, _ = self.new_op("gamesession", body.get("uid", "velmora"),
                              launch_arguments=arguments if isinstance(arguments, list) else [])
        return {"response_uri": path}

    def start_backfill(self, method, rest, body):
        path, _ = self.new_op("backfill", body.get("uid", "velmora"),
                              background_download=body.get("background_download"))
        return {"response_uri": path}

    def start_createshortcut(self, method, rest, body):
        return {}

    def form(self):
        root = self.setting("install_root", os.path.join(os.path.expanduser("~"), "Games"))
        form = {
            "game_dir": {"required_space": self.setting("required_space", 1000000),
                         "default": root.rstrip("/") + "/", "dirname": "Velmora",
                         "game_dir": "", "replace_install": False, "warning": 0, "error": 0},
            "language": {"list": self.setting("languages", ["enUS", "deDE"]),
                         "default": ["enUS"], "language": [], "error": 0},
            "eula": {"url": self.setting("eula_url", "http://eula.example/velmora/enUS.html"),
                     "eula": False, "error": 0},
            "tome_path": {"error": 0, "tome_path": "", "tome_dir": "", "tome_torrent": ""},
            "authentication_key": {"url": [], "authentication_key": "", "error": 0},
            "finalized": False,
        }
        for name, value in (self.setting("form") or {}).items():
            section, _, member = name.partition(".")
            if member and isinstance(form.get(section), dict):
                form[section][member] = value
            else:
                form[name] = value
        return form

    def answer_form(self, op, body):
        form = op["form"]
        if isinstance(body.get("game_dir"), str):
            form["game_dir"]["game_dir"] = body["game_dir"]
        if isinstance(body.get("eula"), bool):
            form["eula"]["eula"] = body["eula"]
        if isinstance(body.get("language"), list):
            form["language"]["language"] = body["language"]
        for member in ("tome_path", "tome_torrent"):
            if isinstance(body.get(member), str):
                form["tome_path"][member] = body[member]
        if isinstance(body.get("authentication_key"), str):
            form["authentication_key"]["authentication_key"] = body["authentication_key"]
        if isinstance(body.get("finalized"), bool):
            form["finalized"] = body["finalized"]
        refused = (self.setting("refused_game_dirs") or {}).get(form["game_dir"]["game_dir"])
        form["game_dir"]["error"] = int(refused) if refused else 0
        if refused:
            return False
        if self.setting("form_mode", "auto") == "strict":
            return body.get("finalized") is True
        return (isinstance(body.get("game_dir"), str) and body["game_dir"] != "" and
                body.get("eula") is True and isinstance(body.get("language"), list) and
                len(body["language"]) > 0)

    def on_operation(self, path, op, method, body):
        if method == "DELETE":
            del self.state["ops"][path]
            return {}
        kind = op["kind"]
        if method == "POST":
            if kind == "backfill":
                op["paused"] = body.get("paused")
                return {}
            if not op.get("form_open"):
                return Reply(405, b"")
            if self.answer_form(op, body):
                op["form_open"] = False
                op["install_dir"] = op["form"]["game_dir"]["game_dir"]
                op["polls"] = 0
                op["started"] = time.time()
                return {}
            return Reply(201, {"form": op["form"]})
        return getattr(self, "poll_" + kind)(op)

    def progress_step(self, op, steps):
        steps = steps or [STATE_DONE]
        if float(self.setting("step_ms", 0)) > 0:
            index = int((time.time() - op["started"]) * 1000 / float(self.setting("step_ms")))
        else:
            index = op["polls"]
            op["polls"] += 1
        step = steps[min(index, len(steps) - 1)]
        step = {"state": step} if isinstance(step, int) else dict(step)
        document = {"state": 1000, "progress": 0.0, "playable_progress": 0.0,
                    "download_rate": 0, "download_remaining": 0, "error": 0}
        if op["kind"] == "agent":
            document = {"state": 1000, "progress": 0.0, "error": 0}
        document.update(step)
        if document["state"] == STATE_DONE:
            document["progress"] = document.get("progress") or 1.0
        return document

    def poll_install(self, op):
        if op.get("form_open"):
            return Reply(201, {"form": op["form"]})
        document = self.progress_step(op, self.setting("install_steps", DEFAULT_INSTALL_STEPS))
        if document["state"] == STATE_DONE:
            if op.get("running"):
                self.mark_installed(op["uid"], op.get("install_dir") or
                                    os.path.join(op["form"]["game_dir"]["default"], "Velmora"))
                op["running"] = False
            document = {"state": STATE_DONE, "current_version":
                        self.game(op["uid"])["current_version"]}
        return document

    def poll_update(self, op):
        document = self.progress_step(op, self.setting("update_steps", DEFAULT_UPDATE_STEPS))
        if document["state"] == STATE_DONE and op.get("running"):
            game = self.game(op["uid"])
            game["local_version"] = game["current_version"]
            op["running"] = False
        return document

    def poll_backfill(self, op):
        document = self.progress_step(op, self.setting("backfill_steps", DEFAULT_BACKFILL_STEPS))
        if document["state"] in (1100, 1200):
            op["running"] = False
        return document

    def poll_version(self, op):
        document = self.progress_step(op, self.setting("version_steps", DEFAULT_VERSION_STEPS))
        if document["state"] != STATE_DONE:
            return document
        game = self.game(op["uid"])
        op["running"] = False
        return {"state": STATE_DONE, "playable": game["playable"],
                "needs_rebase": bool(self.setting("needs_rebase", False)),
                "local_version": game["local_version"],
                "current_version": game["current_version"]}

    def poll_gamesession(self, op):
        op["polls"] += 1
        if op["polls"] > int(self.setting("gamesession_polls", 1)):
            op["running"] = False
            return {}
        game = self.game(op["uid"])
        return {"s1": {"pid": int(self.setting("session_pid", 4242)),
                       "launch_path": os.path.join(game["install_dir"] or "/", "Velmora.exe"),
                       "launch_arguments": " ".join(str(a) for a in op["launch_arguments"])}}

    def poll_register(self, op):
        op["polls"] += 1
        if op["polls"] <= int(self.setting("register_polls", 0)):
            return {"status": 1008}
        if op.get("running"):
            if op.get("uid") and op.get("install_dir"):
                self.mark_installed(op["uid"], op["install_dir"])
            op["running"] = False
        return {"status": 1009, "result_uri": "/game/" + (op.get("uid") or "velmora")}

    def poll_uninstall(self, op):
        op["polls"] += 1
        done = op["polls"] > int(self.setting("uninstall_polls", 0))
        if done and op.get("running"):
            self.state["games"][op["uid"]] = self.new_game()
            op["running"] = False
        return {"uninstall_complete": done}


def common_app_data():
    """The folder base gives as the common application data: $XDG_DATA_HOME when absolute,
    else the home's .local/share, without trailing slashes."""
    data = os.environ.get("XDG_DATA_HOME", "")
    if not data.startswith("/"):
        home = os.environ.get("HOME", "")
        if not home.startswith("/"):
            import pwd
            home = pwd.getpwuid(os.getuid()).pw_dir
        home = home.rstrip("/")
        data = home + "/.local/share"
    return data.rstrip("/")


def format_body(value, layout):
    """Status replies in the layouts the client's scanner meets."""
    if layout == "compact":
        return dumps(value, compact=True).encode("utf-8")
    if layout == "text":
        # Not JSON, but every member can still be found by its quoted name.
        return "".join('"%s" : %s\n' % (k, dumps(v)) for k, v in value.items()).encode("utf-8")
    if layout == "writer":
        lines = ['\t"%s" : %s' % (k, dumps(v)) for k, v in value.items()]
        return ("{\n" + ",\n".join(lines) + "\n}").encode("utf-8")
    return dumps(value).encode("utf-8")


def header(headers, name):
    for n, v in headers:
        if n.lower() == name:
            return v
    return None


def receive_exact(conn, size):
    data = b""
    while len(data) < size:
        try:
            chunk = conn.recv(size - len(data))
        except OSError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def parse_pipe_request(payload):
    """METHOD\\0PATH\\0name:value\\n...\\0BODY\\0, or None when the frame is malformed."""
    first = payload.find(b"\0")
    second = payload.find(b"\0", first + 1) if first > 0 else -1
    third = payload.find(b"\0", second + 1) if second > first + 1 else -1
    if third < 0 or not payload.endswith(b"\0") or len(payload) < third + 2:
        return None
    try:
        method = payload[:first].decode("ascii")
        path = payload[first + 1:second].decode("utf-8")
        lines = payload[second + 1:third].decode("utf-8")
    except UnicodeDecodeError:
        return None
    if not method.isalpha() or not method.isupper() or not path.startswith("/"):
        return None
    headers = []
    if lines:
        if not lines.endswith("\n"):
            return None
        for line in lines[:-1].split("\n"):
            name, colon, value = line.partition(":")
            if not colon or not name:
                return None
            headers.append((name, value))
    return method, path, headers, payload[third + 1:-1]


class HttpHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "Agent"
    sys_version = ""
    agent = None

    def log_message(self, format, *args):
        pass

    def answer(self):
        length = self.headers.get("Content-Length")
        try:
            body = self.rfile.read(int(length)) if length else b""
        except ValueError:
            body = b""
        headers = list(self.headers.items())
        reply = self.agent.handle("http", self.command, self.path, headers, body)
        if reply.action == "hang":
            self.agent.stopping.wait()
            self.close_connection = True
            return
        if reply.action == "hangup":
            self.close_connection = True
            return
        self.send_response_only(reply.status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if reply.action == "truncate":
            self.wfile.write(reply.body[:max(0, min(reply.truncate, len(reply.body) - 1))])
            self.close_connection = True
        else:
            self.wfile.write(reply.body)
        self.wfile.flush()
        if reply.leave:
            self.agent.exit("exit_after")

    do_GET = do_POST = do_DELETE = do_PUT = do_PATCH = do_HEAD = do_OPTIONS = answer


def drop_privileges(uid):
    import pwd
    try:
        gid = pwd.getpwuid(uid).pw_gid
    except KeyError:
        gid = uid
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)


def split_arguments(argv):
    # The client may pass its options as one argument of lines.
    return [part for arg in argv for part in arg.split("\n") if part]


def main(argv):
    parser = argparse.ArgumentParser(description="The sandbox's update agent.")
    parser.add_argument("--stub-pid", type=int, default=0)
    parser.add_argument("--scenario")
    parser.add_argument("--agent-path")
    parser.add_argument("--session")
    parser.add_argument("--locale")
    parser.add_argument("--run-as-uid", type=int)
    parser.add_argument("--switcherretail", action="store_true")
    parser.add_argument("--switcherbeta", action="store_true")
    parser.add_argument("--switcherptr", action="store_true")
    options, _ = parser.parse_known_args(split_arguments(argv))
    if options.run_as_uid is not None and os.geteuid() == 0:
        drop_privileges(options.run_as_uid)
    # The log shows what the client passed, without the stub's own argument.
    given = argv[1:] if argv and argv[0].startswith("--stub-pid=") else argv
    agent = Agent(options, given)
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda n, _: agent.exit(signal.Signals(n).name))
    agent.run()


if __name__ == "__main__":
    main(sys.argv[1:])
