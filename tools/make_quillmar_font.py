#!/usr/bin/python3
"""Makes the program's own font, resources/fonts/Quillmar.ttf, from Debian's DejaVu Sans.

The glyphs are DejaVu Sans unchanged; the family (name IDs 1 and 16), the full name (4) and
the PostScript name (6) become "Quillmar", which is the face the program asks for. The
licence of the original requires a renamed font and keeps its copyright notices, so every
other name record is left as it is; the licence text is committed beside the font as
resources/fonts/LICENSE-DejaVu.txt (Debian's copyright file of fonts-dejavu-core).

The output is the same bytes on every run: the font's modification time is kept.

Usage: make_quillmar_font.py [--source TTF] [--output TTF] [--licence-source FILE]
                             [--licence-output FILE]
Needs python3-fonttools (run Debian's /usr/bin/python3).
"""

import argparse
import os
import shutil
import sys

from fontTools.ttLib import TTFont

FAMILY = "Quillmar"
RENAMED_IDS = (1, 4, 6, 16)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def rename(source, output):
    font = TTFont(source, recalcTimestamp=False)
    name = font["name"]
    renamed = 0
    for record in name.names:
        if record.nameID in RENAMED_IDS:
            record.string = FAMILY
            renamed += 1
    if renamed == 0:
        sys.exit(f"{source}: no name records {RENAMED_IDS} to rename")
    tmp = output + ".tmp"
    font.save(tmp)
    os.replace(tmp, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", default="/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    parser.add_argument("--output", default=os.path.join(ROOT, "resources/fonts/Quillmar.ttf"))
    parser.add_argument("--licence-source", default="/usr/share/doc/fonts-dejavu-core/copyright")
    parser.add_argument("--licence-output",
                        default=os.path.join(ROOT, "resources/fonts/LICENSE-DejaVu.txt"))
    args = parser.parse_args()

    os.makedirs(os.path.dirname(args.output), exist_ok=True)
    rename(args.source, args.output)
    shutil.copyfile(args.licence_source, args.licence_output)


if __name__ == "__main__":
    main()
