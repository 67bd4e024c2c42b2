#!/usr/bin/python3
"""A recording error reporter for tests.

Installed under the names the program looks for ("QuillmarError.exe" in the agent folder or its
parent, "VsmError.exe" or "VsmErrord.exe" beside the program), it writes one JSON record of how
it was started and exits 0 at once: it never waits for the program that crashed, and it never
reads its standard input.

The record goes to the file named by VASTMOOR_REPORTER_RECORD, else to "<own path>.record.json".
It is written to a temporary name in the same folder and renamed into place, so a reader that
sees the file sees all of it. Every top-level member stands on its own line (the file is still
one JSON object), so a test without a JSON reader can pick a member by its line:

    "argv"      the argument vector; argv[0] is the path the program was started by, since the
                kernel hands a script's interpreter the executed path in its place
    "argv_hex"  the same arguments as hex of their bytes ("argv" shows bytes that are not UTF-8
                as U+FFFD)
    "uid", "euid", "gid", "egid", "groups"  real and effective ids, supplementary groups
    "cwd", "pid", "ppid", "exe" (the interpreter: /proc shows this process as python3)
    "files"     for each argument after argv[0] that names a file (absolute, holding a '/', or
                existing relative to the working folder): "index", "argument", "path" (made
                absolute), "exists", and for one that exists "type" ("file", "folder", "other"),
                "mode" (permission bits as four octal digits) and "size"; with copying on,
                "copy" (where the copy went) or "copy_error"

Copying: with VASTMOOR_REPORTER_COPY=1 (0 turns it off), or "copy_files": true in the settings
file "<own path>.settings.json", every argument that is an existing regular file is copied into
the record's folder as "copy-<index>-<file name>" before the record appears. The environment
wins over the settings file; the settings file may also name the record ("record"), for runs
whose environment is not passed on.

Installing: `error_reporter.py --install DEST [--copy-files] [--record PATH]` copies this
script to DEST (parents made 0755) as a file of the calling user with mode 0755, and writes the
settings file when an option asks for one. Only the script under its own name installs; an
installed copy records "--install" like any other argument.
"""

import json
import os
import shutil
import stat
import sys

OWN_NAME = "error_reporter.py"
RECORD_VARIABLE = "VASTMOOR_REPORTER_RECORD"
COPY_VARIABLE = "VASTMOOR_REPORTER_COPY"


def _text(value):
    """Text of a str or bytes from the system, with undecodable bytes as U+FFFD."""
    if isinstance(value, str):
        value = os.fsencode(value)
    return value.decode("utf-8", "replace")


def _settings_path(own_path):
    return own_path + ".settings.json"


def _read_settings(own_path):
    try:
        with open(_settings_path(own_path), encoding="utf-8") as f:
            settings = json.load(f)
    except (OSError, ValueError):
        return {}
    return settings if isinstance(settings, dict) else {}


def _names_a_file(argument):
    return os.path.isabs(argument) or "/" in argument or (
        argument != "" and os.path.lexists(argument))


def _file_facts(index, argument):
    path = os.path.abspath(argument)
    facts = {"index": index, "argument": _text(argument), "path": _text(path)}
    try:
        st = os.stat(path)
    except OSError:
        facts["exists"] = False
        return facts, None
    facts["exists"] = True
    if stat.S_ISREG(st.st_mode):
        facts["type"] = "file"
    elif stat.S_ISDIR(st.st_mode):
        facts["type"] = "folder"
    else:
        facts["type"] = "other"
    facts["mode"] = format(stat.S_IMODE(st.st_mode), "04o")
    facts["size"] = st.st_size
    return facts, path


def _copy_into(folder, index, path, facts):
    # Copies go first, so that a reader who sees the record finds them complete.
    destination = os.path.join(folder, "copy-%d-%s" % (index, os.path.basename(path)))
    try:
        shutil.copyfile(path, destination)
        facts["copy"] = _text(destination)
    except OSError as error:
        facts["copy_error"] = str(error)


def _write_record(record_path, record):
    # One member a line, each compact with spaced separators; non-ASCII text stays as it is.
    lines = ["%s: %s" % (json.dumps(name), json.dumps(value, ensure_ascii=False,
                                                       separators=(", ", ": ")))
             for name, value in record.items()]
    text = "{\n" + ",\n".join(lines) + "\n}\n"
    folder, name = os.path.split(record_path)
    temporary = os.path.join(folder, ".%s.%d.tmp" % (name, os.getpid()))
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, record_path)


def record(argv, own_path):
    settings = _read_settings(own_path)
    record_path = os.environ.get(RECORD_VARIABLE) or settings.get("record") or (
        own_path + ".record.json")
    record_path = os.path.abspath(record_path)
    copy_switch = os.environ.get(COPY_VARIABLE)
    copy_files = copy_switch == "1" if copy_switch is not None else (
        settings.get("copy_files") is True)

    files = []
    for index, argument in enumerate(argv[1:], start=1):
        if not _names_a_file(argument):
            continue
        facts, path = _file_facts(index, argument)
        if copy_files and facts.get("type") == "file":
            _copy_into(os.path.dirname(record_path), index, path, facts)
        files.append(facts)

    try:
        cwd = _text(os.getcwdb())
    except OSError:
        cwd = None
    try:
        exe = _text(os.readlink("/proc/self/exe"))
    except OSError:
        exe = None
    _write_record(record_path, {
        "argv": [_text(a) for a in argv],
        "argv_hex": [os.fsencode(a).hex() for a in argv],
        "uid": os.getuid(),
        "euid": os.geteuid(),
        "gid": os.getgid(),
        "egid": os.getegid(),
        "groups": sorted(os.getgroups()),
        "cwd": cwd,
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "exe": exe,
        "files": files,
    })


def install(destination, copy_files=False, record_path=None):
    """Puts this script at destination as the user's own file, mode 0755. Returns the path."""
    destination = os.path.abspath(destination)
    folder = os.path.dirname(destination)
    os.makedirs(folder, mode=0o755, exist_ok=True)
    temporary = os.path.join(folder, ".%s.%d.tmp" % (os.path.basename(destination), os.getpid()))
    shutil.copyfile(os.path.abspath(__file__), temporary)
    # chmod rather than the umask: the program refuses a reporter others may write.
    os.chmod(temporary, 0o755)
    os.replace(temporary, destination)
    settings = {}
    if copy_files:
        settings["copy_files"] = True
    if record_path:
        settings["record"] = os.path.abspath(record_path)
    if settings:
        with open(_settings_path(destination), "w", encoding="utf-8") as f:
            json.dump(settings, f, ensure_ascii=False)
    elif os.path.lexists(_settings_path(destination)):
        # An earlier install's settings would otherwise still steer this one.
        os.remove(_settings_path(destination))
    return destination


def _install_main(arguments):
    import argparse
    parser = argparse.ArgumentParser(prog=OWN_NAME + " --install")
    parser.add_argument("destination")
    parser.add_argument("--copy-files", action="store_true")
    parser.add_argument("--record")
    options = parser.parse_args(arguments)
    print(install(options.destination, options.copy_files, options.record))
    return 0


def main():
    own_path = os.path.abspath(sys.argv[0])
    if os.path.basename(own_path) == OWN_NAME and sys.argv[1:2] == ["--install"]:
        return _install_main(sys.argv[2:])
    try:
        record(sys.argv, own_path)
    except OSError as error:
        print("error_reporter: no record written: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
