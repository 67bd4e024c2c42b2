#!/usr/bin/python3
"""Turns a patch made by Debian's bsdiff into the archive library's patch forms.

bsdiff writes BSDIFF40 with three bzip2 blocks and 64-bit sign-magnitude numbers (24-byte
control triples). The library reads BSDIFF40 with uncompressed blocks, 12-byte triples of 32-bit
sign-magnitude numbers and header fields in their low 32 bits. This tool converts one into the
other and wraps the result:

  bare     the converted BSDIFF40 data alone (what ApplyBsdiff takes)
  legacy   a 24-byte legacy header {24, version 4, flag, CRC32 of the source, source size,
           target size, 8 zero bytes} before the data; flag 2 (BSDP) or 4 (BSD0)
  chunked  "PTCH" {patch size, source size, target size}, "MD5_" {source MD5, target MD5},
           "XFRM" {12 + data length, "BSDP" or "BSD0", data}

--bsd0 packs the data with the run-length scheme (legacy and chunked only): a uint32 of the
unpacked length plus the data offset (24 legacy, 0 chunked), then control bytes: c >= 0x80 is
followed by (c & 0x7F) + 1 literal bytes, c < 0x80 stands for c + 1 zero bytes.

The chunked form needs the target's MD5: from --target NEW when given (its size checked against
the patch), else the target is rebuilt from OLD and the patch, which is slow for large files.

Usage: bsdiff_to_kvt.py OLD PATCH_IN OUT --form bare|legacy|chunked [--bsd0] [--target NEW]
Exit status 0 on success, 1 on a malformed patch or a target that does not match, 2 on usage.
"""
import argparse
import bz2
import hashlib
import re
import struct
import sys
import zlib

MAGIC = b"BSDIFF40"
LEGACY_HEADER_SIZE = 24
FLAG_BSDP = 2
FLAG_BSD0 = 4


class PatchError(Exception):
    pass


def read_offtout(data, at):
    """bsdiff's 64-bit sign-magnitude number (bit 63 the sign), little-endian."""
    value = struct.unpack_from("<Q", data, at)[0]
    magnitude = value & 0x7FFFFFFFFFFFFFFF
    return -magnitude if value >> 63 else magnitude


def sign_magnitude32(value):
    if abs(value) > 0x7FFFFFFF:
        raise PatchError("control value %d does not fit 31 bits" % value)
    return (0x80000000 | -value) if value < 0 else value


def parse_bsdiff(patch):
    """The control triples, diff and extra blocks and target size of a bzip2'd BSDIFF40."""
    if len(patch) < 32 or patch[:8] != MAGIC:
        raise PatchError("not a BSDIFF40 patch")
    ctrl_len = read_offtout(patch, 8)
    diff_len = read_offtout(patch, 16)
    new_size = read_offtout(patch, 24)
    if ctrl_len < 0 or diff_len < 0 or new_size < 0 or 32 + ctrl_len + diff_len > len(patch):
        raise PatchError("corrupt BSDIFF40 header")
    try:
        ctrl = bz2.decompress(patch[32:32 + ctrl_len])
        diff = bz2.decompress(patch[32 + ctrl_len:32 + ctrl_len + diff_len])
        extra = bz2.decompress(patch[32 + ctrl_len + diff_len:])
    except (OSError, ValueError) as error:
        raise PatchError("bad bzip2 block: %s" % error)
    if len(ctrl) % 24 != 0:
        raise PatchError("control block is not whole triples")
    triples = [tuple(read_offtout(ctrl, i + 8 * k) for k in range(3))
               for i in range(0, len(ctrl), 24)]
    return triples, diff, extra, new_size


def to_kvt_bsdiff(triples, diff, extra, new_size):
    """The library's BSDIFF40: uncompressed blocks, 32-bit triples."""
    if new_size > 0x7FFFFFFF:
        raise PatchError("target of %d bytes does not fit 31 bits" % new_size)
    ctrl = b"".join(struct.pack("<III", *(sign_magnitude32(v) for v in t)) for t in triples)
    return MAGIC + struct.pack("<QQQ", len(ctrl), len(diff), new_size) + ctrl + diff + extra


def apply_kvt_bsdiff(data, old):
    """Rebuilds the target from the library's BSDIFF40 form (for checks; not fast)."""
    ctrl_len, diff_len, new_size = struct.unpack_from("<QQQ", data, 8)
    ctrl = data[32:32 + ctrl_len]
    diff = data[32 + ctrl_len:32 + ctrl_len + diff_len]
    extra = data[32 + ctrl_len + diff_len:]
    out = bytearray()
    o = cp = dp = ep = 0

    def value(raw):
        return -(raw & 0x7FFFFFFF) if raw >> 31 else raw

    while len(out) < new_size:
        x, y, z = (value(v) for v in struct.unpack_from("<III", ctrl, cp))
        cp += 12
        for i in range(x):
            b = diff[dp + i]
            if 0 <= o + i < len(old):
                b = (b + old[o + i]) & 0xFF
            out.append(b)
        dp += x
        o += x
        out += extra[ep:ep + y]
        ep += y
        o += z
    return bytes(out)


def pack_bsd0(data, data_offset):
    """The run-length packing: zero runs of two or more bytes, literals for the rest."""
    out = bytearray(struct.pack("<I", len(data) + data_offset))

    def literal(start, end):
        while start < end:
            count = min(128, end - start)
            out.append(0x80 | (count - 1))
            out.extend(data[start:start + count])
            start += count

    at = 0
    for run in re.finditer(b"\x00{2,}", data):
        literal(at, run.start())
        length = run.end() - run.start()
        while length > 0:
            count = min(128, length)
            out.append(count - 1)
            length -= count
        at = run.end()
    literal(at, len(data))
    return bytes(out)


def unpack_bsd0(packed, data_offset):
    length = struct.unpack_from("<I", packed, 0)[0] - data_offset
    out = bytearray()
    at = 4
    while len(out) < length:
        c = packed[at]
        at += 1
        count = (c & 0x7F) + 1
        if c & 0x80:
            out += packed[at:at + count]
            at += count
        else:
            out += bytes(count)
    return bytes(out[:length])


def wrap_legacy(data, source, target_size, bsd0):
    body = pack_bsd0(data, LEGACY_HEADER_SIZE) if bsd0 else data
    header = struct.pack("<HBBIII8x", LEGACY_HEADER_SIZE, 4, FLAG_BSD0 if bsd0 else FLAG_BSDP,
                         zlib.crc32(source) & 0xFFFFFFFF, len(source), target_size)
    return header + body


def wrap_chunked(data, source, target, bsd0):
    body = pack_bsd0(data, 0) if bsd0 else data
    md5 = b"MD5_" + struct.pack("<I", 40) + hashlib.md5(source).digest() + \
        hashlib.md5(target).digest()
    xfrm = b"XFRM" + struct.pack("<I", 12 + len(body)) + (b"BSD0" if bsd0 else b"BSDP") + body
    total = 16 + len(md5) + len(xfrm)
    return b"PTCH" + struct.pack("<III", total, len(source), len(target)) + md5 + xfrm


def convert(source, patch, form, bsd0=False, target=None):
    """The wrapped patch bytes; target (bytes) is checked against the patch when given."""
    triples, diff, extra, new_size = parse_bsdiff(patch)
    data = to_kvt_bsdiff(triples, diff, extra, new_size)
    if target is not None and len(target) != new_size:
        raise PatchError("the target has %d bytes, the patch makes %d" % (len(target), new_size))
    if form == "bare":
        if bsd0:
            raise PatchError("--bsd0 needs a container (legacy or chunked)")
        return data
    if form == "legacy":
        return wrap_legacy(data, source, new_size, bsd0)
    if target is None:
        target = apply_kvt_bsdiff(data, source)
    return wrap_chunked(data, source, target, bsd0)


def main(argv):
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        epilog="Forms: bare (ApplyBsdiff data), legacy (24-byte header with the source's "
               "CRC32), chunked (PTCH/MD5_/XFRM). The CLI is stable: chain fixtures use it.")
    parser.add_argument("old", help="the source file the patch was made from")
    parser.add_argument("patch", help="the patch written by bsdiff OLD NEW PATCH")
    parser.add_argument("out", help="where the converted patch goes")
    parser.add_argument("--form", choices=("bare", "legacy", "chunked"), required=True)
    parser.add_argument("--bsd0", action="store_true",
                        help="run-length pack the data (transform BSD0)")
    parser.add_argument("--target", help="the new file (for the chunked form's MD5)")
    args = parser.parse_args(argv)
    try:
        with open(args.old, "rb") as f:
            source = f.read()
        with open(args.patch, "rb") as f:
            patch = f.read()
        target = None
        if args.target:
            with open(args.target, "rb") as f:
                target = f.read()
        out = convert(source, patch, args.form, args.bsd0, target)
    except PatchError as error:
        print("bsdiff_to_kvt: %s" % error, file=sys.stderr)
        return 1
    with open(args.out, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
