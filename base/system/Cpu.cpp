/*
 * Gathers processor identity and counts into one record, g_cpuInfo, guarded by g_cpuLock. Two
 * independent paths write it: DetectCpu decodes the words ReadCpuid collects, and
 * QueryAndStoreTopology counts ids found in sysfs. Both do their slow work first and take the lock
 * only to store, so GetCpuInfo copies out the result of a finished run. Both store the core and
 * logical processor counts, so the later call decides those two, while the package count comes
 * from sysfs alone. Counting cores by APIC id moves the calling thread from processor to processor
 * and then puts its affinity back.
 */
#include "base/system/Cpu.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/ErrorCodes.h"

namespace Quillmar::System {
namespace {

constinit std::mutex g_cpuLock;
constinit CpuInfo g_cpuInfo;

struct Registers {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// The only processor-specific code: everything else works from the words it returns.
#if defined(__x86_64__) || defined(__i386__)
bool HasCpuid() {
    return __get_cpuid_max(0, nullptr) != 0;
}

uint32_t HighestLeaf(uint32_t base) {
    return __get_cpuid_max(base, nullptr);
}

Registers Cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    Registers r;
    // The call checks the highest supported leaf itself and writes nothing when the leaf is beyond
    // it, so r keeps its zeros. Callers can therefore treat an absent leaf as all-zero words.
    __get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx);
    return r;
}
#else
bool HasCpuid() {
    return false;
}
uint32_t HighestLeaf(uint32_t) {
    return 0;
}
Registers Cpuid(uint32_t, uint32_t = 0) {
    return {};
}
#endif

// Writes four bytes per word with no terminator, so out needs room for all of them and the caller
// must supply the NUL. ReadCpuid gets it by clearing the record first.
void CopyWords(char* out, std::initializer_list<uint32_t> words) {
    for (uint32_t word : words) {
        std::memcpy(out, &word, sizeof word);
        out += sizeof word;
    }
}

// count must stay below 32, since shifting by the full word width is undefined. Example:
// Bits(0x906EA, 4, 4) shifts to 0x906E and masks with 0xF, giving 0xE.
uint32_t Bits(uint32_t word, int low, int count) {
    return (word >> low) & ((1u << count) - 1);
}

int FloorLog2(uint32_t value) {
    return value == 0 ? -1 : 31 - __builtin_clz(value);
}

// Bits needed to number count items 0..count-1.
int FieldWidth(uint32_t count) {
    // Works from the highest number rather than the count, so powers of two do not get a spare
    // bit: 4 items end at 3 and need 2 bits, 5 items end at 4 and need 3. Counts of 0 and 1 need
    // no bits.
    return count <= 1 ? 0 : FloorLog2(count - 1) + 1;
}

uint32_t ApicIdField(uint32_t apicId, int shift, int width) {
    // A shift of 32 or more is undefined in C++, and very large counts can make the lower fields
    // use up the whole word. Nothing is left for this field then, so it reads as 0. The width test
    // below avoids the same trap in the mask.
    if (shift >= 32) return 0;
    uint32_t field = apicId >> shift;
    return width >= 32 ? field : field & ((1u << width) - 1);
}

// The CPUs the calling thread may run on, in ascending order. The kernel refuses a set
// smaller than its own, so the set grows until it is accepted.
std::optional<std::vector<int>> AllowedCpus() {
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    int capacity = configured > CPU_SETSIZE ? int(configured) : CPU_SETSIZE;
    for (; capacity <= (1 << 20); capacity *= 2) {
        cpu_set_t* set = CPU_ALLOC(capacity);
        if (set == nullptr) return std::nullopt;
        size_t size = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            std::vector<int> cpus;
            for (int cpu = 0; cpu < capacity; ++cpu) {
                if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
            }
            CPU_FREE(set);
            return cpus;
        }
        // Saved before CPU_FREE, which may overwrite errno. Only EINVAL means the set was too
        // small and leads to another round with twice the capacity; other errors end the search.
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) {
            platform::SetLastErrorFromErrno(err);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

bool SetThreadCpus(const std::vector<int>& cpus) {
    if (cpus.empty()) return false;
    // The set is sized from the last element, so the list must be in ascending order as
    // AllowedCpus returns it. An empty list is refused above because back() would be undefined.
    int capacity = cpus.back() + 1;
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (set == nullptr) return false;
    size_t size = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(size, set);
    for (int cpu : cpus) CPU_SET_S(cpu, size, set);
    // The pthread call returns its error code instead of setting errno, so err is passed on
    // directly.
    int err = pthread_setaffinity_np(pthread_self(), size, set);
    CPU_FREE(set);
    if (err != 0) platform::SetLastErrorFromErrno(err);
    return err == 0;
}

// A small decimal sysfs file; the ids can be -1 where the kernel does not know them.
std::optional<int> ReadIdFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[32];
    ssize_t n;
    do {
        n = read(fd, text, sizeof text);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return std::nullopt;
    int value = 0;
    // The buffer has no NUL, so parsing is bounded by the n bytes read. It stops at the newline
    // that ends the file: "12\n" gives 12.
    auto [end, ec] = std::from_chars(text, text + n, value);
    if (ec != std::errc() || end == text) return std::nullopt;
    return value;
}

// The topology query; returns the logical processor count it stored, or 0.
int32_t QueryAndStoreTopology(const char* topologyRoot) {
    if (topologyRoot == nullptr) return 0;
    std::optional<std::vector<int>> allowed = AllowedCpus();
    if (!allowed || allowed->empty()) return 0;

    std::set<std::pair<int, int>> cores;
    std::set<int> packages;
    std::string base = std::string(topologyRoot) + "/cpu";
    for (int cpu : *allowed) {
        std::string folder = base + std::to_string(cpu) + "/topology/";
        std::optional<int> package = ReadIdFile(folder + "physical_package_id");
        std::optional<int> core = ReadIdFile(folder + "core_id");
        // One unreadable id rejects the whole query. This happens before the record is touched, so
        // a failure leaves the earlier counts in place. An id of -1 was read successfully and
        // counts like any other value.
        if (!package || !core) {
            platform::SetLastError(platform::kErrorNotSupported);
            return 0;
        }
        // Core ids may repeat in different packages, so a core is identified by the pair. Threads
        // of one core give the same pair and collapse into one entry: pairs (0,0), (0,0), (1,0),
        // (1,0) make two cores in two packages.
        cores.emplace(*package, *core);
        packages.insert(*package);
    }

    std::lock_guard lock(g_cpuLock);
    g_cpuInfo.logicalProcessorCount = int32_t(allowed->size());
    g_cpuInfo.coreCount = int32_t(cores.size());
    g_cpuInfo.packageCount = int32_t(packages.size());
    return g_cpuInfo.logicalProcessorCount;
}

}  // namespace

CpuInfo GetCpuInfo() {
    std::lock_guard lock(g_cpuLock);
    return g_cpuInfo;
}

bool ReadCpuid(CpuidRecord& record) {
    record = CpuidRecord{};
    if (!HasCpuid()) return false;

    Registers leaf0 = Cpuid(0);
    record.maxBasicLeaf = leaf0.eax;
    // The vendor text is spread over EBX, EDX, ECX in that order, not in register order: "Genu",
    // "ineI", "ntel". The twelve bytes leave the cleared thirteenth as the NUL that strcmp in
    // DetectCpu relies on.
    CopyWords(record.vendor, {leaf0.ebx, leaf0.edx, leaf0.ecx});
    if (record.maxBasicLeaf > 3) record.leaf4Eax = Cpuid(4, 0).eax;
    Registers leaf1 = Cpuid(1);
    record.signature = leaf1.eax;
    record.leaf1Ebx = leaf1.ebx;
    record.leaf1Ecx = leaf1.ecx;
    record.leaf1Edx = leaf1.edx;

    record.maxExtendedLeaf = HighestLeaf(0x80000000u);
    // A processor with extended leaves answers with a number that has the top bit set. Any other
    // answer is not a leaf number, so it is replaced by 0.
    if ((record.maxExtendedLeaf & 0x80000000u) == 0) {
        record.maxExtendedLeaf = 0;
        return false;
    }
    if (record.maxExtendedLeaf >= 0x80000008u) record.leaf80000008Ecx = Cpuid(0x80000008u).ecx;
    if (record.maxExtendedLeaf >= 0x80000001u) {
        Registers ext = Cpuid(0x80000001u);
        record.extendedEcx = ext.ecx;
        record.extendedEdx = ext.edx;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (record.maxExtendedLeaf < 0x80000002u + i) break;
        Registers r = Cpuid(0x80000002u + i);
        // Each leaf fills 16 bytes, at offsets 0, 16 and 32. Byte 48 is never written and stays
        // the terminator.
        CopyWords(record.brand + 16 * i, {r.eax, r.ebx, r.ecx, r.edx});
    }
    return true;
}

uint32_t DetectCpu() {
    CpuInfo info;
    // Set before CPUID is tried, so the count is stored even when ReadCpuid fails. The other
    // fields then keep their defaults.
    info.logicalProcessorCount = GetSystemProcessorCount();

    CpuidRecord cpuid;
    if (ReadCpuid(cpuid)) {
        uint32_t sig = cpuid.signature;
        // Example: signature 0x906EA splits into stepping 10, model 14, family 6, extended model 9
        // and extended family 0. The parts are stored uncombined.
        info.signature = sig;
        info.stepping = Bits(sig, 0, 4);
        info.model = Bits(sig, 4, 4);
        info.family = Bits(sig, 8, 4);
        info.extendedModel = Bits(sig, 16, 4);
        info.extendedFamily = Bits(sig, 20, 8);

        uint32_t edx = cpuid.leaf1Edx;
        if (edx & (1u << 4)) info.features |= kCpuTsc;
        if (edx & (1u << 23)) info.features |= kCpuMmx;
        if (edx & (1u << 25)) info.features |= kCpuSse;
        if (cpuid.extendedEdx & (1u << 31)) info.features |= kCpu3dNow;

        if (std::strcmp(cpuid.vendor, "GenuineIntel") == 0) {
            info.vendor = kCpuVendorIntel;
            if (edx & (1u << 26)) info.features |= kCpuSse2;
            // The field holds the number of core ids minus one, so 0 means a single core. The
            // thread is then not moved around, and coreCount keeps its default of 1.
            if (cpuid.maxBasicLeaf >= 4 && Bits(cpuid.leaf4Eax, 26, 6) != 0) {
                info.coreCount = CountCoresByApicId();
                info.features |= kCpuCoresCounted;
            }
        } else if (std::strcmp(cpuid.vendor, "AuthenticAMD") == 0) {
            info.vendor = kCpuVendorAmd;
            if (edx & (1u << 26)) info.features |= kCpuSse2;
            // The low byte is the core count minus one: 7 means 8 cores. A 0, which is also what
            // an absent leaf gives, leaves the default of 1 and the counted bit clear.
            uint32_t cores = Bits(cpuid.leaf80000008Ecx, 0, 8);
            if (cores != 0) {
                info.coreCount = int32_t(cores + 1);
                info.features |= kCpuCoresCounted;
            }
        } else {
            info.vendor = kCpuVendorOther;
        }
    }

    std::lock_guard lock(g_cpuLock);
    // The package count is the topology query's alone.
    g_cpuInfo.model = info.model;
    g_cpuInfo.extendedModel = info.extendedModel;
    g_cpuInfo.family = info.family;
    g_cpuInfo.extendedFamily = info.extendedFamily;
    g_cpuInfo.stepping = info.stepping;
    g_cpuInfo.signature = info.signature;
    g_cpuInfo.vendor = info.vendor;
    g_cpuInfo.features = info.features;
    g_cpuInfo.coreCount = info.coreCount;
    g_cpuInfo.logicalProcessorCount = info.logicalProcessorCount;
    return info.features;
}

ApicPlace SplitApicId(uint32_t apicId, uint32_t logicalPerPackage, uint32_t coresPerPackage) {
    // Stands in for a core count that was not read and keeps the division below defined.
    if (coresPerPackage == 0) coresPerPackage = 1;
    uint32_t logicalPerCore = logicalPerPackage / coresPerPackage;
    int logicalWidth = FieldWidth(logicalPerCore);
    int coreWidth = FieldWidth(coresPerPackage);
    // From the low end the id holds the thread, then the core, then the package, which takes all
    // remaining bits. With 8 logical processors in 4 cores the widths are 1 and 2, so id 13
    // (binary 1101) is thread 1, core 2, package 1.
    return {ApicIdField(apicId, 0, logicalWidth), ApicIdField(apicId, logicalWidth, coreWidth),
            ApicIdField(apicId, logicalWidth + coreWidth, 32)};
}

int CountCoresByApicId() {
    std::optional<std::vector<int>> allowed = AllowedCpus();
    // The kernel only reports online CPUs as allowed, so equal counts mean equal sets.
    if (!allowed || allowed->empty() || long(allowed->size()) != GetSystemProcessorCount()) {
        return 1;
    }

    Registers leaf1 = Cpuid(1);
    uint32_t logicalPerPackage = Bits(leaf1.ebx, 16, 8);
    uint32_t coresPerPackage = 1;
    if (HighestLeaf(0) >= 4) coresPerPackage = Bits(Cpuid(4, 0).eax, 26, 6) + 1;

    std::set<std::pair<uint32_t, uint32_t>> places;
    for (int cpu : *allowed) {
        // A CPU that went offline since the set was read is skipped.
        if (!SetThreadCpus({cpu})) continue;
        sched_yield();
        uint32_t apicId = Bits(Cpuid(1).ebx, 24, 8);
        ApicPlace place = SplitApicId(apicId, logicalPerPackage, coresPerPackage);
        // The thread number is left out on purpose, so two threads of one core add a single entry.
        places.emplace(place.package, place.core);
    }
    // Back to the set the thread had, which was every online CPU.
    SetThreadCpus(*allowed);
    return places.empty() ? 1 : int(places.size());
}

bool QueryLogicalProcessorInformation(const char* topologyRoot) {
    return QueryAndStoreTopology(topologyRoot) != 0;
}

int GetSystemProcessorCount() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count < 1 ? 1 : int(count);
}

int GetProcessorCount(const char* topologyRoot) {
    int system = GetSystemProcessorCount();
    // A failed query returns 0 and the system count wins. A successful one also updates the
    // process-wide record as a side effect.
    int logical = QueryAndStoreTopology(topologyRoot);
    return logical > system ? logical : system;
}

}  // namespace Quillmar::System
