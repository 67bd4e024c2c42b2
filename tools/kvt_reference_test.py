"""Self-checks of kvt_reference.py: run with /usr/bin/python3 -m unittest kvt_reference_test."""

import hashlib
import io
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib
from contextlib import redirect_stdout

import dcl_implode
import kvt_reference as kvt

HERE = os.path.dirname(os.path.abspath(__file__))


def contents(layout):
    """name -> expected content of every file a layout lists (later entries of a name win)."""
    return {f["name"]: kvt._content(f) for f in layout.get("files", []) if not f.get("locale")}


def patched(data, offset, new):
    return data[:offset] + new + data[offset + len(new):]


class Constants(unittest.TestCase):
    def test_scalars_equal_the_header(self):
        with open(os.path.join(HERE, "..", "archive", "FormatConstants.h"), encoding="utf-8") as f:
            text = f.read()
        found = dict(re.findall(r"inline constexpr uint32_t (k\w+) = (0x[0-9A-F]+|\d+);", text))
        for name, value in kvt.K.items():
            self.assertEqual(int(found[name], 0), value, name)
        first_row = re.search(r"kCipherTable\[5\]\[256\] = \{\s*\{\s*((?:0x[0-9A-F]+,\s*){6})",
                              text).group(1)
        self.assertEqual([int(w, 16) for w in re.findall(r"0x[0-9A-F]+", first_row)],
                         kvt.CIPHER[0][:6])

    def test_lookup3_published_vectors(self):
        cases = [(b"", 0, 0, 0xDEADBEEF, 0xDEADBEEF),
                 (b"", 0, 0xDEADBEEF, 0xBD5B7DDE, 0xDEADBEEF),
                 (b"", 0xDEADBEEF, 0xDEADBEEF, 0x9C093CCD, 0xBD5B7DDE),
                 (b"Four score and seven years ago", 0, 0, 0x17770551, 0xCE7226E6),
                 (b"Four score and seven years ago", 0, 1, 0xE3607CAE, 0xBD371DE4),
                 (b"Four score and seven years ago", 1, 0, 0xCD628161, 0x6CBEA4B3)]
        for key, pc, pb, c, b in cases:
            self.assertEqual(kvt.hash_little2(key, pc, pb), (c, b), (key, pc, pb))

    def test_name_hashes_fold_case_and_separators(self):
        for kind in range(4):
            self.assertEqual(kvt.hash_name("dir/File.txt", kind),
                             kvt.hash_name("DIR\\FILE.TXT", kind))
        self.assertEqual(kvt.name_hash64("Dir/File.TXT"), kvt.name_hash64("dir\\file.txt"))
        self.assertNotEqual(kvt.hash_name("a", 1), kvt.hash_name("a", 2))

    def test_cipher_round_trip_leaves_trailing_bytes(self):
        data = bytes(range(23))
        stored = kvt.encipher(data, 0x12345678)
        self.assertNotEqual(stored[:20], data[:20])
        self.assertEqual(stored[20:], data[20:])
        self.assertEqual(kvt.decipher(stored, 0x12345678), data)
        # Each word depends on the plain words before it.
        changed = kvt.encipher(b"\x01" + data[1:], 0x12345678)
        self.assertNotEqual(changed[4:8], stored[4:8])


class Codecs(unittest.TestCase):
    def test_sparse_vectors(self):
        block, needs = kvt.zcomp_compress(bytes(100), [0x20])
        self.assertEqual(block, bytes.fromhex("2000000064") + b"\x61")
        self.assertTrue(needs)
        # The last control asks for 128 literals where 3 are missing.
        self.assertEqual(kvt.sparse_decompress(bytes.fromhex("00000003ff414243"), 3), b"ABC")
        with self.assertRaises(kvt.FormatError):
            kvt.sparse_decompress(bytes.fromhex("00001000ff41"), 100)

    def test_sparse_round_trips_at_run_limits(self):
        cases = [b"\x07" * 129, b"\x07" * 130, b"\x07" * 257, bytes(131), bytes(133),
                 bytes(134), bytes(400), b"\x01\x00\x00\x01", b"\x05" + bytes(3), bytes(3),
                 b"ab" + bytes(2) + b"c" + bytes(5) + b"\x09", b"\x01\x02\x03", b""]
        for data in cases:
            stream = kvt.sparse_compress(data)
            self.assertEqual(kvt.sparse_decompress(stream, len(data)) if len(stream) >= 5
                             else data, data, data)

    def test_zcomp_choice_and_stored_blocks(self):
        self.assertEqual(kvt.zcomp_compress(b"0123456789", [2, 0x10, 0x12]),
                         (b"0123456789", True))
        text = b"abcabcabc" * 200
        for codec in (0x02, 0x10, 0x12, 0x20, 0x22, 0x30):
            data = text if codec in (2, 0x10, 0x12) else (bytes(300) + b"xy") * 20
            block, needs = kvt.zcomp_compress(data, [codec])
            self.assertEqual(block[0], codec)
            self.assertEqual(needs, codec not in (2, 0x10, 0x12))
            self.assertEqual(kvt.zcomp_decompress(block, len(data)), data)
        # A block as long as the output is taken as is, whatever its first byte.
        self.assertEqual(kvt.zcomp_decompress(b"\x02abc", 4), b"\x02abc")
        self.assertEqual(kvt.zcomp_compress(text, [0x08]), (text, True))
        with self.assertRaises(kvt.FormatError):
            kvt.zcomp_decompress(b"\x77abc", 10)

    def test_implode(self):
        self.assertEqual(kvt.implode_decompress(bytes.fromhex("000482 24258f807f"), 100),
                         b"AIAIAIAIAIAIA")
        data = b"implode me, implode me again " * 40 + bytes(range(256))
        for coded in (False, True):
            for bits in (4, 5, 6):
                stream = dcl_implode.implode(data, coded, bits)
                self.assertEqual(kvt.implode_decompress(stream, len(data)), data)
                with self.assertRaises(kvt.FormatError):
                    kvt.implode_decompress(stream, len(data) - 1)


class Presets(unittest.TestCase):
    # Bytes of each preset on this system's zlib, bzip2 and xz; a change in the writer shows
    # here. "locales" holds no compressed file but the listfile.
    PINNED = {
        "back-to-back": "1e5817b739d6a94b06805b169ef4fbdf",
        "enciphered": "4898c2ba915dafaa936f0562083b2110",
        "hi-block": "249bc6d58abb1cad08e9a34ff1f822ff",
        "locales": "91f881383b7bed9be0a310bed97617aa",
        "prefixed": "39b00a2b25f214ae8b963717ead56081",
        "sectors": "7f72684244b5da34a72d118a1b80df68",
        "user-data": "8cd9897e4a7314247e18a73b2aca6753",
        "v0": "85e0e2360814ce8e4dd6a43fb77294d0",
        "v1-codecs": "4a924907a360a5f5d7a8f68b08e533f5",
        "v1-compressed-hash": "d69d0b470891b463f6798a840fe25177",
        "v2-44": "4d192f95d8911fe17ab82b2d4c62e334",
        "v2-68": "4b86721a2185d9e87ab70ad1fbc9f7a7",
        "v3": "202457299d36974b6c88edbe4723434a",
        "v3-compressed-tables": "c95c7639919593bd6daa3598038d4196",
        "v3-md5": "7157519a554c25e81a251230e92bd69c",
    }
    # Without any codec: only the layout, the hashes and the cipher decide these bytes.
    PLAIN = {"version": 3, "extended": True, "listfile": False, "md5_piece": 64,
             "files": [{"name": "a\\b.txt", "data": "x" * 100}, {"name": "c", "data": ""},
                       {"name": "m", "marker": True}]}
    PLAIN_DIGEST = "c875d277152e6aa69958a1b416720786"

    def test_every_preset_reads_back(self):
        self.assertEqual(sorted(self.PINNED), sorted(kvt.PRESETS))
        for name in kvt.PRESETS:
            layout = kvt.preset(name)
            data = kvt.write_archive(layout)
            with self.subTest(preset=name):
                self.assertEqual(hashlib.sha256(data).hexdigest()[:32], self.PINNED[name])
                opened = [(layout, {})] + [(later, {"last_in_file": True})
                                         for later in layout.get("followed_by", [])[-1:]]
                for inner, options in opened:
                    for extended in (False, True):
                        archive = kvt.Archive(data, extended=extended, **options)
                        uses_het = extended and inner.get("extended") and inner.get("version") == 3
                        self.assertEqual(archive.hash is None, bool(uses_het))
                        for file_name, content in contents(inner).items():
                            self.assertEqual(archive.read(file_name), content, file_name)
                        self.assertEqual(sorted(archive.names()), sorted(
                            {f["name"] for f in inner["files"]} | {"(listfile)"}))
                        self.assertIsNone(archive.find("not in the archive"))

    def test_plain_layout_is_pinned(self):
        data = kvt.write_archive(self.PLAIN)
        self.assertEqual(hashlib.sha256(data).hexdigest()[:32], self.PLAIN_DIGEST)
        archive = kvt.Archive(data, extended=True)
        self.assertEqual(archive.read("A/B.TXT"), b"x" * 100)
        # 100 bytes in pieces of 64: two digests follow the data.
        position, stored, size, _ = archive.entry("a\\b.txt")
        self.assertEqual(data[position + 100:position + 132],
                         hashlib.md5(b"x" * 64).digest() + hashlib.md5(b"x" * 36).digest())
        self.assertEqual(archive.entry("m")[3] & kvt.FLAG_MARKER, kvt.FLAG_MARKER)
        self.assertEqual(archive.entry("c")[:3], [0, 0, 0])


class HeaderSearch(unittest.TestCase):
    def setUp(self):
        self.files = [{"name": "f.txt", "data": "content"}]

    def write(self, **layout):
        return kvt.write_archive(dict(layout, files=layout.get("files", self.files)))

    def assert_not_archive(self, data, **options):
        with self.assertRaises(kvt.FormatError):
            kvt.Archive(data, **options)

    def test_placement(self):
        behind = self.write(prefix=1024)
        self.assertEqual(kvt.Archive(behind).base, 1024)
        self.assert_not_archive(behind, no_search=True)
        user = self.write(user_data="owner's", user_data_header_offset=512)
        archive = kvt.Archive(user)
        self.assertEqual((archive.base, archive.user_data), (512, (12, 7)))
        # A header offset below 12 is no user-data block; the search goes on past it.
        self.assertEqual(kvt.Archive(patched(user, 8, struct.pack("<I", 4))).base, 512)
        # A header not on a 512-byte step is not found.
        self.assert_not_archive(self.write(prefix=700))
        with tempfile.NamedTemporaryFile() as program:
            program.write(b"\x7fELF" + bytes(1500))
            program.flush()
            appended = self.write(prefix_file=program.name)
        self.assertEqual(kvt.Archive(appended).base, 1536)
        self.assertEqual(kvt.Archive(appended).read("f.txt"), b"content")

    def test_several_archives_in_one_file(self):
        two = self.write(followed_by=[{"files": [{"name": "g.txt", "data": "second"}]}])
        self.assertEqual(kvt.Archive(two).read("f.txt"), b"content")
        self.assertEqual(kvt.Archive(two, last_in_file=True).read("g.txt"), b"second")
        self.assertEqual(kvt.Archive(self.write(), last_in_file=True).read("f.txt"), b"content")

    def test_versions(self):
        v2 = self.write(version=2, header_size=68, extended=True)
        archive = kvt.Archive(v2, extended=True)
        self.assertEqual((archive.h["version"], archive.h["het_at"]), (1, 0))
        self.assertIsNotNone(archive.hash)
        # Version 0: the 32-bit size cuts the archive; offsets 32 to 43 are ignored.
        v0 = self.write(version=0)
        self.assertEqual(struct.unpack_from("<I", v0, 4)[0], 32)
        small = patched(v0, 8, struct.pack("<I", 40))
        self.assertEqual(kvt.Archive(patched(small, 32, b"\xff" * 12), tables=False)
                         .h["archive_size"], 40)
        for version, size in ((0, 44), (1, 32), (1, 68), (2, 32), (3, 68)):
            with self.subTest(version=version, size=size):
                self.assert_not_archive(patched(self.write(version=min(version, 3)), 4,
                                                struct.pack("<I", size)))
        self.assertEqual(struct.unpack_from("<H", self.write(sector_size=4096), 14)[0], 3)
        self.assertEqual(struct.unpack_from("<H", self.write(sector_size=512), 14)[0], 0)

    def test_damaged_headers(self):
        v3 = self.write(version=3)
        self.assertEqual(kvt.Archive(v3).h["version"], 3)
        self.assert_not_archive(patched(v3, 200, bytes([v3[200] ^ 1])))
        v1 = self.write(version=1, hi_block=True)
        hi_at = kvt.Archive(v1).h["hi_at"]
        self.assertEqual(hi_at, len(v1) - 2 * 2)
        self.assert_not_archive(patched(v1, 32, struct.pack("<Q", hi_at + 16)))
        self.assert_not_archive(patched(v1, 16, struct.pack("<I", 0)))
        # A hash table stored shorter than its entries is read as compressed; a block table
        # that does not follow the hash table makes no archive.
        packed = self.write(compress_hash_table=True)
        archive = kvt.Archive(packed)
        self.assertLess(archive.h["block_at"] - archive.h["hash_at"], archive.h["hash_count"] * 16)
        self.assertEqual(archive.read("f.txt"), b"content")
        self.assert_not_archive(patched(packed, 20, packed[16:20]))
        self.assertEqual(kvt.Archive(self.write(compress_tables=True)).read("f.txt"), b"content")


class Lookups(unittest.TestCase):
    def test_locales(self):
        archive = kvt.Archive(kvt.write_archive(kvt.preset("locales")))
        self.assertEqual(archive.read("greeting.txt"), b"neutral")
        block = archive.blocks
        localised = archive.find("greeting.txt", locale=0x409)
        self.assertEqual(archive._bytes(block[localised][0], 9), b"localised")
        # No exact entry: of the two that suit, the last one seen wins.
        self.assertEqual(archive.find("greeting.txt", locale=0x409, platform=1), localised)
        self.assertIsNone(archive.find("greeting.txt", locale=0x409, platform=1,
                                       allow_neutral=False))
        self.assertIsNone(archive.find("only-local.txt"))
        self.assertIsNotNone(archive.find("only-local.txt", locale=0x40C))

    def test_probe_stops_at_free_and_skips_deleted(self):
        layout = {"hash_count": 4, "listfile": False,
                "files": [{"name": "n%d" % i, "data": str(i)} for i in range(4)]}
        archive = kvt.Archive(kvt.write_archive(layout))

        def displacement(index):
            start = kvt.hash_name("n%d" % index, 0) & 3
            return start, next(i for i in range(4) if archive.hash[(start + i) & 3][5] == index)

        # These four names collide: one of them lies past its start slot.
        target = next(i for i in range(4) if displacement(i)[1])
        start = displacement(target)[0]
        saved = list(archive.hash)
        archive.hash[start] = archive.hash[start][:5] + (kvt.HASH_DELETED,)
        self.assertEqual(archive.find("n%d" % target), target)
        archive.hash[start] = archive.hash[start][:5] + (kvt.HASH_FREE,)
        self.assertIsNone(archive.find("n%d" % target))
        archive.hash = saved
        self.assertEqual(archive.read("n%d" % target), str(target).encode())
        deleted = [list(e) for e in archive.hash]
        deleted[0][5] = kvt.HASH_DELETED
        raw = b"".join(struct.pack("<IIHBBI", *e) for e in deleted)
        data = kvt.write_archive(layout)
        table = kvt.encipher(raw, kvt.K["kHashTableKey"])
        with self.assertRaises(kvt.FormatError):
            kvt.Archive(patched(data, archive.h["hash_at"], table))

    def test_het_of_a_single_flag_value(self):
        layout = {"version": 3, "extended": True, "listfile": False,
                "files": [{"name": "same-%d" % i, "data": "x" * i} for i in range(1, 6)]}
        archive = kvt.Archive(kvt.write_archive(layout), extended=True)
        bet = archive._ext(archive.h["bet_at"], archive.h["bet_size"], kvt.BET_MAGIC,
                           kvt.K["kBlockTableKey"], 160)
        self.assertEqual(struct.unpack_from("<I", bet, 72)[0], 1)
        self.assertEqual(struct.unpack_from("<I", bet, 36 + 12)[0], 0)  # no flag index
        for i in range(1, 6):
            self.assertEqual(archive.read("same-%d" % i), b"x" * i)
        # A free slot at a name's start ends the probe, even with the name further on.
        bits, tags, index, width = archive.het
        for i in range(1, 6):
            h = kvt.name_hash64("same-%d" % i) | 1 << 63
            start = h % len(tags)
            if tags[start] != h >> 56:
                cleared = bytearray(tags)
                cleared[start] = 0
                archive.het = (bits, bytes(cleared), index, width)
                self.assertIsNone(archive.find("same-%d" % i))
                archive.het = (bits, tags, index, width)
                break
        else:
            self.fail("no name lies past its start slot")


class Sectors(unittest.TestCase):
    def archive(self, files, **layout):
        data = kvt.write_archive(dict(layout, files=files, listfile=False))
        return data, kvt.Archive(data)

    def test_checksums_and_md5_pieces_catch_a_flipped_byte(self):
        sparse = {"name": "s.bin", "hex": ("00" * 700 + "42" * 9) * 12, "codecs": [0x20],
                  "checksums": True}
        for piece in (0, 256):
            data, archive = self.archive([sparse], version=3, md5_piece=piece, sector_size=512)
            position, stored, size, flags = archive.entry("s.bin")
            self.assertTrue(flags & kvt.FLAG_CHECKSUMS)
            self.assertEqual(archive.read("s.bin"), kvt._content(sparse))
            entry1 = struct.unpack_from("<I", data, position + 4)[0]
            flipped = patched(data, position + entry1 + 6, bytes([data[position + entry1 + 6] ^ 4]))
            with self.assertRaisesRegex(kvt.FormatError, "MD5 piece" if piece else "checksum"):
                kvt.Archive(flipped).read("s.bin")

    def test_attributes_name_every_file(self):
        files = [{"name": "a.txt", "data": "alpha"}, {"name": "m", "marker": True},
                 {"name": "z.bin", "random": 3, "size": 5000, "codecs": [2]}]
        data = kvt.write_archive({"files": files, "attributes": True})
        archive = kvt.Archive(data)
        n = len(files) + 2  # the listfile, then the attributes file itself
        raw = archive.read("(attributes)")
        self.assertEqual(len(raw), 8 + 20 * n)
        parsed = kvt.parse_attributes(raw, n)
        self.assertEqual(parsed["flags"], kvt.ATTR_CRC32 | kvt.ATTR_MD5)
        listfile = archive.read("(listfile)")
        for i, content in enumerate([b"alpha", b"", kvt._content(files[2]), listfile]):
            self.assertEqual(parsed["crc32"][i], zlib.crc32(content))
            self.assertEqual(parsed["md5"][i], hashlib.md5(content).digest())
        self.assertEqual((parsed["crc32"][-1], parsed["md5"][-1]), (0, bytes(16)))
        self.assertNotIn("(attributes)", archive.names())
        with self.assertRaisesRegex(kvt.FormatError, "do not fit"):
            kvt.parse_attributes(raw + b"x", n)
        patch = struct.pack("<II", 100, kvt.ATTR_PATCH)
        self.assertEqual(kvt.parse_attributes(patch + b"\x40", 4)["patch"], [0, 1, 0, 0])
        self.assertEqual(kvt.parse_attributes(patch + b"\x80" + bytes(15), 4)["patch"], [1, 0, 0, 0])

    def test_zero_checksums_and_table_forms(self):
        text = "sector data " * 300
        cases = [{"codecs": [2], "checksums": True}, {"codecs": [2], "short_table": True},
                 {"codecs": [2]}, {"implode": {"literals": "coded", "dict": 5}, "checksums": True}]
        for extra in cases:
            data, archive = self.archive([dict(extra, name="t", data=text)], sector_size=512)
            self.assertEqual(archive.read("t"), text.encode())
            position, stored, size, flags = archive.entry("t")
            count = -(-size // 512)
            entry0 = struct.unpack_from("<I", data, position)[0]
            self.assertEqual(entry0, 4 * count + (4 if extra.get("short_table") else 8))
            # Entries that do not increase are refused.
            broken = patched(data, position + 8, data[position + 4:position + 8])
            with self.assertRaisesRegex(kvt.FormatError, "sector table"):
                kvt.Archive(broken).read("t")

    def test_file_keys(self):
        text = "enciphered " * 500
        files = [{"name": "d\\plain-key", "data": text, "codecs": [2], "encipher": True},
                 {"name": "d\\moved-key", "data": text, "codecs": [2], "key_adjust": True}]
        data, archive = self.archive(files)
        for name in ("d\\plain-key", "d/moved-key"):
            self.assertEqual(archive.read(name), text.encode())
        # The same stored bytes at another position: only the position-bound key fails.
        for name, survives in (("d\\plain-key", True), ("d\\moved-key", False)):
            position, stored, size, flags = archive.entry(name)
            moved = kvt.Archive(data + data[position:position + stored])
            moved.blocks[moved.find(name)][0] = len(data)
            if survives:
                self.assertEqual(moved.read(name), text.encode())
            else:
                with self.assertRaises(kvt.FormatError):
                    moved.read(name)

    def test_units(self):
        files = [{"name": "one", "pattern": "ab", "size": 512, "codecs": [2]},
                 {"name": "empty", "data": "", "codecs": [2]},
                 {"name": "two", "pattern": "ab", "size": 513, "codecs": [2]}]
        data, archive = self.archive(files, sector_size=512)
        self.assertTrue(archive.entry("one")[3] & kvt.FLAG_SINGLE_UNIT)
        self.assertFalse(archive.entry("two")[3] & kvt.FLAG_SINGLE_UNIT)
        self.assertEqual(archive.entry("empty")[:3], [0, 0, 0])
        self.assertEqual(archive.read("empty"), b"")
        self.assertEqual(archive.read("two"), (b"ab" * 257)[:513])


class CommandLine(unittest.TestCase):
    def test_write_list_read(self):
        layout = {"version": 3, "extended": True,
                "files": [{"name": "x\\y.txt", "data": "hello " * 50, "codecs": [2]}]}
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "a.kvt")
            self.assertEqual(kvt.main(["write", "--out", path, "--layout", json.dumps(layout)]), 0)
            out = io.StringIO()
            with redirect_stdout(out):
                self.assertEqual(kvt.main(["list", path, "--extended"]), 0)
            records = {r["name"]: r for r in map(json.loads, out.getvalue().splitlines())}
            self.assertEqual(records["x\\y.txt"]["size"], 300)
            self.assertEqual(records["x\\y.txt"]["md5"],
                             hashlib.md5(b"hello " * 50).hexdigest())
            read = subprocess.run([sys.executable, os.path.join(HERE, "kvt_reference.py"), "read",
                                   path, "x/y.txt"], capture_output=True, check=True)
            self.assertEqual(read.stdout, b"hello " * 50)
            missing = subprocess.run([sys.executable, os.path.join(HERE, "kvt_reference.py"),
                                      "read", path, "nothing"], capture_output=True)
            self.assertEqual(missing.returncode, 1)
            self.assertIn(b"no such file", missing.stderr)


class Signature(unittest.TestCase):
    FILES = [{"name": "a.txt", "data": "alpha " * 40, "codecs": [2]},
             {"name": "b.bin", "random": 5, "size": 3000}]

    def layout(self, **extra):
        return dict({"version": 3, "attributes": True, "signature": True,
                     "files": [dict(f) for f in self.FILES]}, **extra)

    def test_entry_is_flat_zeroed_unlisted_and_without_attributes(self):
        data = kvt.write_archive(self.layout(md5_piece=0x10000))
        archive = kvt.Archive(data)
        index = archive.find(kvt.SIGNATURE_NAME)
        position, stored, size, flags = archive.blocks[index]
        self.assertEqual((stored, size, flags), (64, 64, kvt.FLAG_EXISTS))
        self.assertEqual(archive.read(kvt.SIGNATURE_NAME), bytes(64))
        self.assertNotIn(kvt.SIGNATURE_NAME, archive.names())
        attributes = kvt.parse_attributes(archive.read("(attributes)"), len(archive.blocks))
        self.assertEqual((attributes["crc32"][index], attributes["md5"][index]), (0, bytes(16)))
        self.assertEqual(attributes["md5"][0], hashlib.md5(b"alpha " * 40).digest())

    def test_message_zeroes_the_signature_and_its_piece_digests(self):
        # 16-byte pieces give the signature four digests, 64 KiB pieces one, none without.
        for layout, zeroed in ((self.layout(), 64), (self.layout(md5_piece=0x10000), 80),
                               (self.layout(md5_piece=16), 128),
                               (self.layout(version=1, prefix=1024), 64)):
            data = kvt.write_archive(layout)
            archive = kvt.Archive(data)
            position = archive.entry(kvt.SIGNATURE_NAME)[0]
            base, size = archive.base, archive.h["archive_size"]
            signed = patched(data, base + position, os.urandom(zeroed))
            message, signature = kvt.signature_message(kvt.Archive(signed))
            self.assertEqual(signature, signed[base + position:base + position + 64])
            expected = bytearray(data[base:base + size])
            expected[position:position + zeroed] = bytes(zeroed)
            self.assertEqual(message, kvt.SIGNATURE_CONTEXT + hashlib.sha512(expected).digest())
            # The byte after the zeroed run counts; bytes before the archive's base do not.
            after = base + position + zeroed
            self.assertNotEqual(
                kvt.signature_message(kvt.Archive(patched(signed, after,
                                                          bytes([signed[after] ^ 1]))))[0],
                message)
            if base:
                self.assertEqual(
                    kvt.signature_message(kvt.Archive(patched(signed, 3, b"\x01")))[0], message)

    def test_spoiled_entries(self):
        for spoil, error in (({"size": 63}, "not 64 bytes"), ({"codecs": [2]}, "not stored flat"),
                             ({"at": "header"}, "outside"), ({"at": "end"}, "outside")):
            archive = kvt.Archive(kvt.write_archive(self.layout(signature=spoil)))
            with self.assertRaisesRegex(kvt.FormatError, error):
                kvt.signature_message(archive)
        for at, field in (("hash_table", "hash_at"), ("block_table", "block_at")):
            archive = kvt.Archive(kvt.write_archive(self.layout(signature={"at": at})))
            self.assertEqual(archive.entry(kvt.SIGNATURE_NAME)[0], archive.h[field])
        archive = kvt.Archive(kvt.write_archive(self.layout(signature={"at": "file"})))
        self.assertEqual(archive.entry(kvt.SIGNATURE_NAME)[0], archive.entry("a.txt")[0])
        with self.assertRaisesRegex(kvt.FormatError, "no signature"):
            kvt.signature_message(kvt.Archive(kvt.write_archive(self.layout(signature=False))))

    def test_message_command(self):
        with tempfile.TemporaryDirectory() as folder:
            path, out = os.path.join(folder, "a.kvt"), os.path.join(folder, "message")
            with open(path, "wb") as f:
                f.write(kvt.write_archive(self.layout()))
            self.assertEqual(kvt.main(["message", path, "--out", out]), 0)
            with open(out, "rb") as f:
                message = f.read()
            with open(path, "rb") as f:
                self.assertEqual(message, kvt.signature_message(kvt.Archive(f.read()))[0])
            self.assertEqual(len(message), len(kvt.SIGNATURE_CONTEXT) + 64)


if __name__ == "__main__":
    unittest.main()
