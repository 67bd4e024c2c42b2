// The dump is written by us in the public minidump format, with the conventions dump readers
// use for Linux (signal number as exception code, the maps as a stream, build-ids in CodeView
// records). Everything from parking the threads to resuming them uses fixed buffers and raw
// calls: a parked thread may hold any lock of the process.
#include "crash/Minidump.h"

#include <cpuid.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "crash/AllThreads.h"
#include "crash/FatalError.h"
#include "crash/Modules.h"
#include "crash/ProcessMaps.h"
#include "crash/SafeMemory.h"

namespace Quillmar::Debug {

namespace {

// These numbers belong to the file format: readers find a stream by its number in the directory,
// so they cannot be renumbered.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kCodeViewElfBuildId = 0x4270454C;  // "LEpB"
constexpr uint32_t kMiscProcessId = 0x1;

constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = 0x1;
constexpr uint32_t kContextInteger = 0x2;
constexpr uint32_t kContextSegments = 0x4;
constexpr uint32_t kContextFloatingPoint = 0x8;

// Sizes of the records as the Put calls below write them. WriteDump computes every offset from
// these before it writes, so a field added to a record must be added here too. The exception
// stream, for example, is 8 bytes of thread id and padding, a 152-byte record and an 8-byte
// location, 168 in all.
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectorySize = 12;
constexpr size_t kThreadSize = 48;
constexpr size_t kModuleSize = 108;
constexpr size_t kMemoryDescriptorSize = 16;
constexpr size_t kContextSize = 1232;
constexpr size_t kSystemInfoSize = 56;
constexpr size_t kMiscInfoSize = 24;
constexpr size_t kExceptionStreamSize = 168;

// One more than can be parked, for the calling thread, which is not among them.
constexpr int kMaxThreads = kMaxParkedThreads + 1;
constexpr int kMaxModules = 512;
constexpr int kMaxMappings = 8192;
constexpr int kMaxRanges = 16384;
constexpr size_t kMapsTextSize = 512 * 1024;
constexpr size_t kModulePathPool = 128 * 1024;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr size_t kRedZone = 128;
// A full window is 256 bytes, so the indirect budget of 1536 KiB pays for 6144 of them.
constexpr uint64_t kWindowHalf = 128;
constexpr size_t kIndirectBudget = 1536 * 1024;

struct Mapping {
    uint64_t start;
    uint64_t end;
    uint64_t offset;
    bool readable;
    uint32_t pathOffset;  // into the path pool; 0 for none
};

struct DumpThread {
    uint32_t threadId;
    ucontext_t context;
    bool hasFloat;
    uint64_t stackStart;
    uint64_t stackEnd;
};

// Half open: end is the first address not included. The format's file offsets are 32 bits wide,
// hence the narrow rva.
struct Range {
    uint64_t start;
    uint64_t end;
    uint32_t rva;  // of the merged region, once laid out
};

// Everything the dump needs, set aside before anything is parked.
struct Scratch {
    char mapsText[kMapsTextSize];
    size_t mapsLength;
    Mapping mappings[kMaxMappings];
    int mappingCount;
    char pathPool[kModulePathPool];
    size_t pathPoolUsed;
    ModuleRecord modules[kMaxModules];
    uint32_t modulePath[kMaxModules];  // into the path pool; 0: the record's file name
    int moduleCount;
    DumpThread threads[kMaxThreads];
    int threadCount;
    Range ranges[kMaxRanges];
    int rangeCount;
    // The command line and environment texts at the top of the main stack, left out.
    uint64_t hiddenStart;
    uint64_t hiddenEnd;
    // Used first to scan the stacks for pointers and later to carry memory into the file. It is
    // separate from out, which may still hold unwritten bytes while the next chunk is being read.
    alignas(16) uint8_t chunk[kCopyChunk];
    alignas(16) uint8_t out[kCopyChunk];
    size_t outUsed;
};

// The state of one dump. The pointers are borrowed, so what they refer to has to stay in place
// until WriteDump returns.
struct DumpJob {
    const char* path;
    const ExceptionPointers* pointers;
    const ucontext_t* ownContext;  // the calling thread when there are no pointers
    uint32_t threadId;
    const char* userTexts[kMaxMinidumpUserStreams];
    int userTextCount;
    Scratch* scratch;
    int file;
    // The logical file position: it includes bytes still waiting in the out buffer.
    uint64_t written;
    // Once set it stays set, and the rest of the dump still runs through to its end.
    bool failed;
    bool result;
};

// Counts every caller inside RunMinidumpThread, refused ones included. Only the caller that finds
// zero goes on, so the single scratch block has one user at a time.
constinit std::atomic<int> dumpsUnderWay{0};
constinit std::atomic<MinidumpProgressHook> progressHook{nullptr};
constinit std::atomic<Scratch*> scratchBlock{nullptr};
constinit char keptUserText[128]{};
constinit std::atomic<bool> userTextKept{false};

// The block is kept and used again by the next dump, so it comes back with old contents.
// RunMinidumpThread and WriteDump reset the counters before they fill the tables.
Scratch* GetScratch() {
    Scratch* scratch = scratchBlock.load(std::memory_order_acquire);
    if (scratch != nullptr) return scratch;
    void* block = TakeFromCrashReserve(sizeof(Scratch));
    if (block == nullptr) {
        // No reserve (the handler is not installed): a mapping of our own, kept for good.
        block = mmap(nullptr, sizeof(Scratch), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) return nullptr;
    }
    Scratch* expected = nullptr;
    if (!scratchBlock.compare_exchange_strong(expected, static_cast<Scratch*>(block))) {
        return expected;  // the first block wins; this one is left unused
    }
    return static_cast<Scratch*>(block);
}

// ---- buffered sequential writes ----------------------------------------------------------

void Flush(DumpJob& job) {
    Scratch& s = *job.scratch;
    if (s.outUsed != 0 && !WriteAll(job.file, s.out, s.outUsed)) job.failed = true;
    // Emptied even after a failed write, because Put then takes the whole buffer as free. A
    // leftover count would send its memcpy past the end of the buffer.
    s.outUsed = 0;
}

// Splits data of any length over the buffer, flushing only when no room is left. The last bytes
// therefore stay in the buffer until someone calls Flush.
void Put(DumpJob& job, const void* data, size_t size) {
    Scratch& s = *job.scratch;
    const auto* bytes = static_cast<const uint8_t*>(data);
    job.written += size;
    while (size > 0) {
        size_t room = sizeof s.out - s.outUsed;
        if (room == 0) {
            Flush(job);
            room = sizeof s.out;
        }
        const size_t part = size < room ? size : room;
        std::memcpy(s.out + s.outUsed, bytes, part);
        s.outUsed += part;
        bytes += part;
        size -= part;
    }
}

// Writes the value's bytes as they lie in memory, which on x86-64 is the little-endian order the
// format wants. Callers spell out the type, so the field's width does not hang on the type of the
// expression.
template <typename T>
void PutValue(DumpJob& job, T value) {
    Put(job, &value, sizeof value);
}

void PutZeros(DumpJob& job, size_t size) {
    static constexpr uint8_t kZeros[64] = {};
    while (size > 0) {
        const size_t part = size < sizeof kZeros ? size : sizeof kZeros;
        Put(job, kZeros, part);
        size -= part;
    }
}

// Fills with zeros up to an offset fixed by the layout. It cannot go back: if more was written
// than the layout allowed for, nothing happens here and the offsets already in the directory point
// at the wrong bytes.
void PadTo(DumpJob& job, uint64_t offset) {
    if (offset > job.written) PutZeros(job, offset - job.written);
}

void PutLocation(DumpJob& job, uint32_t size, uint32_t rva) {
    PutValue<uint32_t>(job, size);
    PutValue<uint32_t>(job, rva);
}

// A length-prefixed UTF-16 string from UTF-8 (bytes above 0x7F as they come; our paths are
// ASCII in practice, and readers only show them).
size_t StringSize(const char* text) {
    // Four bytes of length, two for each character and two for the terminator, so "abc" takes 12.
    // PutString has to write exactly this many.
    return 4 + 2 * std::strlen(text) + 2;
}

void PutString(DumpJob& job, const char* text) {
    const size_t length = std::strlen(text);
    // The prefix counts bytes and leaves out the terminator: 6 for "abc".
    PutValue<uint32_t>(job, static_cast<uint32_t>(2 * length));
    for (size_t i = 0; i < length; ++i) {
        // Going through uint8_t prevents sign extension: byte 0xC3 becomes 0x00C3 and not 0xFFC3.
        PutValue<uint16_t>(job, static_cast<uint8_t>(text[i]));
    }
    PutValue<uint16_t>(job, 0);
}

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
uint64_t Align8(uint64_t value) {
    return (value + 7) & ~uint64_t{7};
}

// ---- what the process looks like ------------------------------------------------------------

void ReadMapsText(Scratch& s) {
    s.mapsLength = 0;
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // One read need not return the whole text, so it repeats until the end or a full buffer. What
    // lies beyond 512 KiB is left out. The text gets no terminator, so mapsLength is the only mark
    // of its end.
    while (s.mapsLength < sizeof s.mapsText) {
        const ssize_t got = read(fd, s.mapsText + s.mapsLength, sizeof s.mapsText - s.mapsLength);
        if (got <= 0) break;
        s.mapsLength += static_cast<size_t>(got);
    }
    close(fd);
}

// Returns 0 both for an empty path and for a full pool. The pool starts at offset 1, so 0 can
// never be the place of a stored path.
uint32_t PoolPath(Scratch& s, const char* path) {
    const size_t length = std::strlen(path);
    if (length == 0 || s.pathPoolUsed + length + 1 > sizeof s.pathPool) return 0;
    const uint32_t at = static_cast<uint32_t>(s.pathPoolUsed);
    std::memcpy(s.pathPool + at, path, length + 1);
    s.pathPoolUsed += length + 1;
    return at;
}

bool AddMapping(const MapsEntry& entry, void* context) {
    Scratch& s = *static_cast<Scratch*>(context);
    if (s.mappingCount >= kMaxMappings) return false;
    Mapping& m = s.mappings[s.mappingCount++];
    m.start = entry.start;
    m.end = entry.end;
    m.offset = entry.offset;
    // The kernel's variable pages refuse reads in part; their content is of no use in a dump.
    m.readable = entry.perms[0] == 'r' && std::strcmp(entry.path, "[vvar]") != 0 &&
                 std::strcmp(entry.path, "[vsyscall]") != 0;
    // The path is needed only to name a module, and AddModule looks for a mapping that starts at
    // the module's base. Leaving out mappings further into a file saves room in the pool.
    m.pathOffset = entry.offset == 0 && entry.path[0] == '/' ? PoolPath(s, entry.path) : 0;
    return true;
}

// Finds the first mapping that ends above the address, then checks its start, since the address
// may lie in a gap. With 1000-2000 and 4000-5000, address 3000 finds the second and the start
// check turns that into null. The table has to be in address order without overlaps, as the kernel
// lists mappings.
const Mapping* FindMapping(const Scratch& s, uint64_t address) {
    int low = 0, high = s.mappingCount;
    while (low < high) {
        const int middle = (low + high) / 2;
        if (s.mappings[middle].end <= address) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low < s.mappingCount && s.mappings[low].start <= address) return &s.mappings[low];
    return nullptr;
}

bool AddModule(const ModuleRecord& module, void* context) {
    Scratch& s = *static_cast<Scratch*>(context);
    if (s.moduleCount >= kMaxModules) return false;
    s.modules[s.moduleCount] = module;
    uint32_t path = 0;
    // Needs the mappings to be in place already. If none starts exactly at the module's base, the
    // path stays 0 and the record's own file name is written instead.
    if (const Mapping* mapping = FindMapping(s, module.base);
        mapping != nullptr && mapping->start == module.base) {
        path = mapping->pathOffset;
    }
    s.modulePath[s.moduleCount] = path;
    ++s.moduleCount;
    return true;
}

// ---- memory ranges --------------------------------------------------------------------------

// Where the kernel put the command line and the environment, from /proc/self/stat (fields
// 48 to 51): the dump carries neither, not even as stack memory.
void FindHiddenTexts(Scratch& s) {
    // With both at zero the overlap tests in AddRange and WriteDump are false, so an early return
    // from here hides nothing.
    s.hiddenStart = s.hiddenEnd = 0;
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char text[2048];
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return;
    text[got] = '\0';
    // The name in parentheses may hold spaces; fields are counted after its last ')'.
    const char* c = strrchr(text, ')');
    if (c == nullptr) return;
    uint64_t fields[4] = {};
    // The count starts at 2 because the parenthesis closes the second field, and the first space
    // after it opens field 3. Fields 48 to 51 land in slots 0 to 3: start and end of the
    // arguments, then start and end of the environment.
    for (int field = 2; *c != '\0' && field < 51; ++c) {
        if (*c != ' ') continue;
        ++field;
        if (field < 48) continue;
        uint64_t value = 0;
        for (const char* d = c + 1; *d >= '0' && *d <= '9'; ++d)
            value = value * 10 + static_cast<uint64_t>(*d - '0');
        fields[field - 48] = value;
    }
    // One span from the lower start to the higher end, whichever text comes first. Anything
    // between the two is hidden as well.
    s.hiddenStart = fields[0] < fields[2] ? fields[0] : fields[2];
    s.hiddenEnd = fields[1] > fields[3] ? fields[1] : fields[3];
}

// Takes the hidden span out of a range before storing it. With 5000-6000 hidden, 4900-5100 becomes
// 4900-5000 and 5500-6200 becomes 6000-6200. A range reaching over both sides keeps only the part
// in front. Empty ranges, and those that find the table full, are dropped without notice.
void AddRange(Scratch& s, uint64_t start, uint64_t end) {
    if (start < s.hiddenEnd && end > s.hiddenStart) {
        if (start >= s.hiddenStart)
            start = s.hiddenEnd;
        else
            end = s.hiddenStart;
    }
    if (end <= start || s.rangeCount >= kMaxRanges) return;
    s.ranges[s.rangeCount++] = {start, end, 0};
}

// A window around an address, within its mapping.
uint64_t AddWindowIn(Scratch& s, const Mapping& mapping, uint64_t address) {
    // Tested before subtracting, because an unsigned address below 128 would wrap round to a huge
    // one.
    uint64_t start = address >= kWindowHalf ? address - kWindowHalf : 0;
    uint64_t end = address + kWindowHalf;
    if (start < mapping.start) start = mapping.start;
    if (end > mapping.end) end = mapping.end;
    AddRange(s, start, end);
    // The size before AddRange hides anything and before overlaps are merged, so the budget is
    // charged at least what the window really adds.
    return end - start;
}

const Mapping* ReadableMapping(const Scratch& s, uint64_t address) {
    const Mapping* mapping = FindMapping(s, address);
    return mapping != nullptr && mapping->readable ? mapping : nullptr;
}

// Moves the root down until no child has a larger start. Heap sort works in place, without
// allocation or recursion, which suits a time when a parked thread may hold the allocator's lock.
void SiftDown(Range* ranges, int root, int count) {
    for (;;) {
        int child = 2 * root + 1;
        if (child >= count) return;
        if (child + 1 < count && ranges[child + 1].start > ranges[child].start) ++child;
        if (ranges[root].start >= ranges[child].start) return;
        const Range swap = ranges[root];
        ranges[root] = ranges[child];
        ranges[child] = swap;
        root = child;
    }
}

// Sorted by start and merged, so that no two ranges of the memory list overlap.
void SortAndMerge(Scratch& s) {
    Range* ranges = s.ranges;
    const int count = s.rangeCount;
    // Builds the heap from the last parent upwards. The loop after it swaps the largest start to
    // the end of the unsorted part and repairs the heap in what remains.
    for (int i = count / 2 - 1; i >= 0; --i) SiftDown(ranges, i, count);
    for (int end = count - 1; end > 0; --end) {
        const Range swap = ranges[0];
        ranges[0] = ranges[end];
        ranges[end] = swap;
        SiftDown(ranges, 0, end);
    }
    int merged = 0;
    for (int i = 0; i < count; ++i) {
        // Ranges that merely touch are joined too: 100-200 and 200-300 become 100-300. The end
        // only ever moves up, because a range may lie wholly inside the one before it: 100-400
        // followed by 150-200 still ends at 400.
        if (merged > 0 && ranges[i].start <= ranges[merged - 1].end) {
            if (ranges[i].end > ranges[merged - 1].end) ranges[merged - 1].end = ranges[i].end;
            continue;
        }
        ranges[merged++] = ranges[i];
    }
    s.rangeCount = merged;
}

const Range* FindRange(const Scratch& s, uint64_t address) {
    for (int i = 0; i < s.rangeCount; ++i) {
        if (s.ranges[i].start <= address && address < s.ranges[i].end) return &s.ranges[i];
    }
    return nullptr;
}

uint64_t StackPointerOf(const ucontext_t& context) {
    return static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RSP]);
}

uint64_t InstructionPointerOf(const ucontext_t& context) {
    return static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RIP]);
}

// From the red zone below the stack pointer up to the stack's end, capped. A stack pointer in
// a guard (an overflow) takes the readable stack just above it.
void ChooseStack(const Scratch& s, DumpThread& thread, size_t cap) {
    const uint64_t sp = StackPointerOf(thread.context);
    thread.stackStart = thread.stackEnd = 0;
    const Mapping* mapping = FindMapping(s, sp);
    if (mapping == nullptr || !mapping->readable) {
        mapping = FindMapping(s, (sp & ~uint64_t{4095}) + 4096);
        if (mapping == nullptr || !mapping->readable || mapping->start > sp + 65536) return;
    }
    // The x86-64 calling convention lets a function use the 128 bytes below the stack pointer
    // without moving it, so they are taken along. A pointer ending in 1238 (hex) gives 11B8,
    // rounded down to 11B0. The next line keeps the start inside the mapping, which also covers a
    // pointer that was in the guard.
    uint64_t start = (sp - kRedZone) & ~uint64_t{15};
    if (start < mapping->start) start = mapping->start;
    uint64_t end = mapping->end;
    // The cut falls on the far end, so the innermost frames, nearest the stack pointer, are the
    // ones kept.
    if (end - start > cap) end = start + cap;
    thread.stackStart = start;
    thread.stackEnd = end;
}

bool InAnyStack(const Scratch& s, uint64_t address) {
    for (int i = 0; i < s.threadCount; ++i) {
        if (s.threads[i].stackStart <= address && address < s.threads[i].stackEnd) return true;
    }
    return false;
}

// The memory the stacks point at, in windows, until the budget is spent.
void AddIndirectWindows(Scratch& s) {
    // Threads are served in table order and the calling thread is in slot 0, so its pointers get
    // their windows before the parked threads can use up the budget.
    size_t budget = kIndirectBudget;
    uint64_t lastWindowEnd = 0, lastWindowStart = 0;
    for (int t = 0; t < s.threadCount && budget > 0; ++t) {
        const DumpThread& thread = s.threads[t];
        for (uint64_t at = thread.stackStart; at < thread.stackEnd && budget > 0;) {
            size_t part = thread.stackEnd - at;
            if (part > sizeof s.chunk) part = sizeof s.chunk;
            // A stack that can't be read ends the search in that thread only; the next thread is
            // still tried.
            if (!ReadMemory(at, s.chunk, part)) break;
            for (size_t i = 0; i + 8 <= part && budget > 0; i += 8) {
                uint64_t word;
                std::memcpy(&word, s.chunk + i, sizeof word);
                // Values under 4096 are taken as small numbers, not addresses. A word close to the
                // last pointer that got a window is passed over, which stops runs of nearby
                // pointers from spending the budget again and again.
                if (word < 4096 || (word >= lastWindowStart && word < lastWindowEnd)) continue;
                const Mapping* mapping = ReadableMapping(s, word);
                // Memory in the chosen part of any stack is in the dump already, so it gets no
                // window.
                if (mapping == nullptr || InAnyStack(s, word)) continue;
                const uint64_t size = AddWindowIn(s, *mapping, word);
                lastWindowStart = word >= kWindowHalf ? word - kWindowHalf : 0;
                lastWindowEnd = word + kWindowHalf;
                // Stops at zero instead of wrapping round, so the last window may go slightly over
                // the budget.
                budget = size < budget ? budget - size : 0;
            }
            at += part;
        }
    }
}

// ---- the streams ------------------------------------------------------------------------------

void PutContext(DumpJob& job, const DumpThread& thread) {
    const greg_t* g = thread.context.uc_mcontext.gregs;
    // Laid out by byte offset: flags at 48, segments from 56, general registers from 120, RIP at
    // 248 and the floating-point area at 256. What is not filled in, such as the debug registers,
    // stays zero.
    uint8_t context[kContextSize] = {};
    auto put64 = [&context](size_t at, uint64_t value) { std::memcpy(context + at, &value, 8); };
    auto put32 = [&context](size_t at, uint32_t value) { std::memcpy(context + at, &value, 4); };
    auto put16 = [&context](size_t at, uint16_t value) { std::memcpy(context + at, &value, 2); };
    uint32_t flags = kContextAmd64 | kContextControl | kContextInteger | kContextSegments;
    if (thread.hasFloat) {
        flags |= kContextFloatingPoint;
        // The copied context still holds the pointer of the original, so this reads the original's
        // floating-point area. That context must therefore outlive the write.
        const _libc_fpstate* fp = thread.context.uc_mcontext.fpregs;
        put32(52, fp->mxcsr);
        std::memcpy(context + 256, fp, 512);
    }
    put32(48, flags);
    // Four 16-bit values packed in one register slot, from the bottom: CS, GS, FS, SS.
    // 0x002B000000000033 gives CS 33 and SS 2B (hex), with FS and GS zero.
    const uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    const uint16_t ss = static_cast<uint16_t>(segments >> 48);
    put16(56, static_cast<uint16_t>(segments));  // CS
    put16(58, 0x2b);                             // DS, ES: the user data segment
    put16(60, 0x2b);
    put16(62, static_cast<uint16_t>(segments >> 32));  // FS
    put16(64, static_cast<uint16_t>(segments >> 16));  // GS
    put16(66, ss != 0 ? ss : 0x2b);
    put32(68, static_cast<uint32_t>(g[REG_EFL]));
    // The format numbers the registers its own way, with RCX and RDX before RBX, so they go
    // through this table. Entry 4, RSP, lands at 120 + 32 = 152.
    const int order[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                           REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    for (int i = 0; i < 16; ++i)
        put64(120 + 8 * static_cast<size_t>(i), static_cast<uint64_t>(g[order[i]]));
    put64(248, static_cast<uint64_t>(g[REG_RIP]));
    Put(job, context, sizeof context);
}

void PutSystemInfo(DumpJob& job, const utsname& names, uint32_t csdRva) {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    uint32_t vendor[3] = {};
    uint32_t version = 0, features = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // CPUID gives the vendor text in the order EBX, EDX, ECX, so the registers are not stored
        // in alphabetical order.
        vendor[0] = ebx;
        vendor[1] = edx;
        vendor[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        version = eax;
        features = edx;
    }
    // The extended family counts only when the base family is 15. A version of 0x000906EA gives
    // family 6, model 0x9E and stepping 0xA, and the last two are written together as 0x9E0A.
    uint32_t family = (version >> 8) & 0xF;
    if (family == 0xF) family += (version >> 20) & 0xFF;
    const uint32_t model = ((version >> 4) & 0xF) | (((version >> 16) & 0xF) << 4);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // Counts the processors this thread may run on, which can be fewer than the machine has. If
    // the call fails it is 1, and the one-byte field below caps it at 255.
    const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    // "6.1.0-18-amd64" gives 6, 1 and 0.
    uint32_t release[3] = {};
    const char* c = names.release;
    for (int part = 0; part < 3 && *c != '\0'; ++part) {
        while (*c >= '0' && *c <= '9')
            release[part] = release[part] * 10 + static_cast<uint32_t>(*c++ - '0');
        if (*c != '.') break;
        ++c;
    }
    PutValue<uint16_t>(job, kArchitectureAmd64);
    PutValue<uint16_t>(job, static_cast<uint16_t>(family));
    PutValue<uint16_t>(job, static_cast<uint16_t>((model << 8) | (version & 0xF)));
    PutValue<uint8_t>(job, static_cast<uint8_t>(processors > 255 ? 255 : processors));
    PutValue<uint8_t>(job, 0);
    PutValue<uint32_t>(job, release[0]);
    PutValue<uint32_t>(job, release[1]);
    PutValue<uint32_t>(job, release[2]);
    PutValue<uint32_t>(job, kPlatformLinux);
    PutValue<uint32_t>(job, csdRva);
    PutValue<uint16_t>(job, 0);
    PutValue<uint16_t>(job, 0);
    Put(job, vendor, sizeof vendor);
    PutValue<uint32_t>(job, version);
    PutValue<uint32_t>(job, features);
    PutValue<uint32_t>(job, 0);
}

// "Linux <release> <version> <machine>", as the service-pack text.
void SystemText(const utsname& names, char* out, size_t size) {
    size_t at = 0;
    // Stops one short of the size to leave room for the terminator; a longer text is cut.
    auto append = [&](const char* text) {
        for (; *text != '\0' && at + 1 < size; ++text) out[at++] = *text;
    };
    append("Linux ");
    append(names.release);
    append(" ");
    append(names.version);
    append(" ");
    append(names.machine);
    out[at] = '\0';
}

// Lays the file out and writes it; the threads stand still meanwhile.
void WriteDump(DumpJob& job, const ParkedThread* parked, int parkedCount) {
    Scratch& s = *job.scratch;
    // The block may still hold the last dump's counts. Mappings, modules and the hidden span are
    // not reset, because RunMinidumpThread has just filled them for this dump.
    s.threadCount = 0;
    s.rangeCount = 0;
    s.outUsed = 0;

    // The calling thread always takes slot 0. The exception stream relies on this when it points
    // at the first context.
    DumpThread& self = s.threads[s.threadCount++];
    self.threadId = job.threadId;
    const ucontext_t* own = job.pointers != nullptr && job.pointers->context != nullptr
                                ? job.pointers->context
                                : job.ownContext;
    std::memcpy(&self.context, own, sizeof self.context);
    self.hasFloat = own->uc_mcontext.fpregs != nullptr;
    for (int i = 0; i < parkedCount && s.threadCount < kMaxThreads; ++i) {
        DumpThread& thread = s.threads[s.threadCount++];
        thread.threadId = parked[i].threadId;
        std::memcpy(&thread.context, parked[i].context, sizeof thread.context);
        // Keeps PutContext from reading a parked thread's fpregs; its record then doesn't announce
        // floating-point state.
        thread.hasFloat = false;
    }
    // What the windows and 64 KiB leave of the budget is shared equally, so the more threads there
    // are, the less stack each one gets. Rounding to 16 keeps the cut stacks whole in 8-byte
    // words.
    size_t cap =
        (kMinidumpMemoryBudget - kIndirectBudget - 64 * 1024) / static_cast<size_t>(s.threadCount);
    if (cap > kMinidumpStackCap) cap = kMinidumpStackCap;
    cap &= ~size_t{15};
    for (int i = 0; i < s.threadCount; ++i) {
        ChooseStack(s, s.threads[i], cap);
        DumpThread& thread = s.threads[i];
        // AddRange would trim its own copy of the bounds, but the thread list is written from
        // these, and they must not claim memory that the dump leaves out.
        if (thread.stackStart < s.hiddenEnd && thread.stackEnd > s.hiddenStart) {
            if (thread.stackStart >= s.hiddenStart)
                thread.stackStart = thread.stackEnd = 0;
            else
                thread.stackEnd = s.hiddenStart;
        }
        AddRange(s, thread.stackStart, thread.stackEnd);
    }
    for (int i = 0; i < s.threadCount; ++i) {
        const uint64_t ip = InstructionPointerOf(s.threads[i].context);
        if (const Mapping* mapping = ReadableMapping(s, ip)) AddWindowIn(s, *mapping, ip);
    }
    // Comes after every stack has been chosen, because InAnyStack looks at the bounds of all
    // threads. SortAndMerge has to be last, since the layout takes its range count and sizes from
    // the merged list.
    AddIndirectWindows(s);
    SortAndMerge(s);

    utsname names{};
    uname(&names);
    // Each array size already includes a terminator, and 8 covers "Linux " and the two spaces, so
    // the text always fits.
    char systemText[sizeof names.release + sizeof names.version + sizeof names.machine + 8];
    SystemText(names, systemText, sizeof systemText);
    const bool withException = job.pointers != nullptr && job.pointers->signalInfo != nullptr;

    // The layout: header, directory, then each stream in directory order, then the memory.
    const uint32_t streamCount =
        6 + (withException ? 1 : 0) + static_cast<uint32_t>(job.userTextCount);
    // From here to the size check only offsets are computed. The writing part below must follow
    // the same order, sizes and rounding. With seven streams the directory ends at 32 + 84 = 116,
    // where the system information starts, and its text follows at 172.
    uint64_t at = kHeaderSize + kDirectorySize * streamCount;
    const uint64_t systemInfoRva = at;
    const uint64_t csdRva = at += kSystemInfoSize;
    at = Align8(at + StringSize(systemText));
    const uint64_t miscRva = at;
    at += kMiscInfoSize;
    const uint64_t threadListRva = at;
    const uint64_t threadListSize = 4 + kThreadSize * static_cast<uint64_t>(s.threadCount);
    at = Align8(at + threadListSize);
    const uint64_t contextsRva = at;
    at += kContextSize * static_cast<uint64_t>(s.threadCount);
    const uint64_t moduleListRva = at;
    const uint64_t moduleListSize = 4 + kModuleSize * static_cast<uint64_t>(s.moduleCount);
    at = Align8(at + moduleListSize);
    const uint64_t moduleDataRva = at;
    for (int i = 0; i < s.moduleCount; ++i) {
        const char* name =
            s.modulePath[i] != 0 ? s.pathPool + s.modulePath[i] : s.modules[i].moduleFileName;
        at = Align8(at + StringSize(name));
        // The build-id is preceded by a 4-byte signature, so an id of 20 bytes takes 24. Modules
        // without one take no room here and get an empty location later.
        if (s.modules[i].buildIdSize != 0) at = Align8(at + 4 + s.modules[i].buildIdSize);
    }
    const uint64_t memoryListRva = at;
    const uint64_t memoryListSize = 4 + kMemoryDescriptorSize * static_cast<uint64_t>(s.rangeCount);
    at = Align8(at + memoryListSize);
    const uint64_t exceptionRva = at;
    if (withException) at += kExceptionStreamSize;
    const uint64_t mapsRva = at;
    at = Align8(at + s.mapsLength);
    uint64_t userRva[kMaxMinidumpUserStreams];
    for (int i = 0; i < job.userTextCount; ++i) {
        userRva[i] = at;
        at = Align8(at + std::strlen(job.userTexts[i]) + 1);
    }
    at = (at + 15) & ~uint64_t{15};
    for (int i = 0; i < s.rangeCount; ++i) {
        s.ranges[i].rva = static_cast<uint32_t>(at);
        at += s.ranges[i].end - s.ranges[i].start;
    }
    // File offsets in the format have 32 bits. A larger dump is given up here, before its first
    // byte is written, so the shortened rva values set just above are never used.
    if (at > 0xFFFFFFFFu) {
        job.failed = true;
        return;
    }

    // Header and directory.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    PutValue<uint32_t>(job, kMinidumpSignature);
    PutValue<uint32_t>(job, kMinidumpVersion);
    PutValue<uint32_t>(job, streamCount);
    PutValue<uint32_t>(job, kHeaderSize);
    PutValue<uint32_t>(job, 0);
    PutValue<uint32_t>(job, static_cast<uint32_t>(now.tv_sec));
    PutValue<uint64_t>(job, kMinidumpWithIndirectlyReferencedMemory);
    // Entries go out in the order of the layout, and streamCount was fixed before them. A new
    // stream must be added to the count, the layout, the directory and the writing part.
    auto entry = [&job](uint32_t type, uint64_t size, uint64_t rva) {
        PutValue<uint32_t>(job, type);
        PutLocation(job, static_cast<uint32_t>(size), static_cast<uint32_t>(rva));
    };
    entry(kSystemInfoStream, kSystemInfoSize, systemInfoRva);
    entry(kMiscInfoStream, kMiscInfoSize, miscRva);
    entry(kThreadListStream, threadListSize, threadListRva);
    entry(kModuleListStream, moduleListSize, moduleListRva);
    entry(kMemoryListStream, memoryListSize, memoryListRva);
    if (withException) entry(kExceptionStream, kExceptionStreamSize, exceptionRva);
    entry(kMinidumpLinuxMapsStream, s.mapsLength, mapsRva);
    for (int i = 0; i < job.userTextCount; ++i) {
        entry(kMinidumpUserStreamBase + static_cast<uint32_t>(i), std::strlen(job.userTexts[i]) + 1,
              userRva[i]);
    }

    PadTo(job, systemInfoRva);
    PutSystemInfo(job, names, static_cast<uint32_t>(csdRva));
    PutString(job, systemText);

    PadTo(job, miscRva);
    PutValue<uint32_t>(job, kMiscInfoSize);
    PutValue<uint32_t>(job, kMiscProcessId);
    PutValue<uint32_t>(job, static_cast<uint32_t>(getpid()));
    // The three process times are left zero; the flags above declare only the process id as valid.
    PutZeros(job, 12);

    PadTo(job, threadListRva);
    PutValue<uint32_t>(job, static_cast<uint32_t>(s.threadCount));
    for (int i = 0; i < s.threadCount; ++i) {
        const DumpThread& thread = s.threads[i];
        PutValue<uint32_t>(job, thread.threadId);
        PutValue<uint32_t>(job, 0);  // suspend count
        PutValue<uint32_t>(job, 0);  // priority class
        PutValue<uint32_t>(job, 0);  // priority
        PutValue<uint64_t>(job, 0);  // no thread environment block
        // The stack isn't stored a second time: its location points into the merged range that
        // holds it, at the same distance from the start. A stack at 7000 in a range that starts at
        // 6F80 with rva 2000 gets 2080 (all hex). Without a range the location is empty.
        const Range* range =
            thread.stackEnd > thread.stackStart ? FindRange(s, thread.stackStart) : nullptr;
        PutValue<uint64_t>(job, thread.stackStart);
        if (range != nullptr) {
            PutLocation(job, static_cast<uint32_t>(thread.stackEnd - thread.stackStart),
                        static_cast<uint32_t>(range->rva + (thread.stackStart - range->start)));
        } else {
            PutLocation(job, 0, 0);
        }
        PutLocation(job, kContextSize,
                    static_cast<uint32_t>(contextsRva + kContextSize * static_cast<uint64_t>(i)));
    }
    PadTo(job, contextsRva);
    for (int i = 0; i < s.threadCount; ++i) PutContext(job, s.threads[i]);

    PadTo(job, moduleListRva);
    PutValue<uint32_t>(job, static_cast<uint32_t>(s.moduleCount));
    // Repeats the walk of the layout with the same steps, so the offsets given here match where
    // the next loop puts each name and build-id.
    uint64_t dataAt = moduleDataRva;
    for (int i = 0; i < s.moduleCount; ++i) {
        const ModuleRecord& module = s.modules[i];
        const char* name =
            s.modulePath[i] != 0 ? s.pathPool + s.modulePath[i] : module.moduleFileName;
        const uint64_t nameRva = dataAt;
        dataAt = Align8(dataAt + StringSize(name));
        const uint64_t cvRva = dataAt;
        if (module.buildIdSize != 0) dataAt = Align8(dataAt + 4 + module.buildIdSize);
        PutValue<uint64_t>(job, module.base);
        PutValue<uint32_t>(job, module.imageSize);
        PutValue<uint32_t>(job, 0);  // checksum
        PutValue<uint32_t>(job, module.linkTimeStamp);
        PutValue<uint32_t>(job, static_cast<uint32_t>(nameRva));
        PutZeros(job, 52);  // no version resource
        if (module.buildIdSize != 0) {
            PutLocation(job, 4 + module.buildIdSize, static_cast<uint32_t>(cvRva));
        } else {
            PutLocation(job, 0, 0);
        }
        PutLocation(job, 0, 0);
        PutZeros(job, 16);
    }
    PadTo(job, moduleDataRva);
    for (int i = 0; i < s.moduleCount; ++i) {
        const ModuleRecord& module = s.modules[i];
        const char* name =
            s.modulePath[i] != 0 ? s.pathPool + s.modulePath[i] : module.moduleFileName;
        PutString(job, name);
        PadTo(job, Align8(job.written));
        if (module.buildIdSize != 0) {
            PutValue<uint32_t>(job, kCodeViewElfBuildId);
            Put(job, module.buildId, module.buildIdSize);
            PadTo(job, Align8(job.written));
        }
    }

    PadTo(job, memoryListRva);
    PutValue<uint32_t>(job, static_cast<uint32_t>(s.rangeCount));
    for (int i = 0; i < s.rangeCount; ++i) {
        PutValue<uint64_t>(job, s.ranges[i].start);
        PutLocation(job, static_cast<uint32_t>(s.ranges[i].end - s.ranges[i].start),
                    s.ranges[i].rva);
    }

    if (withException) {
        PadTo(job, exceptionRva);
        const siginfo_t& info = *job.pointers->signalInfo;
        PutValue<uint32_t>(job, job.threadId);
        PutValue<uint32_t>(job, 0);
        PutValue<uint32_t>(job, static_cast<uint32_t>(info.si_signo));
        PutValue<uint32_t>(job, static_cast<uint32_t>(info.si_code));
        PutValue<uint64_t>(job, 0);  // no nested record
        PutValue<uint64_t>(job, reinterpret_cast<uint64_t>(info.si_addr));
        PutValue<uint32_t>(job, 0);  // no parameters
        PutValue<uint32_t>(job, 0);
        PutZeros(job, 15 * 8);
        // The context of slot 0, shared with that thread's entry in the thread list instead of
        // being written twice.
        PutLocation(job, kContextSize, static_cast<uint32_t>(contextsRva));
    }

    PadTo(job, mapsRva);
    Put(job, s.mapsText, s.mapsLength);
    for (int i = 0; i < job.userTextCount; ++i) {
        PadTo(job, userRva[i]);
        Put(job, job.userTexts[i], std::strlen(job.userTexts[i]) + 1);
    }

    // Memory content last: a byte that cannot be read any more is written as zero.
    for (int i = 0; i < s.rangeCount; ++i) {
        PadTo(job, s.ranges[i].rva);
        for (uint64_t from = s.ranges[i].start; from < s.ranges[i].end;) {
            uint64_t part = s.ranges[i].end - from;
            if (part > sizeof s.chunk) part = sizeof s.chunk;
            // The whole chunk is tried first. If that fails, it is read again in steps of 4096
            // bytes and each failing step is zeroed. The length never changes, so the ranges that
            // follow stay at their offsets.
            if (!ReadMemory(from, s.chunk, part)) {
                for (uint64_t page = 0; page < part; page += 4096) {
                    const uint64_t size = part - page < 4096 ? part - page : 4096;
                    if (!ReadMemory(from + page, s.chunk + page, size))
                        std::memset(s.chunk + page, 0, size);
                }
            }
            Put(job, s.chunk, part);
            from += part;
        }
    }
    // Must come before the result is taken, since the last buffer may be the one that fails to
    // write.
    Flush(job);
    job.result = !job.failed;
}

// Out of line: getcontext returns twice, which the caller's optimisations must not see.
__attribute__((noinline)) void CaptureOwnContext(ucontext_t& context) {
    getcontext(&context);
}

void DumpWhileParked(const ParkedThread* threads, int count, void* context) {
    WriteDump(*static_cast<DumpJob*>(context), threads, count);
}

}  // namespace

int MinidumpsUnderWay() {
    return dumpsUnderWay.load(std::memory_order_acquire);
}

void SetMinidumpProgressHook(MinidumpProgressHook hook) {
    progressHook.store(hook, std::memory_order_release);
}

// Collects the mappings, hidden span and modules while the other threads still run, and leaves
// only the layout and the writing for the time they stand still.
bool RunMinidumpThread(const char* path, const ExceptionPointers* pointers) {
    struct Counted {
        Counted() : first(dumpsUnderWay.fetch_add(1, std::memory_order_acq_rel) == 0) {}
        ~Counted() { dumpsUnderWay.fetch_sub(1, std::memory_order_acq_rel); }
        const bool first;
    } counted;
    // A second caller is turned away at once and does not wait. Its count is taken back by the
    // destructor, as on every other return.
    if (!counted.first || path == nullptr || path[0] == '\0') return false;
    if (MinidumpProgressHook hook = progressHook.load(std::memory_order_acquire)) hook();

    Scratch* scratch = GetScratch();
    if (scratch == nullptr) return false;
    DumpJob job{};
    job.path = path;
    job.pointers = pointers;
    job.threadId = CurrentKernelThreadId();
    job.scratch = scratch;
    if (userTextKept.load(std::memory_order_acquire)) {
        job.userTexts[job.userTextCount++] = keptUserText;
    }
    ucontext_t own;
    // own lives in this frame, which stays in place until the dump has been written.
    if (pointers == nullptr || pointers->context == nullptr) {
        CaptureOwnContext(own);
        job.ownContext = &own;
    }

    scratch->mappingCount = 0;
    scratch->pathPoolUsed = 1;  // offset 0 means none
    scratch->moduleCount = 0;
    ReadMapsText(*scratch);
    FindHiddenTexts(*scratch);
    // Has to come before EnumerateModules, because AddModule searches the mappings for each
    // module's path.
    ForEachMapping(&AddMapping, scratch);
    EnumerateModules(&AddModule, scratch);

    // Opened before any thread is parked, so a path that cannot be opened costs the process no
    // standstill.
    job.file = OpenCrashFile(path);
    if (job.file < 0) return false;
    // If the threads cannot be parked, a dump of the calling thread alone is written instead.
    if (!WithThreadsParked(&DumpWhileParked, &job)) WriteDump(job, nullptr, 0);
    // An error in an earlier write may be reported only on closing, so it counts as a failed dump.
    if (close(job.file) != 0) job.result = false;
    return job.result;
}

bool WriteMinidump(const char* userText, const char* path, const ExceptionPointers* pointers) {
    bool expected = false;
    // The first text given is kept for the life of the process. Later texts are ignored, and a
    // null text leaves the place free for a later caller.
    if (userText != nullptr && userTextKept.compare_exchange_strong(expected, true)) {
        const size_t length = std::strlen(userText);
        const size_t kept = length < sizeof keptUserText ? length : sizeof keptUserText - 1;
        std::memcpy(keptUserText, userText, kept);
        keptUserText[kept] = '\0';
    }
    return RunMinidumpThread(path, pointers);
}

void WriteCrashMinidump(FatalErrorInfo& info) {
    if (info.crashContext == nullptr || info.crashContext->exceptionPointers == nullptr ||
        info.text == nullptr) {
        return;
    }
    const CrashReportSettings& settings = InstalledSettings();
    char userText[128];
    // Cut at 127 bytes, as the dump's text is.
    if (snprintf(userText, sizeof userText, "%s: %s (build %d)", settings.projectName,
                 settings.secondName, static_cast<int>(settings.buildNumber)) < 0) {
        userText[0] = '\0';
    }

    CrashReporterState& state = ReporterState();
    char path[kCrashPathSize];
    if (!MakeReportFileName(info, "Crash", "dmp", path)) return;
    // Stored before the dump is tried, so the path stands even if writing fails; minidumpWritten
    // tells the two cases apart.
    std::memcpy(state.lastMinidumpPath, path, sizeof path);
    // The dump reads no symbols, so the symbol session is not needed for it.
    state.minidumpWritten = WriteMinidump(userText, path, info.crashContext->exceptionPointers);
}

}  // namespace Quillmar::Debug
