/*
 * Translates x86-64 registers between a ucontext and the named entries of a CrashContext. Both
 * directions are driven by one table: CaptureRegisters appends an entry for each row in table
 * order, and RestoreContext looks up each entry's name to find the slot to write. The segment
 * registers share one word, so their rows carry a shift that picks out 16 bits.
 */
#include <cstring>

#include "crash/StackWalk.h"

namespace Quillmar::Debug {

namespace {

// A register's place in the ucontext: its general register and, for the segment registers that
// share REG_CSGSFS, the bit offset of its 16-bit lane.
struct RegisterRow {
    const char* name;
    int greg;
    uint8_t shift;
    uint8_t size;
};

constexpr RegisterRow kRegisters[] = {
    {"RAX", REG_RAX, 0, 8},
    {"RBX", REG_RBX, 0, 8},
    {"RCX", REG_RCX, 0, 8},
    {"RDX", REG_RDX, 0, 8},
    {"RSI", REG_RSI, 0, 8},
    {"RDI", REG_RDI, 0, 8},
    {"RBP", REG_RBP, 0, 8},
    {"RSP", REG_RSP, 0, 8},
    {"R8", REG_R8, 0, 8},
    {"R9", REG_R9, 0, 8},
    {"R10", REG_R10, 0, 8},
    {"R11", REG_R11, 0, 8},
    {"R12", REG_R12, 0, 8},
    {"R13", REG_R13, 0, 8},
    {"R14", REG_R14, 0, 8},
    {"R15", REG_R15, 0, 8},
    {"RIP", REG_RIP, 0, 8},
    {"FLG", REG_EFL, 0, 8},
    // The kernel packs cs, gs, fs and (since 4.8) ss into one word in that order.
    {"CS", REG_CSGSFS, 0, 2},
    {"FS", REG_CSGSFS, 32, 2},
    {"GS", REG_CSGSFS, 16, 2},
    {"SS", REG_CSGSFS, 48, 2},
};

// With 0x002B002200110033 in the shared word, FS (shift 32) gives 0x22 and GS (shift 16) gives
// 0x11.
uint64_t ReadRow(const ucontext_t& osContext, const RegisterRow& row) {
    const auto word = static_cast<uint64_t>(osContext.uc_mcontext.gregs[row.greg]);
    return row.size == 8 ? word : (word >> row.shift) & 0xFFFF;
}

}  // namespace

void CaptureRegisters(CrashContext& context, const ucontext_t& osContext) {
    const greg_t* gregs = osContext.uc_mcontext.gregs;
    context.rsp = static_cast<uint64_t>(gregs[REG_RSP]);
    context.rbp = static_cast<uint64_t>(gregs[REG_RBP]);
    context.rip = static_cast<uint64_t>(gregs[REG_RIP]);
    for (const RegisterRow& row : kRegisters) {
        // Appending starts at the count the caller passed in. A negative or used-up count ends it,
        // with rsp, rbp and rip already set.
        if (context.entryCount < 0 || context.entryCount >= kMaxRegisterEntries) return;
        RegisterEntry& entry = context.entries[context.entryCount++];
        // Clearing first supplies the NUL behind the name, which the memcpy below does not copy.
        std::memset(&entry, 0, sizeof entry);
        entry.sizeClass = static_cast<uint8_t>((row.size == 8 ? kRegisterQword : kRegisterWord) |
                                               kRegisterCaptured);
        std::memcpy(entry.name, row.name, std::strlen(row.name));
        entry.value = ReadRow(osContext, row);
    }
}

void RestoreContext(ucontext_t& osContext, const CrashContext& context) {
    std::memset(&osContext, 0, sizeof osContext);
    const int count =
        context.entryCount < kMaxRegisterEntries ? context.entryCount : kMaxRegisterEntries;
    // A negative count restores nothing. The context's own rsp, rbp and rip are not consulted:
    // only entries reach the ucontext, and of two with the same name the later one wins.
    for (int i = 0; i < count; ++i) {
        const RegisterEntry& entry = context.entries[i];
        for (const RegisterRow& row : kRegisters) {
            if (std::strncmp(entry.name, row.name, sizeof entry.name) != 0) continue;
            greg_t& slot = osContext.uc_mcontext.gregs[row.greg];
            auto word = static_cast<uint64_t>(slot);
            if (row.size == 8) {
                word = entry.value;
            } else {
                // Only this register's 16 bits are replaced, so the segment entries can come in
                // any order without wiping one another.
                const uint64_t mask = uint64_t{0xFFFF} << row.shift;
                word = (word & ~mask) | ((entry.value & 0xFFFF) << row.shift);
            }
            slot = static_cast<greg_t>(word);
            break;
        }
    }
}

}  // namespace Quillmar::Debug
