/*
 * Exercises the init-order registry through its public calls and checks use counts, hash slots,
 * shutdown order, cycle messages and the aborts at each limit. Fixture tests work on a private
 * Registry, so their callbacks never mix with the modules registered for the running process.
 * Those callbacks append names to one global log, which the fixture empties before each test and
 * the assertions compare as an exact order. Diagnostics go to descriptor 2, so cycle tests
 * redirect it to a pipe, while limit breaches run as death tests in a child process.
 */
#include "base/using/Using.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Quillmar::Using;
using Quillmar::ModuleHandle;

// Collects what is written to descriptor 2 between construction and Finish(). Only for small
// outputs: nothing reads the pipe until Finish().
class StderrCapture {
public:
    // Flushes first so that text buffered earlier goes to the real standard error and not into the
    // capture.
    StderrCapture() {
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        readEnd_ = ends[0];
        dup2(ends[1], STDERR_FILENO);
        // Leaves descriptor 2 as the only write end in this process, so restoring it in Finish()
        // closes the pipe for writing.
        close(ends[1]);
    }
    ~StderrCapture() { Finish(); }

    // Restores descriptor 2 before reading: while a write end stayed open, the read loop would
    // block instead of seeing end of file. A second call, such as the destructor's, finds readEnd_
    // at -1 and returns the text already collected.
    std::string Finish() {
        if (readEnd_ < 0) return text_;
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        char buffer[4096];
        for (ssize_t n; (n = read(readEnd_, buffer, sizeof buffer)) > 0;) text_.append(buffer, n);
        close(readEnd_);
        readEnd_ = -1;
        return text_;
    }

private:
    int saved_ = -1;
    int readEnd_ = -1;
    std::string text_;
};

// Callbacks take no arguments, so each recorded module gets its own instance.
std::vector<std::string> shutdownLog;
// The name is a template argument, so it must be an array with static storage; a string literal is
// not allowed there. That is why the names below are constants.
template <const char* Name>
void Log() {
    shutdownLog.push_back(Name);
}

constexpr char kA[] = "A";
constexpr char kB[] = "B";
constexpr char kDebug[] = "Quillmar::Debug";
constexpr char kInode[] = "Quillmar::Inode";
constexpr char kFile[] = "Quillmar::File";
constexpr char kLog[] = "Quillmar::Log";
constexpr char kMemory[] = "Quillmar::Memory";
constexpr char kAllocatorStacks[] = "Quillmar::AllocatorStacks";
constexpr char kThread[] = "Quillmar::Thread";
constexpr char kTls[] = "Quillmar::ThreadLocalStorage";
constexpr char kTime[] = "Quillmar::Time";

class UsingRegistry : public ::testing::Test {
protected:
    // The log is global and outlives each fixture object, so entries of an earlier test would
    // otherwise show up here.
    void SetUp() override { shutdownLog.clear(); }

    // The name must already be registered: Find returns null for an absent one, and the result is
    // dereferenced.
    int16_t UseCount(const char* name) const { return registry.Find(name)->useCount; }

    // New for each test, since gtest builds a new fixture object every time. Destroying it runs no
    // callbacks, so a test may end with modules still in use.
    Registry registry;
};

// The empty name returns the start value itself. For "a", 0x01000193 ^ 0x61 = 0x010001f2, and
// multiplying by 0x01000193 modulo 2^32 gives 0x85030ff6.
TEST(UsingHashName, FnvFromThePrime) {
    struct Case {
        const char* name;
        uint32_t hash;
    };
    for (const Case& c : {Case{"", 0x01000193u},
                          {"a", 0x85030ff6u},
                          {"foobar", 0x1e622b02u},
                          {"Quillmar::Debug", 0x71881c83u},
                          // Both hash to 0, which marks an empty slot.
                          {"sgdbvo", 1u},
                          {"FfRtp7", 1u}}) {
        EXPECT_EQ(HashName(c.name), c.hash) << '"' << c.name << '"';
    }
}

TEST_F(UsingRegistry, ZeroHashIsStoredAsOne) {
    registry.GetModule("sgdbvo");
    // The slot comes from the adjusted hash: 1 & 63 = 1, not 0.
    EXPECT_EQ(registry.SlotOf("sgdbvo"), 1);
    EXPECT_EQ(registry.SlotHash(1), 1u);
}

TEST_F(UsingRegistry, ProbesLinearlyAndWraps) {
    // All three start probing at slot 63 or 0; their full hashes differ.
    ModuleEntry* v = registry.GetModule("v");
    // "v" and "cu" both hash to 63 in the low six bits, so "cu" wraps to slot 0. "av" starts at 0,
    // finds "cu" there and moves on to 1.
    ModuleEntry* cu = registry.GetModule("cu");
    ModuleEntry* av = registry.GetModule("av");
    EXPECT_EQ(registry.SlotOf("v"), 63);
    EXPECT_EQ(registry.SlotOf("cu"), 0);
    EXPECT_EQ(registry.SlotOf("av"), 1);

    EXPECT_EQ(registry.GetModule("cu"), cu);
    registry.AddUse("cu");
    EXPECT_EQ(cu->useCount, 1);
    EXPECT_EQ(v->useCount, 0);
    EXPECT_EQ(av->useCount, 0);
    EXPECT_STREQ(av->name, "av");

    // A lookup that fails must not create an entry, hence the count of 3 below.
    EXPECT_EQ(registry.Find("zz"), nullptr);
    EXPECT_EQ(registry.SlotOf("zz"), -1);
    EXPECT_EQ(registry.ModuleCount(), 3);
}

TEST_F(UsingRegistry, ReleaseRunsTheCallbackOnce) {
    ModuleHandle handle;
    registry.Acquire(kA, &handle, &Log<kA>);
    registry.Release(&handle);
    EXPECT_EQ(shutdownLog, std::vector<std::string>{"A"});
    registry.Release(&handle);
    EXPECT_EQ(shutdownLog, std::vector<std::string>{"A"});
    // Acquire made the count 1 and the two releases took it to 0 and then -1; the cleared callback
    // keeps the second from logging again.
    EXPECT_EQ(UseCount(kA), -1);

    ModuleHandle neverAcquired;
    registry.Release(&neverAcquired);
    EXPECT_EQ(registry.ModuleCount(), 1);
}

TEST_F(UsingRegistry, RepeatedDependencyCountsOnce) {
    registry.AddDependency(kA, kB);
    registry.AddDependency(kA, kB);
    EXPECT_EQ(UseCount(kB), 1);
    EXPECT_EQ(registry.Find(kA)->dependencyCount, 1);

    // Counted twice, B would keep a use nobody gives back and never shut down.
    ModuleHandle a, b;
    registry.Acquire(kA, &a, &Log<kA>);
    registry.Acquire(kB, &b, &Log<kB>);
    registry.Release(&b);
    EXPECT_TRUE(shutdownLog.empty());
    registry.Release(&a);
    EXPECT_EQ(shutdownLog, (std::vector<std::string>{"A", "B"}));
    // Shutting down hands back the recorded uses and empties the list, so they cannot be given
    // back twice.
    EXPECT_EQ(registry.Find(kA)->dependencyCount, 0);
    EXPECT_EQ(registry.Find(kA)->dependencies, nullptr);
}

TEST_F(UsingRegistry, UsedModuleOutlivesItsOwnHandle) {
    // Memory (slot 7) sits before Thread (slot 28), so it is freed in the pass after Thread's.
    ModuleHandle memory, thread;
    registry.Acquire(kMemory, &memory, &Log<kMemory>);
    // Creates Thread's entry before Thread is acquired; the no-op callback it starts with is
    // replaced by the Acquire below.
    registry.AddDependency(kThread, kMemory);
    registry.Acquire(kThread, &thread, &Log<kThread>);

    registry.Release(&memory);
    EXPECT_TRUE(shutdownLog.empty());
    EXPECT_EQ(UseCount(kMemory), 1);

    registry.Release(&thread);
    EXPECT_EQ(shutdownLog, (std::vector<std::string>{kThread, kMemory}));
}

TEST_F(UsingRegistry, TwoModuleCycleIsAcceptedAndNeverShutsDown) {
    StderrCapture capture;
    {
        ModuleRegistration a(registry, kA, {kB}, &Log<kA>);
        // Destroyed before a, as locals go in reverse order, so B's own use is given back first.
        ModuleRegistration b(registry, kB, {kA}, &Log<kB>);
    }
    const std::string output = capture.Finish();

    // B's registration closes the cycle at A's use of B; each later check finds it again.
    const std::string line = "Cycle involving A\n";
    // Without this check an empty output would match the empty expected string below and the test
    // would pass with no diagnostic.
    ASSERT_FALSE(output.empty());
    std::string expected;
    while (expected.size() < output.size()) expected += line;
    // Leaves the number of checks open but demands whole lines: a partial or different line makes
    // the strings differ.
    EXPECT_EQ(output, expected);

    EXPECT_TRUE(shutdownLog.empty());
    // Each count reached 2, its own use plus the other's, and lost only its own. Neither gets to
    // 0, so no callback starts.
    EXPECT_EQ(UseCount(kA), 1);
    EXPECT_EQ(UseCount(kB), 1);
}

TEST_F(UsingRegistry, CycleCheckNamesTheModuleThatClosesIt) {
    struct Case {
        const char* graph;  // pairs of user, used; X is the start
        const char* expected;
    };
    for (const Case& c : {
             // A diamond revisits D off the path: no cycle.
             Case{"XAXBADBD", ""},
             {"XAABBCCA", "Cycle involving C\n"},
             {"XXXA", "Cycle involving X\n"},
             // Two back edges found in one search, in dependency order.
             {"XAABBAAX", "Cycle involving B\nCycle involving A\n"},
         }) {
        Registry fresh;
        {
            // AddDependency checks for cycles too, so its messages are swallowed here and only the
            // explicit check below is compared.
            StderrCapture building;
            for (const char* p = c.graph; *p != '\0'; p += 2) {
                // Temporary buffers are enough because the registry copies names into its pool.
                const char user[] = {p[0], '\0'};
                const char used[] = {p[1], '\0'};
                fresh.AddDependency(user, used);
            }
        }
        StderrCapture capture;
        fresh.CheckCycles(fresh.Find("X")->index);
        EXPECT_EQ(capture.Finish(), c.expected) << c.graph;
    }
}

TEST_F(UsingRegistry, BaseModulesShutDownUsersFirst) {
    // Held by pointer because a ModuleRegistration can be neither copied nor moved. They are
    // popped from the back one by one to imitate static destructors, which run in reverse order of
    // construction.
    std::vector<std::unique_ptr<ModuleRegistration>> registrations;
    auto declare = [&](const char* name, std::initializer_list<const char*> uses,
                       ShutdownCallback callback) {
        registrations.push_back(
            std::make_unique<ModuleRegistration>(registry, name, uses, callback));
    };
    declare(kDebug, {}, &Log<kDebug>);
    declare(kInode, {kMemory}, &Log<kInode>);
    declare(kFile, {kInode, kMemory, kTls}, &Log<kFile>);
    declare(kLog, {kTime}, &Log<kLog>);
    declare(kMemory, {kDebug}, &Log<kMemory>);
    declare(kAllocatorStacks, {kMemory}, &Log<kAllocatorStacks>);
    declare(kThread, {kMemory}, &Log<kThread>);
    declare(kTls, {kThread}, &Log<kTls>);
    declare(kTime, {}, &Log<kTime>);
    declare(kGlobalUse, {kFile, kMemory}, &Log<kGlobalUse>);

    struct Slot {
        const char* name;
        int32_t slot;
    };
    // Pinned because the sweep goes in slot order, so the shutdown order expected below depends on
    // these positions.
    for (const Slot& s : {Slot{kDebug, 3},
                          {kTime, 5},
                          {kMemory, 7},
                          {kFile, 18},
                          {kLog, 22},
                          {kInode, 23},
                          {kGlobalUse, 26},
                          {kThread, 28},
                          {kAllocatorStacks, 32},
                          {kTls, 60}}) {
        EXPECT_EQ(registry.SlotOf(s.name), s.slot) << s.name;
    }
    // Its own use plus those of Inode, File, AllocatorStacks, Thread and GlobalUse.
    EXPECT_EQ(UseCount(kMemory), 6);

    while (!registrations.empty()) registrations.pop_back();
    // Releasing File frees Tls, which lies ahead at slot 60 and runs in the same pass. Tls then
    // frees Thread, but slot 28 is already behind, so Thread waits for the next pass.
    EXPECT_EQ(shutdownLog,
              (std::vector<std::string>{kGlobalUse, kAllocatorStacks, kLog, kTime, kFile, kTls,
                                        kThread, kInode, kMemory, kDebug}));
}

TEST(UsingProcessRegistry, HoldsTheStaticRegistrations) {
    const Registry& process = ProcessRegistry();
    const ModuleEntry* global = process.Find(kGlobalUse);
    ASSERT_NE(global, nullptr);
    // A lower bound, as other code in the process may hold further uses.
    EXPECT_GE(global->useCount, 1);
    ASSERT_EQ(global->dependencyCount, 2);
    EXPECT_STREQ(process.Find(kFile)->name, kFile);
    EXPECT_EQ(global->dependencies->module, process.Find(kFile)->index);
    EXPECT_EQ(global->dependencies->next->module, process.Find(kMemory)->index);
    EXPECT_NE(process.Find(kDebug), nullptr);

    // Entries sit in a fixed array and do not move, so the pointer keeps showing the current
    // count.
    const int16_t before = global->useCount;
    {
        ScopedUse keep;
        EXPECT_EQ(global->useCount, before + 1);
    }
    EXPECT_EQ(global->useCount, before);
    EXPECT_NE(global->shutdown, nullptr);
}

TEST(UsingDeathTest, NamePoolTakesExactly1024Bytes) {
    Registry registry;
    // 1023 characters and the terminating NUL fill the pool exactly, leaving no room for even a
    // one-letter name.
    const std::string longest(1023, 'n');
    EXPECT_STREQ(registry.GetModule(longest.c_str())->name, longest.c_str());
    EXPECT_DEATH(registry.GetModule("b"), "the 1024-byte name pool is full; cannot add \"b\"");
}

void ThirtyThreeModules() {
    Registry registry;
    // Runs to 32 inclusive: m0 to m31 fill the table and m32 is the 33rd.
    for (int i = 0; i <= 32; ++i) registry.GetModule(("m" + std::to_string(i)).c_str());
}

// Each module uses only higher-numbered ones, so no cycle arises, and 32 modules just fit, leaving
// the pair limit as the one that trips.
void ManyDependencies() {
    Registry registry;
    for (int user = 0; user < 32; ++user) {
        for (int used = user + 1; used < 32; ++used) {
            registry.AddDependency(("m" + std::to_string(user)).c_str(),
                                   ("m" + std::to_string(used)).c_str());
        }
    }
}

// Both hash to 1, so the second name meets the first in slot 1 with an equal hash.
void SameHashDifferentNames() {
    Registry registry;
    registry.GetModule("sgdbvo");
    registry.GetModule("FfRtp7");
}

void NullName() {
    Registry registry;
    registry.AddUse(nullptr);
}

void UseCountOverflow() {
    Registry registry;
    // Makes 32768 additions: the count holds 32767, and the last one exceeds it.
    for (int i = 0; i <= INT16_MAX; ++i) registry.AddUse("a");
}

TEST(UsingDeathTest, BreachesAbortWithADiagnostic) {
    struct Case {
        void (*run)();
        const char* message;
    };
    for (const Case& c : {
             Case{&ThirtyThreeModules, "more than 32 modules; cannot add \"m32\""},
             // m0 uses m1..m31 (31 pairs), m1 uses m2..m31 (30), m2 (29), m3 (28): 118; the
             // 129th pair is m4 uses m15.
             {&ManyDependencies, "more than 128 dependencies; cannot add \"m4\" uses \"m15\""},
             {&SameHashDifferentNames, "\"sgdbvo\" and \"FfRtp7\" have the same hash 00000001"},
             {&NullName, "null module name"},
             {&UseCountOverflow, "the use count of \"a\" overflows"},
         }) {
        // A function that returned normally would fail the expectation, as the child must die with
        // the message.
        EXPECT_DEATH(c.run(), c.message);
    }
}

}  // namespace
