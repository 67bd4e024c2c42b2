#pragma once
// Test code only: running the outside tools the crash tests compare with, and names of things.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "crash/DbgHelp.h"

namespace Quillmar::Debug::testing {

// The command's standard output (through the shell: commands are the tests' own texts).
inline std::string RunCommand(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
    return out;
}

inline std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

inline std::string ProgramPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    return path;
}

inline std::string ProgramName() {
    return BaseName(ProgramPath());
}

inline std::string SymbolAt(uint64_t address) {
    char name[512] = "";
    uint32_t displacement = 0;
    if (!InitSymbolsOnce() || !LookupSymbol(address, name, sizeof name, &displacement)) return {};
    return name;
}

inline std::string ModuleAt(uint64_t address) {
    char path[512] = "";
    uint64_t base = 0;
    if (!InitSymbolsOnce() || !LookupModule(path, sizeof path, address, &base)) return {};
    return path;
}

}  // namespace Quillmar::Debug::testing
