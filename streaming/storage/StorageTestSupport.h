#pragma once
// Test code only: files written byte for byte, the independent reader of the stored layouts,
// and the programs the between-process tests start.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace Quillmar::Storage::Testing {

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void Spit(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Little-endian fields, written without the code under test.
inline void Put32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
inline void Put64(std::string& out, int64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i)));
    }
}

// Bytes that differ from block to block and from file to file.
inline std::string Pattern(size_t size, uint32_t seed = 1) {
    std::string bytes(size, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// A started program with a pipe to its standard input and one from its standard output.
class Child {
public:
    explicit Child(std::vector<std::string> argv, const std::vector<std::string>& extraEnv = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::vector<std::string> envText(extraEnv);
        for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
        std::vector<char*> env;
        for (std::string& e : envText) env.push_back(e.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Child() {
        CloseInput();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }

    // The next line of its output without the newline; empty when it ended first. Waits as
    // long as the program takes: the test's own time-out bounds it.
    std::string ReadLine() {
        for (;;) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t got = read(out_, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return {};
            buffered_.append(chunk, static_cast<size_t>(got));
        }
    }

    void CloseInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Its exit status (128 + signal when a signal ended it).
    int Wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        pid_t done;
        do {
            done = waitpid(pid_, &status, 0);
        } while (done < 0 && errno == EINTR);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string buffered_;
};

// Runs a program to its end; its output.
inline std::string RunToEnd(std::vector<std::string> argv) {
    Child child(std::move(argv));
    child.CloseInput();
    std::string all, line;
    for (;;) {
        line = child.ReadLine();
        if (line.empty()) break;
        all += line + "\n";
    }
    child.Wait();
    return all;
}

// The stored layouts as Python's struct module reads them, one line of fields:
//   ptv3:  length trailer_at magic version fileversion size blocksize bits
//   meta:  length data_length magic size fileversion blocksize bits
inline const char* kLayoutReader = R"(
import os, struct, sys
kind, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
nbytes = ((size + 16383) // 16384 + 7) // 8
if kind == 'ptv3':
    data = open(path, 'rb').read()
    at = size + nbytes
    magic, version, fv, dsize, bs = struct.unpack('<4sIiqI', data[at:at + 24])
    print('length=%d trailer_at=%d magic=%s version=%d fileversion=%d size=%d blocksize=%d bits=%s'
          % (len(data), at, magic.decode('latin-1'), version, fv, dsize, bs,
             data[size:at].hex()))
else:
    meta = open(path + '.meta', 'rb').read()
    magic, dsize, fv, bs = struct.unpack('<8sqiI', meta[:24])
    print('length=%d data_length=%d magic=%s size=%d fileversion=%d blocksize=%d bits=%s'
          % (len(meta), os.path.getsize(path), magic.decode('latin-1'), dsize, fv, bs,
             meta[24:].hex()))
)";

inline std::string ReadLayout(const char* kind, const std::string& path, int64_t size) {
    std::string line =
        RunToEnd({"/usr/bin/python3", "-c", kLayoutReader, kind, path, std::to_string(size)});
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

}  // namespace Quillmar::Storage::Testing
