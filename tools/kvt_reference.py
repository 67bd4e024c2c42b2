#!/usr/bin/python3
"""Reference reader and fixture writer for Kelvat archives, independent of the C++ library.

    kvt_reference.py write --out FILE (--layout JSON | --layout-file FILE | --preset NAME)
    kvt_reference.py list FILE [--extended] [--names NAME,...]
    kvt_reference.py read FILE NAME [--extended] [--out FILE]
    kvt_reference.py message FILE [--extended] [--out FILE]
    kvt_reference.py presets

`list` prints one JSON object a line: name, size, stored size, flags and the MD5 of the content;
names come from "(listfile)" and --names. `read` writes a file's content to standard output.
`message` writes the bytes that "(signature)" signs: SIGNATURE_CONTEXT followed by the SHA-512
of the archive's bytes with the signature's 64 stored bytes and their MD5 piece digests as zeros.

The writer takes a JSON object (all keys optional):
    version 0-3, header_size (44 or 68 for version 2), sector_size, md5_piece (version 3),
    extended (also write HET and BET), compress_tables (block, HET and BET tables through
    zlib), compress_hash_table, hi_block (write a hi-block table), hash_count, listfile (default
    true), prefix (zero bytes before the archive), prefix_file (a file's bytes before it,
    padded to a 512-byte step), user_data (text),
    user_data_header_offset, followed_by (a list of layouts of archives placed after this one at
    512-byte steps), signature (true: a "(signature)" of 64 zero bytes, stored flat after the
    files, out of the listfile, its attributes 0; or an object that spoils it for tests: size,
    codecs, at = "header" | "hash_table" | "block_table" | "file" | "end" to point its classic
    block entry elsewhere), and files: a list of objects with
        name, data (text) | hex | pattern+size (pattern repeated) | random+size (seeded bytes),
        codecs (a list of ZComp list entries, e.g. [2] or [0x22]; absent = stored file),
        implode (raw DCL sectors: {"literals": "raw"|"coded", "dict": 4|5|6}),
        single_unit, checksums, encipher, key_adjust, marker, short_table, locale, platform.

Python 3 standard library only; the constants come from make_format_constants.py's recipe."""

import argparse
import bz2
import hashlib
import json
import lzma
import os
import random
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dcl_implode  # noqa: E402
import make_format_constants as recipe  # noqa: E402

M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1

ARCHIVE_MAGIC = b"KVT\x1a"
USER_DATA_MAGIC = b"KVT\x1b"
HET_MAGIC = b"HET\x1a"
BET_MAGIC = b"BET\x1a"

FLAG_COMPRESSION = 0x0000FF00
FLAG_ZCOMP = 0x00000200
FLAG_IMPLODE = 0x00000100
FLAG_ENCIPHERED = 0x00010000
FLAG_KEY_ADJUSTED = 0x00020000
FLAG_SINGLE_UNIT = 0x01000000
FLAG_MARKER = 0x02000000
FLAG_CHECKSUMS = 0x04000000
FLAG_EXISTS = 0x80000000

HASH_FREE = 0xFFFFFFFF
HASH_DELETED = 0xFFFFFFFE

# "(signature)": an Ed25519 signature of SIGNATURE_CONTEXT + SHA-512 of the archive.
SIGNATURE_NAME = "(signature)"
SIGNATURE_SIZE = 64
SIGNATURE_CONTEXT = b"Kelvat archive signature 1"

# "(attributes)": its version when written, and the blocks its flags name.
ATTRIBUTES_VERSION = 100
ATTR_CRC32, ATTR_TIME, ATTR_MD5, ATTR_PATCH = 0x1, 0x2, 0x4, 0x8

CIPHER = [[recipe.word("%scipher section %d word %d" % (recipe.PREFIX, s, i))
           for i in range(recipe.WORDS)] for s in range(recipe.SECTIONS)]
CASE = recipe.case_table()
K = {name: recipe.scalar(name, fixup) for name, fixup, _ in recipe.SCALARS}
CIPHER_SECTION = 4


class FormatError(Exception):
    pass


# ---- Name hashes and the table cipher ----

def hash_name(name, kind):
    if isinstance(name, str):
        name = name.encode("utf-8")
    first, second = K["kNameHashSeed1"], K["kNameHashSeed2"]
    for byte in name:
        c = CASE[byte]
        first = ((first + second) & M32) ^ CIPHER[kind & 3][c]
        second = (second * K["kNameHashMultiplier"] + c + first + K["kNameHashIncrement"]) & M32
    return first


def _cipher(data, key, decipher):
    rot = K["kCipherKeyRotation"]
    acc = K["kCipherSeed"]
    out = bytearray(data)
    key &= M32
    for at in range(0, len(data) - len(data) % 4, 4):
        t = CIPHER[CIPHER_SECTION][key & 0xFF]
        word = struct.unpack_from("<I", data, at)[0]
        other = word ^ ((acc + t + key) & M32)
        plain = other if decipher else word
        struct.pack_into("<I", out, at, other)
        acc = ((acc + t) * K["kCipherMultiplier"] + plain + K["kCipherIncrement"]) & M32
        key = ((((key << rot) | (key >> (32 - rot))) & M32) - K["kCipherKeySubtrahend"]) & M32
    return bytes(out)


def encipher(data, key):
    return _cipher(data, key, False)


def decipher(data, key):
    return _cipher(data, key, True)


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M32


def hash_little2(key, pc, pb):
    """lookup3's hashlittle2: (primary, secondary) from the key and two seeds."""
    length = len(key)
    a = b = c = (0xDEADBEEF + length + pc) & M32
    c = (c + pb) & M32
    at = 0
    while length > 12:
        x, y, z = struct.unpack_from("<III", key, at)
        a, b, c = (a + x) & M32, (b + y) & M32, (c + z) & M32
        a = (a - c) & M32; a ^= _rot(c, 4); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 6); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 8); b = (b + a) & M32
        a = (a - c) & M32; a ^= _rot(c, 16); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 19); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 4); b = (b + a) & M32
        at += 12
        length -= 12
    if length == 0:
        return c, b
    tail = key[at:] + bytes(12 - length)
    x, y, z = struct.unpack("<III", tail)
    a, b, c = (a + x) & M32, (b + y) & M32, (c + z) & M32
    c ^= b; c = (c - _rot(b, 14)) & M32
    a ^= c; a = (a - _rot(c, 11)) & M32
    b ^= a; b = (b - _rot(a, 25)) & M32
    c ^= b; c = (c - _rot(b, 16)) & M32
    a ^= c; a = (a - _rot(c, 4)) & M32
    b ^= a; b = (b - _rot(a, 14)) & M32
    c ^= b; c = (c - _rot(b, 24)) & M32
    return c, b


def name_hash64(name):
    if isinstance(name, str):
        name = name.encode("utf-8")
    name = bytes((ch + 32 if 65 <= ch <= 90 else 0x5C if ch == 0x2F else ch) for ch in name[:259])
    primary, secondary = hash_little2(name, 2, 1)
    return (secondary << 32) | primary


def file_key(name, position, size, flags):
    if isinstance(name, str):
        name = name.encode("utf-8")
    last = name.replace(b"/", b"\\").rsplit(b"\\", 1)[-1]
    key = hash_name(last, 3)
    if flags & FLAG_KEY_ADJUSTED:
        key = ((key + position) & M32) ^ (size & M32)
    return key


# ---- ZComp ----

def sparse_compress(data):
    out = bytearray(struct.pack(">I", len(data)))
    n, pos = len(data), 0
    while n - pos >= 4:
        end = pos
        zero_at = n
        scan = pos
        while scan < n:
            if data[scan] == 0:
                run = scan
                while run < n and data[run] == 0:
                    run += 1
                if run - scan >= 3:
                    zero_at = scan
                    break
                scan = run
            else:
                scan += 1
        end = zero_at
        zeros = 0
        while end + zeros < n and data[end + zeros] == 0:
            zeros += 1
        length = end - pos
        while length >= 130:
            out.append(0xFF)
            out += data[pos:pos + 128]
            pos += 128
            length -= 128
        if length == 129:
            out.append(0x80)
            out += data[pos:pos + 1]
            out.append(0xFF)
            out += data[pos + 1:pos + 129]
            pos += 129
        elif length:
            out.append(0x80 + length - 1)
            out += data[pos:pos + length]
            pos += length
        if zeros >= 3:
            while zeros > 133:
                out.append(0x7F)
                zeros -= 130
                pos += 130
            if 131 <= zeros <= 133:
                out.append(0x00)
                zeros -= 3
                pos += 3
            out.append(zeros - 3)
            pos += zeros
    rest = data[pos:]
    if rest:
        if any(rest):
            out.append(0xFF)
            out += rest
        else:
            out.append(0x7F)
    return bytes(out)


def sparse_decompress(data, capacity):
    if len(data) < 5:
        raise FormatError("sparse stream too short")
    size = struct.unpack_from(">I", data)[0]
    if size > capacity:
        raise FormatError("sparse size beyond the destination")
    out = bytearray()
    at = 4
    while at < len(data) and len(out) < size:
        c = data[at]
        at += 1
        missing = size - len(out)
        if c & 0x80:
            count = min((c & 0x7F) + 1, missing)
            if at + count > len(data):
                raise FormatError("sparse literals past the input")
            out += data[at:at + count]
            at += (c & 0x7F) + 1
        else:
            out += bytes(min((c & 0x7F) + 3, missing))
    return bytes(out) + bytes(size - len(out))


def _zlib_window(n):
    for bits, limit in ((8, 256), (9, 512), (10, 1024), (11, 2048), (12, 4096), (13, 8192),
                        (14, 16384)):
        if n <= limit:
            return bits
    return 15


def _zlib(data, level):
    zlevel = {1: 9, 2: 1}.get(level, zlib.Z_DEFAULT_COMPRESSION)
    obj = zlib.compressobj(zlevel, zlib.DEFLATED, _zlib_window(len(data)), 8)
    return obj.compress(data) + obj.flush()


def _lzma(data, level):
    bits = max(len(data).bit_length(), 12)
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": min(1 << bits, 0x4000000),
                "mode": lzma.MODE_NORMAL, "nice_len": 64, "lc": 3, "lp": 0, "pb": 2}]
    alone = lzma.compress(data, format=lzma.FORMAT_ALONE, filters=filters)
    return b"\x00" + alone[:5] + struct.pack("<Q", len(data)) + alone[13:]


def _unlzma(data, capacity):
    if len(data) <= 13 or data[0] != 0:
        raise FormatError("bad LZMA payload")
    alone = data[1:6] + b"\xff" * 8 + data[14:]
    try:
        out = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE).decompress(alone, capacity)
    except lzma.LZMAError as error:
        raise FormatError("LZMA: %s" % error)
    return out


STAGES = {0x02: [_zlib], 0x10: [lambda d, lv: bz2.compress(d, 9)], 0x12: [_lzma],
          0x20: [lambda d, lv: sparse_compress(d)],
          0x22: [lambda d, lv: sparse_compress(d), _zlib],
          0x30: [lambda d, lv: sparse_compress(d), lambda d, lv: bz2.compress(d, 9)]}
OWN_CHECK = (0x02, 0x10, 0x12)


def zcomp_compress(data, codec_list):
    """(block, needs checksum) as the format's compressor chooses."""
    best, best_type = bytes(data), None
    for entry in codec_list:
        kind, level = entry & 0xFF, entry >> 8
        if kind == 0x08:
            continue
        if kind not in STAGES:
            raise FormatError("unknown codec 0x%02X" % kind)
        stage_in, ok = bytes(data), True
        for stage in STAGES[kind]:
            stage_out = stage(stage_in, level)
            if len(stage_out) > len(stage_in) - 2:
                ok = False
                break
            stage_in = stage_out
        if ok and 1 + len(stage_in) < len(best):
            best, best_type = bytes([kind]) + stage_in, kind
    return best, best_type not in OWN_CHECK


def zcomp_decompress(block, expected):
    if expected < len(block) or not block:
        raise FormatError("ZComp size error")
    if len(block) == expected:
        return bytes(block)
    kind, payload = block[0], block[1:]
    try:
        if kind == 0x02:
            obj = zlib.decompressobj()
            out = obj.decompress(payload, expected + 1)
            if not obj.eof:
                raise FormatError("zlib stream does not end")
        elif kind == 0x10:
            out = bz2.decompress(payload)
        elif kind == 0x12:
            out = _unlzma(payload, expected)
        elif kind == 0x20:
            out = sparse_decompress(payload, expected)
        elif kind == 0x22:
            out = sparse_decompress(zlib.decompress(payload), expected)
        elif kind == 0x30:
            out = sparse_decompress(bz2.decompress(payload), expected)
        elif kind == 0x08:
            out = implode_decompress(payload, expected)
        else:
            raise FormatError("unknown codec 0x%02X" % kind)
    except (zlib.error, OSError, ValueError) as error:
        raise FormatError("codec 0x%02X: %s" % (kind, error))
    return out


def _decode_table(codes):
    return {code: symbol for symbol, code in enumerate(codes)}


_LITERALS = _decode_table(dcl_implode.LITERAL_CODES)
_LENGTHS = _decode_table(dcl_implode.LENGTH_CODES)
_DISTANCES = _decode_table(dcl_implode.DISTANCE_CODES)


def implode_decompress(data, capacity):
    if len(data) < 2 or data[0] not in (0, 1) or data[1] not in (4, 5, 6):
        raise FormatError("bad implode header")
    coded, dict_bits = data[0], data[1]
    state = {"at": 16}
    limit = len(data) * 8

    def bit():
        if state["at"] >= limit:
            raise FormatError("implode input ends")
        at = state["at"]
        state["at"] += 1
        return (data[at >> 3] >> (at & 7)) & 1

    def bits(count):
        return sum(bit() << i for i in range(count))

    def code(table):
        value, count = 0, 0
        while count < 16:
            value = (value << 1) | (bit() ^ 1)
            count += 1
            if (value, count) in table:
                return table[(value, count)]
        raise FormatError("bad implode code")

    out = bytearray()
    while True:
        if bit() == 0:
            out.append(code(_LITERALS) if coded else bits(8))
        else:
            symbol = code(_LENGTHS)
            length = dcl_implode.LENGTH_BASE[symbol] + bits(dcl_implode.LENGTH_EXTRA[symbol])
            if length == dcl_implode.END_LENGTH:
                return bytes(out)
            shift = 2 if length == 2 else dict_bits
            distance = ((code(_DISTANCES) << shift) | bits(shift)) + 1
            if distance > len(out):
                raise FormatError("implode distance before the start")
            for _ in range(length):
                out.append(out[-distance])
        if len(out) > capacity:
            raise FormatError("implode output beyond the destination")


def md5_pieces(stored, piece):
    if not piece:
        return b""
    return b"".join(hashlib.md5(stored[at:at + piece]).digest()
                    for at in range(0, len(stored), piece))


# ---- Bit arrays (least significant bit first) ----

def bits_of(value):
    return value.bit_length()


def get_bits(data, position, width):
    if width == 0:
        return 0
    first, last = position >> 3, (position + width + 7) >> 3
    if last > len(data):
        raise FormatError("bit field past the array")
    return (int.from_bytes(data[first:last], "little") >> (position & 7)) & ((1 << width) - 1)


def set_bits(array, position, width, value):
    for i in range(width):
        if (value >> i) & 1:
            array[(position + i) >> 3] |= 1 << ((position + i) & 7)


# ---- Writer ----

def _content(layout):
    if "hex" in layout:
        return bytes.fromhex(layout["hex"])
    if "pattern" in layout:
        unit = layout["pattern"].encode("utf-8")
        size = layout["size"]
        return (unit * (size // max(len(unit), 1) + 1))[:size]
    if "random" in layout:
        return random.Random(layout["random"]).randbytes(layout["size"])
    return layout.get("data", "").encode("utf-8")


def hash_table_size_for(n):
    if 0x8000 <= n <= 0xFFFF:
        return 0x10000
    size = 4
    while size < n * 4 // 3:
        size <<= 1
    return size


def _store_file(layout, data, position, sector_size):
    """(stored bytes, flags, file size) of one file placed at the given relative position."""
    flags = FLAG_EXISTS
    if layout.get("marker"):
        return b"", flags | FLAG_MARKER, 0
    codecs = layout.get("codecs")
    implode = layout.get("implode")
    if codecs is None and implode is None:
        return data, flags, len(data)
    flags |= FLAG_ZCOMP if implode is None else FLAG_IMPLODE
    if layout.get("encipher") or layout.get("key_adjust"):
        flags |= FLAG_ENCIPHERED
    if layout.get("key_adjust"):
        flags |= FLAG_KEY_ADJUSTED
    size = len(data)
    if size == 0:
        return b"", flags, 0
    key = file_key(layout["name"], position, size, flags)

    def pack(chunk):
        if implode is None:
            return zcomp_compress(chunk, codecs)
        packed = dcl_implode.implode(chunk, implode.get("literals") == "coded",
                                     implode.get("dict", 6))
        return (packed, True) if len(packed) < len(chunk) else (chunk, True)

    count = (size + sector_size - 1) // sector_size
    single = layout.get("single_unit", count < 2)
    if single:
        flags |= FLAG_SINGLE_UNIT
        stored = pack(data)[0]
        return (encipher(stored, key) if flags & FLAG_ENCIPHERED else stored), flags, size
    checksums = layout.get("checksums", False)
    if checksums:
        flags |= FLAG_CHECKSUMS
    short = layout.get("short_table", False) and not checksums
    entries = count + (1 if short else 2)
    offsets = [4 * entries]
    sectors, sums = [], []
    for i in range(count):
        chunk = data[i * sector_size:(i + 1) * sector_size]
        packed, needs = pack(chunk)
        value = 0
        if checksums and needs:
            value = zlib.adler32(packed, 0) or 0xFFFFFFFF
        sums.append(value)
        sectors.append(encipher(packed, key + i) if flags & FLAG_ENCIPHERED else packed)
        offsets.append(offsets[-1] + len(packed))
    table_block = b""
    if checksums:
        table_block = zcomp_compress(struct.pack("<%dI" % count, *sums), [0x20])[0]
    if not short:
        offsets.append(offsets[-1] + len(table_block))
    table = struct.pack("<%dI" % entries, *offsets)
    if flags & FLAG_ENCIPHERED:
        table = encipher(table, (key - 1) & M32)
    return table + b"".join(sectors) + table_block, flags, size


def _table(raw, key, compress):
    if compress:
        raw = zcomp_compress(raw, [2])[0]
    return encipher(raw, key)


def _build_het_bet(blocks, names):
    count = len(blocks)
    # BET
    widths = [bits_of(max((b[0] for b in blocks), default=0)),
              bits_of(max((b[2] for b in blocks), default=0)),
              bits_of(max((b[1] for b in blocks), default=0))]
    distinct = []
    for b in blocks:
        if b[3] not in distinct:
            distinct.append(b[3])
    widths.append(bits_of(len(distinct)) if len(distinct) >= 2 else 0)
    widths.append(0)
    positions = []
    at = 0
    for w in widths:
        positions.append(at)
        at += w
    entry_width = at
    entries = bytearray((count * entry_width + 7) // 8)
    for i, (position, stored, size, flags) in enumerate(blocks):
        values = [position, size, stored, distinct.index(flags) if widths[3] else 0, 0]
        for f in range(5):
            set_bits(entries, i * entry_width + positions[f], widths[f], values[f])
    name_hashes = bytearray((count * 56 + 7) // 8)
    # HET
    table_size = count * 100 // 75
    index_width = bits_of(count)
    tags = bytearray(table_size)
    index = bytearray((table_size * index_width + 7) // 8)
    for slot in range(table_size):
        set_bits(index, slot * index_width, index_width, (1 << index_width) - 1)
    for name, block_index in names:
        h = name_hash64(name) | (1 << 63)
        tag = h >> 56
        slot = h % table_size
        for _ in range(table_size):
            if tags[slot] == 0:
                break
            slot = (slot + 1) % table_size
        else:
            raise FormatError("HET full")
        tags[slot] = tag
        for i in range(index_width):
            index[(slot * index_width + i) >> 3] &= ~(1 << ((slot * index_width + i) & 7)) & 0xFF
        set_bits(index, slot * index_width, index_width, block_index)
        set_bits(name_hashes, block_index * 56, 56, h & (M64 >> 8))
    het = struct.pack("<8I", 32 + table_size + len(index), count, table_size, 64, index_width, 0,
                      index_width, len(index)) + bytes(tags) + bytes(index)
    bet_head = struct.pack("<4I", 0, count, 0, entry_width) + struct.pack("<5I", *positions) + \
        struct.pack("<5I", *widths) + struct.pack("<5I", 56, 0, 56, len(name_hashes),
                                                  len(distinct))
    bet = bet_head + struct.pack("<%dI" % len(distinct), *distinct) + bytes(entries) + \
        bytes(name_hashes)
    bet = struct.pack("<I", len(bet)) + bet[4:]
    return het, bet


def _framed(magic, data, key, compress):
    body = zcomp_compress(data, [2])[0] if compress else data
    return magic + struct.pack("<II", 1, len(data)) + encipher(body, key)


def _attributes_file(files):
    """"(attributes)" with the CRC32 and MD5 blocks of the files and of itself (zeros)."""
    contents = [None if f.get("no_attributes") else b"" if f.get("marker") else _content(f)
                for f in files]
    crcs = b"".join(struct.pack("<I", zlib.crc32(c)) if c is not None else bytes(4)
                    for c in contents) + bytes(4)
    md5s = b"".join(hashlib.md5(c).digest() if c is not None else bytes(16)
                    for c in contents) + bytes(16)
    data = struct.pack("<II", ATTRIBUTES_VERSION, ATTR_CRC32 | ATTR_MD5) + crcs + md5s
    return {"name": "(attributes)", "hex": data.hex(), "codecs": [2]}


def parse_attributes(data, n):
    """{"flags", "crc32", "time", "md5", "patch"} of an attributes file for n block entries;
    absent blocks are None. FormatError when its size does not fit its flags."""
    if len(data) < 8 or len(data) > n * 512 + 8:
        raise FormatError("attributes size out of bounds")
    _, flags = struct.unpack_from("<II", data, 0)
    sizes = [(ATTR_CRC32, 4 * n), (ATTR_TIME, 8 * n), (ATTR_MD5, 16 * n)]
    fixed = sum(size for bit, size in sizes if flags & bit)
    patch = (n + 6) // 8 if flags & ATTR_PATCH else 0
    if flags & ATTR_PATCH and fixed + patch != len(data) - 8 and fixed + 4 * n == len(data) - 8:
        patch = 4 * n
    rest = len(data) - 8
    if rest < fixed + patch or (rest != fixed + patch and not flags & ~0xF):
        raise FormatError("attributes blocks do not fit the file")
    out, at = {"flags": flags}, 8
    for key, bit, width in (("crc32", ATTR_CRC32, 4), ("time", ATTR_TIME, 8), ("md5", ATTR_MD5, 16)):
        out[key] = None
        if flags & bit:
            out[key] = [data[at + i * width:at + (i + 1) * width] for i in range(n)]
            if width != 16:
                out[key] = [int.from_bytes(v, "little") for v in out[key]]
            at += width * n
    out["patch"] = None
    if flags & ATTR_PATCH:
        out["patch"] = [(data[at + i // 8] >> (7 - i % 8)) & 1 for i in range(n - 1)] + [0]
    return out


def write_archive(layout):
    """The archive's bytes, starting with any prefix, user data and following archives."""
    version = layout.get("version", 1)
    sector_size = layout.get("sector_size", 4096)
    piece = layout.get("md5_piece", 0) if version >= 3 else 0
    files = [dict(f) for f in layout.get("files", [])]
    if layout.get("listfile", True):
        names = sorted({f["name"] for f in files} | {"(listfile)"})
        files.append({"name": "(listfile)", "data": "".join(n + "\r\n" for n in names),
                      "codecs": [2]})
    signature = layout.get("signature")
    if signature:
        spoil = signature if isinstance(signature, dict) else {}
        entry = {"name": SIGNATURE_NAME, "hex": "00" * spoil.get("size", SIGNATURE_SIZE),
                 "no_attributes": True}
        if "codecs" in spoil:
            entry["codecs"] = spoil["codecs"]
        files.append(entry)
    if layout.get("attributes"):
        files.append(_attributes_file(files))
    header_size = {0: 32, 1: 44, 2: layout.get("header_size", 68)}.get(version, 208)
    body = bytearray(header_size)
    blocks = []
    for f in files:
        data = _content(f)
        position = len(body)
        stored, flags, size = _store_file(f, data, position, sector_size)
        if not stored and (size == 0):
            position = 0
        blocks.append((position, len(stored), size, flags))
        body += stored + md5_pieces(stored, piece)
    het = bet = b""
    het_at = bet_at = 0
    if layout.get("extended"):
        hashed = [(f["name"], i) for i, f in enumerate(files)]
        het_data, bet_data = _build_het_bet(blocks, hashed)
        het = _framed(HET_MAGIC, het_data, K["kHashTableKey"], layout.get("compress_tables"))
        het_at = len(body)
        body += het + md5_pieces(het, piece)
        bet = _framed(BET_MAGIC, bet_data, K["kBlockTableKey"], layout.get("compress_tables"))
        bet_at = len(body)
        body += bet + md5_pieces(bet, piece)
    count = layout.get("hash_count", hash_table_size_for(len(blocks)))
    slots = [(M32, M32, 0xFFFF, 0xFF, HASH_FREE)] * count
    for i, f in enumerate(files):
        slot = hash_name(f["name"], 0) & (count - 1)
        for _ in range(count):
            if slots[slot][4] == HASH_FREE:
                break
            slot = (slot + 1) & (count - 1)
        else:
            raise FormatError("hash table full")
        slots[slot] = (hash_name(f["name"], 1), hash_name(f["name"], 2), f.get("locale", 0),
                       f.get("platform", 0), i)
    hash_raw = b"".join(struct.pack("<IIHBBI", a, b, loc, plat, 0, idx)
                        for a, b, loc, plat, idx in slots)
    hash_stored = _table(hash_raw, K["kHashTableKey"], layout.get("compress_hash_table"))
    hash_at = len(body)
    body += hash_stored
    block_at = len(body)
    if isinstance(signature, dict) and "at" in signature:
        # The classic entry only: the BET, when written, keeps the true place.
        index = [f["name"] for f in files].index(SIGNATURE_NAME)
        end = block_at + 16 * len(blocks) + (2 * len(blocks) if layout.get("hi_block") else 0)
        moved = {"header": 8, "hash_table": hash_at, "block_table": block_at,
                 "file": blocks[0][0], "end": end - SIGNATURE_SIZE // 2}[signature["at"]]
        blocks[index] = (moved,) + blocks[index][1:]
    block_raw = b"".join(struct.pack("<IIII", p & M32, s & M32, n & M32, fl)
                         for p, s, n, fl in blocks)
    block_stored = _table(block_raw, K["kBlockTableKey"], layout.get("compress_tables"))
    body += block_stored
    hi_at, hi = 0, b""
    if layout.get("hi_block") or any(p >> 32 for p, _, _, _ in blocks):
        if version == 0:
            raise FormatError("version 0 has no hi-block table")
        hi_at = len(body)
        hi = b"".join(struct.pack("<H", (p >> 32) & 0xFFFF) for p, _, _, _ in blocks)
        body += hi
    size = len(body)
    h = bytearray(208)
    struct.pack_into("<4sIIHHIIII", h, 0, ARCHIVE_MAGIC, header_size, size & M32, version,
                     max(sector_size.bit_length() - 10, 0), hash_at & M32, block_at & M32,
                     count, len(blocks))
    if version >= 1:
        struct.pack_into("<QHH", h, 32, hi_at, hash_at >> 32, block_at >> 32)
    if version >= 2:
        struct.pack_into("<QQQ", h, 44, size, bet_at, het_at)
    if version >= 3:
        struct.pack_into("<QQQQQI", h, 68, len(hash_stored), len(block_stored), len(hi),
                         len(het), len(bet), piece)
        for at, stored in ((112, block_stored), (128, hash_stored), (144, hi), (160, bet),
                           (176, het)):
            h[at:at + 16] = hashlib.md5(stored).digest()
        h[192:208] = hashlib.md5(h[:192]).digest()
    body[:header_size] = h[:header_size]
    archive = bytes(body)
    if "user_data" in layout:
        user = layout["user_data"].encode("utf-8")
        offset = layout.get("user_data_header_offset", (12 + len(user) + 511) // 512 * 512)
        block = USER_DATA_MAGIC + struct.pack("<II", len(user), offset) + user
        archive = block + bytes(offset - len(block)) + archive
    out = bytes(layout.get("prefix", 0))
    if "prefix_file" in layout:
        with open(layout["prefix_file"], "rb") as f:
            out += f.read()
        out += bytes(-len(out) % 512)
    out += archive
    for later in layout.get("followed_by", []):
        out += bytes(-len(out) % 512) + write_archive(later)
    return out


# ---- Reader ----

class Archive:
    """An opened archive: its base, header fields and tables."""

    def __init__(self, data, no_search=False, last_in_file=False, extended=False, tables=True):
        self.data = data
        self.user_data = None
        found = None
        candidate = 0
        while True:
            if candidate + 44 > len(data):
                break
            magic = data[candidate:candidate + 4]
            header = None
            if magic == USER_DATA_MAGIC:
                size, offset = struct.unpack_from("<II", data, candidate + 4)
                if offset >= 12:
                    self.user_data = (candidate + 12, size)
                    candidate += offset
                    continue
            elif magic == ARCHIVE_MAGIC:
                header = bytearray(data[candidate:candidate + 208].ljust(208, b"\0"))
                version, hsize = struct.unpack_from("<H", header, 12)[0], \
                    struct.unpack_from("<I", header, 4)[0]
                if version >= 3 and hsize >= 208 and \
                        hashlib.md5(header[:192]).digest() != bytes(header[192:208]):
                    header = None
            fields = self._check(header, candidate) if header is not None else None
            if fields is None:
                if no_search:
                    break
                candidate += 512
                continue
            found = (candidate, fields)
            if not last_in_file:
                break
            end = candidate + fields["archive_size"]
            candidate = max(candidate + 512, (end + 511) // 512 * 512)
        if found is None:
            raise FormatError("not an archive")
        self.base, self.h = found
        self.sector_size = 512 << (self.h["shift"] & 31)
        if tables:
            self._tables(extended)

    def _check(self, header, base):
        (hsize, size32, version, shift, hash_lo, block_lo, hash_count,
         block_count) = struct.unpack_from("<IIHHIIII", header, 4)
        if version == 0:
            if hsize != 32:
                return None
        elif version == 1:
            if hsize != 44:
                return None
        elif version == 2:
            if hsize not in (44, 68):
                return None
            version = 1
        elif hsize < 208:
            return None
        if version == 0:
            header[32:44] = bytes(12)
        hi_at, hash_hi, block_hi = struct.unpack_from("<QHH", header, 32)
        hash_at, block_at = hash_lo | hash_hi << 32, block_lo | block_hi << 32
        f = {"version": version, "shift": shift, "hash_at": hash_at, "block_at": block_at,
             "hash_count": hash_count, "block_count": block_count, "hi_at": hi_at}
        if version <= 1:
            f.update(piece=0, bet_at=0, het_at=0, bet_size=0, het_size=0)
            if hi_at:
                f["archive_size"] = hi_at + block_count * 2
            else:
                f["archive_size"] = min(block_at + block_count * 16, size32)
        else:
            (f["archive_size"], f["bet_at"], f["het_at"], _, _, _, f["het_size"],
             f["bet_size"], f["piece"]) = struct.unpack_from("<QQQQQQQQI", header, 44)
            f["digests"] = {at: bytes(header[at:at + 16]) for at in (112, 128, 144, 160, 176)}
        file_size = len(self.data)
        if hash_at == 0 or hash_at > file_size:
            return None
        # A hash table stored shorter than its entries is compressed, so the block table only
        # has to follow it.
        if block_at <= hash_at or block_at > file_size:
            return None
        if hi_at and hi_at < block_at:
            return None
        if hi_at > block_at + block_count * 16 or hi_at > file_size or \
                hi_at + block_count * 2 > file_size:
            return None
        if version >= 3 and f["archive_size"] > file_size:
            return None
        return f

    def _bytes(self, offset, length, digest_at=None):
        start = self.base + offset
        if start + length > len(self.data) or length < 0:
            raise FormatError("range past the file's end")
        stored = self.data[start:start + length]
        if self.h["piece"] and digest_at is not None and \
                hashlib.md5(stored).digest() != self.h["digests"][digest_at]:
            raise FormatError("table digest mismatch")
        return stored

    def _table(self, offset, stored_length, raw_size, key, digest_at):
        stored = decipher(self._bytes(offset, stored_length, digest_at), key)
        if stored_length == raw_size:
            return stored
        table = zcomp_decompress(stored, raw_size)
        if len(table) != raw_size:
            raise FormatError("table decodes to the wrong size")
        return table

    def _tables(self, extended):
        h = self.h
        if not h["hash_count"] or not h["block_count"]:
            raise FormatError("empty tables")
        if h["hash_count"] > 1 << 24 or h["block_count"] > 1 << 24:
            raise FormatError("table count too large")
        self.het = self.bet = None
        self.extended_error = None
        if extended and h["version"] > 1:
            try:
                self._read_extended()
                self.hash = None
                return
            except FormatError as error:
                # Unusable extended tables leave the classic ones in charge.
                self.extended_error = str(error)
                self.het = self.bet = None
        raw = self._table(h["hash_at"], h["block_at"] - h["hash_at"], h["hash_count"] * 16,
                          K["kHashTableKey"], 128)
        self.hash = [struct.unpack_from("<IIHBBI", raw, at) for at in range(0, len(raw), 16)]
        for entry in self.hash:
            if entry[5] != HASH_FREE and entry[5] >= h["block_count"]:
                raise FormatError("hash entry points past the block table")
        end = h["hi_at"] if h["hi_at"] else h["archive_size"]
        raw = self._table(h["block_at"], end - h["block_at"], h["block_count"] * 16,
                          K["kBlockTableKey"], 112)
        self.blocks = [list(struct.unpack_from("<IIII", raw, at)) for at in range(0, len(raw), 16)]
        if h["hi_at"]:
            hi = self._bytes(h["hi_at"], h["block_count"] * 2, 144)
            for i, block in enumerate(self.blocks):
                block[0] += struct.unpack_from("<H", hi, 2 * i)[0] << 32

    def _ext(self, offset, length, magic, key, digest_at):
        stored = self._bytes(offset, length, digest_at)
        if len(stored) < 12 or stored[:4] != magic:
            raise FormatError("bad extended table framing")
        size = struct.unpack_from("<I", stored, 8)[0]
        body = decipher(stored[12:], key)
        if size != len(body):
            body = zcomp_decompress(body, size)
        if len(body) != size:
            raise FormatError("extended table decodes to the wrong size")
        return body

    def _read_extended(self):
        h = self.h
        bet = self._ext(h["bet_at"], h["bet_size"], BET_MAGIC, K["kBlockTableKey"], 160)
        if len(bet) <= 75 or struct.unpack_from("<I", bet)[0] != len(bet):
            raise FormatError("bad BET")
        count, _, width = struct.unpack_from("<III", bet, 4)
        positions = struct.unpack_from("<5I", bet, 16)
        widths = struct.unpack_from("<5I", bet, 36)
        hash_width, _, hash_bits, hash_bytes, flag_count = struct.unpack_from("<5I", bet, 56)
        if width > 64 or any(p + w > width for p, w in zip(positions, widths)):
            raise FormatError("BET fields outside the entry")
        flags = struct.unpack_from("<%dI" % flag_count, bet, 76)
        entries_at = 76 + 4 * flag_count
        names_at = entries_at + (count * width + 7) // 8
        if names_at + hash_bytes > len(bet):
            raise FormatError("BET arrays past the data")
        entries, names = bet[entries_at:names_at], bet[names_at:names_at + hash_bytes]
        self.blocks, self.bet_hashes = [], []
        for i in range(count):
            field = [get_bits(entries, i * width + positions[f], widths[f]) for f in range(4)]
            if flag_count >= 2:
                if field[3] >= flag_count:
                    raise FormatError("BET flag index past the flag values")
                block_flags = flags[field[3]]
            else:
                block_flags = flags[0] if flag_count else 0
            self.blocks.append([field[0], field[2], field[1], block_flags])
            self.bet_hashes.append(get_bits(names, i * hash_width, hash_bits))
        het = self._ext(h["het_at"], h["het_size"], HET_MAGIC, K["kHashTableKey"], 176)
        if len(het) < 32:
            raise FormatError("bad HET")
        total, het_count, table_size, bits, index_width, _, _, index_bytes = \
            struct.unpack_from("<8I", het)
        if total != len(het) or table_size != het_count * 100 // 75 or index_width > 32 or \
                not 8 < bits <= 64 or 32 + table_size + index_bytes > len(het):
            raise FormatError("bad HET")
        self.het = (bits, het[32:32 + table_size], het[32 + table_size:32 + table_size +
                                                         index_bytes], index_width)

    def find(self, name, allow_neutral=True, locale=0, platform=0):
        """The block index of a name, or None."""
        if self.hash is None:
            return self._find_het(name)
        count = len(self.hash)
        start = hash_name(name, 0) & (count - 1)
        a, b = hash_name(name, 1), hash_name(name, 2)
        neutral = None
        for step in range(count):
            entry = self.hash[(start + step) & (count - 1)]
            if entry[5] == HASH_FREE:
                break
            if entry[0] == a and entry[1] == b and entry[5] != HASH_DELETED:
                if entry[2] == locale and entry[3] == platform:
                    return entry[5]
                if allow_neutral and entry[2] in (0, locale) and entry[3] in (0, platform):
                    neutral = entry[5]
        return neutral

    def _find_het(self, name):
        bits, tags, index, width = self.het
        mask = M64 if bits == 64 else (1 << bits) - 1
        h = (name_hash64(name) & mask) | (1 << (bits - 1))
        size = len(tags)
        if not size:
            return None
        start = h % size
        tag = h >> (bits - 8)
        for step in range(size):
            slot = (start + step) % size
            if tags[slot] == 0:
                break
            if tags[slot] == tag:
                i = get_bits(index, slot * width, width)
                if i < len(self.blocks) and self.bet_hashes[i] == h & (mask >> 8):
                    return i
        return None

    def entry(self, name):
        index = self.find(name)
        if index is None:
            raise FormatError("no such file: %s" % name)
        return self.blocks[index]

    def read(self, name):
        position, stored_size, size, flags = self.entry(name)
        if not flags & FLAG_EXISTS:
            raise FormatError("entry is free")
        if flags & FLAG_MARKER or size == 0:
            return b""
        stored = self._bytes(position, stored_size)
        piece = self.h["piece"]
        if piece:
            data_size = stored_size or size
            count = (data_size + piece - 1) // piece
            digests = self._bytes(position + data_size, 16 * count)
            for j in range(count):
                if hashlib.md5(stored[j * piece:(j + 1) * piece]).digest() != \
                        digests[16 * j:16 * j + 16]:
                    raise FormatError("MD5 piece %d fails" % j)
        kind = flags & FLAG_COMPRESSION
        if not kind:
            return stored[:size]
        key = file_key(name, position, size, flags)
        enciphered = flags & 0xF0000

        def transform(i, s, length):
            if enciphered:
                s = decipher(s, key + i)
            if sums is not None and sums[i] and (zlib.adler32(s, 0) or 0xFFFFFFFF) != sums[i]:
                raise FormatError("sector %d checksum" % i)
            if len(s) > length:
                raise FormatError("sector %d stored longer than its data" % i)
            if kind == FLAG_ZCOMP:
                out = zcomp_decompress(s, length)
            else:
                out = s if len(s) == length else implode_decompress(s, length)
            if len(out) != length:
                raise FormatError("sector %d decodes to %d, not %d" % (i, len(out), length))
            return out

        sums = None
        if flags & FLAG_SINGLE_UNIT:
            return transform(0, stored, size)
        sector = self.sector_size
        count = (size + sector - 1) // sector
        if 4 * count + 4 > stored_size:
            raise FormatError("sector table past the stored data")
        table_bytes = stored[:4 * count + 8]
        if enciphered:
            table_bytes = decipher(table_bytes, key - 1)
        entries = struct.unpack_from("<%dI" % (len(table_bytes) // 4), table_bytes)
        for i in range(count + 1):
            if (i and entries[i] <= entries[i - 1]) or entries[i] > stored_size:
                raise FormatError("sector table entry %d" % i)
        if entries[0] - (4 * count + 4) >= 4 and len(entries) > count + 1 and \
                entries[count + 1] > entries[count]:
            n = entries[count + 1] - entries[count]
            if n > 4 * count or entries[count + 1] > stored_size:
                raise FormatError("checksum table size")
            raw = zcomp_decompress(stored[entries[count]:entries[count + 1]], 4 * count)
            if len(raw) != 4 * count:
                raise FormatError("checksum table decodes to the wrong size")
            sums = struct.unpack("<%dI" % count, raw)
        out = bytearray()
        for i in range(count):
            length = min(sector, size - i * sector)
            out += transform(i, stored[entries[i]:entries[i + 1]], length)
        return bytes(out)

    def names(self):
        try:
            text = self.read("(listfile)").decode("utf-8")
        except FormatError:
            return []
        return [n for n in text.replace("\r", "\n").split("\n") if n]


def signature_message(archive):
    """(message, signature bytes) of an archive with a "(signature)" entry."""
    index = archive.find(SIGNATURE_NAME)
    if index is None:
        raise FormatError("no signature")
    position, stored, size, flags = archive.blocks[index]
    if flags & ~(FLAG_EXISTS | FLAG_SINGLE_UNIT) or not flags & FLAG_EXISTS:
        raise FormatError("signature not stored flat")
    if stored != SIGNATURE_SIZE or size != SIGNATURE_SIZE:
        raise FormatError("signature is not %d bytes" % SIGNATURE_SIZE)
    piece = archive.h["piece"]
    digests = 16 * -(-SIGNATURE_SIZE // piece) if piece else 0
    size = archive.h["archive_size"]
    header_size = struct.unpack_from("<I", archive.data, archive.base + 4)[0]
    if position < header_size or position + SIGNATURE_SIZE + digests > size:
        raise FormatError("signature outside the archive's data")
    if archive.base + size > len(archive.data):
        raise FormatError("archive shorter than its header says")
    data = bytearray(archive.data[archive.base:archive.base + size])
    signature = bytes(data[position:position + SIGNATURE_SIZE])
    data[position:position + SIGNATURE_SIZE + digests] = bytes(SIGNATURE_SIZE + digests)
    return SIGNATURE_CONTEXT + hashlib.sha512(data).digest(), signature


# ---- Presets ----

TEXT = "The quick brown fox jumps over the lazy dog. " * 40
CODEC_FILES = [
    {"name": "stored.txt", "data": "plain bytes, stored as they are"},
    {"name": "zlib.txt", "data": TEXT, "codecs": [2]},
    {"name": "bzip2.txt", "data": TEXT, "codecs": [0x10]},
    {"name": "lzma.txt", "data": TEXT, "codecs": [0x12]},
    {"name": "sparse.bin", "hex": "00" * 5000 + "41" * 7 + "00" * 3000, "codecs": [0x20]},
    {"name": "sparse-zlib.bin", "hex": ("00" * 300 + "4243") * 20, "codecs": [0x22]},
    {"name": "sparse-bzip2.bin", "hex": ("00" * 300 + "4445") * 20, "codecs": [0x30]},
    {"name": "best-of.txt", "data": TEXT, "codecs": [0x20, 2, 0x10]},
    {"name": "noise.bin", "random": 7, "size": 9000, "codecs": [2]},
    {"name": "dir\\implode-raw.txt", "data": TEXT, "implode": {"literals": "raw", "dict": 4}},
    {"name": "dir\\implode-coded.txt", "data": TEXT,
     "implode": {"literals": "coded", "dict": 6}},
    {"name": "empty.bin", "data": "", "codecs": [2]},
    {"name": "empty-stored.bin", "data": ""},
]
ENCIPHERED_FILES = [
    {"name": "secret\\plain-key.txt", "data": TEXT, "codecs": [2], "encipher": True},
    {"name": "secret\\moved-key.txt", "data": TEXT, "codecs": [2], "key_adjust": True},
    {"name": "secret\\one-unit.txt", "data": "short and enciphered text!", "codecs": [2],
     "encipher": True},
    {"name": "secret\\odd-length.bin", "random": 3, "size": 4101, "codecs": [2],
     "encipher": True, "checksums": True},
]
SECTOR_FILES = [
    {"name": "checksummed.txt", "data": TEXT * 3, "codecs": [2], "checksums": True},
    {"name": "checksummed-sparse.bin", "hex": "00" * 9000 + "7f" * 9, "codecs": [0x20],
     "checksums": True},
    {"name": "short-table.txt", "data": TEXT * 3, "codecs": [2], "short_table": True},
    {"name": "one-sector.txt", "pattern": "ab", "size": 4096, "codecs": [2]},
    {"name": "forced-unit.txt", "data": TEXT * 3, "codecs": [2], "single_unit": True},
    {"name": "marker", "marker": True},
]

PRESETS = {
    "v0": {"version": 0, "files": CODEC_FILES[:3]},
    "v1-codecs": {"version": 1, "files": CODEC_FILES},
    "v2-44": {"version": 2, "header_size": 44, "files": CODEC_FILES[:3]},
    "v2-68": {"version": 2, "header_size": 68, "extended": True, "files": CODEC_FILES[:3]},
    "v3": {"version": 3, "extended": True, "files": CODEC_FILES + SECTOR_FILES},
    "v3-md5": {"version": 3, "extended": True, "md5_piece": 0x1000,
               "files": CODEC_FILES[:4] + SECTOR_FILES[:2]},
    "v3-compressed-tables": {"version": 3, "extended": True, "compress_tables": True,
                             "files": CODEC_FILES},
    "v1-compressed-hash": {"version": 1, "compress_hash_table": True, "files": CODEC_FILES[:3]},
    "enciphered": {"version": 1, "files": ENCIPHERED_FILES},
    "sectors": {"version": 1, "sector_size": 512, "files": SECTOR_FILES},
    "user-data": {"version": 1, "user_data": "something of the owner's", "files": CODEC_FILES[:2]},
    "prefixed": {"version": 1, "prefix": 1024, "files": CODEC_FILES[:2]},
    "hi-block": {"version": 1, "hi_block": True, "files": CODEC_FILES[:2]},
    "locales": {"version": 1, "files": [
        {"name": "greeting.txt", "data": "neutral"},
        {"name": "greeting.txt", "data": "localised", "locale": 0x409},
        {"name": "only-local.txt", "data": "local one", "locale": 0x407},
        {"name": "only-local.txt", "data": "local two", "locale": 0x40C}]},
    "back-to-back": {"version": 1, "files": [{"name": "first.txt", "data": "first archive"}],
                     "followed_by": [{"version": 1, "files": [
                         {"name": "second.txt", "data": "second archive"}]}]},
}


def preset(name):
    return json.loads(json.dumps(PRESETS[name]))


# ---- Command line ----

def _listing(archive, names):
    for name in names:
        index = archive.find(name)
        if index is None:
            continue
        position, stored, size, flags = archive.blocks[index]
        content = archive.read(name)
        yield {"name": name, "size": size, "stored": stored, "flags": flags,
               "md5": hashlib.md5(content).hexdigest()}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    w = sub.add_parser("write")
    w.add_argument("--out", required=True)
    group = w.add_mutually_exclusive_group(required=True)
    group.add_argument("--layout")
    group.add_argument("--layout-file")
    group.add_argument("--preset", choices=sorted(PRESETS))
    for command in ("list", "read", "message"):
        p = sub.add_parser(command)
        p.add_argument("file")
        if command == "read":
            p.add_argument("name")
        if command != "list":
            p.add_argument("--out")
        else:
            p.add_argument("--names", default="")
        p.add_argument("--extended", action="store_true", help="use HET and BET")
        p.add_argument("--last", action="store_true", help="the last archive in the file")
    sub.add_parser("presets")
    args = parser.parse_args(argv)
    try:
        if args.command == "presets":
            print("\n".join(sorted(PRESETS)))
        elif args.command == "write":
            if args.preset:
                layout = preset(args.preset)
            elif args.layout_file:
                with open(args.layout_file, encoding="utf-8") as f:
                    layout = json.load(f)
            else:
                layout = json.loads(args.layout)
            with open(args.out, "wb") as f:
                f.write(write_archive(layout))
        else:
            with open(args.file, "rb") as f:
                archive = Archive(f.read(), last_in_file=args.last, extended=args.extended)
            if args.command in ("read", "message"):
                if args.command == "read":
                    content = archive.read(args.name)
                else:
                    content = signature_message(archive)[0]
                if args.out:
                    with open(args.out, "wb") as f:
                        f.write(content)
                else:
                    sys.stdout.buffer.write(content)
            else:
                names = archive.names() + [n for n in args.names.split(",") if n]
                for record in _listing(archive, list(dict.fromkeys(names))):
                    print(json.dumps(record, sort_keys=True))
    except FormatError as error:
        print("kvt_reference: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
