#pragma once
// Helpers for the tests that check this library against outside tools (Python scripts in
// tools/, Debian's pefile). Test code only.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempFolder.h"

extern char** environ;

namespace Bootstrapper::tests {

// The repository root: $VASTMOOR_SOURCE_DIR as CTest sets it, else the root this header sits in.
inline std::string SourceRoot() {
    if (const char* root = std::getenv("VASTMOOR_SOURCE_DIR"); root != nullptr && root[0] != 0) {
        return root;
    }
    return std::filesystem::path(__FILE__).parent_path().parent_path().string();
}

// Debian's interpreter, which has the python3-pefile module (a pyenv python3 may not).
inline constexpr const char kSystemPython[] = "/usr/bin/python3";

// Runs the program from an argument vector (no shell), its standard output written to
// outputPath when one is given. Returns the exit status, or -1 when it could not run or died.
inline int RunTool(const std::vector<std::string>& argv, const std::string& outputPath = {}) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outputPath.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadFileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A new folder under /tmp, removed with everything in it at the end of the scope.
class TempFolder : public ::tests::TempFolder {
public:
    TempFolder() : ::tests::TempFolder("bootstrap-test") {}
};

}  // namespace Bootstrapper::tests
