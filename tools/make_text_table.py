#!/usr/bin/env python3
"""Builds the packed user-interface text table from bootstrap/texts/<language>.txt.

The output is a C++ header holding the table as one string literal: per key, 13 zero-terminated
UTF-8 strings (the key, then its text in each language in table order), ended by an empty key.

The build stops, naming the file and line, when a table breaks a rule the program relies on:
a language that lacks or adds keys, a key given twice, a text that is not valid UTF-8 or holds
a control byte, or a text whose printf conversions differ from the English ones (the program
uses some texts as formats, so a stray conversion would read a missing argument). The tests
check the remaining rules on the compiled tables.

Usage: make_text_table.py --sources DIR --output FILE --web-site-url URL --web-redirect-host HOST
"""

import argparse
import os
import re
import sys

# The order of the packed table.
LANGUAGES = ["enUS", "deDE", "esES", "esMX", "frFR", "itIT", "koKR", "plPL", "ptBR", "ruRU",
             "zhCN", "zhTW"]

LINE = re.compile(r'^([A-Za-z0-9_]+) = "(.*)"$')
CONVERSION = re.compile(r"%[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:ll|I64)?[A-Za-z%]")
HOST = re.compile(r"^[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?(?::[0-9]{1,5})?$")
URL = re.compile(r"^https?://[A-Za-z0-9.-]+(?::[0-9]{1,5})?(?:/[A-Za-z0-9._~/%-]*)?$")


class TableError(Exception):
    pass


def conversions(text):
    """Every printf conversion of text in order; a '%' that starts none counts as its own."""
    found = []
    position = text.find("%")
    while position >= 0:
        match = CONVERSION.match(text, position)
        token = match.group(0) if match else text[position:position + 2]
        found.append(token)
        position = text.find("%", position + len(token))
    return found


def read_table(path, settings):
    """Returns the (key, text) pairs of one file in file order, settings filled in."""
    entries = []
    seen = {}
    with open(path, "rb") as f:
        raw_lines = f.read().split(b"\n")
    for number, raw in enumerate(raw_lines, 1):
        where = f"{path}:{number}"
        try:
            line = raw.decode("utf-8", errors="strict")
        except UnicodeDecodeError as e:
            raise TableError(f"{where}: not valid UTF-8 ({e.reason})")
        if line.endswith("\r"):
            raise TableError(f"{where}: carriage return at the end of the line")
        if line == "" or line.startswith("#"):
            continue
        match = LINE.match(line)
        if not match:
            raise TableError(f'{where}: expected  Key = "text"')
        key, text = match.group(1), match.group(2)
        if key in seen:
            raise TableError(f"{where}: {key} is given twice (first at line {seen[key]})")
        seen[key] = number
        if any(ord(c) < 0x20 or ord(c) == 0x7F for c in text):
            raise TableError(f"{where}: {key} holds a control character")
        for token, value in settings.items():
            text = text.replace(token, value)
        if re.search(r"@[A-Z_]+@", text):
            raise TableError(f"{where}: {key} names an unknown setting")
        entries.append((key, text))
    return entries


def check_against_english(language, path, entries, english):
    english_keys = [k for k, _ in english]
    keys = {k for k, _ in entries}
    missing = [k for k in english_keys if k not in keys]
    extra = [k for k, _ in entries if k not in dict(english)]
    if missing:
        raise TableError(f"{path}: {language} lacks {', '.join(missing)}")
    if extra:
        raise TableError(f"{path}: {language} has keys English lacks: {', '.join(extra)}")
    texts = dict(entries)
    for key, english_text in english:
        want = conversions(english_text)
        got = conversions(texts[key])
        if want != got:
            raise TableError(f"{path}: {language} {key}: printf conversions {got}, "
                             f"English has {want}")


def escape(data):
    """A C++ string literal body for bytes: printable ASCII as is, everything else octal."""
    out = []
    for b in data:
        c = chr(b)
        if c in '"\\?':
            out.append("\\" + c)
        elif 0x20 <= b < 0x7F:
            out.append(c)
        else:
            out.append(f"\\{b:03o}")
    return "".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sources", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--web-site-url", required=True)
    parser.add_argument("--web-redirect-host", required=True)
    args = parser.parse_args()

    try:
        if not URL.match(args.web_site_url):
            raise TableError(f"web site URL {args.web_site_url!r} is not a plain http(s) URL")
        if not HOST.match(args.web_redirect_host):
            raise TableError(f"web redirect host {args.web_redirect_host!r} is not a host name")
        settings = {"@WEB_SITE_URL@": args.web_site_url,
                    "@WEB_REDIRECT_HOST@": args.web_redirect_host}

        tables = {}
        for language in LANGUAGES:
            path = os.path.join(args.sources, language + ".txt")
            tables[language] = read_table(path, settings)
        english = tables["enUS"]
        if not english:
            raise TableError("the English table is empty")
        for language in LANGUAGES[1:]:
            check_against_english(language, os.path.join(args.sources, language + ".txt"),
                                  tables[language], english)
    except (TableError, OSError) as e:
        print(f"make_text_table.py: {e}", file=sys.stderr)
        return 1

    texts = {language: dict(entries) for language, entries in tables.items()}
    lines = [
        "// Generated by tools/make_text_table.py from bootstrap/texts/*.txt. Do not edit.",
        "#pragma once",
        "#include <cstddef>",
        "",
        "namespace Bootstrapper::Generated {",
        "",
        f'inline constexpr char kWebSiteUrl[] = "{escape(args.web_site_url.encode())}";',
        "inline constexpr char kWebRedirectHost[] = "
        f'"{escape(args.web_redirect_host.encode())}";',
        f"inline constexpr int kTextKeyCount = {len(english)};",
        "",
        "// Per key: the key, then its text in each language, each ended by a NUL; then an",
        "// empty key. The literal's own terminator is not part of the table.",
        "inline constexpr char kPackedTextTable[] =",
    ]
    for key, _ in english:
        strings = [key] + [texts[language][key] for language in LANGUAGES]
        lines.append("    " + " ".join(f'"{escape(s.encode())}\\0"' for s in strings))
    lines.append('    "\\0";')
    lines.append("inline constexpr size_t kPackedTextTableSize = sizeof(kPackedTextTable) - 1;")
    lines.append("")
    lines.append("}  // namespace Bootstrapper::Generated")
    content = "\n".join(lines) + "\n"

    os.makedirs(os.path.dirname(os.path.abspath(args.output)), exist_ok=True)
    temporary = args.output + ".tmp"
    with open(temporary, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
