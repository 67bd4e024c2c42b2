// Enumerating every file of an archive of 100000 empty files (a hundred folders below "Data")
// through ZFileOpenArchiveEnumerator, Next and ZFileCloseArchiveEnumerator, against std::sort
// of the same names in shuffled order: listing an archive should cost about what ordering its
// names does. Argument 0: each enumerator reads and checks the listfile as it opens; 1: another
// enumerator holds the listfile throughout, so only the listing itself is timed. The archive is
// written by tools/kvt_reference.py when the benchmarks start.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive/ArchiveApi.h"
#include "archive/ArchiveGlobals.h"
#include "archive/Enumerator.h"

#ifndef VASTMOOR_KVT_REFERENCE
#error "VASTMOOR_KVT_REFERENCE must name tools/kvt_reference.py"
#endif

namespace {

using namespace Quillmar::Kelvat;

constexpr int kFileCount = 100000;
constexpr uint32_t kFlags = kEnumRecurse | kEnumFiles;

// The reference writer through the shell, each argument quoted for it.
bool RunQuietly(const std::vector<std::string>& args) {
    std::string command;
    for (const std::string& arg : args) {
        command += '\'';
        for (char c : arg) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        command += "' ";
    }
    command += ">/dev/null";
    return std::system(command.c_str()) == 0;
}

class Corpus {
public:
    Corpus() {
        char pattern[] = "/tmp/archive-enumerate-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        folder_ = pattern;
        names_.reserve(kFileCount);
        for (int i = 0; i < kFileCount; ++i) {
            char name[64];
            std::snprintf(name, sizeof name, "Data\\D%02d\\file%05d.txt", i % 100, i);
            names_.emplace_back(name);
        }
        const std::filesystem::path layout = folder_ / "layout.json";
        const std::filesystem::path path = folder_ / "names.kvt";
        {
            std::ofstream out(layout);
            out << R"({"version": 3, "files": [)";
            for (size_t i = 0; i < names_.size(); ++i) {
                out << (i ? ", " : "") << R"({"name": ")";
                for (char c : names_[i]) out << (c == '\\' ? "\\\\" : std::string(1, c));
                out << R"("})";
            }
            out << "]}";
        }
        if (!RunQuietly({"/usr/bin/python3", "-B", VASTMOOR_KVT_REFERENCE, "write", "--out",
                         path.string(), "--layout-file", layout.string()})) {
            return;
        }
        if (!ZFileOpenArchive(&handle_, path.c_str(), 1, kArchiveReadTablesAtOpen)) return;
        std::shuffle(names_.begin(), names_.end(), std::mt19937(24));
        ok_ = true;
    }
    ~Corpus() {
        if (handle_ != 0) ZFileCloseArchive(handle_);
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

    bool ok() const { return ok_; }
    ZFileArchiveHandle Handle() const { return handle_; }
    const std::vector<std::string>& Shuffled() const { return names_; }

private:
    std::filesystem::path folder_;
    std::vector<std::string> names_;
    ZFileArchiveHandle handle_ = 0;
    bool ok_ = false;
};

const Corpus& Shared() {
    static Corpus corpus;
    return corpus;
}

// Every file name below "Data", through the public calls; -1 when a call fails.
template <typename Visit>
int64_t Enumerate(Visit&& visit) {
    Enumerator* enumerator = nullptr;
    if (!ZFileOpenArchiveEnumerator(Shared().Handle(), "Data", kFlags, &enumerator)) return -1;
    char buffer[260];
    int64_t count = 0;
    ZFileEnumResult result;
    while ((result = enumerator->Next(buffer, sizeof buffer)) == kEnumFile) {
        visit(buffer);
        ++count;
    }
    ZFileCloseArchiveEnumerator(enumerator);
    return result == kEnumEnd ? count : -1;
}

void BM_EnumerateNames_Ours(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the archive could not be made");
    Enumerator* holder = nullptr;
    if (state.range(0) == 1 &&
        !ZFileOpenArchiveEnumerator(Shared().Handle(), "", kFlags, &holder)) {
        return state.SkipWithError("the holding enumerator could not be opened");
    }
    for (auto _ : state) {
        const int64_t count = Enumerate([](const char* name) { benchmark::DoNotOptimize(name); });
        if (count != kFileCount) {
            ZFileCloseArchiveEnumerator(holder);
            return state.SkipWithError("the enumeration failed");
        }
    }
    ZFileCloseArchiveEnumerator(holder);
    state.SetItemsProcessed(state.iterations() * kFileCount);
}

void BM_EnumerateNames_Peer(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the archive could not be made");
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<std::string> names = Shared().Shuffled();
        state.ResumeTiming();
        std::sort(names.begin(), names.end());
        benchmark::DoNotOptimize(names.data());
        state.PauseTiming();
        names = {};  // the copy's release is not the sort's cost
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFileCount);
}

// The enumeration must give every name once: timing a short listing would measure nothing.
void BM_EnumerateNamesCheck(benchmark::State& state) {
    if (!Shared().ok()) return state.SkipWithError("the archive could not be made");
    for (auto _ : state) {
        std::vector<std::string> seen;
        seen.reserve(kFileCount);
        if (Enumerate([&](const char* name) { seen.emplace_back("Data\\" + std::string(name)); }) !=
            kFileCount) {
            return state.SkipWithError("the enumeration failed");
        }
        std::vector<std::string> expected = Shared().Shuffled();
        std::sort(seen.begin(), seen.end());
        std::sort(expected.begin(), expected.end());
        if (seen != expected) return state.SkipWithError("the enumeration lists other names");
    }
}

BENCHMARK(BM_EnumerateNamesCheck)->Iterations(1);
// The peer sorts alike under both arguments; the pair needs one of each.
BENCHMARK(BM_EnumerateNames_Ours)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnumerateNames_Peer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
