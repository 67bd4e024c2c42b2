"""Self-checks of bsdiff_to_kvt.py: run with /usr/bin/python3 -m unittest bsdiff_to_kvt_test."""

import hashlib
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import bsdiff_to_kvt as conv

HERE = os.path.dirname(os.path.abspath(__file__))
BSDIFF = "/usr/bin/bsdiff"


def edited(data, seed):
    """data with a few byte edits, an insertion and a deletion: triples with negative z."""
    rng = random.Random(seed)
    out = bytearray(data)
    for _ in range(20):
        out[rng.randrange(len(out))] ^= 0x5A
    at = len(out) // 3
    out[at:at] = bytes(rng.randrange(256) for _ in range(700))
    del out[2 * len(out) // 3:2 * len(out) // 3 + 400]
    return bytes(out)


@unittest.skipUnless(os.access(BSDIFF, os.X_OK), "needs Debian's bsdiff")
class Conversion(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        rng = random.Random(3)
        self.old = bytes(rng.randrange(256) for _ in range(20000))
        self.new = edited(self.old, 4)

    def tearDown(self):
        self.folder.cleanup()

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def bsdiff(self, old, new):
        with open(self.path("old"), "wb") as f:
            f.write(old)
        with open(self.path("new"), "wb") as f:
            f.write(new)
        subprocess.run([BSDIFF, self.path("old"), self.path("new"), self.path("p")], check=True)
        with open(self.path("p"), "rb") as f:
            return f.read()

    def test_bare_form_rebuilds_the_target(self):
        patch = self.bsdiff(self.old, self.new)
        data = conv.convert(self.old, patch, "bare")
        self.assertEqual(data[:8], b"BSDIFF40")
        ctrl_len, diff_len, new_size = struct.unpack_from("<QQQ", data, 8)
        self.assertEqual(new_size, len(self.new))
        self.assertEqual(ctrl_len % 12, 0)
        self.assertLessEqual(32 + ctrl_len + diff_len, len(data))
        self.assertEqual(conv.apply_kvt_bsdiff(data, self.old), self.new)
        # The edit shape moves the old position back at least once.
        triples = [struct.unpack_from("<III", data, 32 + i) for i in range(0, ctrl_len, 12)]
        self.assertTrue(any(z >> 31 for _, _, z in triples))

    def test_legacy_header(self):
        patch = self.bsdiff(self.old, self.new)
        bare = conv.convert(self.old, patch, "bare")
        for bsd0, flag in ((False, 2), (True, 4)):
            out = conv.convert(self.old, patch, "legacy", bsd0)
            size, version, got_flag, crc, src, tgt = struct.unpack_from("<HBBIII", out, 0)
            self.assertEqual((size, version, got_flag), (24, 4, flag))
            self.assertEqual(crc, zlib.crc32(self.old))
            self.assertEqual((src, tgt), (len(self.old), len(self.new)))
            self.assertEqual(out[16:24], bytes(8))
            body = out[24:]
            self.assertEqual(conv.unpack_bsd0(body, 24) if bsd0 else body, bare)

    def test_chunked_form_with_and_without_the_target(self):
        patch = self.bsdiff(self.old, self.new)
        bare = conv.convert(self.old, patch, "bare")
        for bsd0 in (False, True):
            out = conv.convert(self.old, patch, "chunked", bsd0)
            self.assertEqual(out, conv.convert(self.old, patch, "chunked", bsd0, self.new))
            tag, total, src, tgt = struct.unpack_from("<4sIII", out, 0)
            self.assertEqual((tag, total, src, tgt), (b"PTCH", len(out), len(self.old),
                                                      len(self.new)))
            self.assertEqual(out[16:24], b"MD5_" + struct.pack("<I", 40))
            self.assertEqual(out[24:40], hashlib.md5(self.old).digest())
            self.assertEqual(out[40:56], hashlib.md5(self.new).digest())
            tag, size, xfrm = struct.unpack_from("<4sI4s", out, 56)
            self.assertEqual((tag, size, xfrm), (b"XFRM", len(out) - 56,
                                                 b"BSD0" if bsd0 else b"BSDP"))
            body = out[68:]
            self.assertEqual(conv.unpack_bsd0(body, 0) if bsd0 else body, bare)

    def test_command_line(self):
        patch = self.bsdiff(self.old, self.new)
        out = self.path("out")
        tool = os.path.join(HERE, "bsdiff_to_kvt.py")
        run = subprocess.run([sys.executable, tool, self.path("old"), self.path("p"), out,
                              "--form", "chunked", "--bsd0", "--target", self.path("new")])
        self.assertEqual(run.returncode, 0)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), conv.convert(self.old, patch, "chunked", True, self.new))
        # A target of another size, a patch that is not one, --bsd0 without a container.
        with open(self.path("short"), "wb") as f:
            f.write(self.new[:-1])
        for extra in (["--form", "chunked", "--target", self.path("short")],
                      ["--form", "bare", "--bsd0"]):
            run = subprocess.run([sys.executable, tool, self.path("old"), self.path("p"), out]
                                 + extra, stderr=subprocess.DEVNULL)
            self.assertEqual(run.returncode, 1, extra)
        run = subprocess.run([sys.executable, tool, self.path("old"), self.path("old"), out,
                              "--form", "bare"], stderr=subprocess.DEVNULL)
        self.assertEqual(run.returncode, 1)

    def test_tiny_and_grown_targets(self):
        # bsdiff refuses empty files (it maps them), so one byte is the smallest shape.
        for old, new in ((self.old, self.new[:1]), (self.old[:1], self.new[:3000]),
                         (self.old[:100], self.new)):
            patch = self.bsdiff(old, new)
            self.assertEqual(conv.apply_kvt_bsdiff(conv.convert(old, patch, "bare"), old), new)


class Packing(unittest.TestCase):
    def test_round_trip_and_run_limits(self):
        cases = [b"", b"\x00", b"\x01", bytes(128), bytes(129), bytes(300) + b"x",
                 bytes(range(256)) * 3, b"a\x00b\x00\x00c" + bytes(1000) + b"\xff" * 200]
        for data in cases:
            for offset in (0, 24):
                packed = conv.pack_bsd0(data, offset)
                self.assertEqual(struct.unpack_from("<I", packed)[0], len(data) + offset)
                self.assertEqual(conv.unpack_bsd0(packed, offset), data)
        # 129 zeros: one full run of 128 and one of 1.
        self.assertEqual(conv.pack_bsd0(bytes(129), 0)[4:], b"\x7f\x00")
        self.assertEqual(conv.pack_bsd0(b"\x05", 0)[4:], b"\x80\x05")

    def test_control_values_as_32_bit_sign_magnitude(self):
        self.assertEqual(conv.sign_magnitude32(5), 5)
        self.assertEqual(conv.sign_magnitude32(-5), 0x80000005)
        self.assertEqual(conv.sign_magnitude32(0x7FFFFFFF), 0x7FFFFFFF)
        with self.assertRaises(conv.PatchError):
            conv.sign_magnitude32(0x80000000)
        with self.assertRaises(conv.PatchError):
            conv.to_kvt_bsdiff([], b"", b"", 0x80000000)


if __name__ == "__main__":
    unittest.main()
