#!/usr/bin/env python3
"""Writes the binary seeds of the fuzz targets: small PNG images, icon containers, error
catalog blobs and program files with certificate tables, each valid or broken in one place.

Standard library only; the program files come from make_pe_fixtures.py. Run it from the
source root after changing a seed's recipe, and commit what it writes:

    python3 tools/make_fuzz_seeds.py
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_pe_fixtures  # noqa: E402


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, depth, colour, rows, interlace=0, extra=b""):
    """A PNG of the given rows (each a bytes object without its filter byte)."""
    header = struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, interlace)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + extra +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def png_seeds():
    rgba = png(3, 2, 8, 6, [bytes([255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0])] * 2)
    yield "rgba.png", rgba
    yield "grey1.png", png(9, 2, 1, 0, [b"\xaa\x80", b"\x55\x00"])
    yield "palette-trns.png", png(2, 2, 8, 3, [b"\x00\x01", b"\x01\x00"],
                                  extra=chunk(b"PLTE", b"\xff\x00\x00\x00\x00\xff") +
                                  chunk(b"tRNS", b"\x80"))
    yield "rgb16-gamma.png", png(1, 1, 16, 2, [b"\x12\x34\x56\x78\x9a\xbc"],
                                 extra=chunk(b"gAMA", struct.pack(">I", 45455)))
    # Interlaced: the seven passes of a 3 x 3 grey image (passes 1, 4, 6 and 7 hold pixels).
    passes = [b"\0\x10", b"\0\x20", b"\0\x30\x40", b"\0\x50\x60\x70"]
    header = struct.pack(">IIBBBBB", 3, 3, 8, 0, 0, 0, 1)
    yield "interlaced.png", (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                             chunk(b"IDAT", zlib.compress(b"".join(passes))) +
                             chunk(b"IEND", b""))
    yield "cut.png", rgba[:-20]
    broken = bytearray(rgba)
    broken[29] ^= 0xFF  # inside the IHDR CRC
    yield "bad-crc.png", bytes(broken)
    yield "too-wide.png", png(16385, 1, 8, 0, [b"\0" * 16385])[:60]
    yield "signature-only.png", b"\x89PNG\r\n\x1a\n"
    yield "not-png.txt", b"GIF89a"


def icon(entries, images):
    """An icon container: the header, then the entries (size and offset last) and images."""
    header = struct.pack("<HHH", 0, 1, len(entries))
    table = b"".join(struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, size, offset)
                     for size, offset in entries)
    return header + table + b"".join(images)


def icon_seeds():
    small = png(2, 2, 8, 6, [b"\x10\x20\x30\x40" * 2] * 2)
    large = png(4, 3, 8, 2, [b"\x01\x02\x03" * 4] * 3)
    start = 6 + 2 * 16
    yield "two.ico", icon([(len(small), start), (len(large), start + len(small))], [small, large])
    yield "past-end.ico", icon([(len(small) + 100, start), (len(small), start)], [small])
    yield "shared.ico", icon([(len(small), start)] * 3, [small])
    yield "bad-image.ico", icon([(4, start)], [b"\x89PNx"])
    yield "count-too-large.ico", icon([(len(small), 6 + 16)], [small])[:6] + b"\xff\xff"
    yield "wrong-type.ico", struct.pack("<HHH", 0, 2, 1) + b"\0" * 16


def catalog(component, codes, blocks):
    """A catalog blob: header, codes, locale table, then each block's offsets and texts."""
    header = component + b"\0" + struct.pack("<II", len(blocks), len(codes))
    header += b"".join(struct.pack("<i", c) for c in codes)
    start = len(header) + 8 * len(blocks)
    table, body = b"", b""
    for name, texts in blocks:
        table += name + struct.pack("<I", start + len(body))
        block = b"".join(struct.pack("<I", 4 * len(codes) + sum(len(t) + 1 for t in texts[:i]))
                         for i in range(len(texts)))
        block += b"".join(t + b"\0" for t in texts)
        body += block + b"\0" * (-len(block) % 4)
    return header + table + body


def catalog_seeds():
    good = catalog(b"BTS", [1, 2000, 3001], [
        (b"enUS", [b"Unknown error.", b"Something is missing: %1$s", b"Disk full"]),
        (b"deDE", [b"Unbekannter Fehler.", b"Es fehlt: %1$s", b"Platte voll"]),
    ])
    yield "two-locales.bin", good
    yield "cut.bin", good[:-6]
    yield "no-english.bin", catalog(b"AGT", [7], [(b"frFR", [b"Erreur"])])
    bad_offset = bytearray(good)
    struct.pack_into("<I", bad_offset, 12 + 12 + 4, 0xFFFFFF00)  # enUS block offset
    yield "block-past-end.bin", bytes(bad_offset)
    unterminated = catalog(b"BTS", [5], [(b"enUS", [b"no end"])])
    yield "unterminated.bin", unterminated[:-2]
    yield "huge-counts.bin", b"BTS\0" + struct.pack("<II", 0x40000000, 0x40000000)


def certificate_seeds():
    wanted = {"token32.exe", "token64.exe", "four_directories.exe", "length4.exe",
              "huge_length.exe", "header_past_end.exe", "table_tail.exe", "nt_far.exe",
              "nt_cut_64.exe", "short.exe"}
    for name, data in make_pe_fixtures.fixtures():
        if name in wanted:
            yield name, data


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    targets = {
        "ui/fuzz/PngReader": png_seeds(),
        "ui/fuzz/IconImages": icon_seeds(),
        "bootstrap/fuzz/ErrorCatalog": catalog_seeds(),
        "bootstrap/fuzz/CertificateTable": certificate_seeds(),
    }
    for folder, seeds in targets.items():
        path = os.path.join(root, folder)
        os.makedirs(path, exist_ok=True)
        for name, data in seeds:
            with open(os.path.join(path, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
