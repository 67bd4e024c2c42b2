#!/usr/bin/python3
"""The sandbox's download servers: a private nginx serving a folder on loopback addresses.

    download_server.py --root TREE [--server 127.0.0.2=files --server 127.0.0.3=slow ...]
                       [--port N] [--prefix DIR] [--tls [--tls-names NAME,...]]

Everything nginx writes (configuration, pid file, logs, temp folders, test certificates) stays in
the prefix (a new temporary folder unless --prefix is given). All servers share one port, picked
free unless --port is given, and picked again when nginx finds it taken. Once every server
accepts connections one JSON line tells "port", "pid" (this script; SIGTERM stops nginx and it),
"addresses", "prefix" and "access_log"; without --prefix the prefix is removed on stop and its
access log copied to standard output first.

What "/" does is the server's mode; the same behaviours are also reachable on every server under
/_/<mode>/ (for example /_/status/404/x or /_/slow/Setup/p.kvt), so that one server can answer
differently per location:
    files       the tree, with byte ranges (206 with Content-Range, 416 past the end)
    norange     the tree with Range ignored (max_ranges 0: 200 and the whole file)
    status/N    N answered to everything (304, 400, 403, 404, 500)
    slow        the tree, answered after SLOW_SECONDS, or --slow-seconds (ranges still honoured)
    silent      nothing for SILENT_SECONDS
    echo        the request body sent back
The access log (one line per request):
    $request_method $request_uri "$http_range" "$http_host" "$http_user_agent" "$http_cookie"
    "$http_if_modified_since" $status $body_bytes_sent $connection
"""

import argparse
import ctypes
import grp
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

NGINX = "/usr/sbin/nginx"
ECHO_MODULE = "/usr/lib/nginx/modules/ngx_http_echo_module.so"
OPENSSL = "/usr/bin/openssl"
STATUSES = (304, 400, 403, 404, 500)
SLOW_SECONDS = 1.5
SILENT_SECONDS = 30
LOG_FORMAT = ('$request_method $request_uri "$http_range" "$http_host" "$http_user_agent" '
              '"$http_cookie" "$http_if_modified_since" $status $body_bytes_sent $connection')
TLS_NAMES = ("downloads.quillmar.example", "localhost")
PORT_ATTEMPTS = 20
PR_SET_PDEATHSIG = 1


def mode_lines(mode, root, slow=SLOW_SECONDS):
    """The body of a location that behaves as `mode`."""
    if mode == "files":
        return ["alias %s/;" % root]
    if mode == "norange":
        return ["alias %s/;" % root, "max_ranges 0;"]
    if mode.startswith("status/"):
        return ["return %s;" % mode.split("/", 1)[1]]
    if mode == "slow":
        # echo_exec hands the request, Range and all, to the plain files after the pause.
        return ["echo_sleep %s;" % slow, "echo_exec /_/plain$uri;"]
    if mode == "silent":
        return ["echo_sleep %d;" % SILENT_SECONDS]
    if mode == "echo":
        return ["echo_read_request_body;", "echo_request_body;"]
    raise ValueError(mode)


def modes():
    return ["files", "norange", "slow", "silent", "echo"] + ["status/%d" % s for s in STATUSES]


def location(path, mode, root, slow=SLOW_SECONDS):
    # The per-location forms strip their prefix, so /_/slow/a/b serves the tree's a/b.
    lines = mode_lines(mode, root, slow)
    if mode == "slow" and path != "/":
        lines = ["echo_sleep %s;" % slow,
                 "rewrite ^%s(/.*)$ $1 break;" % path.rstrip("/"), "echo_exec /_/plain$uri;"]
    return "        location %s {\n%s\n        }\n" % (
        path, "\n".join("            " + line for line in lines))


def configuration(prefix, root, servers, port, tls, token, slow=SLOW_SECONDS):
    head = ["load_module %s;" % ECHO_MODULE, "daemon off;", "master_process on;",
            "worker_processes 1;", "pid %s/nginx.pid;" % prefix,
            "error_log %s/error.log info;" % prefix]
    if os.geteuid() == 0:
        # Only a root master switches users; the workers must read the tree as we do.
        head.append("user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name,
                                     grp.getgrgid(os.getgid()).gr_name))
    http = ["default_type application/octet-stream;",
            "log_format sandbox '%s';" % LOG_FORMAT,
            "access_log %s/access.log sandbox;" % prefix,
            "client_body_temp_path %s/temp/body;" % prefix,
            "proxy_temp_path %s/temp/proxy;" % prefix,
            "fastcgi_temp_path %s/temp/fastcgi;" % prefix,
            "uwsgi_temp_path %s/temp/uwsgi;" % prefix,
            "scgi_temp_path %s/temp/scgi;" % prefix,
            "client_body_buffer_size 1m;",
            "client_max_body_size 16m;",
            "server_tokens off;"]
    blocks = []
    for address, mode in servers:
        listen = "%s:%d%s" % (address, port, " ssl" if tls else "")
        text = "    server {\n        listen %s;\n" % listen
        if tls:
            text += ("        ssl_certificate %s/tls/server.crt;\n"
                     "        ssl_certificate_key %s/tls/server.key;\n" % (prefix, prefix))
        text += "        location = /_/ready {\n            access_log off;\n" \
                "            return 200 \"%s\";\n        }\n" % token
        text += location("/", mode, root, slow)
        text += "        location /_/plain {\n            internal;\n            alias %s;\n        }\n" % root
        for other in modes():
            text += location("/_/%s/" % other, other, root, slow)
        text += "    }\n"
        blocks.append(text)
    return ("\n".join(head) + "\nevents {\n    worker_connections 512;\n}\nhttp {\n"
            + "".join("    %s\n" % line for line in http) + "".join(blocks) + "}\n")


def make_certificates(folder, addresses, names=TLS_NAMES):
    """A test CA and a server certificate for the names (the download host and localhost unless
    told otherwise) and the addresses."""
    os.makedirs(folder, exist_ok=True)

    def openssl(*args):
        subprocess.run([OPENSSL] + list(args), check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
            "/O=Vastmoor sandbox/CN=Vastmoor download test CA", "-keyout", "ca.key",
            "-out", "ca.crt")
    alt_names = ["DNS:%s" % n for n in names] + ["IP:%s" % a for a in addresses]
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n" % ",".join(alt_names))
    openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj",
            "/CN=%s" % names[0], "-keyout", "server.key", "-out", "server.csr")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "30", "-extfile", "server.ext", "-out", "server.crt")
    return os.path.join(folder, "ca.crt")


def free_port(addresses):
    with socket.socket() as probe:
        probe.bind((addresses[0], 0))
        port = probe.getsockname()[1]
    for address in addresses[1:]:
        with socket.socket() as probe:
            try:
                probe.bind((address, port))
            except OSError:
                return None
    return port


def answering(address, port, tls, token):
    # Asked for this start's token, so that another program on the port is not taken for ours.
    import http.client
    import ssl
    try:
        if tls:
            connection = http.client.HTTPSConnection(
                address, port, timeout=2, context=ssl._create_unverified_context())
        else:
            connection = http.client.HTTPConnection(address, port, timeout=2)
        try:
            connection.request("GET", "/_/ready")
            reply = connection.getresponse()
            return reply.status == 200 and reply.read().decode(errors="replace") == token
        finally:
            connection.close()
    except (OSError, http.client.HTTPException):
        return False


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def start(prefix, root, servers, port, tls, ready_timeout=60, slow=SLOW_SECONDS):
    """Starts nginx; gives (process, port) once every server accepts."""
    addresses = [address for address, _ in servers]
    token = os.urandom(8).hex()
    for attempt in range(PORT_ATTEMPTS):
        chosen = port or free_port(addresses)
        if chosen is None:
            continue
        with open(os.path.join(prefix, "nginx.conf"), "w") as f:
            f.write(configuration(prefix, root, servers, chosen, tls, token, slow))
        error_log = os.path.join(prefix, "error.log")
        process = subprocess.Popen(
            [NGINX, "-p", prefix + "/", "-c", "nginx.conf", "-e", error_log],
            stdin=subprocess.DEVNULL, stdout=sys.stderr, preexec_fn=die_with_parent)
        deadline = time.monotonic() + ready_timeout
        while process.poll() is None and time.monotonic() < deadline:
            if all(answering(address, chosen, tls, token) for address in addresses):
                return process, chosen
            time.sleep(0.05)
        if process.poll() is None:
            process.kill()
            process.wait()
            raise SystemExit("download_server: nginx did not accept within %ss" % ready_timeout)
        with open(error_log, errors="replace") as f:
            taken = "Address already in use" in f.read()
        if port or not taken:
            raise SystemExit("download_server: nginx ended with status %d; see %s"
                             % (process.returncode, error_log))
    raise SystemExit("download_server: no free port after %d attempts" % PORT_ATTEMPTS)


def parse_server(text):
    address, _, mode = text.partition("=")
    mode = mode or "files"
    if mode not in modes():
        raise argparse.ArgumentTypeError("mode %r is not one of %s" % (mode, ", ".join(modes())))
    if not address.startswith("127."):
        raise argparse.ArgumentTypeError("%s is not a loopback address" % address)
    return address, mode


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True, help="the folder served")
    parser.add_argument("--server", action="append", type=parse_server, default=[],
                        metavar="ADDRESS[=MODE]", help="modes: " + ", ".join(modes()))
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--prefix", help="nginx's private folder (default: a new one)")
    parser.add_argument("--tls", action="store_true",
                        help="https with a test CA made here (its path is in the ready line)")
    parser.add_argument("--tls-names", metavar="NAME,...",
                        help="the only names the certificate holds: not the listen addresses, so "
                             "that a client reaching them by address sees a name mismatch")
    parser.add_argument("--slow-seconds", type=float, default=SLOW_SECONDS,
                        help="the pause of the slow servers (default %s)" % SLOW_SECONDS)
    args = parser.parse_args()
    if not 0 <= args.slow_seconds <= 3600:
        parser.error("--slow-seconds is from 0 to 3600")
    servers = args.server or [("127.0.0.1", "files")]
    if len({a for a, _ in servers}) != len(servers):
        parser.error("one server per address")
    root = os.path.abspath(args.root)
    owned = args.prefix is None
    prefix = os.path.abspath(args.prefix or tempfile.mkdtemp(prefix="vastmoor-nginx."))
    for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(prefix, "temp", sub), exist_ok=True)
    if args.tls_names and not args.tls:
        parser.error("--tls-names needs --tls")
    ca = None
    if args.tls_names:
        ca = make_certificates(os.path.join(prefix, "tls"), [], args.tls_names.split(","))
    elif args.tls:
        ca = make_certificates(os.path.join(prefix, "tls"), [a for a, _ in servers])

    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(True))
    process, port = start(prefix, root, servers, args.port, args.tls, slow=args.slow_seconds)
    ready = {"port": port, "pid": os.getpid(), "nginx_pid": process.pid,
             "addresses": [a for a, _ in servers], "prefix": prefix,
             "access_log": os.path.join(prefix, "access.log")}
    if ca:
        ready["ca"] = ca
    print(json.dumps(ready), flush=True)
    while not stopping and process.poll() is None:
        time.sleep(0.2)
    if process.poll() is None:
        process.terminate()     # nginx's fast shutdown
        try:
            process.wait(30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if owned:
        # The prefix goes, so what was asked goes to our output (the world's log of this peer).
        try:
            with open(ready["access_log"], errors="replace") as f:
                sys.stdout.write(f.read())
            sys.stdout.flush()
        except OSError:
            pass
        shutil.rmtree(prefix, ignore_errors=True)
    return 0 if stopping else 1


if __name__ == "__main__":
    sys.exit(main())
