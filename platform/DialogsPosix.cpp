#include "platform/Dialogs.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

extern char** environ;

namespace platform {

namespace {

FolderChooser& Chooser() {
    static FolderChooser chooser;
    return chooser;
}

ErrorMessageSink& Sink() {
    static ErrorMessageSink sink;
    return sink;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no stray or
// missing continuation bytes.
bool IsStrictUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
        unsigned char lead = byte(i);
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        if (byte(i + 1) < low || byte(i + 1) > high) return false;
        for (size_t k = 2; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

bool HasNul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Runs the program (looked up on PATH) with the arguments and waits for it. Standard input
// and error are /dev/null; standard output goes to *output when given (the first keepBytes
// bytes are kept, the rest read and dropped so the program never blocks), else /dev/null.
// False when it could not be started; otherwise *exitStatus is its exit status, or -1 when a
// signal ended it.
bool RunProgram(const std::vector<std::string>& arguments, std::string* output, size_t keepBytes,
                int* exitStatus) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        if (HasNul(argument)) return false;
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (output && pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    // A write end among 0-2 (our own standard streams closed) would be overwritten by the
    // child's own set-up; move it up first.
    if (output && pipeFds[1] <= 2) {
        int moved = fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 3);
        close(pipeFds[1]);
        pipeFds[1] = moved;
        if (moved < 0) {
            close(pipeFds[0]);
            return false;
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int spawnError = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (output) close(pipeFds[1]);
    if (spawnError != 0) {
        if (output) close(pipeFds[0]);
        return false;
    }

    if (output) {
        output->clear();
        char buffer[4096];
        for (;;) {
            ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            size_t room = keepBytes - std::min(keepBytes, output->size());
            output->append(buffer, std::min(room, static_cast<size_t>(got)));
        }
        close(pipeFds[0]);
    }

    int status = 0;
    pid_t waited;
    while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != pid) return false;
    *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

void WriteToStandardError(std::string_view text, std::string_view caption) {
    std::string line;
    line.append(caption).append(": ").append(text).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::optional<std::string> CheckChooserOutput(std::string_view output, size_t maxBytes) {
    if (!output.empty() && output.back() == '\n') output.remove_suffix(1);
    if (output.empty() || output.size() > maxBytes) return std::nullopt;
    if (output.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
        return std::nullopt;
    }
    if (!IsStrictUtf8(output)) return std::nullopt;
    return std::string(output);
}

std::optional<std::string> ChooseFolderWithZenity(const FolderRequest& request) {
    std::vector<std::string> arguments = {"zenity", "--file-selection", "--directory"};
    if (!request.title.empty()) arguments.push_back("--title=" + request.title);
    if (!request.initialFolder.empty()) {
        // The trailing separator opens the folder itself rather than selecting it in its
        // parent.
        std::string folder = request.initialFolder;
        if (folder.back() != '/') folder.push_back('/');
        arguments.push_back("--filename=" + folder);
    }
    std::string output;
    int status = 0;
    // One byte beyond the limit and its newline is enough to know it is too long.
    size_t keep = std::min(request.maxBytes, std::numeric_limits<size_t>::max() - 2) + 2;
    if (!RunProgram(arguments, &output, keep, &status) || status != 0) return std::nullopt;
    return CheckChooserOutput(output, request.maxBytes);
}

std::optional<std::string> ChooseFolder(const FolderRequest& request) {
    if (Chooser()) return Chooser()(request);
    return ChooseFolderWithZenity(request);
}

void SetFolderChooser(FolderChooser chooser) {
    Chooser() = std::move(chooser);
}

void ShowErrorMessage(std::string_view text, std::string_view caption) {
    if (Sink()) {
        Sink()(text, caption);
        return;
    }
    WriteToStandardError(text, caption);
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    std::vector<std::string> arguments = {"zenity", "--error", "--no-markup"};
    arguments.push_back("--title=" + std::string(caption));
    arguments.push_back("--text=" + std::string(text));
    int status = 0;
    RunProgram(arguments, nullptr, 0, &status);
}

void SetErrorMessageSink(ErrorMessageSink sink) {
    Sink() = std::move(sink);
}

}  // namespace platform
