#!/usr/bin/python3
"""A small DCL implode encoder for tests: greedy matches over a hash chain, literals raw or
coded, dictionary bits 4 to 6, matches of length 2 to 518 and the end code.

    dcl_implode.py [--literals raw|coded] [--dict 4|5|6] [--stats FILE] INPUT OUTPUT

--stats writes "name count" lines: literals, pairs (length-2 matches), matches, longest.

Only the test suite uses it, to make streams for the decoder and the outside decoder to
agree on. It aims at coverage of the format, not at small output."""

import argparse
import sys

# The published compact code lengths: (high nibble + 1) symbols of (low nibble) bits each.
LITERAL_LENGTHS = bytes([
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8, 9,
    7, 6, 7, 8, 7, 6, 55, 8, 23, 24, 12, 11, 7, 9, 11, 12, 6, 7, 22, 5,
    7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7, 9, 8, 25, 11, 8, 11, 9, 12,
    8, 12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173])
LENGTH_LENGTHS = bytes([2, 35, 36, 53, 38, 23])
DISTANCE_LENGTHS = bytes([2, 20, 53, 230, 247, 151, 248])
LENGTH_BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]
END_LENGTH = 519
MAX_MATCH = 518
MAX_CHAIN = 48


def canonical_codes(compact):
    """(code, bits) per symbol: canonical, shorter codes first, then by symbol."""
    lengths = []
    for rep in compact:
        lengths += [rep & 15] * ((rep >> 4) + 1)
    codes = [None] * len(lengths)
    code = 0
    for bits in range(1, 16):
        for symbol, length in enumerate(lengths):
            if length == bits:
                codes[symbol] = (code, bits)
                code += 1
        code <<= 1
    return codes


LITERAL_CODES = canonical_codes(LITERAL_LENGTHS)
LENGTH_CODES = canonical_codes(LENGTH_LENGTHS)
DISTANCE_CODES = canonical_codes(DISTANCE_LENGTHS)


class BitWriter:
    """Least significant bit first."""

    def __init__(self):
        self.out = bytearray()
        self.buffer = 0
        self.count = 0

    def bits(self, value, count):
        self.buffer |= value << self.count
        self.count += count
        while self.count >= 8:
            self.out.append(self.buffer & 0xFF)
            self.buffer >>= 8
            self.count -= 8

    def code(self, entry):
        # Codes go out first bit first, inverted.
        code, bits = entry
        for i in range(bits - 1, -1, -1):
            self.bits(((code >> i) & 1) ^ 1, 1)

    def finish(self):
        if self.count:
            self.out.append(self.buffer & 0xFF)
        return bytes(self.out)


def length_symbol(length):
    for symbol, base in enumerate(LENGTH_BASE):
        if base <= length < base + (1 << LENGTH_EXTRA[symbol]):
            return symbol
    raise ValueError(length)


def implode(data, coded_literals, dict_bits, stats=None):
    if stats is None:
        stats = {}
    for key in ("literals", "pairs", "matches", "longest"):
        stats[key] = 0
    window = 64 << dict_bits
    out = BitWriter()
    out.bits(1 if coded_literals else 0, 8)
    out.bits(dict_bits, 8)
    chains = {}
    last_pair = {}
    pos = 0

    def remember(at):
        if at + 2 < len(data):
            chains.setdefault(data[at:at + 3], []).append(at)
        if at + 1 < len(data):
            last_pair[data[at:at + 2]] = at

    def emit_match(length, distance):
        stats["matches"] += 1
        stats["pairs"] += length == 2
        stats["longest"] = max(stats["longest"], length)
        out.bits(1, 1)
        symbol = length_symbol(length)
        out.code(LENGTH_CODES[symbol])
        out.bits(length - LENGTH_BASE[symbol], LENGTH_EXTRA[symbol])
        shift = 2 if length == 2 else dict_bits
        out.code(DISTANCE_CODES[(distance - 1) >> shift])
        out.bits((distance - 1) & ((1 << shift) - 1), shift)

    while pos < len(data):
        best_length, best_distance = 0, 0
        for start in reversed(chains.get(data[pos:pos + 3], [])[-MAX_CHAIN:]):
            distance = pos - start
            if distance > window:
                break
            length = 0
            limit = min(MAX_MATCH, len(data) - pos)
            while length < limit and data[start + length] == data[pos + length]:
                length += 1
            if length > best_length:
                best_length, best_distance = length, distance
        if best_length < 3 and pos + 1 < len(data):
            # A pair counts only near: its distance keeps 2 low bits.
            start = last_pair.get(data[pos:pos + 2])
            if start is not None and pos - start <= 256:
                best_length, best_distance = 2, pos - start
        if best_length >= 2:
            emit_match(best_length, best_distance)
            for at in range(pos, pos + best_length):
                remember(at)
            pos += best_length
            continue
        stats["literals"] += 1
        out.bits(0, 1)
        if coded_literals:
            out.code(LITERAL_CODES[data[pos]])
        else:
            out.bits(data[pos], 8)
        remember(pos)
        pos += 1

    out.bits(1, 1)
    symbol = length_symbol(END_LENGTH)
    out.code(LENGTH_CODES[symbol])
    out.bits(END_LENGTH - LENGTH_BASE[symbol], LENGTH_EXTRA[symbol])
    return out.finish()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--literals", choices=("raw", "coded"), default="raw")
    parser.add_argument("--dict", type=int, choices=(4, 5, 6), default=6)
    parser.add_argument("--stats")
    parser.add_argument("input")
    parser.add_argument("output")
    args = parser.parse_args()
    with open(args.input, "rb") as f:
        data = f.read()
    stats = {}
    with open(args.output, "wb") as f:
        f.write(implode(data, args.literals == "coded", args.dict, stats))
    if args.stats:
        with open(args.stats, "w") as f:
            for key, value in stats.items():
                f.write(f"{key} {int(value)}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
