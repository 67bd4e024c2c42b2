#!/usr/bin/python3
"""Makes the sandbox's signed packages, the archives the setup program downloads: the agent's
and, when a program is given, the setup program's next build.

  make_packages.py --kvtpack PATH --out DIR [--key PRIVATE-KEY.pem]
                   [--agent-stub Agent.exe] [--agent-build 1300] [--agent-file NAME=FILE ...]
                   [--setup-program "Vastmoor Setup.exe" [--setup-build 2300]]

DIR/agent-<build>.kvt holds what the agent folder gets, as install_agent.py lays it out:
Agent.exe (the stub) and stand_in_agent.py, and the same two in Agent.<build>/. No scenario
travels with it: the stand-in agent runs with its defaults until a test writes one beside it.
--agent-file adds a file under a name of its own ('/' between folders). DIR/setup-<build>.kvt
holds "Vastmoor Setup.exe", all the product setup folder needs to run the program again.
Archives are version 3 with 4096-byte MD5 pieces, zlib, signed with --key when one is given
(else unsigned). One JSON line tells the packages written.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SETUP_NAME = "Vastmoor Setup.exe"


def pack(kvtpack, archive, folder, key):
    temp = archive + ".new"
    if os.path.exists(temp):
        os.unlink(temp)
    command = [kvtpack, "pack", temp, folder, "--version", "3", "--piece-size", "4096"]
    if key:
        command += ["--key", key]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if run.returncode != 0:
        if os.path.exists(temp):
            os.unlink(temp)
        raise SystemExit("make_packages: kvtpack could not pack %s: %s"
                         % (archive, run.stderr.strip()))
    os.chmod(temp, 0o644)
    os.replace(temp, archive)


def place(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    shutil.copyfile(source, target)


def stage_agent(folder, stub, build, extra):
    for where in ("", "Agent.%d" % build):
        place(stub, os.path.join(folder, where, "Agent.exe"))
        place(os.path.join(HERE, "agent", "stand_in_agent.py"),
              os.path.join(folder, where, "stand_in_agent.py"))
    for name, source in extra:
        place(source, os.path.join(folder, *name.split("/")))


def agent_file(text):
    name, equals, source = text.partition("=")
    parts = name.split("/")
    if not equals or not source or any(part in ("", ".", "..") for part in parts):
        raise argparse.ArgumentTypeError("NAME=FILE with a relative NAME: %r" % text)
    return name, source


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kvtpack", required=True, help="the packer")
    parser.add_argument("--out", required=True, help="the folder the packages go to (made)")
    parser.add_argument("--key", help="the Ed25519 private key (PEM) to sign with")
    parser.add_argument("--agent-stub", default=os.path.join(
        HERE, "..", "..", "build", "sandbox", "agent", "Agent.exe"))
    parser.add_argument("--agent-build", type=int, default=1300)
    parser.add_argument("--agent-file", type=agent_file, action="append", default=[],
                        metavar="NAME=FILE", help="another file in the agent package")
    parser.add_argument("--setup-program", help="the setup program's next build")
    parser.add_argument("--setup-build", type=int, default=2300)
    args = parser.parse_args(argv)
    for path, what in ((args.kvtpack, "packer"), (args.agent_stub, "agent stub"),
                       (args.setup_program, "setup program"), (args.key, "key")):
        if path and not os.path.isfile(path):
            parser.error("no %s at %s" % (what, path))

    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    written = {}
    with tempfile.TemporaryDirectory(prefix="make-packages.") as stage:
        agent = os.path.join(stage, "agent")
        stage_agent(agent, args.agent_stub, args.agent_build, args.agent_file)
        written["agent"] = os.path.join(out, "agent-%d.kvt" % args.agent_build)
        pack(args.kvtpack, written["agent"], agent, args.key)
        if args.setup_program:
            setup = os.path.join(stage, "setup")
            place(args.setup_program, os.path.join(setup, SETUP_NAME))
            written["setup"] = os.path.join(out, "setup-%d.kvt" % args.setup_build)
            pack(args.kvtpack, written["setup"], setup, args.key)
    print(json.dumps(dict(written, signed=bool(args.key))), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
