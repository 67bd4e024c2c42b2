#!/usr/bin/env python3
"""Prints the generated block of archive/FormatConstants.h: the cipher sections, the case table
and the scalar constants of the archive format.

The values are our own, made once from the recipe below, which archive/FormatConstants.h states
as well. They are committed as literals; this script exists so that anyone can check them (the
archive tests run it and compare its output with the header) and never to change them: other
values make every archive written so far unreadable.

Recipe. d(text) is the MD5 digest of the ASCII text, w(text) its first four bytes read as a
little-endian 32-bit word.
- Cipher section s (0 to 4), word i (0 to 255): w("Kelvat format constant: cipher section s word i").
- Scalar NAME: w("Kelvat format constant: NAME"), then its fix-up: multipliers are made odd
  (OR 1); the key rotation is 1 + (word mod 31).
- Case table: byte b maps to itself, except "a" to "z", which map to upper case, and "/", which
  maps to "\\".

Usage: make_format_constants.py   (writes the block to standard output)
"""

import hashlib
import sys

PREFIX = "Kelvat format constant: "
SECTIONS = 5
WORDS = 256

# name, fix-up, comment
SCALARS = [
    ("kNameHashSeed1", None, "first name-hash accumulator at the start"),
    ("kNameHashSeed2", None, "second name-hash accumulator at the start"),
    ("kNameHashMultiplier", "odd", "second accumulator's multiplier"),
    ("kNameHashIncrement", None, "second accumulator's increment"),
    ("kCipherSeed", None, "cipher accumulator at the start"),
    ("kCipherMultiplier", "odd", "cipher accumulator's multiplier"),
    ("kCipherIncrement", None, "cipher accumulator's increment"),
    ("kCipherKeyRotation", "rotation", "left rotation of the key per word"),
    ("kCipherKeySubtrahend", None, "subtracted from the rotated key"),
    ("kHashTableKey", None, "key of the hash table and the HET table"),
    ("kBlockTableKey", None, "key of the block table and the BET table"),
]


def word(text):
    return int.from_bytes(hashlib.md5(text.encode("ascii")).digest()[:4], "little")


def scalar(name, fixup):
    value = word(PREFIX + name)
    if fixup == "odd":
        value |= 1
    elif fixup == "rotation":
        value = 1 + value % 31
    return value


def case_table():
    table = list(range(256))
    for c in range(ord("a"), ord("z") + 1):
        table[c] = c - 32
    table[ord("/")] = ord("\\")
    return table


def main():
    out = []
    out.append("inline constexpr uint32_t kCipherTable[%d][%d] = {" % (SECTIONS, WORDS))
    for s in range(SECTIONS):
        out.append("    {")
        words = [word("%scipher section %d word %d" % (PREFIX, s, i)) for i in range(WORDS)]
        for row in range(0, WORDS, 6):
            out.append("        " + " ".join("0x%08X," % w for w in words[row:row + 6]))
        out.append("    },")
    out.append("};")
    out.append("")
    out.append("inline constexpr uint8_t kCaseTable[256] = {")
    table = case_table()
    for row in range(0, 256, 16):
        out.append("    " + " ".join("0x%02X," % b for b in table[row:row + 16]))
    out.append("};")
    out.append("")
    for name, fixup, comment in SCALARS:
        value = scalar(name, fixup)
        text = ("%d" % value) if fixup == "rotation" else ("0x%08X" % value)
        out.append("inline constexpr uint32_t %s = %s;  // %s" % (name, text, comment))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
