/*
 * Checks the register translation in both directions on made-up ucontexts, without a signal or a
 * second thread. The capture tests pin down the order, size classes and values of the entries and
 * what happens when the table fills up. The restore tests go back from entries to a ucontext and
 * look at the registers that must stay zero as well as those that must be set.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crash/StackWalk.h"

namespace Quillmar::Debug {
namespace {

// The multiplier runs from 1 to 15, so no slot is zero and neighbours differ: slot 0 holds
// 0x1111111111111111, slot 14 has all bits set, and slot 15 starts over.
ucontext_t DistinctRegisters() {
    ucontext_t context{};
    for (int i = 0; i < NGREG; ++i) {
        context.uc_mcontext.gregs[i] = static_cast<greg_t>(0x1111111111111111ull * (i % 15 + 1));
    }
    // cs 0x33, gs 0x11, fs 0x22, ss 0x2b, packed as the kernel does.
    context.uc_mcontext.gregs[REG_CSGSFS] = static_cast<greg_t>(0x002B002200110033ull);
    return context;
}

TEST(CaptureRegistersTest, TakesEveryRegisterInOrderWithItsSizeClass) {
    const ucontext_t os = DistinctRegisters();
    CrashContext context{};
    CaptureRegisters(context, os);
    const std::vector<std::string> names = {"RAX", "RBX", "RCX", "RDX", "RSI", "RDI", "RBP", "RSP",
                                            "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15",
                                            "RIP", "FLG", "CS",  "FS",  "GS",  "SS"};
    ASSERT_EQ(context.entryCount, static_cast<int>(names.size()));
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(context.entries[i].name, names[i]) << i;
        // The first 18 are 8-byte registers, 0x40 | 0x01; the four segment registers behind them
        // are 0x10 | 0x01.
        const uint8_t expected = i < 18 ? 0x41 : 0x11;
        EXPECT_EQ(context.entries[i].sizeClass, expected) << names[i];
    }
    EXPECT_EQ(context.entries[4].value, static_cast<uint64_t>(os.uc_mcontext.gregs[REG_RSI]));
    EXPECT_EQ(context.entries[16].value, static_cast<uint64_t>(os.uc_mcontext.gregs[REG_RIP]));
    EXPECT_EQ(context.entries[18].value, 0x33u);
    // FS comes before GS in the entries but lies above it in the packed word, so swapped shifts
    // would show up here.
    EXPECT_EQ(context.entries[19].value, 0x22u);
    EXPECT_EQ(context.entries[20].value, 0x11u);
    EXPECT_EQ(context.entries[21].value, 0x2Bu);
    EXPECT_EQ(context.rsp, static_cast<uint64_t>(os.uc_mcontext.gregs[REG_RSP]));
    EXPECT_EQ(context.rbp, static_cast<uint64_t>(os.uc_mcontext.gregs[REG_RBP]));
    EXPECT_EQ(context.rip, static_cast<uint64_t>(os.uc_mcontext.gregs[REG_RIP]));
}

TEST(CaptureRegistersTest, StopsAtTheEntryTable) {
    CrashContext context{};
    // Leaves two free entries: RAX takes 126, RBX takes 127, and RCX finds the table full.
    context.entryCount = kMaxRegisterEntries - 2;
    CaptureRegisters(context, DistinctRegisters());
    EXPECT_EQ(context.entryCount, kMaxRegisterEntries);
    EXPECT_STREQ(context.entries[kMaxRegisterEntries - 1].name, "RBX");
}

TEST(RestoreContextTest, RebuildsWhatWasCaptured) {
    const ucontext_t os = DistinctRegisters();
    CrashContext context{};
    CaptureRegisters(context, os);
    ucontext_t rebuilt;
    // The nonzero fill makes a field that RestoreContext did not clear distinguishable from a
    // zeroed one.
    std::memset(&rebuilt, 0xA5, sizeof rebuilt);
    RestoreContext(rebuilt, context);
    for (int reg :
         {REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8, REG_R9,
          REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL, REG_CSGSFS}) {
        EXPECT_EQ(rebuilt.uc_mcontext.gregs[reg], os.uc_mcontext.gregs[reg]) << reg;
    }
    // Everything else is zeroed, not left as it was.
    EXPECT_EQ(rebuilt.uc_mcontext.gregs[REG_ERR], 0);
    EXPECT_EQ(rebuilt.uc_mcontext.fpregs, nullptr);
}

TEST(RestoreContextTest, MatchesNamesExactly) {
    struct Case {
        const char* name;
        int greg;  // -1: no register changes
        uint64_t expected;
    };
    // The names that must not match differ from real ones by case, a missing letter, a trailing
    // space or the first letter.
    const Case cases[] = {
        {"RSI", REG_RSI, 0x51},
        {"RDI", REG_RDI, 0x51},
        {"rsi", -1, 0},
        {"RS", -1, 0},
        {"RSI ", -1, 0},
        {"EAX", -1, 0},
        {"SS", REG_CSGSFS, 0x51ull << 48},
        {"GS", REG_CSGSFS, 0x51ull << 16},
    };
    for (const Case& test : cases) {
        CrashContext context{};
        context.entryCount = 1;
        std::strncpy(context.entries[0].name, test.name, sizeof context.entries[0].name);
        context.entries[0].value = 0x51;
        ucontext_t rebuilt;
        RestoreContext(rebuilt, context);
        for (int reg = 0; reg < NGREG; ++reg) {
            // With greg at -1 no index is equal to it, so zero is expected in all registers.
            const uint64_t want = reg == test.greg ? test.expected : 0;
            EXPECT_EQ(static_cast<uint64_t>(rebuilt.uc_mcontext.gregs[reg]), want)
                << test.name << " register " << reg;
        }
    }
}

TEST(RestoreContextTest, SegmentValuesKeepToTheirLane) {
    CrashContext context{};
    context.entryCount = 2;
    std::strcpy(context.entries[0].name, "CS");
    context.entries[0].value = 0xFFFF0033;  // only the low 16 bits belong to CS
    std::strcpy(context.entries[1].name, "FS");
    context.entries[1].value = 0x63;
    ucontext_t rebuilt;
    RestoreContext(rebuilt, context);
    // CS keeps 0x0033 of 0xFFFF0033; unmasked, the upper 0xFFFF would spill into the GS lane at
    // bit 16. FS puts its 0x63 at bit 32.
    EXPECT_EQ(static_cast<uint64_t>(rebuilt.uc_mcontext.gregs[REG_CSGSFS]), 0x0000006300000033ull);
}

}  // namespace
}  // namespace Quillmar::Debug
