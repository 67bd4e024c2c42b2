#!/usr/bin/python3
"""Runs a program inside the sandbox world: private network, mount and PID namespaces whose
loopback is up, whose /etc/hosts maps the service host names to 127.0.0.x and whose CA bundle
trusts the sandbox's test CA. The peers asked for start inside first; the program then runs as
an ordinary user (the invoking one, or a test user when started as root) with its own home and
XDG folders, a member of the sudo group unless --plain-user says otherwise. Nothing inside can
reach another address than its own loopback.

  world.py [options] -- PROGRAM [ARGUMENTS...]

Once every peer listens, one JSON line goes to standard output (and to LOG_DIR/world.json):
{"world": {...}, "peers": [{"name", "host", "address", "port", "pid", "log"}, ...]}.
The exit code is the program's (128 + N when signal N ended it); EXIT_REFUSED when the machine
refuses the namespaces, EXIT_SETUP_FAILED when the world could not be set up. --result names a
file that gets the program's end as JSON, which tells the two apart. With --follow NAME the
world also outlives the program while a process it left of that executable name runs (a program
that restarted itself), and the result lists their ends too: "followed": [{"pid", "exit_code"
or "signal"}, ...] in the order they ended. With --data-tmpfs SIZE the data home is a tmpfs of
that size inside (a small disk); what it holds once everything inside has stopped replaces the
data home's contents outside.

Standard library only; needs util-linux's unshare and setpriv, and openssl for the test CA.
"""

import argparse
import ctypes
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))

EXIT_REFUSED = 77       # also CTest's and automake's "skipped"
EXIT_SETUP_FAILED = 78

# Service host names of the program's settings, each on an address of its own so that peers
# can all listen on the ports the program's URLs name. Later services add their names here.
REGIONS = ("us", "eu", "kr", "cn", "sg")
HOSTS = {}
for _number, _region in enumerate(REGIONS, start=2):
    HOSTS["%s.patch.quillmar.example" % _region] = "127.0.0.%d" % _number
HOSTS.update({
    # Placeholders until the settings that name them exist.
    "telemetry.quillmar.example": "127.0.0.20",
    "beacon.quillmar.example": "127.0.0.21",
    "www.quillmar.example": "127.0.0.22",
    "downloads.quillmar.example": "127.0.0.23",
})

# Names with several addresses, one hosts line per address in this order: a server list spreads
# a download server over its addresses.
MULTI_ADDRESS_HOSTS = {
    "mirrors.quillmar.example": ("127.0.0.24", "127.0.0.25"),
}

# Peers the world can be asked for by name. "command" and "install" take the placeholders
# {address}, {port}, {data}, {log_dir}, {tree}, {sandbox} and {build}; a peer prints one JSON line
# with its "port" and "pid" once it listens.
PEERS = {
    "agent": {
        "host": "127.0.0.1",
        "port": 0,
        "install": ["/usr/bin/python3", "{sandbox}/agent/install_agent.py", "--data-root",
                    "{data}", "--stub", "{build}/sandbox/agent/Agent.exe"],
        "command": ["{data}/Velmora/Agent/Agent.exe"],
    },
    # The telemetry and beacon collector on the hosts and ports of the program's URLs (the
    # beacon URL names no port: 80). Its records follow the ready line in the peer's log.
    "telemetry": {
        "host": "telemetry.quillmar.example",
        "port": 3724,
        "command": ["/usr/bin/python3", "-B", "{sandbox}/collector.py", "--address", "{address}",
                    "--port", "{port}", "--proto-dir", "{sandbox}/../../analytics/Protocol"],
    },
    "beacon": {
        "host": "beacon.quillmar.example",
        "port": 80,
        "command": ["/usr/bin/python3", "-B", "{sandbox}/collector.py", "--address", "{address}",
                    "--port", "{port}"],
    },
    # Every region's host on the port of the program's patch-service URLs; the scenario is read
    # from the served tree whenever it changes (POST /_control replaces it too).
    "patch": {
        "host": "us.patch.quillmar.example",
        "port": 1119,
        "command": ["/usr/bin/python3", "-B", "{sandbox}/patch_service.py", "--port", "{port}",
                    "--scenario", "{tree}/patch-scenario.json"]
                   + [part for region in REGIONS
                      for part in ("--address", HOSTS["%s.patch.quillmar.example" % region])],
    },
    # A private nginx on the download host at the port make_world.py's manifests name, serving
    # the tree make_world.py --out wrote beside the patch scenario (--tree; default the log
    # folder).
    "download": {
        "host": "downloads.quillmar.example",
        "port": 80,
        "command": ["/usr/bin/python3", "-B", "{sandbox}/download_server.py", "--root",
                    "{tree}", "--server", "{address}", "--port", "{port}"],
    },
}

# When the world is started as root, the program and its peers run as this user; it needs no
# entry in the password database.
TEST_UID = 61000
TEST_GID = 61000
# A peer of "user": "second" runs as this one, for the checks of peers of another user; only a
# world started by root has it.
SECOND_UID = 61001

ADMINISTRATOR_GROUPS = ("sudo", "wheel", "admin")

CA_SUBJECT = "/O=Vastmoor sandbox/CN=Vastmoor sandbox test CA"
SYSTEM_CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

PR_SET_PDEATHSIG = 1
CLONE_NEWUSER = 0x10000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1


class SetupError(Exception):
    pass


def say(text):
    print("world: " + text, file=sys.stderr, flush=True)


# ---- outside ---------------------------------------------------------------------------------

def namespace_flags(as_root):
    flags = ["--net", "--mount", "--pid", "--fork", "--mount-proc"]
    return flags if as_root else ["--user", "--map-root-user"] + flags


def refusal(as_root):
    """Why the world cannot run here, or None."""
    if shutil.which("unshare") is None or shutil.which("setpriv") is None:
        return "util-linux's unshare and setpriv are needed"
    probe = ["unshare"] + namespace_flags(as_root) + ["true"]
    if not as_root:
        # The program's own namespace, nested in the first, must be allowed too.
        probe[-1:] = ["unshare", "--user", "--map-user=%d" % os.getuid(),
                      "--map-group=%d" % os.getgid(), "true"]
    run = subprocess.run(probe, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        return "this machine refuses the namespaces (%s): %s" % (
            " ".join(probe), run.stderr.strip() or "exit code %d" % run.returncode)
    return None


def make_test_ca(ca_dir):
    """The sandbox's CA certificate, made once per folder; several worlds may ask at once."""
    os.makedirs(ca_dir, exist_ok=True)
    certificate = os.path.join(ca_dir, "sandbox-ca.crt")
    with open(os.path.join(ca_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(certificate):
            return certificate
        temp = tempfile.mkdtemp(dir=ca_dir)
        try:
            run = subprocess.run(
                ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                 "ec_paramgen_curve:prime256v1", "-nodes", "-days", "3650", "-subj", CA_SUBJECT,
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                 "-keyout", os.path.join(temp, "sandbox-ca.key"),
                 "-out", os.path.join(temp, "sandbox-ca.crt")],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            if run.returncode != 0:
                raise SetupError("openssl could not make the test CA: " + run.stderr.strip())
            os.chmod(os.path.join(temp, "sandbox-ca.crt"), 0o644)
            # The key first: whoever finds the certificate may rely on the key beside it.
            os.rename(os.path.join(temp, "sandbox-ca.key"), os.path.join(ca_dir, "sandbox-ca.key"))
            os.rename(os.path.join(temp, "sandbox-ca.crt"), certificate)
        finally:
            shutil.rmtree(temp, ignore_errors=True)
    return certificate


def hosts_text():
    lines = ["127.0.0.1\tlocalhost", "::1\tlocalhost ip6-localhost ip6-loopback",
             "127.0.1.1\t" + socket.gethostname()]
    lines += ["%s\t%s" % (address, name) for name, address in HOSTS.items()]
    lines += ["%s\t%s" % (address, name) for name, addresses in MULTI_ADDRESS_HOSTS.items()
              for address in addresses]
    return "\n".join(lines) + "\n"


def group_text(gid, administrator):
    """The machine's groups with the administrators' groups the program knows redefined: the
    world's user is in sudo, as a desktop user who may elevate is, or else in none of them."""
    lines = []
    with open("/etc/group", encoding="utf-8", errors="replace") as f:
        for line in f.read().splitlines():
            fields = line.split(":")
            if len(fields) == 4 and fields[0] in ADMINISTRATOR_GROUPS:
                continue
            lines.append(line)
    for name in ADMINISTRATOR_GROUPS:
        lines.append("%s:x:%d:" % (name, gid if administrator and name == "sudo" else 65530))
    return "\n".join(lines) + "\n"


def write_file(path, text, mode=0o644):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def user_folders(data_root):
    return {
        "HOME": os.path.join(data_root, "home"),
        "XDG_DATA_HOME": os.path.join(data_root, "data"),
        "XDG_CONFIG_HOME": os.path.join(data_root, "config"),
        "XDG_CACHE_HOME": os.path.join(data_root, "cache"),
        "XDG_STATE_HOME": os.path.join(data_root, "state"),
        "XDG_RUNTIME_DIR": os.path.join(data_root, "runtime"),
    }


def prepare_user_folders(data_root, uid, gid, as_root):
    folders = user_folders(data_root)
    for path in folders.values():
        os.makedirs(path, exist_ok=True)
    os.chmod(folders["XDG_RUNTIME_DIR"], 0o700)
    if as_root:
        # What the caller laid out there (an installed agent, say) becomes the test user's.
        os.chown(data_root, uid, gid)
        for top, dirs, files in os.walk(data_root):
            for name in dirs + files:
                os.lchown(os.path.join(top, name), uid, gid)
    return folders


def peer_entries(args):
    entries = []
    for name in args.peer:
        if name not in PEERS:
            raise SetupError("no peer named %r (known: %s)" % (name, ", ".join(sorted(PEERS))))
        entries.append(dict(PEERS[name], name=name))
    for text in args.peer_json:
        try:
            entry = json.loads(text)
        except ValueError as error:
            raise SetupError("--peer-json is not JSON: %s" % error)
        if not isinstance(entry, dict) or not entry.get("name") or not entry.get("command"):
            raise SetupError("--peer-json needs a name and a command: %s" % text)
        entries.append(entry)
    names = [entry["name"] for entry in entries]
    if len(set(names)) != len(names):
        raise SetupError("two peers have the same name: %s" % ", ".join(names))
    for entry in entries:
        if entry.get("user", "first") not in ("first", "second"):
            raise SetupError("peer %s: \"user\" is \"first\" or \"second\"" % entry["name"])
        if entry.get("user") == "second" and os.geteuid() != 0:
            raise SetupError("peer %s of a second user needs a world started by root"
                             % entry["name"])
        host = entry.get("host", "127.0.0.1")
        entry["address"] = HOSTS.get(host, host)
        entry.setdefault("port", 0)
    return entries


def outside(args):
    as_root = os.geteuid() == 0
    why = refusal(as_root)
    if why:
        say(why + "; nothing was run. The world needs unprivileged user namespaces "
            "(sysctl kernel.unprivileged_userns_clone=1, user.max_user_namespaces > 0).")
        return EXIT_REFUSED

    log_dir = os.path.abspath(args.log_dir or tempfile.mkdtemp(prefix="vastmoor-world."))
    os.makedirs(log_dir, exist_ok=True)
    os.chmod(log_dir, 0o755)
    owned_data_root = args.data_root is None
    data_root = os.path.abspath(args.data_root or tempfile.mkdtemp(prefix="vastmoor-world-data."))
    os.makedirs(data_root, exist_ok=True)
    uid, gid = (TEST_UID, TEST_GID) if as_root else (os.getuid(), os.getgid())
    try:
        return run_world(args, as_root, log_dir, data_root, uid, gid)
    finally:
        if owned_data_root and not args.keep_data:
            shutil.rmtree(data_root, ignore_errors=True)


def run_world(args, as_root, log_dir, data_root, uid, gid):
    try:
        folders = prepare_user_folders(data_root, uid, gid, as_root)
        certificate = make_test_ca(os.path.abspath(args.ca_dir or os.path.join(log_dir, "ca")))
        with open(SYSTEM_CA_BUNDLE, encoding="utf-8", errors="replace") as f:
            system_bundle = f.read()
        with open(certificate, encoding="ascii") as f:
            test_ca = f.read()
        write_file(os.path.join(log_dir, "ca-certificates.crt"),
                   system_bundle.rstrip("\n") + "\n" + test_ca)
        write_file(os.path.join(log_dir, "hosts"), hosts_text())
        write_file(os.path.join(log_dir, "group"), group_text(gid, not args.plain_user))
        config = {
            "as_root": as_root, "uid": uid, "gid": gid, "log_dir": log_dir,
            "data_root": data_root, "folders": folders, "ca": certificate,
            "peers": peer_entries(args), "program": args.program,
            "env": args.env, "unset": args.unset, "cwd": os.path.abspath(args.cwd or os.getcwd()),
            "program_output": os.path.abspath(args.program_output) if args.program_output else None,
            "result": os.path.abspath(args.result) if args.result else None,
            "timeout": args.timeout, "ready_timeout": args.ready_timeout,
            "build_dir": os.path.abspath(args.build_dir),
            "data_tmpfs": args.data_tmpfs,
            "tree": os.path.abspath(args.tree) if args.tree else log_dir,
            "follow": args.follow,
        }
        config_path = os.path.join(log_dir, "world-config.json")
        write_file(config_path, json.dumps(config, indent=1))
    except (SetupError, OSError) as error:
        say("could not prepare the world: %s" % error)
        return EXIT_SETUP_FAILED

    libc = ctypes.CDLL(None, use_errno=True)

    def die_with_us():
        # The namespace goes when unshare goes, and unshare goes when we do, however we end.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)

    command = (["unshare"] + namespace_flags(as_root) + ["--kill-child=SIGTERM", "--",
               sys.executable, os.path.abspath(__file__), "--inside", config_path])
    unshare = subprocess.Popen(command, preexec_fn=die_with_us)

    def forward(number, _frame):
        # unshare ignores SIGTERM; the world's first process stops everything in order.
        try:
            with open("/proc/%d/task/%d/children" % (unshare.pid, unshare.pid)) as f:
                inner = [int(pid) for pid in f.read().split()]
        except OSError:
            inner = []
        if inner:
            os.kill(inner[0], number)
        else:
            unshare.kill()

    signal.signal(signal.SIGTERM, forward)
    signal.signal(signal.SIGINT, forward)
    status = unshare.wait()
    return status if status >= 0 else 128 - status


# ---- inside ----------------------------------------------------------------------------------

def bring_loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH22x", b"lo", 0)
        flags = struct.unpack("16sH22x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def bind_mount(source, target):
    run = subprocess.run(["mount", "--bind", source, target], stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        raise SetupError("cannot bind %s over %s: %s" % (source, target, run.stderr.strip()))


def open_the_way(path, keep, covered):
    """Inside the world, makes every folder above path searchable by the test user, the outside
    unchanged: a folder others may not enter (a checkout in a 0700 temporary folder) is covered
    by a tmpfs that holds only the ways on, each bound from the real folder, kept under keep.
    covered maps the folders covered so far to where their real selves are kept."""
    parts = os.path.realpath(path).split("/")
    for depth in range(2, len(parts)):
        folder, name = "/".join(parts[:depth]), parts[depth]
        if folder not in covered:
            if not os.path.isdir(folder) or os.stat(folder).st_mode & 0o001:
                continue
            kept = os.path.join(keep, str(len(covered)))
            # Left empty by an earlier world with the same log folder: its mounts went with it.
            os.makedirs(kept, exist_ok=True)
            bind_mount(folder, kept)
            run = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs",
                                  folder], stderr=subprocess.PIPE, text=True)
            if run.returncode != 0:
                raise SetupError("cannot open the way to %s: %s" % (path, run.stderr.strip()))
            covered[folder] = kept
        child = os.path.join(folder, name)
        if not os.path.lexists(child):
            real = os.path.join(covered[folder], name)
            if not os.path.lexists(real):
                return
            (os.mkdir if os.path.isdir(real) else os.mknod)(child)
            bind_mount(real, child)


def copy_tree_contents(source, target):
    """Copies what source holds into target, links as links, owners and modes kept; sockets and
    other special files are left out. Nothing is followed out of source."""
    for name in os.listdir(source):
        path, copy = os.path.join(source, name), os.path.join(target, name)
        found = os.lstat(path)
        if stat.S_ISLNK(found.st_mode):
            os.symlink(os.readlink(path), copy)
        elif stat.S_ISDIR(found.st_mode):
            os.mkdir(copy)
            copy_tree_contents(path, copy)
        elif stat.S_ISREG(found.st_mode):
            shutil.copyfile(path, copy, follow_symlinks=False)
        else:
            continue
        try:
            os.lchown(copy, found.st_uid, found.st_gid)
        except PermissionError:
            pass        # a world of an ordinary user owns everything already
        if not stat.S_ISLNK(found.st_mode):
            os.chmod(copy, stat.S_IMODE(found.st_mode))


class DataTmpfs:
    """A tmpfs of a given size over the program's data home, for runs on a small disk. What the
    data home held is copied in first; once everything inside has stopped, what the tmpfs holds
    replaces it, so the caller sees what the run left."""

    def __init__(self, folder, size, keep):
        self.folder, self.real = folder, keep
        os.makedirs(keep, exist_ok=True)
        bind_mount(folder, keep)
        owner = os.stat(keep)
        run = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=%o,uid=%d,gid=%d" % (
            size, stat.S_IMODE(owner.st_mode), owner.st_uid, owner.st_gid), "tmpfs", folder],
            stderr=subprocess.PIPE, text=True)
        if run.returncode != 0:
            raise SetupError("cannot mount a tmpfs of %s over %s: %s"
                             % (size, folder, run.stderr.strip()))
        copy_tree_contents(keep, folder)

    def give_back(self):
        for name in os.listdir(self.real):
            path = os.path.join(self.real, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        copy_tree_contents(self.folder, self.real)


class Inside:
    def __init__(self, config):
        self.config = config
        self.children = {}      # pid -> Popen, for every process we started and not yet reaped
        self.statuses = {}      # pid -> wait status
        self.lock = threading.Condition()
        self.stopping = False
        self.copiers = []       # threads that copy the peers' output to their logs
        self.followed = []      # ends of the processes --follow names, as they were reaped

    def drop(self, second=False):
        """The command prefix that runs a process as the world's ordinary user (or the second)."""
        if not self.config["as_root"]:
            return []       # enter_user_namespace made us that user already
        uid, gid = (SECOND_UID, SECOND_UID) if second else (self.config["uid"], self.config["gid"])
        return ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups", "--"]

    def enter_user_namespace(self):
        """As the invoking user: leaves the outer namespace's root for a nested namespace that
        maps the user back to itself. Every process started afterwards shares it, so the program
        may look at its peers in /proc as it would at any of its own processes."""
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.unshare(CLONE_NEWUSER) != 0:
            raise SetupError("cannot make the program's user namespace: %s"
                             % os.strerror(ctypes.get_errno()))
        for name, text in (("setgroups", "deny"), ("uid_map", "%d 0 1" % self.config["uid"]),
                           ("gid_map", "%d 0 1" % self.config["gid"])):
            with open("/proc/self/" + name, "w") as f:
                f.write(text)

    def environment(self):
        env = dict(os.environ)
        for name in list(env):
            if name.lower() in ("http_proxy", "https_proxy", "all_proxy", "no_proxy", "ftp_proxy"):
                del env[name]
        env.update(self.config["folders"])
        if self.config["as_root"]:
            env["USER"] = env["LOGNAME"] = "sandbox"
        for item in self.config["env"]:
            name, _, value = item.partition("=")
            env[name] = value
        for name in self.config["unset"]:
            env.pop(name, None)
        return env

    def expand(self, entry, argv):
        # Only the known placeholders: a command may hold other braces (a script, JSON).
        values = {"{address}": entry["address"], "{port}": str(entry["port"]),
                  "{data}": self.config["folders"]["XDG_DATA_HOME"],
                  "{log_dir}": self.config["log_dir"], "{tree}": self.config["tree"],
                  "{sandbox}": HERE,
                  "{build}": self.config["build_dir"]}
        expanded = []
        for part in argv:
            for name, value in values.items():
                part = part.replace(name, value)
            expanded.append(part)
        return expanded

    def spawn(self, argv, second=False, **kwargs):
        with self.lock:
            child = subprocess.Popen(self.drop(second) + argv, env=self.environment(),
                                     cwd=self.config["cwd"], **kwargs)
            self.children[child.pid] = child
            self.lock.notify_all()
        return child

    def follows(self, pid):
        """Whether pid, alive or a zombie, is a process --follow names: the kernel keeps the
        command name (cut to 15 bytes) until the process is reaped."""
        name = self.config.get("follow")
        if not name:
            return False
        try:
            with open("/proc/%d/stat" % pid, "rb") as f:
                text = f.read()
        except OSError:
            return False
        return text[text.find(b"(") + 1:text.rfind(b")")] == os.fsencode(name)[:15]

    def followed_alive(self):
        """The processes --follow names not yet reaped (zombies too: their ends are not yet
        recorded). Asked under the lock, under which the reaper reaps and records."""
        return [int(entry) for entry in os.listdir("/proc")
                if entry.isdigit() and int(entry) not in self.children
                and self.follows(int(entry))]

    def reaper(self):
        # As the namespace's first process we inherit every orphan; all are reaped here.
        while True:
            try:
                # A look first, while the zombie still has its name; it is reaped and its end
                # recorded in one step under the lock.
                info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOWAIT)
            except ChildProcessError:
                with self.lock:
                    if self.stopping:
                        return
                    self.lock.wait(0.5)
                continue
            except InterruptedError:
                continue
            with self.lock:
                followed = self.follows(info.si_pid)
                try:
                    pid, status = os.waitpid(info.si_pid, 0)
                except ChildProcessError:
                    continue
                child = self.children.pop(pid, None)
                if child is not None:
                    child.returncode = os.waitstatus_to_exitcode(status)
                    self.statuses[pid] = status
                elif followed:
                    self.followed.append(dict(end_of(status), pid=pid))
                self.lock.notify_all()

    def wait_for(self, pid, timeout):
        deadline = None if timeout is None else time.monotonic() + timeout
        with self.lock:
            while pid not in self.statuses:
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    return None
                self.lock.wait(left)
            return self.statuses[pid]

    def start_peer(self, entry):
        log_path = os.path.join(self.config["log_dir"], entry["name"] + ".log")
        if entry.get("install"):
            with open(log_path, "a") as log:
                installer = self.spawn(self.expand(entry, entry["install"]),
                                       stdout=log, stderr=log)
            status = self.wait_for(installer.pid, self.config["ready_timeout"])
            if status is None or os.waitstatus_to_exitcode(status) != 0:
                raise SetupError("peer %s could not be installed; see %s" % (entry["name"],
                                                                            log_path))
        log = open(log_path, "a", buffering=1)
        child = self.spawn(self.expand(entry, entry["command"]), entry.get("user") == "second",
                           stdout=subprocess.PIPE, stderr=log, text=True)
        ready = {}
        got = threading.Event()

        def copy_output():
            # The first JSON object on stdout says the peer listens; all of it goes to the log.
            for line in child.stdout:
                log.write(line)
                if not got.is_set():
                    try:
                        told = json.loads(line)
                    except ValueError:
                        continue
                    if isinstance(told, dict) and "port" in told:
                        ready.update(told)
                        got.set()
            got.set()
            log.close()

        copier = threading.Thread(target=copy_output, name="peer-" + entry["name"], daemon=True)
        copier.start()
        self.copiers.append(copier)
        if not got.wait(self.config["ready_timeout"]) or not ready:
            raise SetupError("peer %s did not say it listens; see %s" % (entry["name"], log_path))
        return {"name": entry["name"], "host": entry.get("host", entry["address"]),
                "address": entry["address"], "port": int(ready["port"]),
                "pid": int(ready.get("pid", child.pid)), "log": log_path, "process": child.pid,
                "uid": SECOND_UID if entry.get("user") == "second" else self.config["uid"]}

    def wait_for_followed(self, deadline):
        """Until no process --follow names is left, or the deadline; those left are killed."""
        signalled = set()
        with self.lock:
            while True:
                alive = self.followed_alive()
                left = None if deadline is None else deadline - time.monotonic()
                if not alive or (left is not None and left <= 0):
                    break
                if self.stopping:
                    # The world was told to stop: so is each successor, once.
                    for pid in set(alive) - signalled:
                        try:
                            os.kill(pid, signal.SIGTERM)
                        except ProcessLookupError:
                            pass
                        signalled.add(pid)
                # Every reap wakes us; the bound only covers an end we were not told of.
                self.lock.wait(5 if left is None else min(left, 5))
        if not alive:
            return
        say("the program's successor ran past the time-out and was stopped")
        for pid in alive:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        with self.lock:
            while self.followed_alive():
                self.lock.wait(1)

    def stop(self, pids, grace):
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + grace
        for pid in pids:
            if self.wait_for(pid, max(0.0, deadline - time.monotonic())) is None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.wait_for(pid, None)

    def run(self):
        config = self.config
        program = None
        peers = []
        tmpfs = None

        def terminate(number, _frame):
            with self.lock:
                self.stopping = True
                if program is None:
                    raise SystemExit(128 + number)
                if program.pid not in self.statuses:
                    os.kill(program.pid, number)
                # What it restarted into is stopped by the wait for it.
                self.lock.notify_all()

        signal.signal(signal.SIGTERM, terminate)
        signal.signal(signal.SIGINT, terminate)
        try:
            bring_loopback_up()
            with open("/proc/sys/net/ipv4/ip_unprivileged_port_start", "w") as f:
                f.write("0")
            bind_mount(os.path.join(config["log_dir"], "hosts"), "/etc/hosts")
            bind_mount(os.path.join(config["log_dir"], "group"), "/etc/group")
            bind_mount(os.path.join(config["log_dir"], "ca-certificates.crt"), SYSTEM_CA_BUNDLE)
            if config["as_root"]:
                keep, covered = os.path.join(config["log_dir"], "ways"), {}
                os.makedirs(keep, exist_ok=True)
                for path in [config["data_root"], config["cwd"], config["program"][0]] + [
                        entry["command"][0] for entry in config["peers"]]:
                    if os.path.isabs(path):
                        open_the_way(path, keep, covered)
            if config.get("data_tmpfs"):
                # Before the nested user namespace: mounting needs the namespace's root.
                tmpfs = DataTmpfs(config["folders"]["XDG_DATA_HOME"], config["data_tmpfs"],
                                  os.path.join(config["log_dir"], "data-home"))
            if not config["as_root"]:
                self.enter_user_namespace()     # while we have one thread only, as it must be
            threading.Thread(target=self.reaper, name="reaper", daemon=True).start()
            for entry in config["peers"]:
                peers.append(self.start_peer(entry))
        except (SetupError, OSError) as error:
            say("could not set up the world: %s" % error)
            self.stop([peer["process"] for peer in peers] + list(self.children), 5)
            return EXIT_SETUP_FAILED

        folders = config["folders"]
        line = json.dumps({
            "world": {"uid": config["uid"], "gid": config["gid"], "home": folders["HOME"],
                      "folders": folders, "log_dir": config["log_dir"], "ca": config["ca"],
                      "hosts": HOSTS},
            "peers": [{k: v for k, v in peer.items() if k != "process"} for peer in peers],
        }, ensure_ascii=False)     # C++ tests read it with a reader that takes no \u escapes
        write_file(os.path.join(config["log_dir"], "world.json"), line + "\n")
        print(line, flush=True)

        output = open(config["program_output"], "wb") if config["program_output"] else None
        with self.lock:
            if not self.stopping:
                program = self.spawn(config["program"], stdout=output, stderr=output)
        status = None
        started = time.monotonic()
        if program is not None:
            status = self.wait_for(program.pid, config["timeout"])
            if status is None:
                say("the program ran longer than %ss and was stopped" % config["timeout"])
                self.stop([program.pid], 10)
                status = self.statuses[program.pid]
            elif config.get("follow"):
                self.wait_for_followed(None if config["timeout"] is None
                                       else started + config["timeout"])
        self.stop([peer["process"] for peer in peers], 10)
        for copier in self.copiers:
            copier.join(10)     # a peer's last words reach its log
        with self.lock:
            self.stopping = True
            leftovers = list(self.children)
        self.stop(leftovers, 5)
        if tmpfs is not None:
            try:
                tmpfs.give_back()
            except OSError as error:
                say("could not give back what the data home's tmpfs held: %s" % error)

        if status is None:
            result, code = {"signal": signal.SIGTERM}, 128 + signal.SIGTERM
        else:
            result = end_of(status)
            code = result.get("exit_code", 128 + result.get("signal", 0))
        if config.get("follow"):
            with self.lock:
                result["followed"] = list(self.followed)
        if config["result"]:
            write_file(config["result"], json.dumps(result) + "\n")
        return code


def end_of(status):
    if os.WIFSIGNALED(status):
        return {"signal": os.WTERMSIG(status)}
    return {"exit_code": os.WEXITSTATUS(status)}


def inside(config_path):
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    return Inside(config).run()


def tmpfs_size(text):
    if not re.fullmatch(r"[1-9][0-9]{0,12}[kmg]?", text):
        raise argparse.ArgumentTypeError("a size is a number of bytes, with k, m or g after it")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--peer", action="append", default=[],
                        help="a peer of the table by name: " + ", ".join(sorted(PEERS)))
    parser.add_argument("--peer-json", action="append", default=[], metavar="JSON",
                        help='a peer of the caller\'s: {"name", "command": [...], "host", "port", '
                        '"user": "first" or "second" (another uid; root only)}')
    parser.add_argument("--log-dir", help="the peers' logs and the world's files (default: new)")
    parser.add_argument("--data-root", help="home and XDG folders (default: new, removed after)")
    parser.add_argument("--keep-data", action="store_true", help="keep the default data root")
    parser.add_argument("--ca-dir", help="where the test CA is made once (default: in LOG_DIR)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--unset", action="append", default=[], metavar="NAME")
    parser.add_argument("--build-dir", default=os.path.join(HERE, "..", "..", "build"),
                        help="the build whose peers are started (default: the checkout's build)")
    parser.add_argument("--tree", help="the folder the patch and download peers serve, as "
                        "make_world.py --out wrote it (default: LOG_DIR)")
    parser.add_argument("--follow", metavar="NAME",
                        help="also wait for the processes of this executable name the program "
                        "leaves running (a program restarting itself); the result tells their "
                        "ends")
    parser.add_argument("--cwd", help="the program's working folder (default: ours)")
    parser.add_argument("--program-output", metavar="FILE",
                        help="the program's standard output and error (default: ours)")
    parser.add_argument("--result", metavar="FILE", help="the program's end, as JSON")
    parser.add_argument("--timeout", type=float, help="seconds before the program is stopped")
    parser.add_argument("--ready-timeout", type=float, default=120,
                        help="seconds a peer may take to listen")
    parser.add_argument("--data-tmpfs", metavar="SIZE", type=tmpfs_size,
                        help="the data home is a tmpfs of SIZE bytes (k, m, g: KiB, MiB, GiB) "
                        "inside; what it held afterwards replaces the data home's contents")
    parser.add_argument("--plain-user", action="store_true",
                        help="the program's user is in no administrators' group (default: in sudo)")
    parser.add_argument("--check", action="store_true",
                        help="only tell whether the world can run here")
    parser.add_argument("--inside", help=argparse.SUPPRESS)
    parser.add_argument("program", nargs="*")
    args = parser.parse_args()
    if args.inside:
        return inside(args.inside)
    if args.check:
        why = refusal(os.geteuid() == 0)
        if why:
            say(why)
            return EXIT_REFUSED
        return 0
    if not args.program:
        parser.error("no program to run")
    return outside(args)


if __name__ == "__main__":
    sys.exit(main())
