#!/usr/bin/env python3
"""Builds the compiled-in error catalogs from the readable tables in bootstrap/errors/.

Each <locale>.txt holds one line per text, "<component> <codes>: <text>", where the codes that
share a text are separated by commas and the text runs to the end of the line exactly as it
is shown ("\\n" stays the two characters backslash and n). Lines starting with '#' and blank
lines are ignored.

Every language must list the same codes as English and keep, in each text, English's printf
conversions in order, its {placeholders}, its literal "\\n" sequences and its product names;
the build stops on the first table that breaks a rule, since a broken text reaches the user.

The output is a C++ source file that defines kErrorCatalogComponents (bootstrap/ErrorCatalog.h)
with one blob per component:

    0          tag: the component name and a zero byte
    4          block count B (u32)
    8          code count N (u32)
    12         N codes (i32, ascending)
    12 + 4N    B locale entries: four-character name, u32 block offset from the blob start
    block      N u32 text offsets from the block start, then the texts, UTF-8, zero-terminated

Integers are little-endian. Identical texts of one block share one offset.
"""

import argparse
import os
import re
import struct
import sys

COMPONENTS = ["AGT", "BTS"]  # the order of the component table

# The locale table of every blob; the second name of a pair reads the block of the first.
LOCALE_TABLE = [
    ("deDE", "deDE"), ("enGB", "enUS"), ("enUS", "enUS"), ("esES", "esES"), ("esMX", "esMX"),
    ("frFR", "frFR"), ("itIT", "itIT"), ("koKR", "koKR"), ("plPL", "plPL"), ("ptBR", "ptBR"),
    ("ptPT", "ptBR"), ("ruRU", "ruRU"), ("zhCN", "zhCN"), ("zhTW", "zhTW"),
]
SOURCE_LOCALES = sorted({source for _, source in LOCALE_TABLE})
ENGLISH = "enUS"

PRODUCT_NAMES = ["Velmora", "Vastmoor", "Morthane", "Zephrane", "Quorlith", "Brindlemark"]

LINE = re.compile(r"^(?P<component>[A-Z]{3}) (?P<codes>-?[0-9]+(?:,-?[0-9]+)*): (?P<text>.*)$")
CONVERSION = re.compile(r"%(?:[0-9]+\$)?[-+ #0']*(?:\*|[0-9]+)?(?:\.(?:\*|[0-9]+))?"
                        r"(?:hh|h|ll|l|L|z|j|t)?[diouxXeEfFgGaAcspn%]")
PLACEHOLDER = re.compile(r"\{[A-Za-z0-9_]+(?::bytes|:bps)?\}")
PID_NOT_FOUND = 2501


class TableError(Exception):
    pass


def conversions(text):
    """Every conversion in order; a "%" that starts none is given as "%?"."""
    found, pos = [], 0
    while True:
        pos = text.find("%", pos)
        if pos < 0:
            return found
        match = CONVERSION.match(text, pos)
        found.append(match.group(0) if match else "%?")
        pos = match.end() if match else pos + 1


def placeholders(text):
    return sorted(PLACEHOLDER.findall(text))


def check_text(where, text):
    if not text or text != text.strip():
        raise TableError(f"{where}: empty text or white space at an end")
    if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
        raise TableError(f"{where}: control character in the text")
    if text.replace("\\n", "").count("\\"):
        raise TableError(f"{where}: a backslash that does not start \\n")
    braces = text.count("{") + text.count("}")
    if braces != 2 * len(PLACEHOLDER.findall(text)):
        raise TableError(f"{where}: a brace outside a {{placeholder}}")


def read_table(path):
    """{component: {code: text}} of one source file."""
    table = {component: {} for component in COMPONENTS}
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise TableError(f"{path}: {e.strerror}")
    try:
        content = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise TableError(f"{path}: not UTF-8 at byte {e.start}")
    if content.startswith("\ufeff"):
        raise TableError(f"{path}: byte-order mark")
    for number, line in enumerate(content.split("\n"), 1):
        where = f"{path}:{number}"
        if line.endswith("\r"):
            raise TableError(f"{where}: carriage return")
        if not line or line.startswith("#"):
            continue
        match = LINE.match(line)
        if not match:
            raise TableError(f"{where}: not '<component> <codes>: <text>'")
        component, text = match.group("component"), match.group("text")
        if component not in table:
            raise TableError(f"{where}: unknown component {component}")
        check_text(where, text)
        for code in (int(c) for c in match.group("codes").split(",")):
            if not -2**31 <= code < 2**31:
                raise TableError(f"{where}: code {code} out of range")
            if code in table[component]:
                raise TableError(f"{where}: {component} {code} given twice")
            table[component][code] = text
    return table


def check_translation(locale, table, english):
    for component in COMPONENTS:
        ours, theirs = table[component], english[component]
        if set(ours) != set(theirs):
            missing = sorted(set(theirs) - set(ours))
            extra = sorted(set(ours) - set(theirs))
            raise TableError(f"{locale} {component}: missing codes {missing}, extra codes {extra}")
        for code, text in ours.items():
            where = f"{locale} {component} {code}"
            source = theirs[code]
            if conversions(text) != conversions(source):
                raise TableError(f"{where}: printf conversions {conversions(text)}, "
                                 f"English has {conversions(source)}")
            if placeholders(text) != placeholders(source):
                raise TableError(f"{where}: placeholders {placeholders(text)}, "
                                 f"English has {placeholders(source)}")
            if text.count("\\n") != source.count("\\n"):
                raise TableError(f"{where}: {text.count(chr(92) + 'n')} literal \\n, "
                                 f"English has {source.count(chr(92) + 'n')}")
            names = [n for n in PRODUCT_NAMES if n in text]
            source_names = [n for n in PRODUCT_NAMES if n in source]
            if names != source_names:
                raise TableError(f"{where}: product names {names}, English has {source_names}")
            if component == "AGT" and code == PID_NOT_FOUND:
                expected = f"({locale}) PH AGT_ERROR_PID_NOT_FOUND ({PID_NOT_FOUND})"
                if text != expected:
                    raise TableError(f"{where}: must be {expected!r}")


def build_block(codes, texts):
    offsets, body, shared = [], bytearray(), {}
    start = 4 * len(codes)
    for code in codes:
        text = texts[code]
        if text not in shared:
            shared[text] = start + len(body)
            body += text.encode("utf-8") + b"\0"
        offsets.append(shared[text])
    block = b"".join(struct.pack("<I", o) for o in offsets) + bytes(body)
    return block + b"\0" * (-len(block) % 4)  # keeps the next block's offsets aligned


def build_blob(component, tables):
    codes = sorted(tables[ENGLISH][component])
    header = component.encode("ascii") + b"\0"
    header += struct.pack("<II", len(LOCALE_TABLE), len(codes))
    header += b"".join(struct.pack("<i", c) for c in codes)
    blocks, block_offsets = bytearray(), {}
    first_block = len(header) + 8 * len(LOCALE_TABLE)
    for _, source in LOCALE_TABLE:
        if source not in block_offsets:
            block_offsets[source] = first_block + len(blocks)
            blocks += build_block(codes, tables[source][component])
    table = b"".join(name.encode("ascii") + struct.pack("<I", block_offsets[source])
                     for name, source in LOCALE_TABLE)
    return header + table + bytes(blocks)


def cpp_source(blobs):
    out = ["// Generated by tools/make_error_catalogs.py from bootstrap/errors/*.txt; do not edit.",
           '#include "bootstrap/ErrorCatalog.h"', "", "namespace Bootstrapper {", "namespace {"]
    for component in COMPONENTS:
        blob, name = blobs[component], f"k{component.capitalize()}Blob"
        out.append(f"alignas(4) const unsigned char {name}[{len(blob)}] = {{")
        for i in range(0, len(blob), 24):
            out.append("    " + ",".join(str(b) for b in blob[i:i + 24]) + ",")
        out.append("};")
    out.append("}  // namespace")
    out.append("")
    out.append("const ErrorCatalogComponent kErrorCatalogComponents[] = {")
    for component in COMPONENTS:
        name = f"k{component.capitalize()}Blob"
        out.append(f'    {{"{component}", {name}, sizeof({name})}},')
    out.append("    {nullptr, nullptr, 0},")
    out.append("};")
    out.append("")
    out.append("}  // namespace Bootstrapper")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sources", required=True, help="folder of the <locale>.txt tables")
    parser.add_argument("--output", required=True, help="the C++ file to write")
    args = parser.parse_args()
    try:
        tables = {locale: read_table(os.path.join(args.sources, locale + ".txt"))
                  for locale in SOURCE_LOCALES}
        english = tables[ENGLISH]
        for locale in SOURCE_LOCALES:
            check_translation(locale, tables[locale], english)
    except TableError as e:
        print(f"make_error_catalogs: {e}", file=sys.stderr)
        return 1
    blobs = {component: build_blob(component, tables) for component in COMPONENTS}
    text = cpp_source(blobs)
    # Written through a temporary name so that an interrupted build leaves no half file.
    temporary = args.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
