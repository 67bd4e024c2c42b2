/*
 * Builds byte inputs from seeds, so a failing case can be run again with the same data. A test has
 * the code under test write into a Guarded block, then compares its Prefix and asks Intact. To
 * check against another program, WriteFile puts the bytes into a TempFolder, RunProgram starts the
 * tool on those paths and ReadFile brings its output back. Nothing here asserts by itself, so the
 * caller has to check statuses and contents.
 */
#pragma once
// What the codec tests share: deterministic inputs, buffers that show a write past their end,
// and a runner for the outside decoders.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace codec_test {

using Bytes = std::vector<uint8_t>;

inline Bytes Repeat(uint8_t byte, size_t count) {
    return Bytes(count, byte);
}

inline Bytes Random(size_t count, uint32_t seed, uint8_t low = 0) {
    std::mt19937 random(seed);
    Bytes out(count);
    // The modulus shrinks as low rises, so the sum stays within a byte: low 1 gives 1 + 0..254,
    // which is noise without zeros.
    for (uint8_t& b : out) b = uint8_t(low + random() % (256 - low));
    return out;
}

inline Bytes Text(size_t count, uint32_t seed = 7) {
    static const char* const kWords[] = {
        "archive", "sector",  "the",   "of",     "table", "block",  "stream", "and",
        "read",    "written", "a",     "header", "file",  "offset", "length", "is",
        "to",      "codec",   "shift", "window", "key",   "name",   "hash",   "with"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < count) {
        text += kWords[random() % std::size(kWords)];
        text += random() % 9 == 0 ? ".\n" : " ";
    }
    // The loop stops up to one word and separator past count, so the text is cut to length and may
    // end inside a word.
    return Bytes(text.begin(), text.begin() + long(count));
}

// Text, zero runs of many lengths, noise and repeated records: something for every codec.
inline Bytes Mixed(size_t count, uint32_t seed = 11) {
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < count) {
        const Bytes part = [&] {
            switch (random() % 4) {
                case 0: return Text(50 + random() % 900, random());
                case 1: return Repeat(0, 1 + random() % 600);
                case 2: return Random(1 + random() % 300, random());
                default: {
                    Bytes record;
                    // Forty records of 8 bytes, 320 in all, that differ only in their first byte:
                    // seven bytes out of eight repeat at distance 8.
                    for (int i = 0; i < 40; ++i) {
                        record.insert(record.end(), {uint8_t(i), 0, 0, 0, 0x10, 0, 0, 0x80});
                    }
                    return record;
                }
            }
        }();
        out.insert(out.end(), part.begin(), part.end());
    }
    // The last part usually overshoots; trimming it gives exactly count bytes.
    out.resize(count);
    return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A block of size bytes followed by guard bytes; Intact() tells whether a write went past.
class Guarded {
public:
    // Block and guard get the same fill, and Intact looks for a changed byte in the 64 after the
    // block. A stray write of the fill value itself goes unnoticed, which another fill can reveal.
    // With size 0, data() still points at the guard, so a zero capacity can be tested with a real
    // pointer.
    explicit Guarded(size_t size, uint8_t fill = 0xCD)
        : size_(size), bytes_(size + kGuard, fill), fill_(fill) {}
    uint8_t* data() { return bytes_.data(); }
    size_t size() const { return size_; }
    bool Intact() const {
        for (size_t i = size_; i < bytes_.size(); ++i) {
            if (bytes_[i] != fill_) return false;
        }
        return true;
    }
    // length may reach into the guard but not past size_ + kGuard, where the iterators would leave
    // the vector.
    Bytes Prefix(size_t length) const { return Bytes(bytes_.begin(), bytes_.begin() + long(length)); }

private:
    static constexpr size_t kGuard = 64;
    size_t size_;
    Bytes bytes_;
    uint8_t fill_;
};

namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "zcomp-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the writable string. If it fails, path_ stays
        // empty and the destructor has nothing to remove.
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

inline void WriteFile(const fs::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), long(size));
}
inline void WriteFile(const fs::path& path, const Bytes& data) {
    WriteFile(path, data.data(), data.size());
}

// A file that cannot be opened reads as empty, just like an empty one, so check the writing
// program's exit status first.
inline Bytes ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program from an argument vector, standard input and output from and to files
// (empty: /dev/null); its exit status, or -1 when it could not be run to its end.
inline int RunProgram(const std::vector<std::string>& args, const fs::path& input,
                      const fs::path& output) {
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call. The cast only meets
    // posix_spawn's signature.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(),
                                     O_RDONLY, 0);
    // Standard error is not redirected, so a tool's messages show up in the test's own output.
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    // argv[0] is used as a path, without a search through PATH. The error number is the return
    // value, not errno.
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return -1;
    int status = 0;
    // A program ended by a signal has no exit status and gives -1, so a crash is not mistaken for
    // an exit code.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline bool Executable(const char* path) {
    return access(path, X_OK) == 0;
}

// The repository root: $VASTMOOR_SOURCE_DIR as CTest sets it, else the one this file is in.
inline fs::path SourceRoot() {
    // A variable that is set but empty counts as unset.
    if (const char* root = std::getenv("VASTMOOR_SOURCE_DIR"); root != nullptr && *root != 0) {
        return root;
    }
    // Three steps up: /r/archive/compression/CodecTestSupport.h becomes /r.
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

}  // namespace codec_test
