#!/usr/bin/python3
"""Reads a minidump as the public format lays it out and checks its structure.

    minidump_reader.py DUMP

Prints one line per fact, numbers in decimal, in this order: "version V", "flags F",
"system ARCHITECTURE PLATFORM", "stream TYPE SIZE" (directory order), "thread ID RIP RSP
STACK_START STACK_SIZE", "module BASE SIZE BUILD_ID NAME" (BUILD_ID is the hex of a "LEpB"
CodeView record, "-" for none), "memory START SIZE", "exception THREAD CODE FLAGS ADDRESS",
"user TYPE HEX" and "file_size N". Exits 1 with the problems on standard error when the directory or anything it points at lies outside the file, when
stream contents overlap, when memory ranges overlap, or when a thread's stack is not part
of the memory list.
"""

import struct
import sys

THREAD_LIST = 3
MODULE_LIST = 4
MEMORY_LIST = 5
EXCEPTION = 6
SYSTEM_INFO = 7
MISC_INFO = 15
LINUX_MAPS = 0x47670009
CONTEXT_SIZE = 1232


class Dump:
    def __init__(self, data):
        self.data = data
        self.problems = []
        self.extents = []  # (start, end, what): file bytes that are the content of something

    def claim(self, rva, size, what):
        if size == 0:
            return False
        if rva + size > len(self.data):
            self.problems.append(f"{what}: bytes {rva}..{rva + size} beyond the file's {len(self.data)}")
            return False
        self.extents.append((rva, rva + size, what))
        return True

    def unpack(self, fmt, offset):
        return struct.unpack_from("<" + fmt, self.data, offset)

    def string(self, rva):
        if rva + 4 > len(self.data):
            self.problems.append(f"string at {rva} beyond the file")
            return ""
        (length,) = self.unpack("I", rva)
        if not self.claim(rva, 4 + length + 2, f"string at {rva}"):
            return ""
        return self.data[rva + 4:rva + 4 + length].decode("utf-16-le", "replace")


def read(data):
    dump = Dump(data)
    result = {"streams": [], "threads": [], "modules": [], "memory": [], "exception": None,
              "user_streams": []}
    if len(data) < 32:
        dump.problems.append("shorter than the header")
        return result, dump.problems
    signature, version, count, directory, _checksum, _time, flags = dump.unpack("IIIIIIQ", 0)
    result.update(signature=signature, version=version & 0xFFFF, flags=flags)
    if signature != 0x504D444D:
        dump.problems.append("no MDMP signature")
    dump.claim(0, 32, "header")
    if not dump.claim(directory, 12 * count, "directory"):
        return result, dump.problems
    memory_ranges = []
    stacks = []
    for index in range(count):
        stream_type, size, rva = dump.unpack("III", directory + 12 * index)
        result["streams"].append({"type": stream_type, "size": size})
        if not dump.claim(rva, size, f"stream {stream_type:#x}"):
            continue
        body = data[rva:rva + size]
        if stream_type == THREAD_LIST:
            (n,) = struct.unpack_from("<I", body)
            if 4 + 48 * n > size:
                dump.problems.append("thread list longer than its stream")
                continue
            for i in range(n):
                tid, _s, _pc, _p, _teb, start, msize, mrva, csize, crva = struct.unpack_from(
                    "<IIIIQQIIII", body, 4 + 48 * i)
                rip = rsp = 0
                if csize != CONTEXT_SIZE:
                    dump.problems.append(f"thread {tid}: context of {csize} bytes")
                elif dump.claim(crva, csize, f"context of thread {tid}"):
                    rsp, = struct.unpack_from("<Q", data, crva + 152)
                    rip, = struct.unpack_from("<Q", data, crva + 248)
                if msize and rva_inside(data, mrva, msize, dump, f"stack of thread {tid}"):
                    stacks.append((tid, start, msize, mrva))
                result["threads"].append({"id": tid, "rip": rip, "rsp": rsp,
                                          "stack_start": start, "stack_size": msize})
        elif stream_type == MODULE_LIST:
            (n,) = struct.unpack_from("<I", body)
            if 4 + 108 * n > size:
                dump.problems.append("module list longer than its stream")
                continue
            for i in range(n):
                at = 4 + 108 * i
                base, image_size, _sum, _stamp, name_rva = struct.unpack_from("<QIIII", body, at)
                cv_size, cv_rva = struct.unpack_from("<II", body, at + 76)
                build_id = ""
                if cv_size and dump.claim(cv_rva, cv_size, f"CodeView record of module {i}"):
                    if data[cv_rva:cv_rva + 4] == b"LEpB":
                        build_id = data[cv_rva + 4:cv_rva + cv_size].hex()
                result["modules"].append({"base": base, "size": image_size,
                                          "name": dump.string(name_rva), "build_id": build_id})
        elif stream_type == MEMORY_LIST:
            (n,) = struct.unpack_from("<I", body)
            if 4 + 16 * n != size:
                dump.problems.append("memory list size does not match its count")
                continue
            for i in range(n):
                start, msize, mrva = struct.unpack_from("<QII", body, 4 + 16 * i)
                dump.claim(mrva, msize, f"memory at {start:#x}")
                memory_ranges.append((start, msize, mrva))
                result["memory"].append({"start": start, "size": msize})
        elif stream_type == EXCEPTION:
            tid, _a, code, eflags, _rec, address = struct.unpack_from("<IIIIQQ", body)
            result["exception"] = {"thread": tid, "code": code, "flags": eflags,
                                   "address": address}
        elif stream_type >= 0x1000 and stream_type < 0x1000 + 16:
            result["user_streams"].append({"type": stream_type, "hex": body.hex()})
        elif stream_type == SYSTEM_INFO:
            (csd_rva,) = struct.unpack_from("<I", body, 24)
            result["system"] = {"architecture": struct.unpack_from("<H", body)[0],
                                "platform": struct.unpack_from("<I", body, 20)[0],
                                "csd": dump.string(csd_rva)}

    memory_ranges.sort()
    for (a, asize, _), (b, _bsize, _) in zip(memory_ranges, memory_ranges[1:]):
        if a + asize > b:
            dump.problems.append(f"memory ranges at {a:#x} and {b:#x} overlap")
    for tid, start, msize, mrva in stacks:
        if not any(s <= start and start + msize <= s + n and r + (start - s) == mrva
                   for s, n, r in memory_ranges):
            dump.problems.append(f"stack of thread {tid} is not the memory list's bytes")
    # Stack contents are memory-list bytes too: the same range named twice is not an overlap.
    extents = sorted(set(dump.extents))
    for (a0, a1, what_a), (b0, b1, what_b) in zip(extents, extents[1:]):
        if b0 < a1:
            dump.problems.append(f"{what_a} and {what_b} overlap in the file")
    return result, dump.problems


def rva_inside(data, rva, size, dump, what):
    if rva + size > len(data):
        dump.problems.append(f"{what}: beyond the file")
        return False
    return True


def main():
    with open(sys.argv[1], "rb") as dump_file:
        data = dump_file.read()
    result, problems = read(data)
    print("version", result.get("version", 0))
    print("flags", result.get("flags", 0))
    if "system" in result:
        print("system", result["system"]["architecture"], result["system"]["platform"])
    for stream in result["streams"]:
        print("stream", stream["type"], stream["size"])
    for t in result["threads"]:
        print("thread", t["id"], t["rip"], t["rsp"], t["stack_start"], t["stack_size"])
    for m in result["modules"]:
        print("module", m["base"], m["size"], m["build_id"] or "-", m["name"])
    for m in result["memory"]:
        print("memory", m["start"], m["size"])
    if result["exception"]:
        e = result["exception"]
        print("exception", e["thread"], e["code"], e["flags"], e["address"])
    for u in result["user_streams"]:
        print("user", u["type"], u["hex"])
    print("file_size", len(data))
    for problem in problems:
        print(problem, file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
