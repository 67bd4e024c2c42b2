// Reading and linking a manifest of 100 000 files from disk, against awk splitting the same
// lines at "=" and keeping every file name in an associative array.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file/Inode.h"
#include "streaming/Manifest.h"

// Passed to posix_spawn so that awk runs with this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

constexpr int kFiles = 100000;

// The manifest file, written on first use and removed at exit.
struct ManifestFile {
    ManifestFile() {
        char name[] = "/tmp/manifest-bench-XXXXXX";
        // On failure folder stays empty, which is what the destructor tests before it removes
        // anything.
        if (mkdtemp(name) == nullptr) return;
        folder = name;
        path = folder + "/manifest.txt";
        std::string text = "version=2\nserverpath=dist\npath=dist/\n"
                           "transport=md5\nmd5size=16384\nsplitsize=1048576\n";
        for (int s = 0; s < 4; ++s) {
            text += "server=s" + std::to_string(s) + "\nlocation=http://127.0.0." +
                    std::to_string(s + 2) + ":8080/\ntimeslotid=night\ncandeactivate=1\n";
        }
        text += "timeslot=night\nstarttime=22:00\nendtime=6:00\nusage=50\n";
        char line[512];
        for (int i = 0; i < kFiles; ++i) {
            // The six-digit index keeps the paths distinct, and both benchmarks count on exactly
            // kFiles of them. For i = 501 the entry is Data/Pack001/file000501.bin with size 1000
            // + 3507 = 4507, valid on servers s1 and s2.
            std::snprintf(line, sizeof line,
                          "file=Data/Pack%03d/file%06d.bin\nname=file%06d.bin\nsize=%d\n"
                          "fileversion=3\npath=dist\ntransportitem=md5\nvalidserver=s%d\n"
                          "validserver=s%d\n",
                          i % 500, i, i, 1000 + i * 7, i % 4, (i + 1) % 4);
            text += line;
        }
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete on disk before a reader opens path.
        std::ofstream(path, std::ios::binary) << text;
        bytes = text.size();
    }
    ~ManifestFile() {
        // With an error code a failed removal is reported rather than thrown; an exception leaving
        // a destructor would end the program.
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    // A copy would delete the folder while the other object still names it.
    ManifestFile(const ManifestFile&) = delete;
    ManifestFile& operator=(const ManifestFile&) = delete;

    std::string folder;
    std::string path;
    size_t bytes = 0;
};

const ManifestFile& Manifest() {
    static const ManifestFile manifest;
    return manifest;
}

void BM_Manifest100k_Ours(benchmark::State& state) {
    const ManifestFile& manifest = Manifest();
    for (auto _ : state) {
        Quillmar::Streaming::ManifestInfo info;
        if (!info.Load(manifest.path.c_str(), manifest.folder.c_str()) || info.FileCount() != kFiles) {
            state.SkipWithError("the manifest did not load");
            return;
        }
        // info is still alive here and is destroyed only after timing resumes, so its teardown is
        // measured while the Clear is not.
        state.PauseTiming();
        // Each run meets the names for the first time, as a start of streaming does.
        Quillmar::Inode::Clear();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(manifest.bytes));
}

void BM_Manifest100k_Peer(benchmark::State& state) {
    const ManifestFile& manifest = Manifest();
    // Splitting at "=" turns a line such as "file=Data/x" into $1 = "file" and $2 = "Data/x". The
    // END block counts the distinct keys and exits with 1 unless there are kFiles, so a short read
    // shows up as a failed run.
    std::string awk = "/usr/bin/awk", separator = "-F=",
                program = "$1 == \"file\" { files[$2] = 1 } END { n = 0; for (f in files) n++; "
                          "if (n != " + std::to_string(kFiles) + ") exit 1 }";
    // The array points into the strings above and into the manifest's path, so these must stay
    // unchanged for the whole loop.
    char* argv[] = {awk.data(), separator.data(), program.data(),
                    const_cast<char*>(manifest.path.c_str()), nullptr};
    for (auto _ : state) {
        pid_t pid = 0;
        // Starting from -1 sends a failed spawn down the same error branch as a non-zero exit of
        // awk.
        int status = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0) waitpid(pid, &status, 0);
        if (status != 0) {
            state.SkipWithError("awk failed");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(manifest.bytes));
}

}  // namespace

BENCHMARK(BM_Manifest100k_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Manifest100k_Peer)->Unit(benchmark::kMillisecond);
