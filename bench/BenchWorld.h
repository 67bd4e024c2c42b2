#pragma once
// What benchmarks on a scratch world of files and peers share: the world made once, on first
// use, the end of a run that wrote into it, and the resident memory a run takes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace bench {

// The program's one World (default-constructed on first use; its field error empty when it
// is ready), or null with the reason on the state.
template <typename World>
const World* ReadyWorld(benchmark::State& state) {
    static const World world;
    if (world.error.empty()) return &world;
    state.SkipWithError(world.error.c_str());
    return nullptr;
}

// Removes what the run wrote; false, with the failure on the state, when the run failed.
inline bool EndRun(benchmark::State& state, const std::string& written, bool ok,
                   const std::string& failure) {
    std::error_code ignored;
    std::filesystem::remove_all(written, ignored);
    if (!ok) state.SkipWithError(failure.c_str());
    return ok;
}

// Watches how far the resident set grows over a stretch of a run: the kernel's peak (VmHWM),
// started over from the present set when made, less the set then. Unknown (negative) where
// the peak cannot be started over.
class ResidentGrowth {
public:
    ResidentGrowth() {
        std::ofstream refs("/proc/self/clear_refs");
        refs << "5";
        refs.flush();
        if (refs) start_ = Field("VmRSS:");
    }
    double MiB() const {
        const int64_t peak = start_ < 0 ? -1 : Field("VmHWM:");
        return peak < 0 ? -1 : double(peak - start_) / double(1 << 20);
    }

private:
    static int64_t Field(const char* name) {
        std::ifstream status("/proc/self/status");
        for (std::string word; status >> word;) {
            long long kib = -1;
            if (word == name && status >> kib) return int64_t(kib) * 1024;
        }
        return -1;
    }
    int64_t start_ = -1;
};

}  // namespace bench
