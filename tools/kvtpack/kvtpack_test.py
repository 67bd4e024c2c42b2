"""Runs kvtpack ($KVTPACK) and reads what it made with tools/kvt_reference.py's reader.

    KVTPACK=build/tools/kvtpack/kvtpack /usr/bin/python3 -B -m unittest -v kvtpack_test
"""

import hashlib
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import kvt_reference as kvt  # noqa: E402

KVTPACK = os.environ.get("KVTPACK", "")
OPENSSL = shutil.which("openssl")
BSDIFF = "/usr/bin/bsdiff"

# The tree every round trip packs: nested folders, an empty file, a file of many sectors that
# compresses, one that does not, and runs of zeros for the sparse codecs.
rng = random.Random(24)
TREE = {
    "readme.txt": b"packed by kvtpack\r\n",
    "empty.bin": b"",
    "Data/A.txt": b"a" * 1000,
    "Data/Sub/B.txt": b"the quick brown fox " * 3000,
    "Data/Sub/noise.bin": bytes(rng.randrange(256) for _ in range(70000)),
    "Data/zeros.bin": bytes(50000) + b"end" + bytes(20000),
    "Velmora/Setup/Launcher.db": b"deDE",
}


def archive_name(relative):
    return relative.replace("/", "\\")


def write_tree(root, tree):
    for relative, content in tree.items():
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def md5(data):
    return hashlib.md5(data).hexdigest()


def chunked_patch(source, target):
    """A chunked BSDIFF40 patch: one control triple, the common length as differences and the
    rest of the target as extra bytes."""
    common = min(len(source), len(target))
    diff = bytes((target[i] - source[i]) & 0xFF for i in range(common))
    bsdiff = (b"BSDIFF40" + struct.pack("<QQQ", 12, len(diff), len(target)) +
              struct.pack("<III", common, len(target) - common, 0) + diff + target[common:])
    return (b"PTCH" + struct.pack("<III", 16 + 40 + 12 + len(bsdiff), len(source), len(target)) +
            b"MD5_" + struct.pack("<I", 40) + hashlib.md5(source).digest() +
            hashlib.md5(target).digest() +
            b"XFRM" + struct.pack("<I", 12 + len(bsdiff)) + b"BSDP" + bsdiff)


class Run:
    def __init__(self, args):
        done = subprocess.run([KVTPACK] + args, capture_output=True, timeout=300)
        self.code = done.returncode
        self.out = done.stdout.decode("utf-8", "replace")
        self.err = done.stderr.decode("utf-8", "replace")

    def __repr__(self):
        return "exit %d\nstdout:\n%s\nstderr:\n%s" % (self.code, self.out, self.err)


@unittest.skipUnless(KVTPACK, "KVTPACK is not set")
class KvtpackTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.mkdtemp(prefix="kvtpack-test-")
        self.addCleanup(shutil.rmtree, self.temp, True)

    def path(self, *parts):
        return os.path.join(self.temp, *parts)

    def run_ok(self, *args):
        run = Run(list(args))
        self.assertEqual(run.code, 0, run)
        return run

    def run_fails(self, code, *args):
        run = Run(list(args))
        self.assertEqual(run.code, code, run)
        self.assertIn("kvtpack: ", run.err, run)
        return run

    def tree(self, tree=TREE, name="tree"):
        root = self.path(name)
        write_tree(root, tree)
        return root

    def listing(self, archive):
        """name -> (size, stored size, flags, md5 or None) as kvtpack lists it."""
        rows = {}
        for line in self.run_ok("list", archive).out.splitlines():
            size, stored, flags, digest, name = line.split("\t", 4)
            rows[name] = (int(size), int(stored), int(flags, 16), None if digest == "-" else digest)
        return rows

    def assert_holds(self, archive, tree, prefix=""):
        """kvtpack's listing and the reference reader both give exactly the tree's files."""
        expected = {prefix + archive_name(n): c for n, c in tree.items()}
        listed = self.listing(archive)
        self.assertEqual(sorted(listed), sorted(expected))
        with open(archive, "rb") as f:
            reference = kvt.Archive(f.read())
        self.assertEqual(sorted(reference.names()), sorted(expected))
        for name, content in expected.items():
            size, stored, flags, digest = listed[name]
            self.assertEqual(size, len(content), name)
            # An empty file's MD5 may be left unknown.
            self.assertIn(digest, (md5(content), None) if not content else (md5(content),), name)
            self.assertEqual(reference.read(name), content, name)
            self.assertEqual(reference.entry(name)[1], stored, name)
            self.assertTrue(flags & kvt.FLAG_EXISTS, name)
        return listed

    def key_pair(self):
        private, public = self.path("key.pem"), self.path("public.pem")
        subprocess.run([OPENSSL, "genpkey", "-algorithm", "ed25519", "-out", private],
                       check=True, capture_output=True)
        subprocess.run([OPENSSL, "pkey", "-in", private, "-pubout", "-out", public],
                       check=True, capture_output=True)
        return private, public

    def reference_archive(self, name, layout):
        path = self.path(name)
        subprocess.run([sys.executable, "-B", os.path.join(HERE, "..", "kvt_reference.py"), "write",
                        "--out", path, "--layout", json.dumps(layout)], check=True)
        return path

    # ---- reading archives of the reference writer ----

    def test_lists_and_verifies_reference_archives(self):
        files = [
            {"name": "Data\\A.txt", "data": "a" * 5000, "codecs": [2]},
            {"name": "Data\\Sub\\B.bin", "random": 1, "size": 9000},
            {"name": "empty.txt", "data": ""},
            {"name": "Velmora\\x.txt", "data": "x", "codecs": [0x10]},
        ]
        layouts = [
            ("version 1", {"version": 1, "attributes": True}),
            ("version 3 with pieces", {"version": 3, "md5_piece": 4096, "attributes": True}),
            ("extended tables", {"version": 3, "extended": True, "attributes": True}),
        ]
        for name, layout in layouts:
            with self.subTest(name):
                archive = self.reference_archive(name.replace(" ", "_"), dict(layout, files=files))
                with open(archive, "rb") as f:
                    reference = kvt.Archive(f.read(), extended=bool(layout.get("extended")))
                listed = self.listing(archive)
                self.assertEqual(sorted(listed), sorted(f["name"] for f in files))
                for row in kvt._listing(reference, reference.names()):
                    if row["name"] == "(listfile)":
                        continue
                    size, stored, flags, digest = listed[row["name"]]
                    self.assertEqual((size, stored, flags, digest),
                                     (row["size"], row["stored"], row["flags"], row["md5"]))
                self.assertIn("4 file(s) read whole, 4 matching their MD5",
                              self.run_ok("verify", archive, "--unsigned").out)

        # Without "(attributes)" there are no MD5s to compare, and none is claimed.
        archive = self.reference_archive("plain", {"files": files})
        self.assertTrue(all(row[3] is None for row in self.listing(archive).values()))
        self.assertIn("4 file(s) read whole, 0 matching",
                      self.run_ok("verify", archive, "--unsigned").out)

    def test_verify_finds_a_file_that_does_not_match_its_md5(self):
        archive = self.reference_archive("a", {"attributes": True, "files": [
            {"name": "stored.txt", "data": "stored as it is"},
            {"name": "other.txt", "data": "other"}]})
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        position = kvt.Archive(bytes(data)).entry("stored.txt")[0]
        data[position] ^= 0x20
        with open(archive, "wb") as f:
            f.write(data)
        run = self.run_fails(1, "verify", archive, "--unsigned")
        self.assertIn("stored.txt: its content's MD5", run.err)

    def test_a_listfile_that_misses_files_is_reported(self):
        archive = self.reference_archive("a", {"listfile": False, "files": [
            {"name": "named.txt", "data": "n"}, {"name": "hidden.txt", "data": "h"},
            {"name": "(listfile)", "data": "named.txt\r\n"}]})
        run = self.run_fails(1, "list", archive)
        self.assertIn("named.txt", run.out)
        self.assertIn("does not name every file", run.err)
        self.assertIn("does not name every file", self.run_fails(1, "verify", archive,
                                                                 "--unsigned").err)

    @unittest.skipUnless(OPENSSL, "no openssl")
    def test_signs_a_reference_archive_that_openssl_then_verifies(self):
        private, public = self.key_pair()
        archive = self.reference_archive("a", {"version": 3, "md5_piece": 4096, "signature": True,
                                               "attributes": True,
                                               "files": [{"name": "x.txt", "data": "x" * 9000}]})
        self.run_fails(1, "verify", archive, "--key", public)
        self.run_ok("sign", archive, private)
        self.assertIn("signature good", self.run_ok("verify", archive, "--key", public).out)
        # The reference reader's message and openssl agree with the signature written.
        with open(archive, "rb") as f:
            message, signature = kvt.signature_message(kvt.Archive(f.read()))
        with open(self.path("message"), "wb") as f:
            f.write(message)
        with open(self.path("signature"), "wb") as f:
            f.write(signature)
        subprocess.run([OPENSSL, "pkeyutl", "-verify", "-pubin", "-inkey", public, "-rawin",
                        "-in", self.path("message"), "-sigfile", self.path("signature")],
                       check=True, capture_output=True)
        # An archive without the entry cannot be signed.
        bare = self.reference_archive("bare", {"files": [{"name": "x.txt", "data": "x"}]})
        with open(bare, "rb") as f:
            before = f.read()
        self.run_fails(1, "sign", bare, private)
        with open(bare, "rb") as f:
            self.assertEqual(f.read(), before)

    # ---- round trips ----

    def test_create_add_list_verify(self):
        cases = [
            ("version 1, zlib", ["--version", "1"], ["--codecs", "zlib"], kvt.FLAG_ZCOMP),
            ("version 0, stored", ["--version", "0", "--sector-size", "512"],
             ["--codecs", "stored"], 0),
            ("version 3, 64 KiB pieces, bzip2", ["--version", "3", "--piece-size", "65536"],
             ["--codecs", "bzip2"], kvt.FLAG_ZCOMP),
            ("version 3, no pieces, lzma at level 5", ["--version", "3"], ["--codecs", "lzma:5"],
             kvt.FLAG_ZCOMP),
            ("sparse then zlib, by number", ["--sector-size", "16384"], ["--codecs", "0x22"],
             kvt.FLAG_ZCOMP),
        ]
        root = self.tree()
        for name, create, add, compression in cases:
            with self.subTest(name):
                archive = self.path(name.replace(" ", "_").replace(",", "") + ".kvt")
                self.run_ok("create", archive, *create)
                self.assertEqual(self.listing(archive), {}, "a new archive holds no files")
                self.run_ok("add", archive, root, *add)
                listed = self.assert_holds(archive, TREE)
                self.assertEqual(listed["Data\\Sub\\B.txt"][2] & kvt.FLAG_COMPRESSION, compression)
                if compression:
                    size, stored, _, _ = listed["Data\\zeros.bin"]
                    self.assertLess(stored, size // 10, "runs of zeros shrink with every codec")
                run = self.run_ok("verify", archive, "--unsigned")
                self.assertRegex(run.out, "%d file\\(s\\) read whole, (%d|%d) matching their MD5" %
                                 (len(TREE), len(TREE), len(TREE) - 1))

    def test_adding_again_replaces_and_keeps_the_rest(self):
        archive = self.path("a.kvt")
        self.run_ok("create", archive)
        self.run_ok("add", archive, self.tree())
        changed = {"Data/A.txt": b"shorter now", "New/file.txt": b"new"}
        self.run_ok("add", archive, self.tree(changed, "changed"))
        self.assert_holds(archive, dict(TREE, **changed))
        self.run_ok("verify", archive, "--unsigned")

    def test_prefix(self):
        archive = self.path("a.kvt")
        self.run_ok("pack", archive, self.tree({"Setup/x.txt": b"x"}), "--prefix", "Velmora")
        self.assert_holds(archive, {"Setup/x.txt": b"x"}, prefix="Velmora\\")
        self.run_fails(2, "pack", self.path("b.kvt"), self.tree(), "--prefix", "..\\up")

    def test_add_patch_stores_a_patch_file(self):
        archive = self.path("patch.kvt")
        self.run_ok("pack", archive, self.tree({"readme.txt": b"other"}), "--codecs", "stored")
        source = TREE["Data/Sub/B.txt"]
        target = source[:5000] + b"changed" + source[5000:] + b"appended"
        patch = chunked_patch(source, target)
        patch_path = self.path("b.patch")
        with open(patch_path, "wb") as f:
            f.write(patch)
        self.run_ok("add-patch", archive, "Data/Sub/B.txt", patch_path)
        size, stored, flags, digest = self.listing(archive)["Data\\Sub\\B.txt"]
        self.assertEqual((size, stored, digest), (len(target), 28 + len(patch), md5(target)))
        self.assertTrue(flags & 0x100000, hex(flags))
        self.assertIn("2 file(s) read whole, 2 matching", self.run_ok("verify", archive, "--unsigned").out)

        # The metadata's MD5 covers the stored patch.
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        at = data.find(patch[:64])
        self.assertGreater(at, 28)
        self.assertEqual(struct.unpack_from("<III", data, at - 28), (28, 0x80000000, len(patch)))
        data[at + 2000] ^= 0xFF
        with open(archive, "wb") as f:
            f.write(data)
        self.assertIn("its patch's MD5", self.run_fails(1, "verify", archive, "--unsigned").err)

    @unittest.skipUnless(os.path.exists(BSDIFF), "no bsdiff")
    def test_verify_over_reads_a_chain_of_bsdiff_patches(self):
        """A base packed, three archives each holding a bsdiff patch of the one below as a
        patch file: verify reads the top through the whole chain."""
        name = "Data/Sub/B.txt"
        versions = [TREE[name]]
        for level in range(1, 4):
            data = bytearray(versions[-1])
            for i in range(0, len(data), 997 * level):
                data[i] ^= level
            versions.append(bytes(data[3000:] + data[:3000]) + b"level %d" % level)
        base = self.path("base.kvt")
        self.run_ok("pack", base, self.tree(), "--codecs", "stored")
        archives = [base]
        for level in range(1, 4):
            old, new = self.path("v%d" % (level - 1)), self.path("v%d" % level)
            for path, data in ((old, versions[level - 1]), (new, versions[level])):
                with open(path, "wb") as f:
                    f.write(data)
            raw, patch = self.path("p%d.bsdiff" % level), self.path("p%d.patch" % level)
            subprocess.run([BSDIFF, old, new, raw], check=True)
            subprocess.run([sys.executable, "-B", os.path.join(HERE, "..", "bsdiff_to_kvt.py"), old,
                            raw, patch, "--form", "chunked", "--target", new]
                           + (["--bsd0"] if level == 2 else []), check=True)
            archive = self.path("level%d.kvt" % level)
            self.run_ok("create", archive)
            self.run_ok("add-patch", archive, name, patch)
            self.assertEqual(self.listing(archive)[archive_name(name)][3], md5(versions[level]))
            archives.append(archive)

        run = self.run_ok("verify", archives[3], "--unsigned", "--over", ",".join(archives[:3]))
        self.assertIn("1 file(s) read whole, 1 matching", run.out)
        # Without level 2 the top's source is nowhere.
        run = self.run_fails(1, "verify", archives[3], "--unsigned", "--over",
                             ",".join([archives[0], archives[1]]))
        self.assertIn("does not read whole", run.err)

    def test_add_patch_refuses_what_is_no_patch(self):
        archive = self.path("patch.kvt")
        self.run_ok("pack", archive, self.tree({"readme.txt": b"other"}))
        plain = self.path("plain.bin")
        with open(plain, "wb") as f:
            f.write(b"no chunks here" * 10)
        self.assertIn("not taken as a patch", self.run_fails(1, "add-patch", archive, "x.bin", plain).err)
        self.assertIn("cannot open", self.run_fails(1, "add-patch", archive, "x.bin", self.path("none")).err)
        for args in (["add-patch", archive, "x.bin"], ["add-patch", archive, "..\\up", plain],
                     ["add-patch", archive, "(listfile)", plain]):
            with self.subTest(args):
                self.assertEqual(Run(args).code, 2)
        self.assertEqual(sorted(self.listing(archive)), ["readme.txt"])

    # ---- signatures ----

    @unittest.skipUnless(OPENSSL, "no openssl")
    def test_signed_archives_verify_with_their_key_only(self):
        private, public = self.key_pair()
        archive = self.path("signed.kvt")
        self.run_ok("pack", archive, self.tree(), "--version", "3", "--piece-size", "65536",
                    "--key", private)
        self.assert_holds(archive, TREE)
        self.assertIn("signature good", self.run_ok("verify", archive, "--key", public).out)
        # The signature is stored flat, out of the listfile, with no attribute values.
        with open(archive, "rb") as f:
            reference = kvt.Archive(f.read())
        self.assertNotIn(kvt.SIGNATURE_NAME, reference.names())
        index = reference.find(kvt.SIGNATURE_NAME)
        _, stored, size, flags = reference.blocks[index]
        self.assertEqual((stored, size, flags & ~kvt.FLAG_SINGLE_UNIT), (64, 64, kvt.FLAG_EXISTS))
        attributes = kvt.parse_attributes(reference.read("(attributes)"), len(reference.blocks))
        self.assertEqual(attributes["md5"][index], bytes(16))
        self.assertEqual(attributes["crc32"][index], 0)

        # The same key as 32 raw bytes and as hex.
        der = subprocess.run([OPENSSL, "pkey", "-pubin", "-in", public, "-outform", "DER"],
                             check=True, capture_output=True).stdout
        raw = self.path("public.raw")
        with open(raw, "wb") as f:
            f.write(der[-32:])
        hexed = self.path("public.hex")
        with open(hexed, "w") as f:
            f.write(der[-32:].hex() + "\n")
        self.run_ok("verify", archive, "--key", raw)
        self.run_ok("verify", archive, "--key", hexed)
        # The private key's file gives its public key too.
        self.run_ok("verify", archive, "--key", private)

        other_private, other_public = self.path("other.pem"), self.path("other-public.pem")
        subprocess.run([OPENSSL, "genpkey", "-algorithm", "ed25519", "-out", other_private],
                       check=True, capture_output=True)
        subprocess.run([OPENSSL, "pkey", "-in", other_private, "-pubout", "-out", other_public],
                       check=True, capture_output=True)
        self.run_fails(1, "verify", archive, "--key", other_public)

        # A flipped byte in a stored file's data fails the signature.
        with open(archive, "rb") as f:
            data = bytearray(f.read())
        position = kvt.Archive(bytes(data)).entry("Data\\A.txt")[0]
        data[position] ^= 0x01
        spoiled = self.path("spoiled.kvt")
        with open(spoiled, "wb") as f:
            f.write(data)
        self.run_fails(1, "verify", spoiled, "--key", public)

    @unittest.skipUnless(OPENSSL, "no openssl")
    def test_an_unsigned_or_changed_archive_fails(self):
        private, public = self.key_pair()
        archive = self.path("a.kvt")
        self.run_ok("pack", archive, self.tree())
        self.run_fails(1, "verify", archive, "--key", public)
        self.run_ok("sign", archive, private)
        self.run_ok("verify", archive, "--key", public)
        # A change after signing leaves it unsigned until signed again.
        self.run_ok("add", archive, self.tree({"late.txt": b"late"}, "late"))
        self.run_fails(1, "verify", archive, "--key", public)
        self.run_ok("sign", archive, private)
        self.run_ok("verify", archive, "--key", public)
        self.run_fails(1, "sign", archive, public)

    # ---- refusals ----

    def test_names_that_cannot_be_stored_are_refused_before_anything_is_written(self):
        cases = [
            ("a colon", {"a:b.txt": b"x"}, "a:b.txt"),
            ("a backslash in a disk name", {"up\\..\\x.txt": b"x"}, "up\\..\\x.txt"),
            ("a special name", {"(listfile)": b"x"}, "(listfile)"),
            ("names differing only in case", {"Data/a.txt": b"1", "data/A.TXT": b"2"}, "differs"),
            ("a name too long for the listfile", {"/".join(["n" * 100] * 3): b"x"}, "longer"),
        ]
        archive = self.path("a.kvt")
        self.run_ok("pack", archive, self.tree({"kept.txt": b"kept"}, "first"))
        with open(archive, "rb") as f:
            before = f.read()
        for index, (name, tree, shown) in enumerate(cases):
            with self.subTest(name):
                root = self.tree(dict(tree, **{"fine.txt": b"fine"}), "bad%d" % index)
                run = self.run_fails(1, "add", archive, root)
                self.assertIn(shown, run.err)
                with open(archive, "rb") as f:
                    self.assertEqual(f.read(), before, "the archive was touched")
        self.assertFalse(os.path.exists(archive + ".writeCacheBackup"))

    def test_an_archive_whose_listfile_misses_files_is_not_changed(self):
        archive = self.reference_archive("a", {"listfile": False, "files": [
            {"name": "named.txt", "data": "n"}, {"name": "hidden.txt", "data": "h"},
            {"name": "(listfile)", "data": "named.txt\\r\\n"}]})
        with open(archive, "rb") as f:
            before = f.read()
        self.run_fails(1, "add", archive, self.tree({"new.txt": b"new"}))
        with open(archive, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_links_and_other_files_are_refused(self):
        root = self.tree({"real.txt": b"r"})
        os.symlink(os.path.join(root, "real.txt"), os.path.join(root, "link.txt"))
        archive = self.path("a.kvt")
        run = self.run_fails(1, "pack", archive, root)
        self.assertIn("link.txt", run.err)
        self.assertFalse(os.path.exists(archive), "a failed pack leaves no half archive")

    def test_usage_and_plain_failures(self):
        archive = self.path("a.kvt")
        self.assertIn("Usage: kvtpack", self.run_ok("help").out)
        self.assertIn("Usage: kvtpack", self.run_ok("list", "--help").out)
        text = self.path("text.kvt")
        with open(text, "wb") as f:
            f.write(b"not an archive" * 100)
        usage = [
            [],
            ["frobnicate", archive],
            ["list"],
            ["list", archive, "extra"],
            ["create", archive, "--colour", "blue"],
            ["create", archive, "--version"],
            ["create", archive, "--version", "three"],
            ["create", archive, "--version", "-1"],
            ["create", archive, "--version", " 1"],
            ["create", archive, "--sector-size", "0x"],
            ["create", archive, "--sector-size", "4294967296"],
            ["create", archive, "--version", "1", "--version", "1"],
            ["add", archive, self.temp, "--codecs", "gzip"],
            ["add", archive, self.temp, "--codecs", "zlib:300"],
            ["verify", archive],
            ["verify", archive, "--unsigned", "--key", "k.pem"],
        ]
        for args in usage:
            with self.subTest(args):
                run = Run(args)
                self.assertEqual(run.code, 2, run)
        failures = [
            (["list", self.path("missing.kvt")], "no such archive"),
            (["list", text], "cannot open the archive"),
            (["verify", text, "--unsigned"], "cannot open the archive"),
            (["add", self.path("missing.kvt"), self.temp], "no such archive"),
            (["create", text], "already exists"),
            (["create", archive, "--version", "2"], "cannot create"),
            (["create", archive, "--sector-size", "1000"], "cannot create"),
            # Not octal 8, which would pass as a power of two.
            (["create", archive, "--sector-size", "01000"], "cannot create"),
            (["add", text, self.path("no-folder")], "not a folder"),
            (["verify", text, "--key", self.path("missing.pem")], "cannot read the key"),
            (["verify", text, "--key", text], "not a public key"),
        ]
        for args, shown in failures:
            with self.subTest(args):
                self.assertIn(shown, self.run_fails(1, *args).err)
        self.assertFalse(os.path.exists(archive))


if __name__ == "__main__":
    unittest.main()
