// The application log: a statement written to the log file against a bare stream that writes
// and flushes the same line, and a statement below the threshold against an empty loop.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "applog/EntryStream.h"
#include "applog/LogFile.h"
#include "applog/Registry.h"

namespace {

namespace fs = std::filesystem;
using namespace vemo::log;

// A folder of its own for one benchmark run, removed afterwards.
class BenchFolder {
public:
    BenchFolder() {
        std::string pattern = (fs::temp_directory_path() / "applog-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~BenchFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

// What each enabled statement writes, less the parts the log adds.
constexpr const char* kText = "Downloaded ";
constexpr int kValue = 1234567;
constexpr const char* kUnit = " bytes of Agent.exe";

void WriteStatements(benchmark::State& state) {
    int value = kValue;
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        VEMO_LOG(kUpdateHandlerSource, kInfo) << kText << value << kUnit;
    }
}

// The length of the line a statement gives on this thread.
int64_t LineLength() {
    return static_cast<int64_t>(
        std::string("I ").size() + 26 + std::string(" [UpdateHandler] {").size() +
        std::string(CurrentThreadName()).size() + 2 + std::string(kText).size() +
        std::to_string(kValue).size() + std::string(kUnit).size() + 1);
}

void BM_EnabledStatement_Ours(benchmark::State& state) {
    BenchFolder folder;
    AddLogFile(folder.Path(), "velmora-setup.log");
    WriteStatements(state);
    Shutdown();
    state.SetBytesProcessed(state.iterations() * LineLength());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledStatement_Ours);

void BM_EnabledStatement_Peer(benchmark::State& state) {
    BenchFolder folder;
    std::ofstream out(folder.Path() / "velmora-setup.log");
    // The same bytes as our line, made once.
    std::string line = "I 2014-03-05 07:04:09.000123 [UpdateHandler] {";
    line += CurrentThreadName();
    line += "} ";
    line += kText + std::to_string(kValue) + kUnit + "\n";
    for (auto _ : state) {
        out << line;
        out.flush();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledStatement_Peer);

// All threads write to the one file; the registry lets one line through at a time.
void BM_EnabledStatementThreads(benchmark::State& state) {
    static BenchFolder* folder = nullptr;
    if (state.thread_index() == 0) {
        folder = new BenchFolder;
        AddLogFile(folder->Path(), "velmora-setup.log");
    }
    WriteStatements(state);
    if (state.thread_index() == 0) {
        Shutdown();
        delete folder;
        folder = nullptr;
    }
    state.SetBytesProcessed(state.iterations() * LineLength());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledStatementThreads)->Threads(8)->UseRealTime();

void BM_DisabledStatement_Ours(benchmark::State& state) {
    int level = kNone;
    int evaluated = 0;
    for (auto _ : state) {
        // The level is unknown to the compiler, so the threshold test runs every time.
        benchmark::DoNotOptimize(level);
        VEMO_LOG(kMainSource, level) << "never " << ++evaluated;
    }
    if (evaluated != 0) state.SkipWithError("a disabled statement evaluated its arguments");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledStatement_Ours);

void BM_DisabledStatement_Peer(benchmark::State& state) {
    int level = kNone;
    for (auto _ : state) benchmark::DoNotOptimize(level);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledStatement_Peer);

}  // namespace
