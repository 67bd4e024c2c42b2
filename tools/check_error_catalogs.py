#!/usr/bin/env python3
"""Reads error catalog blobs as their layout defines them and reports every fault found.

    check_error_catalogs.py COMPONENT=FILE [COMPONENT=FILE ...]

Layout (little-endian, offsets from the blob's first byte): the tag (the component name and a
zero byte, 4 bytes), the block count B (u32), the code count N (u32), N codes (i32), B locale
entries of a four-character name and a u32 block offset; at each block offset N u32 text
offsets from the block start, each leading to a zero-terminated UTF-8 text.

This reader shares no code with the generator, on purpose. Exit status 0 when every blob holds.
"""

import struct
import sys

LOCALES = ["deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "koKR", "plPL", "ptBR",
           "ptPT", "ruRU", "zhCN", "zhTW"]
SHARED = {"enGB": "enUS", "ptPT": "ptBR"}  # these read the block of another name
CODE_COUNTS = {"BTS": 38, "AGT": 97}


def check(component, blob):
    faults = []

    def u32(offset):
        return struct.unpack_from("<I", blob, offset)[0]

    if len(blob) < 12:
        return [f"blob of {len(blob)} bytes has no header"]
    if blob[:4] != component.encode("ascii") + b"\0":
        faults.append(f"tag {blob[:4]!r}, expected {component!r} and a zero byte")
    blocks, codes = u32(4), u32(8)
    if blocks != len(LOCALES):
        faults.append(f"block count {blocks}, expected {len(LOCALES)}")
    if component in CODE_COUNTS and codes != CODE_COUNTS[component]:
        faults.append(f"code count {codes}, expected {CODE_COUNTS[component]}")
    table = 12 + 4 * codes
    table_end = table + 8 * blocks
    if table_end > len(blob):
        return faults + [f"code list and locale table end at {table_end}, past the blob"]

    code_list = list(struct.unpack_from(f"<{codes}i", blob, 12))
    for a, b in zip(code_list, code_list[1:]):
        if a >= b:
            faults.append(f"codes not ascending: {a} before {b}")

    entries = []
    for i in range(blocks):
        entry = table + 8 * i
        try:
            name = blob[entry:entry + 4].decode("ascii")
        except UnicodeDecodeError:
            name = repr(blob[entry:entry + 4])
        entries.append((name, u32(entry + 4)))
    names = [name for name, _ in entries]
    if names != LOCALES:
        faults.append(f"locale table {names}, expected {LOCALES}")
    offset_of = dict(entries)
    for name, owner in SHARED.items():
        if name in offset_of and owner in offset_of and offset_of[name] != offset_of[owner]:
            faults.append(f"{name} has its own block; it must share the block of {owner}")

    # Distinct blocks lie in table order, each before the next one starts.
    starts = []
    for name, offset in entries:
        if name in SHARED:
            continue
        if offset < table_end or offset + 4 * codes > len(blob):
            faults.append(f"block {name} at {offset}: out of range")
            continue
        if starts and offset <= starts[-1][1]:
            faults.append(f"block {name} at {offset} does not follow block {starts[-1][0]}")
        starts.append((name, offset))
    if len({offset for _, offset in starts}) != len(starts):
        faults.append("two locales other than the shared pairs read one block")

    for index, (name, start) in enumerate(starts):
        end = starts[index + 1][1] if index + 1 < len(starts) else len(blob)
        texts_start = start + 4 * codes
        for i, code in enumerate(code_list):
            where = f"{component} {name} code {code}"
            text = start + u32(start + 4 * i)
            if not texts_start <= text < end:
                faults.append(f"{where}: text at {text} outside its block [{texts_start}, {end})")
                continue
            terminator = blob.find(b"\0", text, end)
            if terminator < 0:
                faults.append(f"{where}: text at {text} has no zero byte inside its block")
                continue
            if terminator == text:
                faults.append(f"{where}: empty text")
                continue
            try:
                blob[text:terminator].decode("utf-8", errors="strict")
            except UnicodeDecodeError as e:
                faults.append(f"{where}: invalid UTF-8 at byte {e.start} of the text")
    return faults


def main(args):
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    failed = False
    for arg in args:
        component, sep, path = arg.partition("=")
        if not sep or not component:
            print(f"expected COMPONENT=FILE, got {arg!r}", file=sys.stderr)
            return 2
        with open(path, "rb") as f:
            blob = f.read()
        faults = check(component, blob)
        for fault in faults:
            print(f"{component}: {fault}")
        if not faults:
            print(f"{component}: {len(blob)} bytes, layout holds")
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
