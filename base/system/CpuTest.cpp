/*
 * Checks the processor queries against independent sources on the same machine: /proc/cpuinfo,
 * getconf, nproc and lscpu. Fixed APIC ids and a temporary sysfs-like tree cover layouts the
 * machine itself may not have. The expected values depend on the processors the test thread may
 * use, so the tests read its affinity instead of assuming a count. The record under test is
 * process-wide and keeps its values between tests, so each test runs the query it needs before
 * reading the counts.
 */
#include "base/system/Cpu.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace Quillmar::System {
namespace {

// Standard output of a program started from an argument vector; nullopt unless it exits 0.
std::optional<std::string> RunProgram(std::vector<std::string> args) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which was taken by value and outlives the spawn.
    // The null entry added after the loop ends the vector, as the spawn call requires.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end. The child also drops the read end,
    // which only the parent uses.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must close its own write end before reading. As long as it stays open, read never
    // reports end of file and the loop below would wait forever.
    close(fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t n;
    while (err == 0 && (n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, size_t(n));
    close(fds[0]);
    // Checked only after both pipe ends are closed, so a failed spawn leaks no descriptor. It must
    // come before waitpid, because pid is not set when the spawn fails.
    if (err != 0) return std::nullopt;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return out;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\n");
    // Text made only of blanks has no first character to start from, and substr would throw on
    // npos.
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\n") - begin + 1);
}

// The first processor's "key : value" lines of /proc/cpuinfo.
std::map<std::string, std::string> FirstCpuinfoBlock() {
    std::map<std::string, std::string> fields;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // A blank line ends each processor's block, so reading stops there and later processors cannot
    // overwrite the fields.
    while (std::getline(in, line) && !line.empty()) {
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // Both sides are trimmed because the file pads keys with tabs to line up the colons.
            // Only the first colon splits, so a value may contain more of them.
            fields[Trim(line.substr(0, colon))] = Trim(line.substr(colon + 1));
        }
    }
    return fields;
}

std::vector<int> ThreadCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Reads the affinity with a fixed-size set instead of the code under test, so the two can be
    // compared. The kernel rejects this size on machines whose own set is larger than CPU_SETSIZE,
    // and the expectation then fails.
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

bool SetThreadCpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

TEST(CpuDetect, MatchesProcCpuinfo) {
    std::map<std::string, std::string> cpuinfo = FirstCpuinfoBlock();
    CpuidRecord record;
    bool read = ReadCpuid(record);
    // The vendor_id key tells an x86 processor from others. It is looked up with count because
    // indexing the map would insert an empty entry.
    if (!cpuinfo.count("vendor_id")) {
        EXPECT_FALSE(read);
        EXPECT_EQ(DetectCpu(), 0u) << "no CPUID, no features";
        GTEST_SKIP() << "not an x86 processor";
    }
    ASSERT_TRUE(read);
    EXPECT_EQ(record.vendor, cpuinfo["vendor_id"]);
    EXPECT_EQ(std::to_string(record.maxBasicLeaf), cpuinfo["cpuid level"]);
    if (cpuinfo.count("model name")) {
        // The record keeps the brand text as the processor pads it, so it is trimmed before it is
        // compared with the already trimmed field.
        EXPECT_EQ(Trim(record.brand), cpuinfo["model name"]);
    }

    uint32_t features = DetectCpu();
    CpuInfo info = GetCpuInfo();
    // The returned bits and the stored ones must agree, which shows that DetectCpu published the
    // same run it reported.
    EXPECT_EQ(info.features, features);
    EXPECT_EQ(info.signature, record.signature);
    uint32_t expectedVendor = cpuinfo["vendor_id"] == "GenuineIntel"   ? kCpuVendorIntel
                              : cpuinfo["vendor_id"] == "AuthenticAMD" ? kCpuVendorAmd
                                                                       : kCpuVendorOther;
    EXPECT_EQ(info.vendor, expectedVendor);

    // /proc/cpuinfo shows the combined display values.
    uint32_t family = info.family == 0xF ? info.family + info.extendedFamily : info.family;
    // The extended model counts for families 6 and 15 only, and the extended family for 15 only.
    // Example: family 6, extended model 9 and model 14 show as 9 * 16 + 14 = 158.
    uint32_t model = (info.family == 0x6 || info.family == 0xF)
                         ? (info.extendedModel << 4) + info.model
                         : info.model;
    EXPECT_EQ(std::to_string(family), cpuinfo["cpu family"]);
    EXPECT_EQ(std::to_string(model), cpuinfo["model"]);
    EXPECT_EQ(std::to_string(info.stepping), cpuinfo["stepping"]);

    std::set<std::string> flags;
    // The flags are split into whole words, since a substring search for "sse" would also match
    // "sse2".
    std::istringstream words(cpuinfo["flags"]);
    for (std::string word; words >> word;) flags.insert(word);
    struct Case {
        const char* flag;
        uint32_t bit;
        bool knownVendorOnly;
    };
    for (const Case& c : {Case{"tsc", kCpuTsc, false},
                          {"mmx", kCpuMmx, false},
                          {"sse", kCpuSse, false},
                          {"sse2", kCpuSse2, true},
                          {"3dnow", kCpu3dNow, false}}) {
        // DetectCpu sets the SSE2 bit only inside its two vendor branches, so for another vendor
        // the bit must be clear even if the flag is listed. The other bits depend on the flag
        // alone.
        bool expected = flags.count(c.flag) && (!c.knownVendorOnly || expectedVendor != 0);
        EXPECT_EQ((features & c.bit) != 0, expected) << c.flag;
    }
}

TEST(CpuApicId, SplitsIntoFieldsAsWideAsTheirCounts) {
    struct Case {
        uint32_t apic, logicalPerPackage, coresPerPackage;
        ApicPlace expected;
    };
    // In the third case 6 processors in 3 cores give 2 threads per core, so the widths are 1 and
    // 2. Id 11 (binary 1011) then reads as thread 1, core 1, package 1. The last case gives all 8
    // bits to the thread and leaves nothing for core or package.
    for (const Case& c : {Case{0b101, 8, 4, {1, 2, 0}},
                          {0b1101, 8, 4, {1, 2, 1}},
                          {0b1011, 6, 3, {1, 1, 1}},    // counts that are not powers of two
                          {0b10111, 16, 4, {3, 1, 1}},  // ids laid out by the addressable count
                          {7, 1, 1, {0, 0, 7}},
                          {3, 2, 0, {1, 0, 1}},  // no core count read: one core
                          {5, 0, 1, {0, 0, 5}},  // no logical count read
                          {255, 256, 1, {255, 0, 0}}}) {
        ApicPlace place = SplitApicId(c.apic, c.logicalPerPackage, c.coresPerPackage);
        EXPECT_EQ(place.logical, c.expected.logical) << c.apic << " " << c.logicalPerPackage;
        EXPECT_EQ(place.core, c.expected.core) << c.apic << " " << c.logicalPerPackage;
        EXPECT_EQ(place.package, c.expected.package) << c.apic << " " << c.logicalPerPackage;
    }
}

TEST(CpuApicId, RestoresAffinityAndNeedsEveryProcessor) {
    std::vector<int> before = ThreadCpus();
    ASSERT_FALSE(before.empty());
    int cores = CountCoresByApicId();
    EXPECT_GE(cores, 1);
    // Each processor adds at most one place, so there can be no more cores than processors.
    EXPECT_LE(cores, int(before.size()));
    EXPECT_EQ(ThreadCpus(), before) << "the thread's processors are given back";

    if (before.size() < 2) GTEST_SKIP() << "one processor: no narrower set to try";
    ASSERT_TRUE(SetThreadCpus({before.front()}));
    // The set now holds one processor while at least two are online. The counts differ, and the
    // function returns 1 before it moves the thread.
    EXPECT_EQ(CountCoresByApicId(), 1) << "a partial set cannot count the machine";
    EXPECT_EQ(ThreadCpus(), std::vector<int>{before.front()});
    // The full set is given back because later tests in this process run on the same thread and
    // take their expectations from its affinity.
    ASSERT_TRUE(SetThreadCpus(before));
}

TEST(CpuCount, MatchesNprocAndSysconf) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_EQ(GetSystemProcessorCount(), online);
    std::optional<std::string> getconf = RunProgram({"getconf", "_NPROCESSORS_ONLN"});
    ASSERT_TRUE(getconf);
    EXPECT_EQ(Trim(*getconf), std::to_string(online));

    // nproc counts the processors this process may use, unless OpenMP settings say otherwise.
    std::optional<std::string> nproc =
        RunProgram({"env", "-u", "OMP_NUM_THREADS", "-u", "OMP_THREAD_LIMIT", "nproc"});
    ASSERT_TRUE(nproc);
    ASSERT_TRUE(QueryLogicalProcessorInformation());
    int allowed = GetCpuInfo().logicalProcessorCount;
    EXPECT_EQ(std::to_string(allowed), Trim(*nproc));
    // The allowed count can be smaller than the online count under a restricted affinity, and the
    // larger of the two is expected.
    EXPECT_EQ(GetProcessorCount(), std::max<int>(allowed, int(online)));
}

TEST(CpuTopology, MatchesLscpu) {
    std::optional<std::string> lscpu = RunProgram({"lscpu", "-p=CPU,CORE,SOCKET"});
    if (!lscpu) GTEST_SKIP() << "lscpu is not available";
    std::vector<int> allowed = ThreadCpus();
    std::set<int> allowedSet(allowed.begin(), allowed.end());
    std::set<std::pair<int, int>> cores;
    std::set<int> sockets;
    std::istringstream lines(*lscpu);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        int cpu = -1, core = -1, socket = -1;
        char comma;
        std::istringstream fields(line);
        fields >> cpu >> comma >> core >> comma >> socket;
        // lscpu lists processors outside this thread's affinity too. The query counts allowed ones
        // only, so the others are left out.
        if (!allowedSet.count(cpu)) continue;
        // Only the number of distinct pairs is compared later, so lscpu may number its cores
        // differently from the ids in sysfs.
        cores.emplace(socket, core);
        sockets.insert(socket);
    }
    ASSERT_TRUE(QueryLogicalProcessorInformation());
    CpuInfo info = GetCpuInfo();
    EXPECT_EQ(info.logicalProcessorCount, int(allowed.size()));
    EXPECT_EQ(info.coreCount, int(cores.size()));
    EXPECT_EQ(info.packageCount, int(sockets.size()));
}

class CpuTopologyTree : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "cpu-topology-XXXXXX");
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name only
        // after this call. That is why root_ is assigned afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void WriteId(int cpu, const char* file, int value) {
        // Mirrors the path the query builds, cpuN/topology/ followed by the file name, with root_
        // in place of the sysfs folder.
        std::filesystem::path folder = root_ / ("cpu" + std::to_string(cpu)) / "topology";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / file) << value << "\n";
    }

    std::filesystem::path root_;
};

TEST_F(CpuTopologyTree, CountsCoresAcrossPackages) {
    // Two threads per core, two cores per package: core ids repeat in every package.
    std::vector<int> allowed = ThreadCpus();
    std::set<std::pair<int, int>> cores;
    std::set<int> packages;
    for (size_t i = 0; i < allowed.size(); ++i) {
        // Processor i = 6 lands in package 1, core 1. Eight processors give 2 packages and 4
        // cores, where counting core ids alone would find only 2. Files are written for
        // allowed[i], since allowed processor numbers may have gaps.
        int package = int(i / 4), core = int(i / 2 % 2);
        WriteId(allowed[i], "physical_package_id", package);
        WriteId(allowed[i], "core_id", core);
        cores.emplace(package, core);
        packages.insert(package);
    }
    ASSERT_TRUE(QueryLogicalProcessorInformation(root_.c_str()));
    CpuInfo info = GetCpuInfo();
    EXPECT_EQ(info.logicalProcessorCount, int(allowed.size()));
    EXPECT_EQ(info.coreCount, int(cores.size()));
    EXPECT_EQ(info.packageCount, int(packages.size()));

    // One processor without its core id: the whole answer is refused, the record kept.
    std::filesystem::remove(root_ / ("cpu" + std::to_string(allowed.back())) / "topology" /
                            "core_id");
    EXPECT_FALSE(QueryLogicalProcessorInformation(root_.c_str()));
    EXPECT_EQ(GetCpuInfo().coreCount, int(cores.size()));
}

TEST_F(CpuTopologyTree, MissingTopologyLeavesTheSystemCount) {
    // Fills the record with real counts first, so the comparisons at the end can show that the
    // failed queries did not change them.
    ASSERT_TRUE(QueryLogicalProcessorInformation());
    CpuInfo before = GetCpuInfo();
    std::string missing = (root_ / "absent").string();
    EXPECT_FALSE(QueryLogicalProcessorInformation(missing.c_str()));
    EXPECT_FALSE(QueryLogicalProcessorInformation(nullptr));
    // The query inside returns 0 for the missing tree, so the system count is the larger value.
    EXPECT_EQ(GetProcessorCount(missing.c_str()), GetSystemProcessorCount());
    CpuInfo after = GetCpuInfo();
    EXPECT_EQ(after.logicalProcessorCount, before.logicalProcessorCount);
    EXPECT_EQ(after.coreCount, before.coreCount);
    EXPECT_EQ(after.packageCount, before.packageCount);
}

}  // namespace
}  // namespace Quillmar::System
