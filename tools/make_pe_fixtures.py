#!/usr/bin/env python3
"""Writes small program files in the PE/COFF layout, with and without certificate tables.

The files are built byte by byte from the published layout (standard library only), so the
reader under test never sees a file of its own making. Each file is a valid image up to the
one thing it breaks; check_pe_certificates.py reads them back with pefile.

Usage: make_pe_fixtures.py OUTPUT_FOLDER
"""
import os
import struct
import sys

NT_OFFSET = 0x80
HEADERS_SIZE = 0x200
TABLE_OFFSET = 0x400  # headers, then one 0x200-byte section, then the table

TOKEN = b'{"expires_at":"18446744073709551615","session":"fixture-session-7f3a"}'


def certificate(kind, data, revision=0x0200, length=None):
    """One entry: its header (length, revision, type) and data, padded to 8 bytes."""
    if length is None:
        length = 8 + len(data)
    entry = struct.pack("<IHH", length, revision, kind) + data
    return entry + b"\0" * (-len(entry) % 8)


SIGNATURE_ENTRY = certificate(2, b"\x30\x82\x00\x19" + bytes(range(25)))  # length 37
TOKEN_ENTRY = certificate(5, TOKEN + b"\0after the terminator")
GOOD_TABLE = SIGNATURE_ENTRY + TOKEN_ENTRY


def image(plus=False, table=b"", table_offset=None, table_size=None, directories=16,
          signature=b"PE\0\0", magic=None, nt_offset=NT_OFFSET, dos_magic=b"MZ"):
    """A one-section GUI program; the table, when given, is appended after the section."""
    if table_offset is None:
        table_offset = TABLE_OFFSET if table else 0
    if table_size is None:
        table_size = len(table)
    dos = bytearray(64)
    dos[0:2] = dos_magic
    struct.pack_into("<H", dos, 2, 0x90)        # bytes on the last page
    struct.pack_into("<H", dos, 4, 3)           # pages
    struct.pack_into("<H", dos, 8, 4)           # header paragraphs
    struct.pack_into("<I", dos, 60, nt_offset & 0xFFFFFFFF)
    stub = b"This program cannot be run in DOS mode.\r\n$"
    head = bytes(dos) + stub + b"\0" * (NT_OFFSET - 64 - len(stub))

    optional_size = (112 if plus else 96) + 8 * directories
    file_header = struct.pack("<HHIIIHH", 0x8664 if plus else 0x14C, 1, 0x5F000000, 0, 0,
                              optional_size, 0x0022 if plus else 0x0102)
    if plus:
        optional = struct.pack("<HBBIIIIIQIIHHHHHHIIIIHHQQQQII", magic or 0x20B, 14, 0, 0x200,
                               0, 0, 0x1000, 0x1000, 0x140000000, 0x1000, 0x200, 6, 0, 0, 0,
                               6, 0, 0, 0x2000, HEADERS_SIZE, 0, 2, 0x8160, 0x100000, 0x1000,
                               0x100000, 0x1000, 0, directories)
        assert len(optional) == 112
    else:
        optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", magic or 0x10B, 14, 0, 0x200,
                               0, 0, 0x1000, 0x1000, 0x2000, 0x400000, 0x1000, 0x200, 6, 0, 0,
                               0, 6, 0, 0, 0x2000, HEADERS_SIZE, 0, 2, 0x8140, 0x100000,
                               0x1000, 0x100000, 0x1000, 0, directories)
        assert len(optional) == 96
    dirs = bytearray(8 * directories)
    if directories > 4:
        struct.pack_into("<II", dirs, 4 * 8, table_offset, table_size)
    section = struct.pack("<8sIIIIIIHHI", b".text", 0x10, 0x1000, 0x200, HEADERS_SIZE, 0, 0, 0,
                          0, 0x60000020)
    headers = head + signature + file_header + optional + bytes(dirs) + section
    assert len(headers) <= HEADERS_SIZE
    # ret, then filler bytes varied enough for pefile not to suspect a cut file
    code = b"\xC3" + bytes((i * 7 + 1) & 0xFF for i in range(0x1FF))
    body = headers + b"\0" * (HEADERS_SIZE - len(headers)) + code
    assert len(body) == TABLE_OFFSET
    return body + table


def fixtures():
    yield "token32.exe", image(table=GOOD_TABLE)
    yield "token64.exe", image(plus=True, table=GOOD_TABLE)
    yield "signature_only.exe", image(table=SIGNATURE_ENTRY)
    yield "unsigned.exe", image()
    # Four directories: the bytes where the security one would be belong to the section table.
    yield "four_directories.exe", image(directories=4)
    yield "length0.exe", image(table=certificate(5, TOKEN, length=0))
    yield "length4.exe", image(table=SIGNATURE_ENTRY + certificate(5, TOKEN, length=4))
    yield "length4_64.exe", image(plus=True, table=certificate(5, TOKEN, length=4))
    yield "length_beyond_table.exe", image(table=certificate(5, TOKEN, length=len(TOKEN) + 64))
    # The table claims 4 GiB and its entry nearly as much; the file holds a few bytes of it.
    yield "huge_length.exe", image(table=certificate(5, TOKEN, length=0xFFFFFFF0),
                                   table_size=0xFFFFFFF8)
    yield "data_past_end.exe", image(table=certificate(5, TOKEN, length=1000), table_size=1000)
    yield "header_past_end.exe", image(table_offset=TABLE_OFFSET - 4, table_size=16)
    yield "table_past_end.exe", image(table_offset=TABLE_OFFSET + 16, table_size=16)
    yield "table_tail.exe", image(table=SIGNATURE_ENTRY + b"\0" * 4)
    yield "bad_signature.exe", image(table=GOOD_TABLE, signature=b"PE\0\1")
    yield "bad_optional_magic.exe", image(table=GOOD_TABLE, magic=0x107)
    yield "bad_dos_magic.exe", image(table=GOOD_TABLE, dos_magic=b"ZM")
    yield "short.exe", b"MZ" + b"\0" * 61
    yield "empty.exe", b""
    yield "nt_cut.exe", image(table=GOOD_TABLE)[:NT_OFFSET + 247]
    yield "nt_far.exe", image(table=GOOD_TABLE, nt_offset=0xFFFFFFF8)
    # Enough for the 32-bit headers, not for the 64-bit ones the magic announces.
    yield "nt_cut_64.exe", image(plus=True, table=GOOD_TABLE)[:NT_OFFSET + 256]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in fixtures():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
    with open(os.path.join(folder, "token.txt"), "wb") as out:
        out.write(TOKEN)


if __name__ == "__main__":
    main()
