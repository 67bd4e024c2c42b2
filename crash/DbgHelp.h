#pragma once
// The symbol session of the crash reporter: a libdw session over this process (the program
// folder on its search path) with symbol, source-line and module look-ups for code addresses.
// Every call into libdw runs under one lock; a spin-locked use count keeps the session open.
#include <cstddef>
#include <cstdint>

#include "crash/StackWalk.h"

struct Dwfl;

namespace Quillmar::Debug {

struct DbgHelpApi {
    Dwfl* session;  // the loaded "library": null when not loaded
    bool loadAttempted;
    uint32_t options;  // the symbol options in force (0x214 after InitSymbols)
};

struct FrameInfo {
    StackFrame frame;
    char moduleFileName[81];
    char symbolName[257];
    uint32_t displacement;
    char sourceFileName[81];
    uint32_t lineNumber;
};

// The process-wide session record, for tests and the report.
const DbgHelpApi& DbgHelp();

// Opens the session: true at once when open, false at once when an earlier attempt failed.
bool LoadDbgHelp();
// Closes the session and clears the attempt, so that a later load can succeed. The module's
// shutdown hook.
void UnloadDbgHelp();
// Counts a user in; the first one loads the session and its symbols. Returns the new count.
int32_t AcquireDbgHelp();
// Counts a user out; the last one unloads the session. Returns the new count.
int32_t ReleaseDbgHelp();
// Reports this process's modules into the session, with the program folder on the search path.
void InitSymbols();
// Loads the session and its symbols once per process; true when they are there.
bool InitSymbolsOnce();

// The module's path cut to the capacity; *base is the module's base in this process (0 when
// not found). False when no module holds the address.
bool LookupModule(char* text, size_t capacity, uint64_t address, uint64_t* base);
// The symbol's demangled name cut to the capacity and the address's distance from it; false
// when no symbol holds it or the module has no symbols of its own (only exported ones).
bool LookupSymbol(uint64_t address, char* text, size_t capacity, uint32_t* displacement);
// The source file's path cut to the capacity and the line number.
bool LookupLine(uint64_t address, char* text, size_t capacity, uint32_t* line);
// Module, symbol and line of the address, names without folders. Modules that carry the
// project's build stamp are not symbolised: only their module name is filled.
void LookupFrame(FrameInfo& info, uint64_t address);

inline constexpr size_t kSymbolizeTextSize = 24576;
// "<module> <symbol>", "<unknown module>" and "<unknown symbol>" standing in; empty when the
// session cannot be loaded. text holds kSymbolizeTextSize bytes.
void SymbolizeAddress(char* text, uint64_t address);

// Makes CaptureCallStack and SymbolizeAddress the capture of base's CaptureStackSymbols.
void InstallTraceHook();

}  // namespace Quillmar::Debug
