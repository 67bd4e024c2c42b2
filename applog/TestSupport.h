#pragma once
// Helpers for the log's tests: a sink that keeps what it gets, its registration for one test,
// a temporary folder and a way to run an outside program.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "applog/Registry.h"
#include "applog/Sink.h"
#include "base/time/Time.h"

extern char** environ;

namespace vemo::log::test {

// Keeps a copy of every record written to it.
class CaptureSink : public Sink {
public:
    void Write(const Entry& entry) override {
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
    }
    void Start() override { ++starts_; }
    void Stop() override { ++stops_; }

    std::vector<Entry> Entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> messages;
        for (const Entry& entry : entries_) messages.push_back(entry.message);
        return messages;
    }
    int Starts() const { return starts_; }
    int Stops() const { return stops_; }

private:
    std::mutex mutex_;
    std::vector<Entry> entries_;
    int starts_ = 0;
    int stops_ = 0;
};

// Lists a new sink with the registry for the scope, then removes and deletes it, leaving the
// registry as it was (unless Shutdown deleted the sink first).
template <typename S = CaptureSink>
class ScopedSink {
public:
    ScopedSink() : sink_(new S) { AddSink(sink_); }
    ~ScopedSink() { GetRegistry().RemoveSink(sink_); }
    ScopedSink(const ScopedSink&) = delete;
    ScopedSink& operator=(const ScopedSink&) = delete;
    S& operator*() const { return *sink_; }
    S* operator->() const { return sink_; }

private:
    S* sink_;
};

// A fresh folder under the temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "applog-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs a program found on PATH with the arguments (no shell) and returns what it wrote to
// standard output; nothing when it could not run or did not exit with 0.
inline std::optional<std::string> RunProgram(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; spawned == 0 && (n = ::read(pipeFds[0], buffer, sizeof(buffer))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// The time as date(1) reads it: "@<seconds since 1970>.<nanoseconds>", the sign in front.
inline std::string UnixTimeArgument(Quillmar::Time::Timestamp time) {
    constexpr int64_t kNanos = 1000000000;
    constexpr int64_t kOriginUnixSeconds = 946684800;
    // Whole seconds and nanoseconds towards zero of the time since 1970, which cannot overflow
    // when split before the origin is added.
    const int64_t seconds = time / kNanos + kOriginUnixSeconds;
    int64_t nanos = time % kNanos;
    std::string sign;
    int64_t whole = seconds;
    if (nanos < 0 && seconds > 0) {
        whole = seconds - 1;
        nanos += kNanos;
    } else if (seconds < 0 || nanos < 0) {
        // Before 1970: date(1) applies the sign to the whole value.
        sign = "-";
        whole = -seconds;
        nanos = -nanos;
    }
    std::string fraction = std::to_string(nanos);
    fraction.insert(0, 9 - fraction.size(), '0');
    return "@" + sign + std::to_string(whole) + "." + fraction;
}

// date -u +format for each time, one line each; nothing when date could not run.
inline std::optional<std::vector<std::string>> DateUtc(
    const std::vector<Quillmar::Time::Timestamp>& times, const std::string& format,
    const std::filesystem::path& scratchFile) {
    {
        std::ofstream out(scratchFile);
        for (Quillmar::Time::Timestamp time : times) out << UnixTimeArgument(time) << '\n';
    }
    const auto output = RunProgram({"date", "-u", "-f", scratchFile.string(), "+" + format});
    if (!output) return std::nullopt;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output->find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(output->substr(start, end - start));
    return lines;
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vemo::log::test
