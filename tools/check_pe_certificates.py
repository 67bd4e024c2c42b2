#!/usr/bin/python3
"""Reads the certificate tables of program files with Debian's pefile, independently of ours.

For each file, in name order, prints one line
  "<name> <pe32|pe32+> <table offset> <table size> <number of pefile warnings>"
(or "<name> rejected" when pefile refuses the file, "<name> nodirectory" when it has no
security directory), then one line "entry <file offset> <length> <revision> <type>" per entry,
"bad <offset in table> <length>" for an entry whose length is below 8 or beyond the table, and
"cut <file offset>" for an entry whose data goes past the end of the file.
pefile locates the table; its entries are walked here from the published layout.

Usage: check_pe_certificates.py FOLDER
"""
import os
import struct
import sys

import pefile

SECURITY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]


def describe(path):
    name = os.path.basename(path)
    try:
        pe = pefile.PE(path)
    except pefile.PEFormatError:
        return [name + " rejected"]
    kind = "pe32+" if pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS else "pe32"
    directories = pe.OPTIONAL_HEADER.DATA_DIRECTORY
    if len(directories) <= SECURITY or directories[SECURITY].Size == 0:
        return [name + " nodirectory"]
    # The security directory holds a file offset, not an address.
    offset = directories[SECURITY].VirtualAddress
    size = directories[SECURITY].Size
    lines = ["%s %s %d %d %d" % (name, kind, offset, size, len(pe.get_warnings()))]
    data = pe.__data__
    position = 0
    while position + 8 <= size and offset + position + 8 <= len(data):
        length, revision, kind_code = struct.unpack_from("<IHH", data, offset + position)
        if length < 8 or length > size - position:
            lines.append("bad %d %d" % (position, length))
            break
        if offset + position + length > len(data):
            lines.append("cut %d" % (offset + position))
            break
        lines.append("entry %d %d %d %d" % (offset + position, length, revision, kind_code))
        position += (length + 7) & ~7
    return lines


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    for name in sorted(os.listdir(folder)):
        if name.endswith(".exe"):
            print("\n".join(describe(os.path.join(folder, name))))


if __name__ == "__main__":
    main()
