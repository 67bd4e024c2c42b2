#pragma once
#include <cstdint>

// What the processor says about itself (CPUID) and how many processors the program may use.
//
// The feature bits are what the archive library picks its code paths by; the counts are what
// thread affinity works from. On a processor without CPUID every read fails and the feature
// bits stay 0.
namespace Quillmar::System {

enum CpuVendor : uint32_t {
    kCpuVendorOther = 0,
    kCpuVendorIntel = 1,  // "GenuineIntel"
    kCpuVendorAmd = 2,    // "AuthenticAMD"
};

// Bits of CpuInfo::features.
enum CpuFeature : uint32_t {
    kCpuTsc = 0x01,
    kCpuMmx = 0x02,
    kCpuSse = 0x04,
    kCpu3dNow = 0x08,
    kCpuSse2 = 0x10,  // only reported for the two known vendors
    kCpuCoresCounted = 0x40,
};

// The process-wide record, filled by DetectCpu and QueryLogicalProcessorInformation.
// The signature fields are the raw leaf-1 fields, not the combined display values.
struct CpuInfo {
    uint32_t model = 0;
    uint32_t extendedModel = 0;
    uint32_t family = 0;
    uint32_t extendedFamily = 0;
    uint32_t stepping = 0;
    uint32_t signature = 0;  // leaf 1 EAX
    uint32_t vendor = kCpuVendorOther;
    uint32_t features = 0;
    int32_t coreCount = 1;  // 1 until counted
    int32_t logicalProcessorCount = 1;
    int32_t packageCount = 1;
};

// A copy of the process-wide record; safe to call from any thread.
CpuInfo GetCpuInfo();

// The raw CPUID words the detection works from. Words of leaves the processor lacks are 0.
struct CpuidRecord {
    char vendor[13];  // leaf 0, NUL-terminated
    char brand[49];   // leaves 0x80000002-0x80000004 as the processor gives it, NUL-terminated
    uint32_t maxBasicLeaf;
    uint32_t signature;  // leaf 1 EAX
    uint32_t leaf1Ebx;   // initial APIC id, logical processors per package
    uint32_t leaf1Ecx;
    uint32_t leaf1Edx;
    uint32_t leaf4Eax;  // cache and core topology, sub-leaf 0
    uint32_t maxExtendedLeaf;
    uint32_t extendedEcx;  // leaf 0x80000001
    uint32_t extendedEdx;
    uint32_t leaf80000008Ecx;  // core count on AMD
};

// Clears the record, then fills it from the calling processor. False when there is no CPUID
// or it reports no extended leaves; the record then holds what was read before that.
bool ReadCpuid(CpuidRecord& record);

// Reads CPUID, stores signature, vendor, feature bits and core count in the process-wide record
// and returns the feature bits (0 without CPUID). The logical processor count becomes
// GetSystemProcessorCount. On Intel the cores are counted by APIC id, which briefly moves the
// calling thread across its processors.
uint32_t DetectCpu();

// Where an initial APIC id puts a logical processor, for a package of logicalPerPackage
// processors in coresPerPackage cores. Each field is as wide as its count needs.
struct ApicPlace {
    uint32_t logical;
    uint32_t core;
    uint32_t package;
};
ApicPlace SplitApicId(uint32_t apicId, uint32_t logicalPerPackage, uint32_t coresPerPackage);

// Counts distinct (package, core) places by running the calling thread on each processor it
// may use and reading the APIC id there; its affinity is restored afterwards. Returns 1 when
// the thread may not use every online processor (the count would be partial) or on failure.
// APIC ids are 8 bits, so machines with more than 256 logical processors are miscounted.
int CountCoresByApicId();

// The sysfs folder holding cpuN/topology/; tests point the queries below at a fixture tree.
inline constexpr const char* kCpuTopologyRoot = "/sys/devices/system/cpu";

// Counts the processors the process may use, their distinct (package, core) pairs and their
// distinct packages from topologyRoot, and stores them (each at least 1) in the process-wide
// record. False, with the record unchanged, when the allowed set cannot be read or any allowed
// processor's topology is missing.
bool QueryLogicalProcessorInformation(const char* topologyRoot = kCpuTopologyRoot);

// The online processor count, at least 1.
int GetSystemProcessorCount();

// The larger of GetSystemProcessorCount and the logical processor count the topology query
// finds; the query runs again on every call.
int GetProcessorCount(const char* topologyRoot = kCpuTopologyRoot);

}  // namespace Quillmar::System
