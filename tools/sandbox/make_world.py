#!/usr/bin/python3
"""Writes the served tree of the download servers and the patch service's scenario from a folder
of package files (the setup and agent archives; any files do).

  make_world.py --packages DIR --out TREE [--download-host H] [--download-port N]
                [--setup FILE] [--agent FILE] [--setup-build N] [--agent-build N]
                [--uid vsm_enus] [--product QVSR] [--md5size P [--splitsize S]]
                [--md5-names] [--scenario FILE]

TREE gets manifests/ (setup.mfil and agent.mfil, or setup-<md5> and agent-<md5> with
--md5-names) and files/ (each package as stored: the file itself, or with --md5size a 32-digit
MD5 after every P bytes, cut into parts NAME.0, NAME.1 ... of S + (S / P) x 32 bytes when S is
above 0). The scenario (default TREE/patch-scenario.json) names both manifests' URLs and builds
for every region; without a setup package (and a setup build of at most 2254) the setup record
names no manifest. One JSON line tells the manifest URLs and the files written.
"""

import argparse
import hashlib
import json
import os
import shutil
import sys

SERVER = "download"
SERVER_PATH = "packages"
TRANSPORT = "pieces"
# The program's own build: a setup build above it is a self-update.
CURRENT_SETUP_BUILD = 2254


def stored_layout(data, md5size):
    """The data with the hexadecimal MD5 of every md5size bytes after them."""
    out = bytearray()
    for start in range(0, len(data), md5size):
        piece = data[start:start + md5size]
        out += piece + hashlib.md5(piece).hexdigest().encode("ascii")
    return bytes(out)


def stored_files(name, data, md5size, splitsize):
    """[(file name, bytes)] of one package as the servers hold it."""
    if not md5size:
        return [(name, data)]
    stored = stored_layout(data, md5size)
    if splitsize <= 0:
        return [(name, stored)]
    part = splitsize + (splitsize // md5size) * 32
    return [("%s.%d" % (name, number), stored[start:start + part])
            for number, start in enumerate(range(0, max(len(stored), 1), part))]


def manifest_text(location, local_name, package_name, size, build, md5size, splitsize):
    lines = ["version=2",
             "server=" + SERVER, "location=" + location,
             "serverpath=" + SERVER_PATH, "path=files/"]
    if md5size:
        lines += ["transport=" + TRANSPORT, "md5size=%d" % md5size, "splitsize=%d" % splitsize]
    lines += ["file=" + local_name, "name=" + package_name, "size=%d" % size,
              "fileversion=%d" % build, "path=" + SERVER_PATH, "validserver=" + SERVER]
    if md5size:
        lines.append("transportitem=" + TRANSPORT)
    return ("\n".join(lines) + "\n").encode("ascii")


def pick(folder, given, word, optional=False):
    if given:
        return given
    names = sorted(n for n in os.listdir(folder)
                   if word in n.lower() and os.path.isfile(os.path.join(folder, n)))
    if optional and not names:
        return None
    if len(names) != 1:
        raise SystemExit("make_world: say which package is the %s one (--%s); candidates: %s"
                         % (word, word, ", ".join(names) or "none"))
    return names[0]


def main(argv):
    parser = argparse.ArgumentParser(description="The served tree and the patch scenario.")
    parser.add_argument("--packages", required=True, help="the folder of package files")
    parser.add_argument("--out", required=True, help="the served tree (made; emptied first)")
    parser.add_argument("--download-host", default="downloads.quillmar.example")
    parser.add_argument("--download-port", type=int, default=80)
    parser.add_argument("--setup", help="the setup package's file name (default: *setup*)")
    parser.add_argument("--agent", help="the agent package's file name (default: *agent*)")
    parser.add_argument("--setup-build", type=int, default=2254)
    parser.add_argument("--agent-build", type=int, default=1300)
    parser.add_argument("--uid", default="vsm_enus", help="the product's uid (setup folder)")
    parser.add_argument("--product", default="QVSR", help="the program code of the product")
    parser.add_argument("--md5size", type=int, default=0, help="piece size; 0: no transport")
    parser.add_argument("--splitsize", type=int, default=0, help="part size; 0: one file")
    parser.add_argument("--md5-names", action="store_true",
                        help="manifest names end in '-' and the MD5 of their text")
    parser.add_argument("--scenario", help="default: TREE/patch-scenario.json")
    args = parser.parse_args(argv)
    if args.md5size < 0 or (args.splitsize > 0 and not args.md5size):
        parser.error("--splitsize needs an --md5size above 0")

    packages = os.path.abspath(args.packages)
    out = os.path.abspath(args.out)
    if os.path.exists(out):
        shutil.rmtree(out)
    os.makedirs(os.path.join(out, "files"))
    os.makedirs(os.path.join(out, "manifests"))
    base = "http://%s:%d/" % (args.download_host, args.download_port)

    written = []
    for name in sorted(os.listdir(packages)):
        path = os.path.join(packages, name)
        if not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            data = f.read()
        for stored_name, stored in stored_files(name, data, args.md5size, args.splitsize):
            with open(os.path.join(out, "files", stored_name), "wb") as f:
                f.write(stored)
            written.append("files/" + stored_name)

    manifests = {}
    # Without a setup package no self-update can be offered: the setup record names no manifest.
    setup = pick(packages, args.setup, "setup", optional=args.setup_build <= CURRENT_SETUP_BUILD)
    for role, package, local_name, build in (
            ("setup", setup, "Setup/%s/SetupWin.kvt" % args.uid, args.setup_build),
            ("agent", pick(packages, args.agent, "agent"), "SetupWin.kvt", args.agent_build)):
        if package is None:
            manifests[role] = ""
            continue
        size = os.path.getsize(os.path.join(packages, package))
        text = manifest_text(base, local_name, package, size, build, args.md5size, args.splitsize)
        name = role + ("-" + hashlib.md5(text).hexdigest() if args.md5_names else ".mfil")
        with open(os.path.join(out, "manifests", name), "wb") as f:
            f.write(text)
        manifests[role] = base + "manifests/" + name

    scenario = {"regions": {"default": {
        args.product: {"manifest_url": manifests["setup"], "build": args.setup_build},
        "Agnt": {"manifest_url": manifests["agent"], "build": args.agent_build, "cdn": base}}}}
    scenario_path = os.path.abspath(args.scenario or os.path.join(out, "patch-scenario.json"))
    with open(scenario_path + ".new", "w", encoding="utf-8") as f:
        json.dump(scenario, f, indent=1)
    os.replace(scenario_path + ".new", scenario_path)
    print(json.dumps({"tree": out, "manifests": manifests, "files": written,
                      "scenario": scenario_path}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
