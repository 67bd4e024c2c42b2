/*
 * Turns code addresses of this process into module, symbol and source-line text through one
 * libdwfl session kept in api. The session is opened either by the counted pair AcquireDbgHelp and
 * ReleaseDbgHelp or by InitSymbolsOnce; both then report the mapped modules into it. Look-ups take
 * dbgHelpLock, find the module through FindModule and copy the text out before letting go, because
 * the library's pointers belong to the session. No function here calls another that takes
 * dbgHelpLock while holding it, and that lock is taken inside the use-count spin lock, never the
 * other way round.
 */
#include "crash/DbgHelp.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <gelf.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/debug/Debug.h"
#include "base/lock/CriticalSection.h"
#include "base/string/Printf.h"
#include "base/string/String.h"
#include "crash/Modules.h"

namespace Quillmar::Debug {

namespace {

// 0x214 already contains the 0x10 bit, so InitSymbolsOnce after InitSymbols leaves the value
// unchanged. The bits are only recorded in api.options; no look-up below reads them.
constexpr uint32_t kInitSymbolsOptions = 0x214;
constexpr uint32_t kLoadLinesOption = 0x10;
// Bounds the address array on TraceCapture's stack. Entry 0 is dropped, so a trace holds at most
// 127 frames, less the skipped ones.
constexpr int kTraceAddresses = 128;

DbgHelpApi api{};
// Serialises every call into libdw; a session is not safe for concurrent use.
Lock::CriticalSection dbgHelpLock;
// useCount and the plain bool symbolsInitialised change only while useCountSpin is held.
std::atomic<int32_t> useCount{0};
std::atomic<int32_t> useCountSpin{0};
// Set after the first user's attempt even when the load failed, so further users do not retry
// until the count has returned to 0.
bool symbolsInitialised = false;
// Lets InitSymbolsOnce return without the lock. It is set only after a successful module report
// and cleared whenever the session is unloaded.
std::atomic<bool> symbolsOnce{false};

// The standard debug-information folders, then the program's own folder.
char debuginfoPath[4200] = "";
// libdwfl wants the address of a char pointer, and reads it whenever it searches, so both the
// pointer and the text must outlive the session.
char* debuginfoPathPointer = debuginfoPath;

// With DEBUGINFOD_URLS set the standard search would download debug files; symbols never go
// to the network, so only the folders on this machine are searched then (none: the modules'
// own symbol tables only).
int FindLocalDebuginfo(Dwfl_Module* module, void** userdata, const char* name, Dwarf_Addr base,
                       const char* file, const char* debuglink, GElf_Word crc,
                       char** debuginfoFile) {
    // Read on each search, so a change of the environment counts for modules not yet searched. An
    // empty value is treated as unset; -1 tells libdwfl that no file was found.
    const char* servers = getenv("DEBUGINFOD_URLS");
    if (servers != nullptr && servers[0] != '\0') return -1;
    return dwfl_standard_find_debuginfo(module, userdata, name, base, file, debuglink, crc,
                                        debuginfoFile);
}

// section_address can stay null: libdwfl needs it only for relocatable object files, not for
// modules mapped into a process.
const Dwfl_Callbacks callbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = FindLocalDebuginfo,
    .section_address = nullptr,
    .debuginfo_path = &debuginfoPathPointer,
};

void SpinLock() {
    for (;;) {
        // A failed exchange overwrites expected with the value found, so it must be 0 again before
        // each try. The weak form may also fail without cause, which the loop absorbs.
        int32_t expected = 0;
        if (useCountSpin.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
    }
}

void SpinUnlock() {
    useCountSpin.store(0, std::memory_order_release);
}

// For a program at /opt/app/tool the result is ":.debug:/usr/lib/debug:/opt/app". readlink writes
// no terminator, hence the byte kept free for it. The fixed part takes 23 characters, so even a
// 4095-character folder fits in the 4200 bytes.
void SetSearchPath() {
    char program[4096];
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    program[length > 0 ? length : 0] = '\0';
    if (char* slash = std::strrchr(program, '/')) *slash = '\0';
    String::Printf(debuginfoPath, sizeof debuginfoPath, ":.debug:/usr/lib/debug:%s", program);
}

// Reports the process's modules; called under the lock with a session.
bool ReportModules() {
    // Beginning a report marks the known modules as stale, and ending it drops those not reported
    // again. The end must therefore run even when the report failed, before the two results are
    // judged.
    dwfl_report_begin(api.session);
    const int failed = dwfl_linux_proc_report(api.session, ::getpid());
    return dwfl_report_end(api.session, nullptr, nullptr) == 0 && failed == 0;
}

// The module holding the address; modules loaded since the last report are found by a new one.
Dwfl_Module* FindModule(uint64_t address) {
    // The caller must hold dbgHelpLock for as long as it uses the returned module, since a later
    // report can drop it. An address in no module, such as 16, costs a full new report each time.
    if (api.session == nullptr) return nullptr;
    Dwfl_Module* module = dwfl_addrmodule(api.session, address);
    if (module == nullptr && ReportModules()) module = dwfl_addrmodule(api.session, address);
    return module;
}

// Looks for the full symbol table only; the dynamic one, with the exported names, has another
// section type and does not count.
bool HasSymbolTable(Elf* elf) {
    if (elf == nullptr) return false;
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr;
         section = elf_nextscn(elf, section)) {
        GElf_Shdr header;
        if (gelf_getshdr(section, &header) != nullptr && header.sh_type == SHT_SYMTAB) return true;
    }
    return false;
}

// Exported names only: no symbol table and no debug information of its own.
bool IsExportOnly(Dwfl_Module* module) {
    Dwarf_Addr bias = 0;
    // Asked first because the debug information may come from a separate file, which makes a
    // stripped module count as having symbols.
    if (dwfl_module_getdwarf(module, &bias) != nullptr) return false;
    return !HasSymbolTable(dwfl_module_getelf(module, &bias));
}

void CopyDemangled(const char* name, char* text, size_t capacity) {
    // Names that are not mangled C++, such as plain C functions, give a non-zero status and are
    // copied as they are. The demangled text is malloc'd, and freeing null is harmless.
    int status = -1;
    char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    String::Copy(capacity, text, status == 0 && demangled != nullptr ? demangled : name);
    std::free(demangled);
}

// Backslash and colon count as separators too: "/usr/lib/libz.so" gives "libz.so" and "a:b.c"
// gives "b.c". The result points into path.
const char* AfterLastSeparator(const char* path) {
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '/' || *c == '\\' || *c == ':') name = c + 1;
    }
    return name;
}

// The hook behind CaptureStackSymbols. With skipFrames 0 it starts at addresses[1], with 2 at
// addresses[3]; the return value is the number of frames written.
int TraceCapture(int skipFrames, FrameText* frames, int maxFrames) {
    if (frames == nullptr || maxFrames <= 0) return 0;
    if (skipFrames < 0) skipFrames = 0;
    uint64_t addresses[kTraceAddresses];
    uint32_t count = kTraceAddresses;
    // The first address is the return into this function, which the caller does not count.
    CaptureCallStack(addresses, &count, 1);
    // Must have this full size, because SymbolizeAddress takes no capacity and prints up to
    // kSymbolizeTextSize bytes.
    char text[kSymbolizeTextSize];
    int written = 0;
    for (uint32_t i = static_cast<uint32_t>(skipFrames) + 1; i < count && written < maxFrames;
         ++i) {
        SymbolizeAddress(text, addresses[i]);
        String::Printf(frames[written].text, sizeof frames[written].text, "%s [0x%016llx]", text,
                       static_cast<unsigned long long>(addresses[i]));
        ++written;
    }
    return written;
}

}  // namespace

const DbgHelpApi& DbgHelp() {
    return api;
}

bool LoadDbgHelp() {
    Lock::CriticalSectionLock lock(dbgHelpLock);
    if (api.session != nullptr) return true;
    // A failed open is remembered, so later calls give up at once until UnloadDbgHelp clears the
    // attempt.
    if (api.loadAttempted) return false;
    api.loadAttempted = true;
    SetSearchPath();
    api.session = dwfl_begin(&callbacks);
    return api.session != nullptr;
}

void UnloadDbgHelp() {
    Lock::CriticalSectionLock lock(dbgHelpLock);
    if (api.loadAttempted && api.session != nullptr) {
        dwfl_end(api.session);
        api.session = nullptr;
    }
    api.loadAttempted = false;
    api.options = 0;
    // Without this, InitSymbolsOnce would go on reporting success with no session open.
    symbolsOnce.store(false, std::memory_order_release);
}

// Other users spin until the first one has finished loading, so the attempt is complete whenever
// this returns. The count rises even if the load failed, so each call needs its release.
int32_t AcquireDbgHelp() {
    SpinLock();
    const int32_t count = useCount.fetch_add(1) + 1;
    if (!symbolsInitialised) {
        if (LoadDbgHelp()) InitSymbols();
        symbolsInitialised = true;
    }
    SpinUnlock();
    return count;
}

int32_t ReleaseDbgHelp() {
    SpinLock();
    const int32_t count = useCount.fetch_sub(1) - 1;
    // Going from 2 to 1 changes nothing; from 1 to 0 the session ends, also when InitSymbolsOnce
    // had opened it.
    if (count == 0 && symbolsInitialised) {
        UnloadDbgHelp();
        symbolsInitialised = false;
    }
    SpinUnlock();
    return count;
}

void InitSymbols() {
    Lock::CriticalSectionLock lock(dbgHelpLock);
    if (api.session == nullptr) return;
    api.options |= kInitSymbolsOptions;
    // The result is not needed: FindModule reports again on a miss. symbolsOnce stays unset, so a
    // later InitSymbolsOnce makes its own report.
    ReportModules();
}

bool InitSymbolsOnce() {
    if (symbolsOnce.load(std::memory_order_acquire)) return true;
    // Called before taking the lock, which LoadDbgHelp takes itself. Another thread may finish or
    // unload in between, so the flag and the session are both checked again below.
    if (!LoadDbgHelp()) return false;
    Lock::CriticalSectionLock lock(dbgHelpLock);
    if (symbolsOnce.load(std::memory_order_relaxed)) return true;
    api.options |= kLoadLinesOption;
    if (api.session == nullptr || !ReportModules()) {
        // A failed report discards the session and the attempt, so the next call starts afresh,
        // unlike after a failed dwfl_begin.
        if (api.session != nullptr) dwfl_end(api.session);
        api.session = nullptr;
        api.loadAttempted = false;
        return false;
    }
    symbolsOnce.store(true, std::memory_order_release);
    return true;
}

// Does not open a session: without one it returns false. On failure text is left untouched and
// only *base is set.
bool LookupModule(char* text, size_t capacity, uint64_t address, uint64_t* base) {
    if (base != nullptr) *base = 0;
    Lock::CriticalSectionLock lock(dbgHelpLock);
    Dwfl_Module* module = FindModule(address);
    if (module == nullptr) return false;
    Dwarf_Addr start = 0;
    const char* name =
        dwfl_module_info(module, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
    String::Copy(capacity, text, name != nullptr ? name : "");
    if (base != nullptr) *base = start;
    return true;
}

bool LookupSymbol(uint64_t address, char* text, size_t capacity, uint32_t* displacement) {
    Lock::CriticalSectionLock lock(dbgHelpLock);
    Dwfl_Module* module = FindModule(address);
    // libdwfl would still offer an exported name for such a module, so the refusal has to be made
    // here.
    if (module == nullptr || IsExportOnly(module)) return false;
    GElf_Off offset = 0;
    GElf_Sym symbol;
    const char* name =
        dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
    if (name == nullptr) return false;
    CopyDemangled(name, text, capacity);
    // A symbol at 0x1000 and an address of 0x1005 give 5.
    if (displacement != nullptr) *displacement = static_cast<uint32_t>(offset);
    return true;
}

// Needs line records from debug information; without them, or without a source name, it returns
// false and leaves text and *line as they were.
bool LookupLine(uint64_t address, char* text, size_t capacity, uint32_t* line) {
    Lock::CriticalSectionLock lock(dbgHelpLock);
    Dwfl_Module* module = FindModule(address);
    if (module == nullptr) return false;
    Dwfl_Line* found = dwfl_module_getsrc(module, address);
    if (found == nullptr) return false;
    int lineNumber = 0;
    const char* source = dwfl_lineinfo(found, nullptr, &lineNumber, nullptr, nullptr, nullptr);
    if (source == nullptr) return false;
    String::Copy(capacity, text, source);
    if (line != nullptr) *line = static_cast<uint32_t>(lineNumber);
    return true;
}

void LookupFrame(FrameInfo& info, uint64_t address) {
    // Cleared first, as the look-ups write nothing when they fail and the record may hold an
    // earlier frame. info.frame is not touched.
    info.moduleFileName[0] = '\0';
    info.symbolName[0] = '\0';
    info.sourceFileName[0] = '\0';
    info.displacement = 0;
    info.lineNumber = 0;
    char text[257];
    uint64_t base = 0;
    if (LookupModule(text, sizeof text, address, &base)) {
        String::Copy(sizeof info.moduleFileName, info.moduleFileName, AfterLastSeparator(text));
    }
    // Base 0 means no module was found, so there is no header to read. A non-zero build stamp ends
    // the work with only the module name filled.
    if (base != 0) {
        ModuleRecord record{};
        if (ReadModuleHeader(base, record) && record.buildStamp != 0) return;
    }
    LookupSymbol(address, info.symbolName, sizeof info.symbolName, &info.displacement);
    if (LookupLine(address, text, sizeof text, &info.lineNumber)) {
        String::Copy(sizeof info.sourceFileName, info.sourceFileName, AfterLastSeparator(text));
    }
}

// Opens the session itself, unlike LookupFrame, and accepts exported names, as it never asks
// IsExportOnly.
void SymbolizeAddress(char* text, uint64_t address) {
    if (text == nullptr) return;
    text[0] = '\0';
    if (!InitSymbolsOnce()) return;
    Lock::CriticalSectionLock lock(dbgHelpLock);
    Dwfl_Module* module = FindModule(address);
    char moduleName[32] = "<unknown module>";
    char symbolName[257] = "<unknown symbol>";
    if (module != nullptr) {
        const char* path =
            dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        if (path != nullptr) String::Copy(sizeof moduleName, moduleName, AfterLastSeparator(path));
        GElf_Off offset = 0;
        GElf_Sym symbol;
        const char* name =
            dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
        if (name != nullptr) CopyDemangled(name, symbolName, sizeof symbolName);
        // The line is looked up, as the session's users expect it loaded, but not shown.
        dwfl_module_getsrc(module, address);
    }
    String::Printf(text, kSymbolizeTextSize, "%s %s", moduleName, symbolName);
}

// Opens nothing yet: the session is loaded when the first captured frame is symbolised.
void InstallTraceHook() {
    SetCaptureStackHook(&TraceCapture);
}

}  // namespace Quillmar::Debug
