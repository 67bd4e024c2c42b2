#!/usr/bin/python3
"""Reads a text crash report and checks its layout, independently of the writer.

Prints one "key<TAB>value" line per fact found and one "error<TAB>text" line per layout fault;
exits 1 when there is any fault.
"""
import re
import sys

BLOCK = re.compile(rb"<([A-Za-z.]+):>\r\n(.*?)\r\n<:\1>\r\n\r\n", re.S)
FRAME_SYMBOL = re.compile(r"^[0-9A-F]{16} (\S*) *( \S.*)$")
ADDRESS_LINE = re.compile(r'^DBG-ADDR<([0-9A-F]{16})>\("([^"]*)"\)$')
MODULE_LINE = re.compile(
    r'^DBG-MODULE<([0-9A-F]{16}) ([0-9a-f]{8}) "([^"]*)" "([^"]*)" (\d+) '
    r'\{([0-9a-f]{8})-([0-9a-f]{4})-([0-9a-f]{4})-([0-9a-f]{16})\} (\d+) (\d+)( [ 0-9a-f]{8})?>$')
TIME_LINE = re.compile(
    r"^Time:     (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ \d]\d, \d{4} "
    r"[ 1]\d:\d\d:\d\d\.\d\d\d [AP]M$")
REGISTER = re.compile(r" *([A-Z0-9]+) = ([0-9a-f]+)")
HEX_LINE = re.compile(r"^([0-9A-F]{16}): ((?:[0-9A-F]{2} [0-9A-F]{2} [0-9A-F]{2} [0-9A-F]{2}  ){4})(.{16})$")
UNREADABLE = re.compile(r"^([0-9A-F]{16}): <can't read from this address>$")


def check_frame(line, errors, where):
    match = FRAME_SYMBOL.match(line)
    if ADDRESS_LINE.match(line):
        return
    if not match:
        errors.append(f"{where}: not a frame line: {line!r}")
        return
    # The symbol starts at column 29 whatever the module name's length.
    if len(line) > 29 and line[29] != " " and len(line[:29].rstrip()) < 29:
        errors.append(f"{where}: symbol not at column 29: {line!r}")


def parse(data):
    facts = []
    errors = []
    if re.search(rb"(?<!\r)\n", data):
        errors.append("a line ends in LF without CR")
    if not data.endswith(b"\r\n"):
        errors.append("the last line has no CR LF")
    text = data.decode("utf-8", "replace")
    lines = text.split("\r\n")
    if lines[0] != "=" * 78:
        errors.append("no rule of 78 '=' first")
    facts.append(("header", lines[1]))
    if lines[2] != "":
        errors.append("no empty line after the header text")
    if not lines[3].startswith("Exe:      /"):
        errors.append(f"bad Exe line {lines[3]!r}")
    if not TIME_LINE.match(lines[4]):
        errors.append(f"bad Time line {lines[4]!r}")
    if not lines[5].startswith("User:     ") or not lines[6].startswith("Computer: "):
        errors.append("bad User or Computer line")
    if lines[7] != "-" * 78:
        errors.append("no rule of 78 '-' after the header")
    if len(max(lines, key=len)) > 509:
        errors.append("a line longer than 509 characters")

    blocks = {}
    for match in BLOCK.finditer(data):
        blocks[match.group(1).decode()] = match.group(2).decode("utf-8", "replace")
    for key in ("Application", "Inspector.ProjectId", "Inspector.BuildNumber",
                "Inspector.Module", "Inspector.Platform", "Inspector.Priority",
                "Inspector.Summary", "Inspector.Assertion", "Inspector.HashBlock",
                "Inspector.DebugModules"):
        if key not in blocks:
            errors.append(f"block {key} missing")
            continue
        if "\r\n" not in blocks[key]:
            facts.append((key, blocks[key]))
    # Values made of lines end with their last CR LF.
    hashed = blocks.get("Inspector.HashBlock", "").removesuffix("\r\n").split("\r\n")
    if hashed[0] != "DBG-OPTIONS<FunctionsOnly>" or hashed[-1] != "DBG-OPTIONS<>":
        errors.append("hash block not framed by its options")
    for line in hashed[1:-1]:
        if not ADDRESS_LINE.match(line):
            errors.append(f"hash block line {line!r}")
    facts.append(("hash_frames", str(len(hashed) - 2)))
    for line in blocks.get("Inspector.Assertion", "").split("\r\n"):
        if line:
            check_frame(line, errors, "assertion")
    modules = [line for line in blocks.get("Inspector.DebugModules", "").split("\r\n") if line]
    for line in modules:
        if not MODULE_LINE.match(line):
            errors.append(f"module line {line!r}")
    facts.append(("modules", str(len(modules))))
    facts.extend(("module_name", MODULE_LINE.match(line).group(3))
                 for line in modules if MODULE_LINE.match(line))

    shown = re.search(r"\r\nShowing (\d+) threads\.\.\.\r\n={22}\r\n", text)
    threads = re.findall(r"\r\nThread (\d+)/(\d+) - Thread Id: (\d+)\r\n={22}\r\n\r\n", text)
    if not shown:
        errors.append("no thread count")
    else:
        facts.append(("threads", shown.group(1)))
        if len(threads) != int(shown.group(1)):
            errors.append("thread count differs from the threads listed")
    for number, (index, count, tid) in enumerate(threads, 1):
        if int(index) != number or count != shown.group(1):
            errors.append(f"thread numbering {index}/{count}")
        facts.append(("thread_id", tid))

    registers = text.find("    x86-64 Registers\r\n")
    if registers < 0:
        errors.append("no register section")
    else:
        section = text[registers:text.find("    Memory Dump", registers)]
        for name, value in REGISTER.findall(section):
            facts.append(("register_" + name, value))
    for kind, register, count in (("Code", "RIP", 16), ("Stack", "RSP", 1024)):
        match = re.search(kind + r": (\d+) bytes starting at \(" + register +
                          r" = ([0-9A-F]{16})\)\r\n\r\n((?:.*\r\n)*?)\r\n\r\n", text)
        if not match or int(match.group(1)) != count:
            errors.append(f"no {kind} dump")
            continue
        dump = match.group(3).split("\r\n")[:-1]
        address = int(match.group(2), 16)
        for offset, line in enumerate(dump):
            expected = f"{address + 16 * offset:016X}"
            if UNREADABLE.match(line):
                if offset != len(dump) - 1 or not line.startswith(expected):
                    errors.append(f"{kind} dump goes on after an unreadable line")
                facts.append((kind.lower() + "_unreadable_at", expected))
                continue
            hexed = HEX_LINE.match(line)
            if not hexed or hexed.group(1) != expected:
                errors.append(f"{kind} dump line {line!r}")
                continue
            shown_bytes = bytes.fromhex(hexed.group(2).replace(" ", ""))
            chars = "".join(chr(b) if 0x20 <= b <= 0x7E else "." for b in shown_bytes)
            if chars != hexed.group(3):
                errors.append(f"{kind} dump characters {line!r}")
        facts.append((kind.lower() + "_lines", str(len(dump))))
    return facts, errors


def main():
    with open(sys.argv[1], "rb") as report:
        facts, errors = parse(report.read())
    for key, value in facts:
        print(f"{key}\t{value}")
    for error in errors:
        print(f"error\t{error}")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
