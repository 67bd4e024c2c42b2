#pragma once
// What benchmarks on a scratch world of files and peers share: the world made once, on first
// use, and the end of a run that wrote into it.
#include <benchmark/benchmark.h>

#include <filesystem>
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

}  // namespace bench
